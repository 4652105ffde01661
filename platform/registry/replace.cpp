// Hive replacement at the next start: the request is a record beside the live file; the boot
// step carries it out before anything opens the hive.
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

bool CopyFile(const std::string& from, const std::string& to) {
  std::ifstream in(from, std::ios::binary);
  std::ofstream out(to, std::ios::binary | std::ios::trunc);
  out << in.rdbuf();
  out.flush();
  return in.good() && out.good();
}

// Moves a file, also across file systems. The target is replaced.
bool MoveFile(const std::string& from, const std::string& to) {
  if (std::rename(from.c_str(), to.c_str()) == 0) return true;
  if (errno != EXDEV) return false;
  const std::string temp = to + ".tmp";
  if (!CopyFile(from, temp) || std::rename(temp.c_str(), to.c_str()) != 0) return false;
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
  const std::string staged = live + ".staged";
  if (!CopyFile(newFile, staged)) {
    unlink(staged.c_str());
    *report = "hive " + name + " not replaced: cannot copy " + newFile;
    return ERROR_CANTWRITE;
  }
  if (Exists(live)) {
    Checkpoint(live);
    unlink(oldFile.c_str());
    if (!CopyFile(live, oldFile)) {
      unlink(staged.c_str());
      *report = "hive " + name + " not replaced: cannot write " + oldFile + "; the live hive stays";
      return ERROR_CANTWRITE;
    }
  }
  if (!MoveFile(staged, live)) {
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
