/*
 * Builds the etcd keys of the cluster registry layout and the byte formats of their contents.
 * NameBytes and AppendUnit turn names into order-keeping bytes; Base joins a path's names under
 * the prefix and the kind letter, and OfKey, OfValue, Direct and Tree append separators to it.
 * Contents are little-endian: 32-bit lengths or types, UTF-16 units, and 8-byte stamps. Reader
 * reads them back and never runs past its bytes.
 */
#include "platform/cluster/layout.h"

#include "platform/core/text.h"

namespace cluster {
namespace {

constexpr char kEnd = '\x00';   // ends a path before a name
constexpr char kStep = '\x01';  // joins the names of a path
constexpr char kEscape = '\x02';

// Units 0x00 to 0x02 become 0x02 and then the unit plus one (0x00 gives 0x02 0x01); all other
// units take the UTF-8 byte pattern, surrogates included as single units. Both forms sort like the
// units they encode, since an escape starts at 0x02, below every plain byte.
void AppendUnit(std::string* out, char16_t u) {
  if (u <= 0x02) {
    *out += kEscape;
    *out += static_cast<char>(u + 1);
  } else if (u < 0x80) {
    *out += static_cast<char>(u);
  } else if (u < 0x800) {
    *out += static_cast<char>(0xC0 | (u >> 6));
    *out += static_cast<char>(0x80 | (u & 0x3F));
  } else {
    *out += static_cast<char>(0xE0 | (u >> 12));
    *out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (u & 0x3F));
  }
}

void Put32(std::string* out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) *out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

void PutText(std::string* out, std::u16string_view text) {
  Put32(out, static_cast<std::uint32_t>(text.size()));
  for (const char16_t c : text) {
    *out += static_cast<char>(c & 0xFF);
    *out += static_cast<char>(c >> 8);
  }
}

// Reads the little-endian fields written above, refusing to run past the end.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}

  bool Get32(std::uint32_t* v) {
    if (bytes_.size() < 4) return false;
    *v = 0;
    for (int i = 0; i < 4; ++i) *v |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes_[i])) << (8 * i);
    bytes_.remove_prefix(4);
    return true;
  }

  bool GetText(std::u16string* text) {
    std::uint32_t n;
    // A length larger than the bytes left is refused before resizing.
    if (!Get32(&n) || bytes_.size() / 2 < n) return false;
    text->resize(n);
    for (std::uint32_t i = 0; i < n; ++i)
      (*text)[i] = static_cast<char16_t>(static_cast<unsigned char>(bytes_[2 * i]) |
                                         (static_cast<unsigned char>(bytes_[2 * i + 1]) << 8));
    bytes_.remove_prefix(2 * static_cast<std::size_t>(n));
    return true;
  }

  std::string_view rest() const { return bytes_; }

 private:
  std::string_view bytes_;
};

}  // namespace

Layout::Layout(std::string prefix) : prefix_(std::move(prefix)) {
  // An empty prefix becomes "/".
  if (prefix_.empty() || prefix_.back() != '/') prefix_ += '/';
}

std::string Layout::NameBytes(std::u16string_view name) {
  std::string out;
  out.reserve(name.size());
  for (const char16_t c : name) AppendUnit(&out, FoldUpper(c));
  return out;
}

// P kind "/" and the first `count` names of `path` joined.
std::string Layout::Base(Entry kind, const reg::Path& path, std::size_t count) const {
  std::string out = prefix_ + static_cast<char>(kind) + '/';
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out += kStep;
    out += NameBytes(path[i]);
  }
  return out;
}

std::string Layout::OfKey(Entry kind, const reg::Path& path) const {
  if (path.empty()) return Base(kind, path, 0);
  // The last name hangs off its parent's path after 0x00: key {A, B} is P "K/" A 0x00 B.
  std::string entry = Base(kind, path, path.size() - 1);
  entry += kEnd;
  entry += NameBytes(path.back());
  return entry;
}

std::string Layout::OfValue(Entry kind, const reg::Path& key, std::u16string_view name) const {
  std::string entry = Base(kind, key, key.size());
  entry += kEnd;
  entry += NameBytes(name);
  return entry;
}

KeyRange Layout::Direct(Entry kind, const reg::Path& key) const {
  const std::string base = Base(kind, key, key.size());
  // For key {A}, children are P "K/" A 0x00 name, while grandchildren start with P "K/" A 0x01, so
  // ending at A 0x01 excludes them.
  return {base + kEnd, base + kStep};
}

KeyRange Layout::Tree(Entry kind, const reg::Path& key) const {
  const std::string base = Base(kind, key, key.size());
  // Ending at 0x02 keeps the deeper paths P "K/" A 0x01 ..., which Direct leaves out.
  return {base + kEnd, base + kEscape};
}

bool Layout::SameItem(std::string_view a, std::string_view b) const {
  // Entries differ only in the kind letter after the prefix.
  const std::size_t at = prefix_.size() + 1;
  // Everything from the kind letter on must match; a string no longer than prefix plus letter
  // matches nothing.
  return a.size() == b.size() && a.size() > at && a.substr(at) == b.substr(at);
}

std::string EncodeRecord(std::u16string_view name, std::u16string_view keyClass) {
  std::string out;
  PutText(&out, name);
  PutText(&out, keyClass);
  return out;
}

bool DecodeRecord(std::string_view bytes, std::u16string* name, std::u16string* keyClass) {
  Reader r(bytes);
  // Requiring the reader to be empty refuses trailing bytes.
  return r.GetText(name) && r.GetText(keyClass) && r.rest().empty();
}

std::string EncodeValue(DWORD type, const BYTE* data, DWORD size) {
  std::string out;
  Put32(&out, type);
  if (size) out.append(reinterpret_cast<const char*>(data), size);
  return out;
}

bool DecodeValue(std::string_view bytes, reg::Value* out) {
  Reader r(bytes);
  std::uint32_t type;
  if (!r.Get32(&type)) return false;
  out->type = type;
  // All bytes after the type are the data, possibly none.
  out->data.assign(r.rest().begin(), r.rest().end());
  return true;
}

std::string EncodeName(std::u16string_view name) {
  std::string out;
  PutText(&out, name);
  return out;
}

bool DecodeName(std::string_view bytes, std::u16string* name) {
  Reader r(bytes);
  return r.GetText(name) && r.rest().empty();
}

std::string EncodeStamp(ULONGLONG fileTime) {
  std::string out;
  for (int i = 0; i < 8; ++i) out += static_cast<char>((fileTime >> (8 * i)) & 0xFF);
  return out;
}

ULONGLONG DecodeStamp(std::string_view bytes) {
  if (bytes.size() != 8) return 0;
  ULONGLONG v = 0;
  for (int i = 0; i < 8; ++i) v |= static_cast<ULONGLONG>(static_cast<unsigned char>(bytes[i])) << (8 * i);
  return v;
}

}  // namespace cluster
