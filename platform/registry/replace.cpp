// Hive replacement at the next start: the request is a record beside the live file; the boot
// step carries it out before anything opens the hive.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "platform/core/errors.h"
#include "platform/core/text.h"
#include "platform/registry/hive.h"

namespace reg {
namespace {

std::string RecordPath(const std::string& liveFile) { return liveFile + ".replace"; }

bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// Writes `text` to `path` through a temporary file and a rename, so the file is whole or absent.
bool WriteWhole(const std::string& path, const std::string& text) {
  const std::string temp = path + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << text;
    out.flush();
    if (!out) return false;
  }
  return std::rename(temp.c_str(), path.c_str()) == 0;
}

// Copies a file into a new file of `mode`: a hive's copies are as private as the hive.
bool CopyFile(const std::string& from, const std::string& to, mode_t mode) {
  const int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  const int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  bool ok = out >= 0 && fchmod(out, mode) == 0;
  char buffer[1 << 16];
  for (ssize_t n; ok && (n = read(in, buffer, sizeof buffer)) != 0;) {
    if (n < 0) {
      ok = errno == EINTR;
      continue;
    }
    for (ssize_t done = 0; ok && done < n;) {
      const ssize_t w = write(out, buffer + done, static_cast<std::size_t>(n - done));
      if (w > 0) done += w;
      else ok = w < 0 && errno == EINTR;
    }
  }
  close(in);
  if (out >= 0 && close(out) != 0) ok = false;
  return ok;
}

// Moves a file, also across file systems. The target is replaced.
bool MoveFile(const std::string& from, const std::string& to, mode_t mode) {
  if (std::rename(from.c_str(), to.c_str()) == 0) return true;
  if (errno != EXDEV) return false;
  const std::string temp = to + ".tmp";
  if (!CopyFile(from, temp, mode) || std::rename(temp.c_str(), to.c_str()) != 0) return false;
  return unlink(from.c_str()) == 0;
}

// Folds the live hive's write-ahead log into its main file, so the file alone is the hive.
bool Checkpoint(const std::string& liveFile) {
  sqlite3* db = nullptr;
  bool ok = sqlite3_open_v2(liveFile.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
            sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close_v2(db);
  unlink((liveFile + "-wal").c_str());
  unlink((liveFile + "-shm").c_str());
  return ok;
}

}  // namespace

LSTATUS RecordReplacement(const SqliteHive& hive, const std::string& newFile, const std::string& oldFile) {
  if (newFile.find('\n') != std::string::npos || oldFile.find('\n') != std::string::npos)
    return ERROR_INVALID_PARAMETER;
  return WriteWhole(RecordPath(HivePath(hive)), newFile + "\n" + oldFile + "\n") ? ERROR_SUCCESS : ERROR_CANTWRITE;
}

LSTATUS ApplyReplacement(const std::u16string& hiveName, std::string* report) {
  report->clear();
  const std::string live = HiveFilePath(hiveName);
  const std::string record = RecordPath(live);
  if (!Exists(record)) return ERROR_SUCCESS;
  std::ifstream in(record);
  std::string newFile, oldFile;
  std::getline(in, newFile);
  std::getline(in, oldFile);
  in.close();
  const std::string name = ToUtf8(hiveName);
  std::string why;
  LSTATUS r = ERROR_SUCCESS;
  if (newFile.empty() || oldFile.empty()) {
    why = "the replacement record is damaged";
    r = ERROR_BADDB;
  } else {
    r = CheckHiveFile(newFile, &why);
  }
  if (r != ERROR_SUCCESS) {
    unlink(record.c_str());
    *report = "hive " + name + " not replaced: " + newFile + ": " + why + "; the live hive stays";
    return r;
  }
  // Keep a live hive at every moment: stage the new file beside the live one, save the live
  // file under the old name, then swap the staged file in with one rename.
  // Every file made here takes the live hive's permissions (0600 unless the root is shared).
  struct stat liveStat;
  const mode_t mode = stat(live.c_str(), &liveStat) == 0 ? (liveStat.st_mode & 0777) : 0600;
  const std::string staged = live + ".staged";
  if (!CopyFile(newFile, staged, mode)) {
    unlink(staged.c_str());
    *report = "hive " + name + " not replaced: cannot copy " + newFile;
    return ERROR_CANTWRITE;
  }
  if (Exists(live)) {
    Checkpoint(live);
    unlink(oldFile.c_str());
    if (!CopyFile(live, oldFile, mode)) {
      unlink(staged.c_str());
      *report = "hive " + name + " not replaced: cannot write " + oldFile + "; the live hive stays";
      return ERROR_CANTWRITE;
    }
  }
  if (!MoveFile(staged, live, mode)) {
    unlink(staged.c_str());
    *report = "hive " + name + " not replaced: cannot install the new file";
    return ERROR_CANTWRITE;
  }
  unlink(newFile.c_str());
  unlink(record.c_str());
  *report = "hive " + name + " replaced by " + newFile + "; the previous hive is " + oldFile;
  return ERROR_SUCCESS;
}

}  // namespace reg
