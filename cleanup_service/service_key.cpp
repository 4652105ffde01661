/*
 * Each call opens the service key afresh with only the access it needs, does one read, write or
 * delete, and closes the handle as it returns. A key that cannot be opened reads as absent or
 * false, or makes the call do nothing.
 */
#include "cleanup_service/service_key.h"

UniqueKey OpenServiceKey(REGSAM access) {
  UniqueKey key;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kServiceKey, 0, access, key.out()) != ERROR_SUCCESS) return UniqueKey();
  return key;
}

bool ServiceValueExists(const char16_t* name) {
  const UniqueKey key = OpenServiceKey(KEY_QUERY_VALUE);
  return key && reg::ValueExists(key.get(), name);
}

bool ReadTimeInterval(DWORD* hours) {
  const UniqueKey key = OpenServiceKey(KEY_QUERY_VALUE);
  return key && reg::ReadDword(key.get(), kTimeIntervalValue, hours) == ERROR_SUCCESS;
}

bool ReadLogFileValue(std::u16string* name) {
  const UniqueKey key = OpenServiceKey(KEY_QUERY_VALUE);
  if (!key) return false;
  BYTE data[260];
  DWORD type = 0, size = sizeof data;
  if (RegQueryValueExW(key.get(), kLogFileValue, nullptr, &type, data, &size) != ERROR_SUCCESS) return false;
  name->clear();
  if (type == REG_SZ || type == REG_EXPAND_SZ) {
    // Decodes little-endian UTF-16 up to the size the query reports. A trailing odd byte is
    // dropped, and the first NUL ends the name, so an unterminated value still gives its full
    // text.
    for (DWORD i = 0; i + 1 < size; i += 2) {
      const char16_t c = static_cast<char16_t>(data[i] | data[i + 1] << 8);
      if (c == 0) break;
      name->push_back(c);
    }
  }
  return true;
}

bool DeleteServiceValue(const char16_t* name) {
  const UniqueKey key = OpenServiceKey(KEY_ALL_ACCESS);
  return key && RegDeleteValueW(key.get(), name) == ERROR_SUCCESS;
}

void SetCleanupRunning(DWORD value) {
  const UniqueKey key = OpenServiceKey(KEY_ALL_ACCESS);
  if (key) reg::SetDword(key.get(), kCleanupRunningValue, value);
}
