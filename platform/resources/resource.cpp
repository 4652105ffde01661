/*
 * Implements resource lookup over the parsed image that res::ModuleImage gives for a module. Find
 * resolves that image first, then converts the type and name with ToResName. On a miss it searches
 * the image again to choose between the type, language and name errors. An HRSRC is the address of
 * the image's res::Resource, so LoadResource and SizeofResource read its fields directly and
 * LockResource hands its argument back. LoadStringW finds the block of sixteen strings that holds
 * an id and picks the string out with BlockString.
 */
#include <cstring>

#include "platform/core/errors.h"
#include "platform/core/text.h"
#include "platform/resources/module_image.h"
#include "platform/resources/resources.h"

namespace {

// A type or name as the caller wrote it: a number, "#123", or a name.
res::ResName ToResName(LPCWSTR value) {
  // A pointer value below 0x10000 is the number itself, not text.
  if (IS_INTRESOURCE(value)) return {static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(value)), {}};
  const std::u16string_view text = WideView(value);
  // A lone "#" stays a name. Any non-digit, or a value already above 0xFFFF when another digit
  // follows, turns the whole text into a folded name. For "#700000", id is 70000 when the sixth
  // digit arrives, so the result is a name. Checking before the multiply keeps id at most 0xFFFF *
  // 10 + 9, which cannot overflow.
  if (text.size() > 1 && text[0] == u'#') {
    std::uint32_t id = 0;
    for (const char16_t c : text.substr(1)) {
      if (c < u'0' || c > u'9' || id > 0xFFFF) return {0, FoldUpper(text)};
      id = id * 10 + static_cast<std::uint32_t>(c - u'0');
    }
    // Reached after all digits with a possible overshoot: "#70000" ends with id 70000 and falls
    // through to a name.
    if (id <= 0xFFFF) return {id, {}};
  }
  return {0, FoldUpper(text)};
}

// The module is resolved before the arguments are checked, so an unknown module or one without
// resources reports that error even for a null type or name.
HRSRC Find(HMODULE module, LPCWSTR type, LPCWSTR name, WORD language) {
  LONG error = ERROR_SUCCESS;
  const res::Image* image = res::ModuleImage(module, &error);
  if (image == nullptr) {
    SetLastError(static_cast<DWORD>(error));
    return nullptr;
  }
  if (type == nullptr || name == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const res::ResName t = ToResName(type), n = ToResName(name);
  if (const res::Resource* found = image->Find(t, n, language))
    return reinterpret_cast<HRSRC>(const_cast<res::Resource*>(found));
  // After a miss the error is chosen in order: an unknown type first, then a name that exists
  // under language 0 (the language-free search FindResourceW uses), else a missing name. When
  // `language` was already 0, the second search cannot succeed, so the result is the name error.
  if (!image->HasType(t)) SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
  else if (image->Find(t, n, 0) != nullptr) SetLastError(ERROR_RESOURCE_LANG_NOT_FOUND);
  else SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
  return nullptr;
}

const res::Resource* AsResource(HRSRC resource) { return reinterpret_cast<const res::Resource*>(resource); }

}  // namespace

namespace res {

// A block is up to 16 entries, each a length unit followed by that many UTF-16 units, and `index`
// is 0 to 15. For a block starting with length 5 and "First", index 1 begins at 1 + 5 = 6. An
// empty entry counts as missing, and an odd trailing byte of `size` is ignored.
bool BlockString(const BYTE* data, std::size_t size, UINT index, std::u16string_view* text) {
  // Walk the block's 16 counted strings up to ours; the compiler wrote them, but a damaged
  // file must not lead past the block's end.
  const auto* units = reinterpret_cast<const char16_t*>(data);
  const std::size_t total = size / 2;
  std::size_t at = 0;
  for (UINT k = 0; k < index && at < total; ++k) at += 1 + units[at];
  if (at >= total || units[at] == 0 || at + 1 + units[at] > total) return false;
  *text = std::u16string_view(units + at + 1, units[at]);
  return true;
}

}  // namespace res

// Only the argument order differs: Find takes the type before the name, and language 0 accepts any
// language.
HRSRC FindResourceW(HMODULE module, LPCWSTR name, LPCWSTR type) { return Find(module, type, name, 0); }

HRSRC FindResourceExW(HMODULE module, LPCWSTR type, LPCWSTR name, WORD language) {
  return Find(module, type, name, language);
}

// The module argument is unused because the handle already points at the resource.
HGLOBAL LoadResource(HMODULE, HRSRC resource) {
  if (resource == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return const_cast<BYTE*>(AsResource(resource)->data);
}

LPVOID LockResource(HGLOBAL data) { return data; }

DWORD SizeofResource(HMODULE, HRSRC resource) {
  if (resource == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  return AsResource(resource)->size;
}

// A null buffer is refused even when bufferMax is 0, since that mode writes a pointer through it.
int LoadStringW(HINSTANCE instance, UINT id, LPWSTR buffer, int bufferMax) {
  if (buffer == nullptr || bufferMax < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // Cleared first so that every later failure leaves an empty string.
  if (bufferMax > 0) buffer[0] = 0;
  // Strings are stored 16 to a block, and block names start at 1. Id 16 lives in block (16 >> 4) +
  // 1 = 2 at position 16 & 15 = 0. Ids above 0xFFFF have no block and skip the lookup.
  const HRSRC block = id <= 0xFFFF ? FindResourceW(instance, MAKEINTRESOURCEW((id >> 4) + 1), RT_STRING) : nullptr;
  if (block == nullptr) {
    // A missing table or block reads as a missing string. Other errors from Find, such as an
    // unknown module or one without resources, are kept.
    if (id > 0xFFFF || GetLastError() == static_cast<DWORD>(ERROR_RESOURCE_TYPE_NOT_FOUND))
      SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return 0;
  }
  std::u16string_view text;
  if (!res::BlockString(static_cast<const BYTE*>(LockResource(LoadResource(instance, block))),
                        SizeofResource(instance, block), id & 15, &text)) {
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return 0;
  }
  if (bufferMax == 0) {
    const WCHAR* start = text.data();
    // In this mode `buffer` is a slot for a pointer. memcpy stores the address without assuming
    // the slot's alignment.
    std::memcpy(buffer, &start, sizeof start);
    return static_cast<int>(text.size());
  }
  return static_cast<int>(CopyWide(text, buffer, static_cast<std::size_t>(bufferMax)));
}
