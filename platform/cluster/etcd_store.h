// The cluster database: a registry tree kept in etcd (layout in layout.h), shared by every
// node that talks to the same etcd cluster and prefix.
//
// Every operation is one or two etcd requests (a read, then a write conditioned on it); nothing is cached, so each call
// sees every change committed before it by any node. Changes are single etcd transactions guarded by compares on the
// keys' create revisions:
//   - a key is created only while its parent (the same incarnation) exists and the key does
//     not, so no node slips a child under a key that another node is deleting;
//   - a key without subkeys is deleted only while no record exists in its child range;
//   - a value write is a put of its own etcd key, so concurrent writes to different values
//     of one key never lose one another.
// Errors as reg::Store says, plus RPC_S_SERVER_UNAVAILABLE when etcd does not answer in time,
// ERROR_REGISTRY_CORRUPT for an entry this code cannot read, and ERROR_CANTWRITE when a
// change kept losing races with other writers. Watch is not offered (ERROR_NOT_SUPPORTED).
// Safe for concurrent use by multiple threads.
#pragma once

#include <memory>
#include <optional>

#include "platform/cluster/etcd_client.h"
#include "platform/cluster/layout.h"
#include "platform/registry/store.h"

namespace cluster {

class EtcdStore : public reg::Store {
 public:
  EtcdStore(std::shared_ptr<EtcdClient> client, std::string prefix);

  LSTATUS Root(reg::Node* out) override;
  LSTATUS Open(const reg::Node& base, const reg::Path& path, reg::Node* out) override;
  // Open that reads every value of the key (in name order) in the same transaction.
  LSTATUS OpenWithValues(const reg::Node& base, const reg::Path& path, reg::Node* out, std::vector<reg::Value>* values);
  LSTATUS Create(const reg::Node& base, const reg::Path& path, const std::u16string& keyClass, reg::Node* out,
                 bool* created) override;
  LSTATUS Delete(const reg::Node& base, const reg::Path& path, bool withTree) override;
  LSTATUS Clear(const reg::Node& key) override;
  LSTATUS GetValue(const reg::Node& key, const std::u16string& name, reg::Value* out) override;
  LSTATUS SetValue(const reg::Node& key, const std::u16string& name, DWORD type, const BYTE* data, DWORD size) override;
  LSTATUS DeleteValue(const reg::Node& key, const std::u16string& name) override;
  LSTATUS EnumKey(const reg::Node& key, DWORD index, std::u16string* name, std::u16string* keyClass,
                  ULONGLONG* lastWrite) override;
  LSTATUS EnumValue(const reg::Node& key, DWORD index, reg::Value* out) override;
  LSTATUS QueryInfo(const reg::Node& key, reg::KeyInfo* out) override;
  LSTATUS Watch(const reg::Node& key, bool subtree, DWORD filter, std::function<void()> changed,
                std::uint64_t* cookie) override;
  void Unwatch(std::uint64_t cookie) override;

  const std::shared_ptr<EtcdClient>& client() const { return client_; }
  // Where the database lives in etcd, ending in '/'.
  const std::string& prefix() const { return layout_.prefix(); }

 private:
  // The compare that holds while `key` is still the incarnation the node names; none for
  // the root, which always exists.
  std::optional<Compare> Guard(const reg::Node& key) const;
  // Runs `ops` when `key` still exists: ERROR_KEY_DELETED otherwise.
  LSTATUS Guarded(const reg::Node& key, std::vector<Op> ops, TxnReply* reply);
  LSTATUS CreateMissing(const reg::Node& base, const reg::Path& full, const std::u16string& keyClass, reg::Node* out,
                        bool* created, bool* retry);
  LSTATUS DeleteOnce(const reg::Node& base, const reg::Path& full, bool withTree, bool* retry);

  std::shared_ptr<EtcdClient> client_;
  Layout layout_;
};

// The registry path of a node ('\'-joined names) as names, and back.
reg::Path SplitNodePath(const std::u16string& path);
std::u16string JoinNodePath(const reg::Path& path);

}  // namespace cluster
