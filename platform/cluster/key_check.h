// The cluster's shared-key check: a small value sealed under the key the cluster's secrets are
// sealed under, kept in etcd beside the cluster database (P "C/SharedKeyCheck", outside the
// entries of layout.h, so no registry call sees or removes it). A node that is about to join
// learns from it whether its key file is the cluster's key before it seals anything with it:
// a node with a key of its own would otherwise seal passwords that no other node can open.
// Safe from any thread.
#pragma once

#include <string>

#include "platform/cluster/etcd_store.h"

namespace cluster {

// *has = whether the cluster holds a check value. ERROR_SUCCESS, or the etcd client's errors
// (RPC_S_SERVER_UNAVAILABLE) with *has unchanged.
LSTATUS HasSharedKeyCheck(EtcdStore& store, bool* has);

// Whether `keyFile` is the cluster's shared key. When the cluster holds no check value yet, one
// sealed under `keyFile` is stored first (unless another node stored one at the same moment),
// so the first node's key becomes the cluster's. ERROR_SUCCESS: the check value opens with
// `keyFile`; NTE_BAD_KEY_STATE or NTE_BAD_DATA: it was sealed under another key; the key-file
// errors of ProtectData; the etcd client's errors.
LSTATUS MatchSharedKey(EtcdStore& store, const std::string& keyFile);

}  // namespace cluster
