// This machine's membership of a cluster, kept in its local registry at
// HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Services\ClusSvc\Parameters:
//
//   Endpoints      REG_MULTI_SZ  the etcd client URLs (http:// or https://host:port)
//   ClusterName    REG_SZ        the cluster's name
//   KeyPrefix      REG_SZ        where the cluster database lives in etcd
//   SharedKeyFile  REG_SZ        the data-protection key file every node holds ("" = none)
//   CaFile         REG_SZ        CA certificates that sign the members' certificates, for
//                                https:// endpoints ("" = the system's store)
//   ClientCertFile REG_SZ        this node's certificate (PEM), for members that authenticate
//                                their clients by certificate ("" = none)
//   ClientKeyFile  REG_SZ        the certificate's private key (PEM, mode 0600)
//
// The machine is a cluster node while Endpoints holds at least one URL. Nothing secret is kept
// here: URLs that carry user credentials are refused, and the key file is only named.
// All functions are safe from any thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/core/errors.h"

namespace cluster {

class EtcdStore;

inline constexpr char16_t kParametersKey[] = u"SYSTEM\\CurrentControlSet\\Services\\ClusSvc\\Parameters";
inline constexpr char16_t kDefaultClusterName[] = u"PLATCLUSTER";

struct NodeConfig {
  std::vector<std::u16string> endpoints;
  std::u16string name;
  std::u16string prefix;
  std::u16string sharedKeyFile;
  std::u16string caFile;
  std::u16string clientCertFile, clientKeyFile;
};

// ERROR_SUCCESS when `url` is an http:// or https:// URL with a host, an optional port and
// nothing else (no user information, path, query or fragment); ERROR_INVALID_PARAMETER
// otherwise.
LSTATUS CheckEndpoint(std::u16string_view url);

// The etcd prefix a cluster of this name uses unless told otherwise.
std::u16string DefaultKeyPrefix(std::u16string_view name);

// Reads the membership. ERROR_CLUSTER_NODE_NOT_FOUND when this machine is not a node;
// other registry errors as they come. Fills a missing name or prefix with the defaults.
LSTATUS ReadNodeConfig(NodeConfig* out);

// Makes this machine a node of the cluster `config` describes, replacing any earlier
// membership. Checks every endpoint (ERROR_INVALID_PARAMETER, nothing written); an empty
// name or prefix takes the default. Does not contact the cluster.
LSTATUS WriteNodeConfig(const NodeConfig& config);

// Ends the membership: removes the Parameters key. ERROR_CLUSTER_NODE_NOT_FOUND when this
// machine was no node.
LSTATUS RemoveNodeConfig();

// Connects to the cluster of `config`: ERROR_SUCCESS and *out when a quorum answers within
// `boundMs`, else RPC_S_SERVER_UNAVAILABLE (*detail, optional, says what failed, naming
// endpoints only).
LSTATUS ConnectStore(const NodeConfig& config, unsigned boundMs, std::shared_ptr<EtcdStore>* out,
                     std::string* detail = nullptr);

// The cluster database of this node, as OpenCluster finds it: ERROR_CLUSTER_NODE_NOT_FOUND
// or RPC_S_SERVER_UNAVAILABLE when there is none to use now.
LSTATUS OpenNodeStore(unsigned boundMs, std::shared_ptr<EtcdStore>* out);

}  // namespace cluster

// The host path of the data-protection key that every node of this machine's cluster holds;
// "" when this machine is no cluster node or names no such file. Reads the membership each
// time.
std::string ClusterSharedKeyPath();
