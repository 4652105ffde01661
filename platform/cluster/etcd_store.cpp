/*
 * Implements registry-style keys and values on top of etcd. Each key is a record entry at an etcd
 * key derived by layout_, with separate stamp (last write), value data and value name entries. A
 * reg::Node handle carries the key's backslash-joined path and the create revision of its record;
 * the root uses kRootId, an empty path and no record. Each operation runs as an etcd transaction
 * guarded by that create revision, so a handle to a key that was deleted, or deleted and created
 * again, gets ERROR_KEY_DELETED and never sees the newer incarnation. Create and Delete read in
 * one transaction and write in a second that compares against what was read, starting again when
 * another writer got in between.
 */
#include "platform/cluster/etcd_store.h"

#include <algorithm>

#include "platform/core/time.h"

namespace cluster {
namespace {

// A change that keeps finding the tree altered between its read and its write gives up after
// this many rounds; each round means another writer made progress.
constexpr int kMaxAttempts = 16;

// Appends b's components to a copy of a; used to turn a handle's path plus a relative path into an
// absolute one.
reg::Path Concat(const reg::Path& a, const reg::Path& b) {
  reg::Path out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// The first count components of path; count must not exceed path.size().
reg::Path Head(const reg::Path& path, std::size_t count) { return reg::Path(path.begin(), path.begin() + count); }

// Builds one etcd compare of a key's target field (create revision, version, ...) against a
// number.
Compare Is(Compare::Target target, Compare::Result result, std::string key, std::int64_t number) {
  Compare c;
  c.key = std::move(key);
  c.target = target;
  c.result = result;
  c.number = number;
  return c;
}

// In etcd a key that does not exist has create revision 0, so CreatedAt(key, 0) holds only while
// key is absent, and CreatedAt(key, id) holds only for the incarnation made at revision id.
Compare CreatedAt(std::string key, std::int64_t revision) {
  return Is(Compare::Target::kCreate, Compare::Result::kEqual, std::move(key), revision);
}

// True for an empty range only: every key in it would need create revision 0.
Compare NothingIn(const KeyRange& range) {
  Compare c = CreatedAt(range.begin, 0);
  c.rangeEnd = range.end;
  return c;
}

// A limit of 0 reads the whole range; EnumKey and EnumValue pass index + 1 to stop early.
Op RangeOf(const KeyRange& range, std::int64_t limit = 0) { return Op::Range(range.begin, range.end, limit); }
Op DeleteOf(const KeyRange& range) { return Op::Delete(range.begin, range.end); }

// Current file time as a stamp string; every write also puts this on the stamp of the key it
// changes, or of its parent for creation and deletion.
std::string Now() { return EncodeStamp(FileTimeNow()); }

// Clamps a size to DWORD for KeyInfo fields, e.g. 5,000,000,000 becomes 0xFFFFFFFF.
DWORD Length(std::size_t n) { return static_cast<DWORD>(std::min<std::size_t>(n, 0xFFFFFFFFu)); }

}  // namespace

// Splits on backslashes: u"" gives no components (the root), u"a\\b" gives {a, b} and u"a\\" gives
// {a, ""}. When no slash is left, substr with npos takes the rest of the string.
reg::Path SplitNodePath(const std::u16string& path) {
  reg::Path out;
  if (path.empty()) return out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find(u'\\', start);
    out.push_back(path.substr(start, slash - start));
    if (slash == std::u16string::npos) return out;
    start = slash + 1;
  }
}

// Inverse of SplitNodePath: {a, b} becomes u"a\\b" and no components give u"".
std::u16string JoinNodePath(const reg::Path& path) {
  std::u16string out;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (i) out += u'\\';
    out += path[i];
  }
  return out;
}

EtcdStore::EtcdStore(std::shared_ptr<EtcdClient> client, std::string prefix)
    : client_(std::move(client)), layout_(std::move(prefix)) {}

// The root has no record, so it has no guard and its transactions cannot fail on the compare. Any
// other key holds only while its record's create revision still equals key.id.
std::optional<Compare> EtcdStore::Guard(const reg::Node& key) const {
  if (key.path.empty()) return std::nullopt;
  return CreatedAt(layout_.OfKey(Entry::kRecord, SplitNodePath(key.path)), key.id);
}

// Runs ops only if key is still the same incarnation. A transport or client failure is passed
// through unchanged; a failed compare becomes ERROR_KEY_DELETED, because the guard is the only
// compare here.
LSTATUS EtcdStore::Guarded(const reg::Node& key, std::vector<Op> ops, TxnReply* reply) {
  Txn txn;
  if (auto guard = Guard(key)) txn.compare.push_back(std::move(*guard));
  txn.success = std::move(ops);
  if (LSTATUS s = client_->RunTxn(txn, reply); s != ERROR_SUCCESS) return s;
  return reply->succeeded ? ERROR_SUCCESS : ERROR_KEY_DELETED;
}

// No etcd round trip: the root always exists.
LSTATUS EtcdStore::Root(reg::Node* out) {
  *out = reg::Node{kRootId, u""};
  return ERROR_SUCCESS;
}

LSTATUS EtcdStore::Open(const reg::Node& base, const reg::Path& path, reg::Node* out) {
  TxnReply reply;
  // An empty path opens base itself, and the empty guarded transaction only confirms that base
  // still exists.
  if (path.empty()) {
    if (LSTATUS s = Guarded(base, {}, &reply); s != ERROR_SUCCESS) return s;
    *out = base;
    return ERROR_SUCCESS;
  }
  const reg::Path full = Concat(SplitNodePath(base.path), path);
  // The new handle's id is the target record's create revision, so later calls through it detect
  // deletion and re-creation.
  if (LSTATUS s = Guarded(base, {Op::Range(layout_.OfKey(Entry::kRecord, full))}, &reply); s != ERROR_SUCCESS) return s;
  const auto& kvs = reply.responses[0].range.kvs;
  if (kvs.empty()) return ERROR_FILE_NOT_FOUND;
  *out = reg::Node{kvs[0].createRevision, JoinNodePath(full)};
  return ERROR_SUCCESS;
}

// Reads the target's direct value and name entries and, for a non-empty path, its record, all in
// one snapshot guarded by base. The responses come back as 0 = data, 1 = names and 2 = record.
LSTATUS EtcdStore::OpenWithValues(const reg::Node& base, const reg::Path& path, reg::Node* out,
                                  std::vector<reg::Value>* values) {
  const reg::Path full = Concat(SplitNodePath(base.path), path);
  std::vector<Op> ops = {RangeOf(layout_.Direct(Entry::kValue, full)),
                         RangeOf(layout_.Direct(Entry::kValueName, full))};
  // With an empty path the target is base, whose guard already proves it exists; appending this
  // last keeps responses[0] and [1] at fixed positions.
  if (!path.empty()) ops.push_back(Op::Range(layout_.OfKey(Entry::kRecord, full)));
  TxnReply reply;
  if (LSTATUS s = Guarded(base, std::move(ops), &reply); s != ERROR_SUCCESS) return s;
  reg::Node node = base;
  if (!path.empty()) {
    const auto& record = reply.responses[2].range.kvs;
    if (record.empty()) return ERROR_FILE_NOT_FOUND;
    node = reg::Node{record[0].createRevision, JoinNodePath(full)};
  }
  const auto& data = reply.responses[0].range.kvs;
  const auto& names = reply.responses[1].range.kvs;
  // Data and name entries come and go together, so they pair up position by position.
  if (data.size() != names.size()) return ERROR_REGISTRY_CORRUPT;
  std::vector<reg::Value> read(data.size());
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (!layout_.SameItem(data[i].key, names[i].key) || !DecodeValue(data[i].value, &read[i]) ||
        !DecodeName(names[i].value, &read[i].name))
      return ERROR_REGISTRY_CORRUPT;
  }
  *out = std::move(node);
  *values = std::move(read);
  return ERROR_SUCCESS;
}

LSTATUS EtcdStore::Create(const reg::Node& base, const reg::Path& path, const std::u16string& keyClass, reg::Node* out,
                          bool* created) {
  *created = false;
  // An empty path creates nothing, so *created stays false and this only confirms base.
  if (path.empty()) return Open(base, path, out);
  const reg::Path full = Concat(SplitNodePath(base.path), path);
  // Each round that returns retry saw the chain change between its read and its write; a round
  // that fails because base itself went away returns ERROR_KEY_DELETED in the next round's guarded
  // read.
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    bool retry = false;
    const LSTATUS s = CreateMissing(base, full, keyClass, out, created, &retry);
    if (!retry) return s;
  }
  return ERROR_CANTWRITE;
}

// One round of Create: reads which keys of the chain exist, then writes the missing ones in
// one transaction that holds only while the deepest existing key is the incarnation just read
// and the first missing one is still missing. *retry when another writer changed the chain
// in between.
LSTATUS EtcdStore::CreateMissing(const reg::Node& base, const reg::Path& full, const std::u16string& keyClass,
                                 reg::Node* out, bool* created, bool* retry) {
  // first is the depth of base. Reads one record per prefix of full below base, so responses[j]
  // belongs to Head(full, first + j + 1).
  const std::size_t first = SplitNodePath(base.path).size();
  std::vector<Op> reads;
  for (std::size_t i = first + 1; i <= full.size(); ++i)
    reads.push_back(Op::Range(layout_.OfKey(Entry::kRecord, Head(full, i))));
  TxnReply reply;
  if (LSTATUS s = Guarded(base, std::move(reads), &reply); s != ERROR_SUCCESS) return s;
  // A key never outlives its parent, so the existing keys of the chain are full[0, have).
  std::size_t have = first;
  while (have < full.size() && !reply.responses[have - first].range.kvs.empty()) ++have;
  // The whole chain exists already: the existing target is returned and *created stays false.
  // reads is not empty, because path is.
  if (have == full.size()) {
    *out = reg::Node{reply.responses.back().range.kvs[0].createRevision, JoinNodePath(full)};
    return ERROR_SUCCESS;
  }

  // Example: base A (first = 1) and full A\B\C with only A\B present gives have = 2. The write
  // then needs A\B at the revision just read and A\B\C still absent, creates only A\B\C and stamps
  // A\B.
  Txn txn;
  if (have == first) {
    // Nothing below base exists, so base's own guard stands in for the parent compare (none for
    // the root).
    if (auto guard = Guard(base)) txn.compare.push_back(std::move(*guard));
  } else {
    const std::int64_t parent = reply.responses[have - first - 1].range.kvs[0].createRevision;
    txn.compare.push_back(CreatedAt(layout_.OfKey(Entry::kRecord, Head(full, have)), parent));
  }
  txn.compare.push_back(CreatedAt(layout_.OfKey(Entry::kRecord, Head(full, have + 1)), 0));
  const std::string now = Now();
  for (std::size_t i = have + 1; i <= full.size(); ++i) {
    const reg::Path key = Head(full, i);
    // Only the deepest new key gets keyClass; intermediate keys are created with an empty class,
    // and each record holds its own last component as its name.
    const std::u16string_view cls = i == full.size() ? std::u16string_view(keyClass) : std::u16string_view();
    txn.success.push_back(Op::Put(layout_.OfKey(Entry::kRecord, key), EncodeRecord(full[i - 1], cls)));
    txn.success.push_back(Op::Put(layout_.OfKey(Entry::kStamp, key), now));
  }
  // The parent of the first new key gets a new last-write stamp; for the root this is the stamp at
  // the empty path.
  txn.success.push_back(Op::Put(layout_.OfKey(Entry::kStamp, Head(full, have)), now));
  TxnReply written;
  if (LSTATUS s = client_->RunTxn(txn, &written); s != ERROR_SUCCESS) return s;
  if (!written.succeeded) {
    *retry = true;
    return ERROR_SUCCESS;
  }
  // Every put of one transaction carries the transaction's revision as its create revision.
  *out = reg::Node{written.revision, JoinNodePath(full)};
  *created = true;
  return ERROR_SUCCESS;
}

LSTATUS EtcdStore::Delete(const reg::Node& base, const reg::Path& path, bool withTree) {
  const reg::Path full = Concat(SplitNodePath(base.path), path);
  // The root cannot be deleted.
  if (full.empty()) return ERROR_ACCESS_DENIED;
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    bool retry = false;
    const LSTATUS s = DeleteOnce(base, full, withTree, &retry);
    if (!retry) return s;
  }
  return ERROR_CANTWRITE;
}

// One round of Delete: finds the key's incarnation, then deletes it in one transaction that
// holds only while that incarnation exists and, without withTree, while its child range is
// empty. A child created concurrently either commits first (and the deletion fails, or takes
// it along) or finds its parent gone.
LSTATUS EtcdStore::DeleteOnce(const reg::Node& base, const reg::Path& full, bool withTree, bool* retry) {
  // The guarded read below fixes which incarnation gets deleted, and the write compares against
  // that same create revision.
  const std::string record = layout_.OfKey(Entry::kRecord, full);
  TxnReply reply;
  if (LSTATUS s = Guarded(base, {Op::Range(record)}, &reply); s != ERROR_SUCCESS) return s;
  const auto& kvs = reply.responses[0].range.kvs;
  if (kvs.empty()) return ERROR_FILE_NOT_FOUND;

  Txn txn;
  txn.compare.push_back(CreatedAt(record, kvs[0].createRevision));
  txn.success.push_back(Op::Delete(record));
  txn.success.push_back(Op::Delete(layout_.OfKey(Entry::kStamp, full)));
  if (withTree) {
    // With withTree, the Tree ranges of all four entry kinds are removed along with the record and
    // stamp, so no child check is needed.
    for (Entry kind : {Entry::kRecord, Entry::kStamp, Entry::kValue, Entry::kValueName})
      txn.success.push_back(DeleteOf(layout_.Tree(kind, full)));
  } else {
    const KeyRange children = layout_.Direct(Entry::kRecord, full);
    // Without withTree the deletion holds only while there are no direct child records. On failure
    // the Count op tells a non-empty key apart from a replaced record.
    txn.compare.push_back(NothingIn(children));
    txn.success.push_back(DeleteOf(layout_.Direct(Entry::kValue, full)));
    txn.success.push_back(DeleteOf(layout_.Direct(Entry::kValueName, full)));
    txn.failure.push_back(Op::Count(children.begin, children.end));
  }
  // The parent's last write changes; for a top-level key the parent is the root's empty path.
  txn.success.push_back(Op::Put(layout_.OfKey(Entry::kStamp, Head(full, full.size() - 1)), Now()));
  TxnReply written;
  if (LSTATUS s = client_->RunTxn(txn, &written); s != ERROR_SUCCESS) return s;
  if (written.succeeded) return ERROR_SUCCESS;
  // responses[0] is the failure branch's child count, which exists only without withTree. Children
  // make the deletion ERROR_ACCESS_DENIED; otherwise the record changed, and the next round finds
  // it gone or reads the new incarnation.
  if (!withTree && written.responses[0].range.count > 0) return ERROR_ACCESS_DENIED;
  *retry = true;
  return ERROR_SUCCESS;
}

// Removes the Tree ranges of all four kinds for the key and refreshes its stamp, in one
// transaction that holds only while the key is the same incarnation.
LSTATUS EtcdStore::Clear(const reg::Node& key) {
  const reg::Path path = SplitNodePath(key.path);
  std::vector<Op> ops;
  for (Entry kind : {Entry::kRecord, Entry::kStamp, Entry::kValue, Entry::kValueName})
    ops.push_back(DeleteOf(layout_.Tree(kind, path)));
  ops.push_back(Op::Put(layout_.OfKey(Entry::kStamp, path), Now()));
  TxnReply reply;
  return Guarded(key, std::move(ops), &reply);
}

LSTATUS EtcdStore::GetValue(const reg::Node& key, const std::u16string& name, reg::Value* out) {
  const reg::Path path = SplitNodePath(key.path);
  TxnReply reply;
  LSTATUS s = Guarded(key,
                      {Op::Range(layout_.OfValue(Entry::kValue, path, name)),
                       Op::Range(layout_.OfValue(Entry::kValueName, path, name))},
                      &reply);
  if (s != ERROR_SUCCESS) return s;
  const auto& data = reply.responses[0].range.kvs;
  const auto& spelled = reply.responses[1].range.kvs;
  // A missing data entry means no such value. A data entry without its name entry, or one that
  // fails to decode, counts as corruption.
  if (data.empty()) return ERROR_FILE_NOT_FOUND;
  // out->name comes from the stored name entry, not from the name argument, so the caller sees the
  // spelling the value was first written with.
  if (spelled.empty() || !DecodeValue(data[0].value, out) || !DecodeName(spelled[0].value, &out->name))
    return ERROR_REGISTRY_CORRUPT;
  return ERROR_SUCCESS;
}

LSTATUS EtcdStore::SetValue(const reg::Node& key, const std::u16string& name, DWORD type, const BYTE* data,
                            DWORD size) {
  const reg::Path path = SplitNodePath(key.path);
  const std::string spelled = layout_.OfValue(Entry::kValueName, path, name);
  // The name entry is written only with a new value: an existing value keeps its spelling.
  Op keepName = Op::If({Is(Compare::Target::kVersion, Compare::Result::kEqual, spelled, 0)},
                       {Op::Put(spelled, EncodeName(name))});
  TxnReply reply;
  // Data, name and stamp are written in one transaction, so a reader never sees data without its
  // name.
  return Guarded(key,
                 {Op::Put(layout_.OfValue(Entry::kValue, path, name), EncodeValue(type, data, size)),
                  std::move(keepName), Op::Put(layout_.OfKey(Entry::kStamp, path), Now())},
                 &reply);
}

LSTATUS EtcdStore::DeleteValue(const reg::Node& key, const std::u16string& name) {
  const reg::Path path = SplitNodePath(key.path);
  const std::string value = layout_.OfValue(Entry::kValue, path, name);
  Txn txn;
  const auto guard = Guard(key);
  if (guard) txn.compare.push_back(*guard);
  // The deletion also needs the value to exist (version > 0), so a missing value makes the
  // transaction fail without writing.
  txn.compare.push_back(Is(Compare::Target::kVersion, Compare::Result::kGreater, value, 0));
  txn.success = {Op::Delete(value), Op::Delete(layout_.OfValue(Entry::kValueName, path, name)),
                 Op::Put(layout_.OfKey(Entry::kStamp, path), Now())};
  // Reading the record on failure shows which compare failed.
  if (guard) txn.failure.push_back(Op::Range(guard->key));
  TxnReply reply;
  if (LSTATUS s = client_->RunTxn(txn, &reply); s != ERROR_SUCCESS) return s;
  if (reply.succeeded) return ERROR_SUCCESS;
  if (guard) {
    const auto& kvs = reply.responses[0].range.kvs;
    // The record is gone or holds a different create revision, so the guard failed; otherwise the
    // key is intact and the value was missing. Without a guard, a failure can only mean the value
    // was missing.
    if (kvs.empty() || kvs[0].createRevision != key.id) return ERROR_KEY_DELETED;
  }
  return ERROR_FILE_NOT_FOUND;
}

LSTATUS EtcdStore::EnumKey(const reg::Node& key, DWORD index, std::u16string* name, std::u16string* keyClass,
                           ULONGLONG* lastWrite) {
  const reg::Path path = SplitNodePath(key.path);
  // Children come back in key order, so index 3 reads at most 4 records and returns records[3].
  const std::int64_t limit = static_cast<std::int64_t>(index) + 1;
  TxnReply reply;
  LSTATUS s = Guarded(
      key, {RangeOf(layout_.Direct(Entry::kRecord, path), limit), RangeOf(layout_.Direct(Entry::kStamp, path), limit)},
      &reply);
  if (s != ERROR_SUCCESS) return s;
  const auto& records = reply.responses[0].range.kvs;
  if (records.size() <= index) return ERROR_NO_MORE_ITEMS;
  std::u16string cls;
  if (!DecodeRecord(records[index].value, name, &cls)) return ERROR_REGISTRY_CORRUPT;
  if (keyClass) *keyClass = std::move(cls);
  if (lastWrite) {
    *lastWrite = 0;
    // Stamps are matched by item, not by position; with no matching stamp in the read, lastWrite
    // stays 0. name must not be null, but keyClass and lastWrite may be.
    for (const auto& stamp : reply.responses[1].range.kvs)
      if (layout_.SameItem(stamp.key, records[index].key)) *lastWrite = DecodeStamp(stamp.value);
  }
  return ERROR_SUCCESS;
}

LSTATUS EtcdStore::EnumValue(const reg::Node& key, DWORD index, reg::Value* out) {
  const reg::Path path = SplitNodePath(key.path);
  // Same approach as EnumKey: reads at most index + 1 data and name entries and takes the one at
  // index.
  const std::int64_t limit = static_cast<std::int64_t>(index) + 1;
  TxnReply reply;
  LSTATUS s = Guarded(
      key,
      {RangeOf(layout_.Direct(Entry::kValue, path), limit), RangeOf(layout_.Direct(Entry::kValueName, path), limit)},
      &reply);
  if (s != ERROR_SUCCESS) return s;
  const auto& data = reply.responses[0].range.kvs;
  const auto& names = reply.responses[1].range.kvs;
  if (data.size() <= index) return ERROR_NO_MORE_ITEMS;
  // Data and name entries come and go together, so they pair up position by position.
  if (names.size() <= index || !layout_.SameItem(data[index].key, names[index].key) ||
      !DecodeValue(data[index].value, out) || !DecodeName(names[index].value, &out->name))
    return ERROR_REGISTRY_CORRUPT;
  return ERROR_SUCCESS;
}

LSTATUS EtcdStore::QueryInfo(const reg::Node& key, reg::KeyInfo* out) {
  const reg::Path path = SplitNodePath(key.path);
  // Responses are 0 = child records, 1 = value data, 2 = value names, 3 = the key's own stamp and,
  // for a non-root key, 4 = its record (the only place keyClass comes from).
  std::vector<Op> ops = {RangeOf(layout_.Direct(Entry::kRecord, path)), RangeOf(layout_.Direct(Entry::kValue, path)),
                         RangeOf(layout_.Direct(Entry::kValueName, path)),
                         Op::Range(layout_.OfKey(Entry::kStamp, path))};
  if (!path.empty()) ops.push_back(Op::Range(layout_.OfKey(Entry::kRecord, path)));
  TxnReply reply;
  if (LSTATUS s = Guarded(key, std::move(ops), &reply); s != ERROR_SUCCESS) return s;
  *out = reg::KeyInfo();
  std::u16string name, cls;
  for (const auto& kv : reply.responses[0].range.kvs) {
    if (!DecodeRecord(kv.value, &name, &cls)) return ERROR_REGISTRY_CORRUPT;
    ++out->subKeys;
    // Lengths are in UTF-16 code units of the decoded name and class, clamped by Length.
    out->maxSubKeyLen = std::max(out->maxSubKeyLen, Length(name.size()));
    out->maxClassLen = std::max(out->maxClassLen, Length(cls.size()));
  }
  reg::Value value;
  for (const auto& kv : reply.responses[1].range.kvs) {
    if (!DecodeValue(kv.value, &value)) return ERROR_REGISTRY_CORRUPT;
    ++out->values;
    // maxValueLen is the size of the decoded value's data, and only data entries are counted as
    // values.
    out->maxValueLen = std::max(out->maxValueLen, Length(value.data.size()));
  }
  for (const auto& kv : reply.responses[2].range.kvs) {
    if (!DecodeName(kv.value, &name)) return ERROR_REGISTRY_CORRUPT;
    out->maxValueNameLen = std::max(out->maxValueNameLen, Length(name.size()));
  }
  const auto& stamp = reply.responses[3].range.kvs;
  // Without a stamp entry, lastWrite keeps KeyInfo's default.
  if (!stamp.empty()) out->lastWrite = DecodeStamp(stamp[0].value);
  // The root has no record, so its keyClass stays at the default.
  if (!path.empty()) {
    const auto& record = reply.responses[4].range.kvs;
    if (record.empty() || !DecodeRecord(record[0].value, &name, &out->keyClass)) return ERROR_REGISTRY_CORRUPT;
  }
  return ERROR_SUCCESS;
}

// Change notification is not offered by this store: every call fails and Unwatch does nothing.
LSTATUS EtcdStore::Watch(const reg::Node&, bool, DWORD, std::function<void()>, std::uint64_t*) {
  return ERROR_NOT_SUPPORTED;
}

void EtcdStore::Unwatch(std::uint64_t) {}

}  // namespace cluster
