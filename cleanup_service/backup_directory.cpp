#include "cleanup_service/backup_directory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "platform/core/root.h"
#include "platform/core/text.h"

namespace {

std::mutex g_directoryLock;  // backupDirectory
WCHAR backupDirectory[260];

// Creates the directory and reports where the programs' paths put it.
bool MakeBackupDirectory(std::u16string* dir) {
  WCHAR system[260];
  const UINT n = GetSystemDirectoryW(system, 260);
  dir->clear();
  if (n > 0 && n < 260) *dir = std::u16string(system, n) + u"\\TeskRegBackup";
  {
    std::lock_guard lock(g_directoryLock);
    CopyWide(*dir, backupDirectory, 260);
  }
  if (dir->empty() || dir->size() >= 260) return false;
  const std::string host = HostPath(*dir);
  if (mkdir(host.c_str(), 0700) == 0) return true;
  if (errno != EEXIST) return false;
  // Something else of that name (a file, a link) is no place for the System hive's copy; a
  // directory made by someone else with wider rights is closed to others.
  struct stat st;
  if (lstat(host.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if ((st.st_mode & 077) != 0 && st.st_uid == geteuid()) chmod(host.c_str(), 0700);
  return true;
}

}  // namespace

std::u16string BackupDirectory() {
  std::u16string dir;
  if (MakeBackupDirectory(&dir)) return dir;
  std::lock_guard lock(g_directoryLock);
  CopyWide(u"C:", backupDirectory, 260);
  return u"C:";
}

bool IsServiceFileName(std::u16string_view name) {
  for (const std::u16string_view file : {u"System", u"System.saving", u"System.saving-journal", u"System-journal",
                                         u"System.old", u"System.old.saving", u"System.log"})
    if (EqualNoCase(name, file)) return true;
  return false;
}
