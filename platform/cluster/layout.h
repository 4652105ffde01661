// Where the cluster database keeps its tree in etcd, below a prefix P:
//
//   P "K/" <parent> 0x00 <name>    a key's record: its name as spelled, its class
//   P "T/" <parent> 0x00 <name>    the key's last write time (P "T/" alone for the root)
//   P "V/" <key> 0x00 <value>      one value: its type and data
//   P "N/" <key> 0x00 <value>      the value's name as first spelled
//
// <key> is the path of a key, its folded names joined by 0x01 (empty for the root). A name is
// folded to upper case and written one UTF-16 unit at a time in the UTF-8 pattern, which
// keeps the order of the folded units; the bytes 0x00 to 0x02 are escaped (0x02 then 0x01 to
// 0x03), so neither separator occurs inside a name. It follows that
//   - the entries of a key's children (K, T), or of its values (V, N), are the range
//     <key> 0x00 .. <key> 0x01, in name order;
//   - everything below a key is the range <key> 0x00 .. <key> 0x02 (for V and N this holds
//     the key's own values too), so a tree goes with a few range deletions.
// A value's name lives apart from its data so that a write can keep the spelling of an
// existing value's name without reading it first.
// The etcd create_revision of a record identifies that incarnation of the key; the root has
// no record and the fixed identity kRootId, lower than any revision that writes a key.
#pragma once

#include <string>
#include <string_view>

#include "platform/registry/store.h"

namespace cluster {

inline constexpr std::int64_t kRootId = 1;

enum class Entry : char { kRecord = 'K', kStamp = 'T', kValue = 'V', kValueName = 'N' };

struct KeyRange {
  std::string begin, end;  // [begin, end)
};

class Layout {
 public:
  // `prefix` gets a final '/' when it lacks one.
  explicit Layout(std::string prefix);

  // The folded, order-keeping bytes of one name.
  static std::string NameBytes(std::u16string_view name);

  const std::string& prefix() const { return prefix_; }
  // A key's record or stamp. REQUIRES: !path.empty(), except for the root's stamp.
  std::string OfKey(Entry kind, const reg::Path& path) const;
  // A value's data or name entry.
  std::string OfValue(Entry kind, const reg::Path& key, std::u16string_view name) const;
  // Records or stamps of the key's children; data or names of the key's values.
  KeyRange Direct(Entry kind, const reg::Path& key) const;
  // Everything of that kind strictly below `key`, with the key's own values for V and N.
  KeyRange Tree(Entry kind, const reg::Path& key) const;
  // Whether two entries of this layout belong to the same key or value, whatever their kinds.
  bool SameItem(std::string_view a, std::string_view b) const;

 private:
  std::string Base(Entry kind, const reg::Path& path, std::size_t count) const;

  std::string prefix_;
};

// The contents of the entries. Decoding fails (false) on anything this code did not write.
std::string EncodeRecord(std::u16string_view name, std::u16string_view keyClass);
bool DecodeRecord(std::string_view bytes, std::u16string* name, std::u16string* keyClass);
std::string EncodeValue(DWORD type, const BYTE* data, DWORD size);
bool DecodeValue(std::string_view bytes, reg::Value* out);  // fills type and data
std::string EncodeName(std::u16string_view name);
bool DecodeName(std::string_view bytes, std::u16string* name);
std::string EncodeStamp(ULONGLONG fileTime);
ULONGLONG DecodeStamp(std::string_view bytes);  // 0 for anything malformed

}  // namespace cluster
