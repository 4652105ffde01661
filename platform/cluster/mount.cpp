// Shows the cluster database at HKEY_LOCAL_MACHINE\Cluster on a cluster node, so the
// ordinary registry functions (and `plat reg`) work on it. On a machine that is no node, or
// whose cluster does not answer, the key does not exist.
#include "platform/cluster/cluster.h"
#include "platform/cluster/etcd_store.h"
#include "platform/cluster/membership.h"
#include "platform/registry/store.h"

namespace {

std::shared_ptr<reg::Store> OpenClusterView() {
  std::shared_ptr<cluster::EtcdStore> store;
  if (cluster::OpenNodeStore(kOpenClusterBoundMs, &store) != ERROR_SUCCESS) return nullptr;
  return store;
}

// libplat is a shared library: this runs when it is loaded, before any program uses the registry.
const bool registered = [] {
  reg::RegisterMount(u"Cluster", OpenClusterView);
  return true;
}();

}  // namespace
