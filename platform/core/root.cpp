/*
 * Finds the platform root from PLAT_ROOT, the effective user and the home directory, creates it,
 * and checks its owner and mode before anything is stored there. PreparePlatRoot is the gate that
 * MakePlatDirectory and PrepareRootOf pass through, and GetSystemDirectoryW relies on
 * MakePlatDirectory. File and directory modes follow the root's group-write bit, read again with
 * stat on each call.
 */
#include "platform/core/root.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/core/errors.h"
#include "platform/core/text.h"

namespace {

// The caller's home directory: $HOME, else the user database's entry; empty when neither
// names an absolute directory.
std::string HomeDirectory() {
  // A relative or empty HOME is passed over in favour of the user database.
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') return home;
  struct passwd entry {};
  struct passwd* found = nullptr;
  char buffer[4096];
  // A database home of "/" is refused, as is one that is not absolute.
  if (getpwuid_r(geteuid(), &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] == '/' && std::string_view(found->pw_dir) != "/")
    return found->pw_dir;
  return {};
}

std::string OctalMode(mode_t mode) {
  char text[8];
  // Only the permission, set-id and sticky bits are kept, so a directory of mode 040755 is shown
  // as 0755.
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

bool GroupShared(const std::string& root) {
  struct stat st;
  // A root that cannot be stat'ed counts as private and gets the stricter modes.
  return stat(root.c_str(), &st) == 0 && (st.st_mode & S_IWGRP) != 0;
}

}  // namespace

std::string PlatRoot() {
  if (const char* root = std::getenv("PLAT_ROOT"); root != nullptr && *root != '\0') return root;
  if (geteuid() == 0) return "/var/lib/plat";
  const std::string home = HomeDirectory();
  return home.empty() ? std::string() : home + "/.local/state/plat";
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
  // An existing directory succeeds without its mode being changed; anything else already at the
  // path fails.
  if (stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  const auto slash = dir.find_last_of('/');
  // Parents are made first, recursively, each with the same mode; slash > 0 stops at the leading
  // "/", so "/a/b" recurses to "/a" and stops there.
  if (slash != std::string::npos && slash > 0 && !MakeDirectories(dir.substr(0, slash), mode)) return false;
  if (mkdir(dir.c_str(), mode) == 0) return chmod(dir.c_str(), mode) == 0;  // whatever the umask
  return errno == EEXIST;
}

LONG CheckTrusted(const std::string& path, std::string* why) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return ERROR_FILE_NOT_FOUND;
  std::string problem;
  // The owner is checked first, so a path owned by another user is reported for its owner even
  // when it is also writable by others.
  if (st.st_uid != geteuid() && st.st_uid != 0)
    problem = "is owned by user " + std::to_string(st.st_uid) + ", neither this user (" + std::to_string(geteuid()) +
              ") nor root";
  else if ((st.st_mode & S_IWOTH) != 0) problem = "can be written by every user (mode " + OctalMode(st.st_mode) + ")";
  if (problem.empty()) return ERROR_SUCCESS;
  if (why) *why = path + " " + problem;
  return ERROR_UNTRUSTED_PLATFORM_ROOT;
}

LONG PreparePlatRoot(std::string* why) {
  const std::string root = PlatRoot();
  if (root.empty()) {
    if (why) *why = "there is no platform root: neither PLAT_ROOT nor HOME is set and the user has no home directory";
    return ERROR_UNTRUSTED_PLATFORM_ROOT;
  }
  struct stat st;
  // Created with 0700 whatever PlatDirectoryMode says, since a root that does not exist yet has no
  // group bit to follow.
  if (stat(root.c_str(), &st) != 0 && !MakeDirectories(root, 0700)) {
    if (why) *why = root + " cannot be created";
    return ERROR_ACCESS_DENIED;
  }
  return CheckTrusted(root, why);
}

LONG PrepareRootOf(const std::string& path, std::string* why) {
  const std::string root = PlatRoot();
  // The prefix includes the trailing slash, so "/x/plat2" is not below "/x/plat" and neither is
  // the root itself; an empty root sends every path to PreparePlatRoot.
  if (root.empty() || path.compare(0, root.size() + 1, root + "/") == 0) return PreparePlatRoot(why);
  return ERROR_SUCCESS;
}

bool MakePlatDirectory(std::string_view relative) {
  return PreparePlatRoot() == ERROR_SUCCESS && MakeDirectories(PlatPath(relative), PlatDirectoryMode());
}

unsigned PlatFileMode() { return GroupShared(PlatRoot()) ? 0660 : 0600; }

unsigned PlatDirectoryMode() { return GroupShared(PlatRoot()) ? 0770 : 0700; }

std::string HostPath(std::u16string_view path) {
  std::string out;
  if (path.size() >= 2 && path[1] == u':' &&
      ((path[0] >= u'A' && path[0] <= u'Z') || (path[0] >= u'a' && path[0] <= u'z'))) {
    // With root "/r", "C:\Windows\x" becomes "/r/Windows/x"; a path with no drive letter is only
    // converted, with its backslashes turned into slashes.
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
  if (!MakePlatDirectory("system32")) {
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
  // One byte is kept back so that the name stays terminated even when gethostname truncates it.
  if (gethostname(host, sizeof host - 1) != 0) std::snprintf(host, sizeof host, "LOCALHOST");
  std::string name(host);
  // "mail.example.org" becomes "mail"; a name with no dot is kept whole, then cut to 15
  // characters.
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
