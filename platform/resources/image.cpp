/*
 * Builds the resource image from a parsed script and parses it back into Resource records for
 * lookup. BuildImage first gathers each resource as a pending entry (string tables split into
 * 16-string blocks, one message table, then type libraries, dialogs, menus and icons), lays down a
 * zeroed header and entry table, then appends each entry's names and 8-aligned data behind it,
 * filling in offsets as it goes. Parse checks the header and every entry against the byte count,
 * copies the bytes into 8-aligned storage the Image owns and points each Resource into that copy;
 * Find and HasType then scan the records.
 */
#include "platform/resources/image.h"

#include <cstring>

#include "platform/core/text.h"

namespace res {
namespace {

constexpr char kMagic[4] = {'P', 'L', 'R', 'S'};
constexpr std::uint32_t kVersion = 1;
constexpr std::size_t kHeaderSize = 16;
constexpr std::size_t kEntrySize = 28;

std::uint32_t Read32(const BYTE* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Overwrites four bytes already present at `at`, in host byte order; it never grows the vector.
void Put32(std::vector<BYTE>* out, std::size_t at, std::uint32_t v) { std::memcpy(out->data() + at, &v, 4); }
void Append16(std::vector<BYTE>* out, std::uint16_t v) { out->insert(out->end(), {BYTE(v & 0xFF), BYTE(v >> 8)}); }
void Append32(std::vector<BYTE>* out, std::uint32_t v) {
  Append16(out, static_cast<std::uint16_t>(v & 0xFFFF));
  Append16(out, static_cast<std::uint16_t>(v >> 16));
}
// Rounds the size up to a multiple of `to` with zero bytes: size 13 with `to` 8 gives (13 + 7) / 8
// * 8 = 16.
void Pad(std::vector<BYTE>* out, std::size_t to) { out->resize((out->size() + to - 1) / to * to, 0); }

// Reads the name at `offset`: a UTF-16 string with terminator inside the image.
bool ReadName(const BYTE* base, std::size_t size, std::uint32_t id, std::uint32_t offset, ResName* out) {
  out->id = id;
  out->text.clear();
  // An offset of 0 means the entry is named by its id alone.
  if (offset == 0) return true;
  // AppendName writes names at even offsets, so an odd one marks a damaged image.
  if (offset % 2 != 0) return false;
  for (std::size_t at = offset;; at += 2) {
    if (at + 2 > size) return false;
    char16_t c;
    std::memcpy(&c, base + at, 2);
    if (c == 0) break;
    out->text += c;
  }
  out->id = 0;
  // A text name replaces the id, and a name that is only a terminator is refused.
  return !out->text.empty();
}

struct PendingEntry {
  ResName type, name;
  std::vector<BYTE> data;
};

// Encodes ids block * 16 to block * 16 + 15; an id absent from the map is written as a zero
// length, so every block holds 16 slots.
std::vector<BYTE> StringBlock(const std::map<UINT, std::u16string>& strings, UINT block) {
  std::vector<BYTE> data;
  for (UINT id = block * 16; id < block * 16 + 16; ++id) {
    const auto it = strings.find(id);
    const std::u16string text = it == strings.end() ? std::u16string() : it->second;
    Append16(&data, static_cast<std::uint16_t>(text.size()));
    for (const char16_t c : text) Append16(&data, c);
  }
  return data;
}

std::vector<BYTE> MessageTable(const std::map<DWORD, std::string>& messages) {
  // Consecutive ids form one block.
  std::vector<std::pair<DWORD, DWORD>> blocks;
  for (const auto& [id, text] : messages) {
    // The map is ordered by id, so ids 1, 2, 3 and 7 give the blocks (1, 3) and (7, 7).
    if (!blocks.empty() && blocks.back().second + 1 == id) blocks.back().second = id;
    else blocks.push_back({id, id});
  }
  std::vector<BYTE> data;
  Append32(&data, static_cast<std::uint32_t>(blocks.size()));
  std::vector<BYTE> entries;
  // Entry offsets count from the table start: the 4-byte block count plus 12 bytes per block, so
  // with two blocks the first entry sits at 28.
  const std::size_t entriesStart = 4 + 12 * blocks.size();
  for (const auto& [low, high] : blocks) {
    Append32(&data, low);
    Append32(&data, high);
    Append32(&data, static_cast<std::uint32_t>(entriesStart + entries.size()));
    for (DWORD id = low;; ++id) {
      const std::string& text = messages.at(id);
      // The length covers the 4-byte header, the text and its terminator, rounded up to 4: "Hi"
      // gives (4 + 2 + 1 + 3) / 4 * 4 = 8.
      const std::size_t length = (4 + text.size() + 1 + 3) / 4 * 4;
      Append16(&entries, static_cast<std::uint16_t>(length));
      Append16(&entries, 0);
      entries.insert(entries.end(), text.begin(), text.end());
      entries.resize(entries.size() + (length - 4 - text.size()), 0);
      if (id == high) break;
    }
  }
  data.insert(data.end(), entries.begin(), entries.end());
  return data;
}

bool Collect(const Script& script, std::vector<PendingEntry>* entries, std::string* error) {
  for (const auto& [id, text] : script.strings)
    if (text.size() > 0xFFFF) return *error = "string " + std::to_string(id) + " is too long", false;
  for (const auto& [id, text] : script.messages)
    if (text.size() > 0xFFF0) return *error = "message " + std::to_string(id) + " is too long", false;
  // ~0u is never id / 16 for a 32-bit id, so the first string always opens a block; with the map
  // ordered by id each block is emitted once. Id 35 gives block 2, named 3.
  UINT lastBlock = ~0u;
  for (const auto& [id, text] : script.strings) {
    if (id / 16 == lastBlock) continue;
    lastBlock = id / 16;
    entries->push_back({{kTypeString, {}}, {lastBlock + 1, {}}, StringBlock(script.strings, lastBlock)});
  }
  if (!script.messages.empty()) entries->push_back({{kTypeMessageTable, {}}, {1, {}}, MessageTable(script.messages)});
  for (const auto& lib : script.typelibs)
    entries->push_back({{0, kTypeTypeLib}, {lib.id, {}}, std::vector<BYTE>(lib.text.begin(), lib.text.end())});
  for (const auto& d : script.dialogs)
    entries->push_back({{kTypeDialog, {}}, {d.id, {}}, std::vector<BYTE>(d.text.begin(), d.text.end())});
  for (const auto& m : script.menus)
    entries->push_back({{kTypeMenu, {}}, {m.id, {}}, std::vector<BYTE>(m.text.begin(), m.text.end())});
  for (const auto& [id, file] : script.iconFiles) {
    const auto bytes = script.icons.find(id);
    // An icon named in the script whose bytes were not read fails the whole build.
    if (bytes == script.icons.end())
      return *error = "icon " + std::to_string(id) + " (" + file + ") was not read", false;
    entries->push_back({{kTypeGroupIcon, {}}, {id, {}}, bytes->second});
  }
  return true;
}

// Returns 0 for an id-only name, else the even offset of the terminated UTF-16 text appended to
// out.
std::uint32_t AppendName(std::vector<BYTE>* out, const ResName& name) {
  if (name.text.empty()) return 0;
  Pad(out, 2);
  const auto at = static_cast<std::uint32_t>(out->size());
  for (const char16_t c : name.text) Append16(out, c);
  Append16(out, 0);
  return at;
}

}  // namespace

bool BuildImage(const Script& script, std::vector<BYTE>* out, std::string* error) {
  std::vector<PendingEntry> entries;
  if (!Collect(script, &entries, error)) return false;
  // Names and data go after the header and entry table, so each entry's offsets are only known as
  // they are appended.
  out->assign(kHeaderSize + kEntrySize * entries.size(), 0);
  std::memcpy(out->data(), kMagic, 4);
  Put32(out, 4, kVersion);
  Put32(out, 8, static_cast<std::uint32_t>(entries.size()));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::size_t at = kHeaderSize + kEntrySize * i;
    const PendingEntry& e = entries[i];
    Put32(out, at, e.type.id);
    // Put32 takes out->data() in its body, after AppendName has returned, so a reallocation during
    // the append does not leave it writing into the old buffer.
    Put32(out, at + 4, AppendName(out, e.type));
    Put32(out, at + 8, e.name.id);
    Put32(out, at + 12, AppendName(out, e.name));
    Put32(out, at + 16, script.language);
    // Aligns the data offset to 8 within the image; Parse keeps that alignment in memory by
    // copying into 64-bit storage.
    Pad(out, 8);
    Put32(out, at + 20, static_cast<std::uint32_t>(out->size()));
    Put32(out, at + 24, static_cast<std::uint32_t>(e.data.size()));
    out->insert(out->end(), e.data.begin(), e.data.end());
  }
  // The total size goes in last, once every name and datum is in place; Parse requires it to equal
  // the byte count.
  Put32(out, 12, static_cast<std::uint32_t>(out->size()));
  return true;
}

std::unique_ptr<Image> Image::Parse(const BYTE* bytes, std::size_t size) {
  if (size < kHeaderSize || std::memcmp(bytes, kMagic, 4) != 0 || Read32(bytes + 4) != kVersion) return nullptr;
  const std::uint32_t count = Read32(bytes + 8);
  // The count check keeps the whole entry table inside the bytes before any entry is read.
  if (Read32(bytes + 12) != size || count > (size - kHeaderSize) / kEntrySize) return nullptr;
  auto image = std::unique_ptr<Image>(new Image);
  // Whole 64-bit words give storage aligned to 8, so 8-aligned data offsets are aligned in memory
  // as well.
  image->storage_.reset(new std::uint64_t[(size + 7) / 8]);
  BYTE* base = reinterpret_cast<BYTE*>(image->storage_.get());
  std::memcpy(base, bytes, size);
  for (std::uint32_t i = 0; i < count; ++i) {
    const BYTE* e = base + kHeaderSize + kEntrySize * i;
    Resource r;
    const std::uint32_t offset = Read32(e + 20), length = Read32(e + 24);
    if (!ReadName(base, size, Read32(e), Read32(e + 4), &r.type) ||
        !ReadName(base, size, Read32(e + 8), Read32(e + 12), &r.name) || offset > size || length > size - offset ||
        offset % 8 != 0)  // LockResource promises aligned data: string tables are read in place as 16-bit units
      return nullptr;
    // Find compares names exactly, so a text name passed to it matches only in this folded form.
    r.type.text = FoldUpper(r.type.text);
    r.name.text = FoldUpper(r.name.text);
    r.language = static_cast<WORD>(Read32(e + 16));
    r.data = base + offset;
    r.size = length;
    image->resources_.push_back(std::move(r));
  }
  return image;
}

const Resource* Image::Find(const ResName& type, const ResName& name, WORD language) const {
  const Resource* primary = nullptr;
  const Resource* neutral = nullptr;
  for (const auto& r : resources_) {
    if (!(r.type == type) || !(r.name == name)) continue;
    if (language == 0 || r.language == language) return &r;
    // Same primary language means the low 10 bits match, as 0x0809 with 0x0409 (both 0x009). The
    // first such match and the first neutral one (language 0) are kept while the scan still looks
    // for an exact match.
    if ((r.language & 0x3FF) == (language & 0x3FF) && primary == nullptr) primary = &r;
    if (r.language == 0 && neutral == nullptr) neutral = &r;
  }
  return primary != nullptr ? primary : neutral;
}

bool Image::HasType(const ResName& type) const {
  for (const auto& r : resources_)
    if (r.type == type) return true;
  return false;
}

}  // namespace res
