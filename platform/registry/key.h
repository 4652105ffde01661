// Registry keys: the one owner of an open key, and the value reads and writes that programs
// would otherwise each write again.
#pragma once

#include <string>
#include <string_view>

#include "platform/core/unique_resource.h"
#include "platform/registry/registry.h"

struct KeyTraits {
  using Value = HKEY;
  static constexpr HKEY kNone = nullptr;
  static bool Valid(HKEY key) { return key != nullptr; }
  static void Close(HKEY key) { RegCloseKey(key); }
};
// Owns an open registry key and closes it. Predefined roots are never closed by RegCloseKey, so
// holding one is harmless.
class UniqueKey : public UniqueResource<KeyTraits> {
 public:
  using UniqueResource::UniqueResource;
  // The slot an open or create call fills; what was held is closed first.
  PHKEY out() {
    reset();
    return &value_;
  }
};

namespace reg {

// A REG_SZ or REG_EXPAND_SZ value up to its first terminator; its type in *type when asked.
// ERROR_FILE_NOT_FOUND when there is no such value, ERROR_INVALID_DATA when it has another type.
LSTATUS ReadString(HKEY key, const char16_t* name, std::u16string* out, DWORD* type = nullptr);
// A REG_DWORD value; ERROR_INVALID_DATA when the value has another type or size.
LSTATUS ReadDword(HKEY key, const char16_t* name, DWORD* out);
// Stores text with its terminator, as strings are stored.
LSTATUS SetString(HKEY key, const char16_t* name, std::u16string_view text, DWORD type = REG_SZ);
LSTATUS SetDword(HKEY key, const char16_t* name, DWORD value);
bool ValueExists(HKEY key, const char16_t* name);

}  // namespace reg
