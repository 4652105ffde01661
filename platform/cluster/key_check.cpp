/*
 * Keeps a fixed text sealed under the first node's shared key at a fixed etcd key beside the
 * database, and lets a node test its key file against it. HasSharedKeyCheck only reads that key.
 * MatchSharedKey seals the text and offers it in one transaction that stores it only where no
 * value exists; otherwise it unseals whatever is stored and compares the result with the plain
 * text.
 */
#include "platform/cluster/key_check.h"

#include <span>

#include "platform/security/protect.h"

namespace cluster {
namespace {

constexpr char kCheckText[] = "plat cluster shared key";

std::string CheckKey(const EtcdStore& store) { return store.prefix() + "C/SharedKeyCheck"; }

}  // namespace

LSTATUS HasSharedKeyCheck(EtcdStore& store, bool* has) {
  RangeReply reply;
  if (LSTATUS s = store.client()->Range(CheckKey(store), {}, &reply); s != ERROR_SUCCESS) return s;
  *has = !reply.kvs.empty();
  return ERROR_SUCCESS;
}

LSTATUS MatchSharedKey(EtcdStore& store, const std::string& keyFile) {
  std::vector<BYTE> sealed;
  const auto* text = reinterpret_cast<const BYTE*>(kCheckText);
  // The terminating null is left out, here and in the comparison at the end.
  if (LONG r = ProtectData({text, sizeof kCheckText - 1}, &sealed, keyFile); r != ERROR_SUCCESS) return r;
  // Stored only where none is: the first key stays the cluster's.
  Txn txn;
  Compare absent;
  absent.key = CheckKey(store);
  txn.compare.push_back(absent);
  txn.success.push_back(Op::Put(absent.key, std::string(sealed.begin(), sealed.end())));
  txn.failure.push_back(Op::Range(absent.key));
  TxnReply reply;
  if (LSTATUS s = store.client()->RunTxn(txn, &reply); s != ERROR_SUCCESS) return s;
  if (reply.succeeded) return ERROR_SUCCESS;
  // The failure branch's range returns the value another node stored, so the outcome rests on
  // whichever value is stored.
  const auto& kvs = reply.responses[0].range.kvs;
  if (kvs.empty()) return ERROR_INVALID_DATA;  // the failure branch runs only where the key exists
  const std::string& stored = kvs[0].value;
  std::vector<BYTE> opened;
  const LONG r = UnprotectData({reinterpret_cast<const BYTE*>(stored.data()), stored.size()}, &opened, keyFile);
  if (r != ERROR_SUCCESS) return r;
  // Compares unsealed text, so the result does not depend on the sealed bytes.
  return opened == std::vector<BYTE>(text, text + sizeof kCheckText - 1) ? ERROR_SUCCESS : NTE_BAD_DATA;
}

}  // namespace cluster
