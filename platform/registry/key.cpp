#include "platform/registry/key.h"

namespace reg {

namespace {
constexpr std::size_t kFirstReadChars = 256;  // a path, a name, a description
}  // namespace

LSTATUS ReadString(HKEY key, const char16_t* name, std::u16string* out, DWORD* type) {
  // Most values fit the first buffer and take one read; a longer one is read again at its size
  // (and again if it grew between the reads).
  std::u16string text(kFirstReadChars, u'\0');
  for (int attempt = 0;; ++attempt) {
    DWORD kind = 0, size = static_cast<DWORD>(text.size() * sizeof(char16_t));
    const LSTATUS r = RegQueryValueExW(key, name, nullptr, &kind, reinterpret_cast<BYTE*>(text.data()), &size);
    if (r != ERROR_SUCCESS && r != ERROR_MORE_DATA) return r;
    if (kind != REG_SZ && kind != REG_EXPAND_SZ) return ERROR_INVALID_DATA;
    if (r == ERROR_MORE_DATA) {
      if (attempt == 3) return r;  // a value that keeps growing
      text.assign((size + 1) / 2, u'\0');
      continue;
    }
    text.resize(size / 2);
    if (const auto end = text.find(u'\0'); end != std::u16string::npos) text.resize(end);
    *out = std::move(text);
    if (type != nullptr) *type = kind;
    return ERROR_SUCCESS;
  }
}

LSTATUS ReadDword(HKEY key, const char16_t* name, DWORD* out) {
  DWORD type = 0, data = 0, size = sizeof data;
  const LSTATUS r = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&data), &size);
  if (r == ERROR_MORE_DATA) return ERROR_INVALID_DATA;
  if (r != ERROR_SUCCESS) return r;
  if (type != REG_DWORD || size != sizeof data) return ERROR_INVALID_DATA;
  *out = data;
  return ERROR_SUCCESS;
}

LSTATUS SetString(HKEY key, const char16_t* name, std::u16string_view text, DWORD type) {
  const std::u16string stored(text);
  return RegSetValueExW(key, name, 0, type, reinterpret_cast<const BYTE*>(stored.c_str()),
                        static_cast<DWORD>((stored.size() + 1) * sizeof(char16_t)));
}

LSTATUS SetDword(HKEY key, const char16_t* name, DWORD value) {
  return RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
}

bool ValueExists(HKEY key, const char16_t* name) {
  DWORD size = 0;
  return RegQueryValueExW(key, name, nullptr, nullptr, nullptr, &size) == ERROR_SUCCESS;
}

}  // namespace reg
