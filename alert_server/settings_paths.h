// Key paths of the settings tree. A path holds at most 259 characters; one that would be
// longer is refused, never cut to a shorter path that names another key.
#pragma once

#include <string>
#include <string_view>

#include "alert_server/event_notify.h"

inline constexpr std::size_t kMaxKeyPath = 259;

// The text of a record field: up to its first 0, at most its capacity less the terminator
// (99 of 100). A field filled to its end is cut as every reader of the record cuts it, so that
// what is stored and what is used are the same text.
template <std::size_t N>
std::u16string_view FieldText(const WCHAR (&field)[N]) {
  std::size_t n = 0;
  while (n + 1 < N && field[n] != 0) ++n;
  return {field, n};
}

// The text of a BSTR argument; a null BSTR is the empty string.
std::u16string_view ArgText(BSTR text);

// settings root + "Products\" + product
bool ProductPath(std::u16string_view product, std::u16string* path);
// the product's path + "\Profiles\" + profile (which may be empty: the profiles key itself).
// False also for a profile name holding a backslash: it would name a key below another
// profile, which RemoveProfile could then never remove.
bool ProfilePath(std::u16string_view product, std::u16string_view profile, std::u16string* path);
// the product's path + "\SMTP\"
bool SmtpPath(std::u16string_view product, std::u16string* path);

// Copies `text` into a record field, cut to the field's capacity less its terminator.
template <std::size_t N>
void SetField(WCHAR (&field)[N], std::u16string_view text) {
  const std::size_t n = text.size() < N ? text.size() : N - 1;
  for (std::size_t i = 0; i < n; ++i) field[i] = text[i];
  field[n] = 0;
}

// Bytes of a string with its terminator, as the settings tree stores strings.
inline DWORD StoredBytes(std::u16string_view text) { return static_cast<DWORD>((text.size() + 1) * sizeof(WCHAR)); }
