/*
 * Keeps the service database in the registry, plus the files the supervisor reads. ReadConfig
 * turns a service key into a ServiceConfig and is the test of whether a key is a service at all;
 * WriteNewService, ServiceNames and ReapIfMarked build on it. Deletion takes two steps:
 * MarkForDelete sets DeleteFlag and creates a mark file, then ReapIfMarked calls RemoveService
 * once the run lock shows the service stopped. ExpandStrings expands %variables% in stored
 * strings.
 */
#include "platform/services/database.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "platform/core/root.h"
#include "platform/core/text.h"
#include "platform/registry/key.h"
#include "platform/registry/registry.h"
#include "platform/services/run_state.h"

namespace svc {

namespace {

std::u16string KeyPath(std::u16string_view name) { return std::u16string(kServicesKey) + u"\\" + std::u16string(name); }

bool ReadBytes(HKEY key, const char16_t* value, DWORD* type, std::u16string* out) {
  DWORD size = 0;
  if (RegQueryValueExW(key, value, nullptr, type, nullptr, &size) != ERROR_SUCCESS) return false;
  std::u16string data(size / 2, u'\0');
  DWORD got = static_cast<DWORD>(data.size() * 2);
  if (RegQueryValueExW(key, value, nullptr, type, reinterpret_cast<BYTE*>(data.data()), &got) != ERROR_SUCCESS)
    return false;
  // Cut to the byte count the second query reports, halved into characters; an odd trailing byte
  // is dropped.
  data.resize(got / 2);
  *out = std::move(data);
  return true;
}

std::vector<std::u16string> ReadMultiString(HKEY key, const char16_t* value) {
  DWORD type = 0;
  std::u16string data;
  std::vector<std::u16string> list;
  if (!ReadBytes(key, value, &type, &data) || type != REG_MULTI_SZ) return list;
  std::size_t start = 0;
  while (start < data.size()) {
    std::size_t end = data.find(u'\0', start);
    if (end == std::u16string::npos) end = data.size();
    // An empty string ends the list: "a\0b\0\0" gives {"a", "b"}, and anything after an empty
    // entry is ignored.
    if (end == start) break;
    list.push_back(data.substr(start, end - start));
    start = end + 1;
  }
  return list;
}

}  // namespace

bool ValidServiceName(std::u16string_view name) {
  // The 256 limit counts UTF-16 code units.
  if (name.empty() || name.size() > 256 || name == u"." || name == u"..") return false;
  for (char16_t c : name)
    if (c < 0x20 || c == u'/' || c == u'\\') return false;
  return true;
}

bool IsBuiltIn(std::u16string_view name) { return EqualNoCase(name, kBuiltInService); }

LONG ReadConfig(std::u16string_view name, ServiceConfig* config) {
  if (!ValidServiceName(name)) return ERROR_SERVICE_DOES_NOT_EXIST;
  UniqueKey key;
  // A database that cannot be read is no proof that the service does not exist.
  if (const LONG rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, KeyPath(name).c_str(), 0, KEY_READ, key.out());
      rc != ERROR_SUCCESS)
    return rc == ERROR_FILE_NOT_FOUND ? ERROR_SERVICE_DOES_NOT_EXIST : rc;
  ServiceConfig read;
  // Only ImagePath decides existence; the other reads are not checked, so a missing value does not
  // fail the read.
  if (reg::ReadString(key.get(), u"ImagePath", &read.imagePath) != ERROR_SUCCESS) return ERROR_SERVICE_DOES_NOT_EXIST;
  read.name = std::u16string(name);
  reg::ReadDword(key.get(), u"Type", &read.type);
  reg::ReadDword(key.get(), u"Start", &read.start);
  reg::ReadDword(key.get(), u"ErrorControl", &read.errorControl);
  reg::ReadString(key.get(), u"DisplayName", &read.displayName);
  reg::ReadString(key.get(), u"Description", &read.description);
  reg::ReadString(key.get(), u"ObjectName", &read.objectName);
  read.dependencies = ReadMultiString(key.get(), u"DependOnService");
  DWORD flag = 0;
  // Marked only when DeleteFlag reads and is nonzero; an absent value means not marked.
  read.markedForDelete = reg::ReadDword(key.get(), u"DeleteFlag", &flag) == ERROR_SUCCESS && flag != 0;
  *config = std::move(read);
  return ERROR_SUCCESS;
}

LONG WriteNewService(const ServiceConfig& config) {
  ServiceConfig existing;
  // Any other read error is returned rather than taken as room to create the service.
  if (const LONG rc = ReadConfig(config.name, &existing); rc == ERROR_SUCCESS)
    return existing.markedForDelete ? ERROR_SERVICE_MARKED_FOR_DELETE : ERROR_SERVICE_EXISTS;
  else if (rc != ERROR_SERVICE_DOES_NOT_EXIST) return rc;
  UniqueKey key;
  LONG rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, KeyPath(config.name).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                            key.out(), nullptr);
  if (rc != ERROR_SUCCESS) return rc;
  std::u16string depends;
  // Each name is followed by a null: {"A", "B"} becomes "A\0B\0".
  for (const auto& d : config.dependencies) depends += d + u'\0';
  if ((rc = reg::SetDword(key.get(), u"Type", config.type)) != ERROR_SUCCESS ||
      (rc = reg::SetDword(key.get(), u"Start", config.start)) != ERROR_SUCCESS ||
      (rc = reg::SetDword(key.get(), u"ErrorControl", config.errorControl)) != ERROR_SUCCESS ||
      (rc = reg::SetString(key.get(), u"DisplayName", config.displayName, REG_SZ)) != ERROR_SUCCESS ||
      (rc = reg::SetString(key.get(), u"ObjectName", config.objectName, REG_SZ)) != ERROR_SUCCESS)
    return rc;
  // If a write fails before ImagePath, the key stays without it; ReadConfig then calls it no
  // service, so a later WriteNewService gets past the existence check.
  if (!config.dependencies.empty() &&
      (rc = reg::SetString(key.get(), u"DependOnService", depends, REG_MULTI_SZ)) != ERROR_SUCCESS)
    return rc;
  // Last: from here on the key is a service.
  return reg::SetString(key.get(), u"ImagePath", config.imagePath, REG_EXPAND_SZ);
}

LONG WriteDescription(std::u16string_view name, std::u16string_view description) {
  UniqueKey key;
  LONG rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, KeyPath(name).c_str(), 0, KEY_SET_VALUE, key.out());
  if (rc != ERROR_SUCCESS) return rc == ERROR_FILE_NOT_FOUND ? ERROR_SERVICE_DOES_NOT_EXIST : rc;
  if (description.empty()) {
    rc = RegDeleteValueW(key.get(), u"Description");
    // Removing a description that is not there counts as success.
    return rc == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : rc;
  }
  return reg::SetString(key.get(), u"Description", description, REG_SZ);
}

LONG MarkForDelete(std::u16string_view name) {
  UniqueKey key;
  LONG rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, KeyPath(name).c_str(), 0, KEY_SET_VALUE, key.out());
  if (rc != ERROR_SUCCESS) return rc == ERROR_FILE_NOT_FOUND ? ERROR_SERVICE_DOES_NOT_EXIST : rc;
  if ((rc = reg::SetDword(key.get(), u"DeleteFlag", 1)) != ERROR_SUCCESS) return rc;
  // Told to the supervisor, which reads no registry.
  const ServicePaths paths = PathsOf(name);
  // Only the file's existence carries the mark; nothing is written to it.
  if (!paths.deleteMark.empty()) close(open(paths.deleteMark.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, PlatFileMode()));
  return ERROR_SUCCESS;
}

LONG RemoveService(std::u16string_view name) {
  const LONG rc = static_cast<LONG>(SHDeleteKeyW(HKEY_LOCAL_MACHINE, KeyPath(name).c_str()));
  // A key already gone counts as success, so removing twice succeeds and the files are unlinked
  // either way.
  if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) return rc;
  const ServicePaths paths = PathsOf(name);
  if (!paths.status.empty()) unlink(paths.status.c_str());
  if (!paths.deleteMark.empty()) unlink(paths.deleteMark.c_str());
  return ERROR_SUCCESS;
}

bool ReapIfMarked(std::u16string_view name) {
  ServiceConfig config;
  if (ReadConfig(name, &config) != ERROR_SUCCESS || !config.markedForDelete) return false;
  const ServicePaths paths = PathsOf(name);
  // Without a lock path the service cannot be shown to have stopped, so it is kept.
  if (paths.lock.empty() || IsRunning(paths.lock)) return false;
  return RemoveService(name) == ERROR_SUCCESS;
}

LONG ServiceNames(std::vector<std::u16string>* names) {
  names->clear();
  UniqueKey key;
  if (const LONG rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kServicesKey, 0, KEY_READ, key.out()); rc != ERROR_SUCCESS)
    return rc == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : rc;
  for (DWORD index = 0;; ++index) {
    WCHAR name[kMaxKeyNameLength + 1];
    // Reset on each pass because RegEnumKeyExW writes the name's length into it.
    DWORD size = kMaxKeyNameLength + 1;
    const LONG rc = RegEnumKeyExW(key.get(), index, name, &size, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    if (rc != ERROR_SUCCESS) return rc;
    ServiceConfig config;
    // A key that is no service (yet, or any more) is passed over.
    const LONG read = ReadConfig(std::u16string_view(name, size), &config);
    if (read == ERROR_SUCCESS) names->emplace_back(name, size);
    else if (read != ERROR_SERVICE_DOES_NOT_EXIST) return read;
  }
  return ERROR_SUCCESS;
}

std::u16string ExpandStrings(std::u16string_view text) {
  std::u16string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t open = text.find(u'%', pos);
    const std::size_t close = open == std::u16string_view::npos ? open : text.find(u'%', open + 1);
    // Once an opening or closing % is missing, the rest is copied unchanged after the loop.
    if (close == std::u16string_view::npos) break;
    out.append(text.substr(pos, open - pos));
    const std::u16string_view variable = text.substr(open + 1, close - open - 1);
    std::u16string value;
    bool known = true;
    if (EqualNoCase(variable, u"SystemRoot") || EqualNoCase(variable, u"windir")) {
      value = ToUtf16(PlatRoot());
    } else if (EqualNoCase(variable, u"SystemDrive")) {
      value = u"C:";
    } else if (const char* env = variable.empty() ? nullptr : std::getenv(ToUtf8(variable).c_str())) {
      value = ToUtf16(env);
    } else {
      known = false;
    }
    if (known) {
      out += value;
      pos = close + 1;
    } else {
      // An unknown or empty name keeps its opening % and its text, and resumes at the closing %,
      // which may open the next variable. With X unknown and Path set, "%X%Path%" gives "%X"
      // followed by Path's value.
      out.append(text.substr(open, close - open));
      pos = close;
    }
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace svc

extern "C" int PlatRemoveMarkedService(const char* name) {
  // 0 when the service was removed; 1 for a null name or whenever ReapIfMarked declines or fails.
  return name != nullptr && svc::ReapIfMarked(ToUtf16(name)) ? 0 : 1;
}
