#include "platform/core/root.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/core/errors.h"
#include "platform/core/text.h"

std::string PlatRoot() {
  if (const char* root = std::getenv("PLAT_ROOT"); root != nullptr && *root != '\0') return root;
  if (geteuid() == 0) return "/var/lib/plat";
  const char* home = std::getenv("HOME");
  return std::string(home ? home : "/tmp") + "/.local/state/plat";
}

std::string PlatPath(std::string_view relative) {
  std::string path = PlatRoot();
  if (!relative.empty()) {
    path += '/';
    path += relative;
  }
  return path;
}

bool MakeDirectories(const std::string& dir, unsigned mode) {
  if (dir.empty()) return false;
  struct stat st;
  if (stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  const auto slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0 && !MakeDirectories(dir.substr(0, slash), mode)) return false;
  return mkdir(dir.c_str(), mode) == 0 || errno == EEXIST;
}

std::string HostPath(std::u16string_view path) {
  std::string out;
  if (path.size() >= 2 && path[1] == u':' &&
      ((path[0] >= u'A' && path[0] <= u'Z') || (path[0] >= u'a' && path[0] <= u'z'))) {
    out = PlatRoot();
    path.remove_prefix(2);
  }
  out += ToUtf8(path);
  for (auto& c : out)
    if (c == '\\') c = '/';
  return out;
}

UINT GetSystemDirectoryW(LPWSTR buffer, UINT size) {
  const std::string dir = PlatPath("system32");
  if (!MakeDirectories(dir)) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return 0;
  }
  const std::u16string wide = ToUtf16(dir);
  if (buffer == nullptr || wide.size() + 1 > size) return static_cast<UINT>(wide.size() + 1);
  CopyWide(wide, buffer, size);
  return static_cast<UINT>(wide.size());
}

BOOL GetComputerNameW(LPWSTR buffer, DWORD* size) {
  if (size == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0) std::snprintf(host, sizeof host, "LOCALHOST");
  std::string name(host);
  name = name.substr(0, name.find('.')).substr(0, 15);
  const std::u16string wide = FoldUpper(ToUtf16(name));
  if (buffer == nullptr || *size < wide.size() + 1) {
    *size = static_cast<DWORD>(wide.size() + 1);
    SetLastError(ERROR_BUFFER_OVERFLOW);
    return FALSE;
  }
  CopyWide(wide, buffer, *size);
  *size = static_cast<DWORD>(wide.size());
  return TRUE;
}
