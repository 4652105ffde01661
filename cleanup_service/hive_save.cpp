#include "cleanup_service/hive_save.h"

#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

#include <string>

#include "cleanup_service/backup_directory.h"
#include "cleanup_service/cycles.h"
#include "cleanup_service/identifiers.h"
#include "cleanup_service/log.h"
#include "platform/core/root.h"
#include "platform/registry/key.h"
#include "platform/security/token.h"

namespace {

constexpr const char16_t* kWinlogonKey = u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon";
constexpr const char16_t* kNotifyKey = u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon\\Notify";
constexpr const char16_t* kHiveswapDll = u"Hiveswap.dll";

// One privilege enabled in a newly opened token for the life of the object; then every
// privilege of the token is disabled again and the token closed.
class EnabledPrivilege {
 public:
  explicit EnabledPrivilege(LPCWSTR name) {
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token_)) {
      token_ = nullptr;
      return;
    }
    TOKEN_PRIVILEGES privileges = {};
    if (!LookupPrivilegeValueW(nullptr, name, &privileges.Privileges[0].Luid)) return;
    privileges.PrivilegeCount = 1;
    privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    enabled_ = AdjustTokenPrivileges(token_, FALSE, &privileges, sizeof privileges, nullptr, nullptr) &&
               GetLastError() == ERROR_SUCCESS;
  }
  ~EnabledPrivilege() {
    if (token_ == nullptr) return;
    AdjustTokenPrivileges(token_, TRUE, nullptr, 0, nullptr, nullptr);
    CloseHandle(token_);
  }
  EnabledPrivilege(const EnabledPrivilege&) = delete;
  EnabledPrivilege& operator=(const EnabledPrivilege&) = delete;
  bool enabled() const { return enabled_; }

 private:
  HANDLE token_ = nullptr;
  bool enabled_ = false;
};

// A missing file is no error.
bool DeleteIfPresent(const std::u16string& path) { return unlink(HostPath(path).c_str()) == 0 || errno == ENOENT; }

// The save shared by SaveSystemHive and SaveAndReplace: with the backup privilege, deletes the
// copy, saves the System key into it anew and closes it to others; line 108 or 107 under
// `functionId`. False without a line when the backup privilege cannot be enabled; otherwise
// whether the copy was written.
bool SaveCopy(const std::u16string& dir, UINT functionId, bool* privileged) {
  EnabledPrivilege backup(SE_BACKUP_NAME);
  *privileged = backup.enabled();
  if (!*privileged) return false;
  const std::u16string copy = dir + u"\\System";
  LSTATUS r = DeleteIfPresent(copy) ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
  if (r == ERROR_SUCCESS) {
    UniqueKey key;
    r = RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"System", 0, nullptr, REG_OPTION_BACKUP_RESTORE, KEY_QUERY_VALUE, nullptr,
                        key.out(), nullptr);
    if (r == ERROR_SUCCESS) r = RegSaveKeyW(key.get(), copy.c_str(), nullptr);
  }
  // A copy of the System hive is for administrators only.
  if (r == ERROR_SUCCESS && chmod(HostPath(copy).c_str(), 0600) != 0) r = ERROR_ACCESS_DENIED;
  WriteLog(kIdsApplication, functionId, r == ERROR_SUCCESS ? kMsgHiveSaved : kMsgHiveSaveFailed);
  return r == ERROR_SUCCESS;
}

}  // namespace

void SaveSystemHive() {
  const std::u16string dir = BackupDirectory();
  bool privileged = false;
  SaveCopy(dir, kFnSaveSystemHive, &privileged);
}

void SaveAndReplace() {
  CycleGuard cycle(CycleGuard::kWait);
  const std::u16string dir = BackupDirectory();
  bool privileged = false;
  const bool saved = SaveCopy(dir, kFnSaveAndReplace, &privileged);
  // Without the backup privilege nothing was saved and nothing is asked: an older copy must
  // not become the live hive.
  if (!privileged) return;
  EnabledPrivilege restore(SE_RESTORE_NAME);
  if (!restore.enabled()) return;
  DeleteIfPresent(dir + u"\\System.old");
  DeleteIfPresent(dir + u"\\System.log");
  LSTATUS r = ERROR_FILE_NOT_FOUND;
  if (saved)
    r = RegReplaceKeyW(HKEY_LOCAL_MACHINE, u"System", (dir + u"\\System").c_str(), (dir + u"\\System.old").c_str());
  WriteLog(kIdsApplication, kFnSaveAndReplace, r == ERROR_SUCCESS ? kMsgHiveReplaced : kMsgHiveNotReplaced);
  cycle.EndCycles();
}

bool RegisterWinlogonHook() {
  WCHAR system[260];
  const UINT n = GetSystemDirectoryW(system, 260);
  if (n == 0 || n >= 260) return false;
  struct stat st;
  if (stat(HostPath(std::u16string(system, n) + u"\\" + kHiveswapDll).c_str(), &st) != 0) return false;
  UniqueKey winlogon, notify, hiveswap;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kWinlogonKey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr,
                      winlogon.out(), nullptr) != ERROR_SUCCESS)
    return false;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kNotifyKey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr,
                      notify.out(), nullptr) != ERROR_SUCCESS)
    return false;
  if (RegCreateKeyExW(notify.get(), u"Hiveswap", 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr,
                      hiveswap.out(), nullptr) != ERROR_SUCCESS)
    return false;
  const HKEY key = hiveswap.get();
  return reg::SetDword(key, u"Asynchronous", 0) == ERROR_SUCCESS &&
         reg::SetString(key, u"DllName", kHiveswapDll, REG_EXPAND_SZ) == ERROR_SUCCESS &&
         reg::SetDword(key, u"Impersonate", 0) == ERROR_SUCCESS &&
         reg::SetString(key, u"Shutdown", u"OnSystemShutdown") == ERROR_SUCCESS &&
         reg::SetString(key, u"Startup", u"OnSystemStartup") == ERROR_SUCCESS;
}

bool UnregisterWinlogonHook() {
  UniqueKey notify;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kNotifyKey, 0, KEY_ALL_ACCESS, notify.out()) != ERROR_SUCCESS) return false;
  RegDeleteTreeW(notify.get(), u"Hiveswap");
  return true;
}
