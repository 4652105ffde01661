// The compiled form of a resource file: one image of resources, each named by type, name and
// language, as the build embeds it in an executable's .plat_rsrc section.
//
// Layout, little-endian: a 16-byte header ("PLRS", version 1, entry count, total size), the
// entries (7 x 32 bits each: type id, offset of the type name, name id, offset of the name,
// language, data offset, data size; a name offset of 0 means the id applies), then UTF-16
// names with terminators and the data, each datum 8-byte aligned.
//
// Contents made from a resource file:
//   string table   type 6, name (id / 16) + 1: 16 strings, each a 16-bit length and its units
//   message table  type 11, name 1: a block count, blocks of (low id, high id, entries offset),
//                  entries of (16-bit length incl. this header and padding, 16-bit flags
//                  (0 = 8-bit text), the text with a terminator, padded to 4 bytes)
//   type library   type "TYPELIB", name = its id: the UTF-8 text of the library block
//   dialog, menu   types 5 and 4, name = its id: the UTF-8 text of the block (templates.h)
//   icon           type 14, name = its id: the bytes of a PNG image
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/types.h"
#include "platform/resources/script.h"

namespace res {

inline constexpr std::uint32_t kTypeString = 6;
inline constexpr std::uint32_t kTypeMessageTable = 11;
inline constexpr char16_t kTypeTypeLib[] = u"TYPELIB";
inline constexpr std::uint32_t kTypeMenu = 4;
inline constexpr std::uint32_t kTypeDialog = 5;
inline constexpr std::uint32_t kTypeGroupIcon = 14;

// A resource type or name: an id, or (when `text` is not empty) a name kept in upper case.
struct ResName {
  std::uint32_t id = 0;
  std::u16string text;
  bool operator==(const ResName& o) const { return id == o.id && text == o.text; }
};

struct Resource {
  ResName type, name;
  WORD language = 0;
  const BYTE* data = nullptr;
  DWORD size = 0;
};

// A parsed image. Immutable after Parse: safe for concurrent readers. Resource data stays
// valid for the life of the image.
class Image {
 public:
  // Checks and takes `bytes`. Returns nullptr when they are not a well-formed image.
  static std::unique_ptr<Image> Parse(const BYTE* bytes, std::size_t size);

  // The resource of that type and name: with language 0 the first of any language, otherwise
  // one of that language, else of its primary language, else a neutral one. nullptr if none.
  const Resource* Find(const ResName& type, const ResName& name, WORD language) const;
  // True when the image holds any resource of that type.
  bool HasType(const ResName& type) const;

  const std::vector<Resource>& resources() const { return resources_; }

 private:
  std::unique_ptr<std::uint64_t[]> storage_;
  std::vector<Resource> resources_;
};

// String `index` (0 to 15) of a string table block of `size` bytes: true with *text pointing
// into the block; false when the string is empty or the block, damaged, does not hold it.
bool BlockString(const BYTE* data, std::size_t size, UINT index, std::u16string_view* text);

// Message `id` of a message table of `size` bytes, every offset checked against the size.
// ERROR_SUCCESS with the text up to its first terminator in *out, or ERROR_MR_MID_NOT_FOUND.
LONG TableMessage(const BYTE* data, DWORD size, DWORD id, std::u16string* out);

// Compiles a parsed resource file into image bytes. False with a description in *error when a
// text is too long for its table.
bool BuildImage(const Script& script, std::vector<BYTE>* out, std::string* error);

}  // namespace res
