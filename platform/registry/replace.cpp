// Hive replacement at the next start: the request is a record beside the live file; the boot
// step carries it out, before anything opens the hive, as a small journaled transaction.
//
// The files of the hive whose live file is LIVE (e.g. $PLAT_ROOT/system32/config/SYSTEM), with
// NEW and OLD the two files the request names:
//   LIVE.replace      the request: NEW and OLD, a line each
//   LIVE.replace.lock locked while a process records or carries out a replacement (below)
//   LIVE.replacing    the journal: what the boot is doing (below)
//   LIVE.staged       NEW copied beside the live file and checked: what becomes the live file
//   OLD.saving        the live hive copied beside OLD: what becomes OLD
// The request and the journal are written whole (a synced temporary file NAME.tmp renamed into
// place, the directory synced after). Every file written is synced before anything depends on
// it, and every rename or deletion is followed by a sync of its directory.
//
// The journal says, before the boot does it, what it is doing:
//   plat hive replacement
//   state prepared|committed
//   new NEW
//   old OLD
// "prepared": the copies LIVE.staged and OLD.saving are being made and checked; the live hive
// and OLD are untouched. A boot that finds it (the earlier one stopped) deletes the copies and
// the journal and then takes the request afresh. "committed": both copies are whole and synced,
// and the live hive's write-ahead log is folded into its file; what remains is to rename
// OLD.saving to OLD, then LIVE.staged to LIVE, and to delete NEW, the request and the journal.
// A boot that finds it does whichever of these is not done yet (a rename whose source is gone
// was done), so a swap that happened is never made again and the hive it replaced stays in OLD.
// At every moment the live file is the old hive or the new one, whole, and once it is the new
// one OLD holds the old one.
//
// A step that fails ends the boot's attempt: the copies are deleted, the live hive and OLD are
// left as they were, and the request stays for the next start, unless the request itself is
// at fault (damaged, or naming a file that is refused or not a sound hive): then it is dropped.
// A committed journal whose remaining steps fail stays for the next start.
//
// One process at a time: the boot that carries a replacement out, and a request that records
// one, hold an open file description lock on LIVE.replace.lock throughout. A second boot run
// meanwhile would otherwise take the first one's journal for a stopped boot's, undo or redo its
// steps under it, and let it copy the new hive over the old one. The lock is not waited for
// (its holder may be stopped): the second boot leaves the replacement to the holder and says
// so. The kernel drops the lock when its holder dies, so no crash leaves it held.
//
// Test hooks (tests only, read by this file alone): PLAT_REPLACE_KILL_AT=N kills the process
// with SIGKILL, PLAT_REPLACE_STOP_AT=N stops it with SIGSTOP, just before the Nth step of the
// replacements of this process, where a step is each system call here that creates, writes,
// syncs, renames or deletes a file and each checkpoint of a write-ahead log; the step is named
// on standard error first.
#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/core/errors.h"
#include "platform/core/fd.h"
#include "platform/core/root.h"
#include "platform/core/sqlite_setup.h"
#include "platform/core/text.h"
#include "platform/registry/hive.h"

namespace reg {
namespace {

constexpr const char* kJournalMark = "plat hive replacement";

long StepFromEnvironment(const char* variable) {
  const char* v = std::getenv(variable);
  return v != nullptr ? std::strtol(v, nullptr, 10) : 0L;
}

void Step(const char* what) {
  static const long killAt = StepFromEnvironment("PLAT_REPLACE_KILL_AT");
  static const long stopAt = StepFromEnvironment("PLAT_REPLACE_STOP_AT");
  static long step = 0;
  ++step;
  if (step != killAt && step != stopAt) return;
  std::fprintf(stderr, "plat boot: %s before step %ld (%s)\n", step == killAt ? "killed" : "stopped", step, what);
  std::fflush(stderr);
  raise(step == killAt ? SIGKILL : SIGSTOP);
}

std::string Errno() { return std::strerror(errno); }

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

std::string DirectoryOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// ---- the steps, each a system call that changes a file ----

bool SyncDirectoryOf(const std::string& path) {
  const int fd = open(DirectoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  Step("sync directory");
  const bool ok = fsync(fd) == 0;
  const int saved = errno;
  close(fd);
  errno = saved;
  return ok;
}

// Deletes `path` (a missing file is no error) and syncs its directory.
bool Remove(const std::string& path) {
  if (!Exists(path)) return true;
  Step("unlink");
  if (unlink(path.c_str()) != 0 && errno != ENOENT) return false;
  return SyncDirectoryOf(path);
}

bool Rename(const std::string& from, const std::string& to) {
  Step("rename");
  return rename(from.c_str(), to.c_str()) == 0 && SyncDirectoryOf(to);
}

// Copies everything `in` reads to the new file `to` (mode `mode`, never through a link),
// synced with its directory. On failure `to` is gone and *why says what failed.
bool CopyInto(int in, const std::string& to, mode_t mode, std::string* why) {
  if (!Remove(to)) {
    *why = "cannot delete " + to + ": " + Errno();
    return false;
  }
  Step("create");
  const int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (out < 0) {
    *why = "cannot create " + to + ": " + Errno();
    return false;
  }
  Step("chmod");
  bool ok = fchmod(out, mode) == 0;
  std::vector<char> buffer(1 << 16);
  while (ok) {
    const ssize_t n = read(in, buffer.data(), buffer.size());
    if (n == 0) break;
    if (n < 0) {
      ok = errno == EINTR;
      continue;
    }
    for (ssize_t done = 0; ok && done < n;) {
      Step("write");
      const ssize_t w = write(out, buffer.data() + done, static_cast<std::size_t>(n - done));
      if (w > 0) done += w;
      else ok = w < 0 && errno == EINTR;
    }
  }
  if (ok) {
    Step("sync");
    ok = fsync(out) == 0;
  }
  if (!ok) *why = "cannot write " + to + ": " + Errno();
  if (close(out) != 0 && ok) {
    ok = false;
    *why = "cannot write " + to + ": " + Errno();
  }
  if (ok && !SyncDirectoryOf(to)) {
    ok = false;
    *why = "cannot sync the directory of " + to + ": " + Errno();
  }
  if (!ok) {
    const int saved = errno;
    Remove(to);
    errno = saved;
  }
  return ok;
}

// Writes `text` to `path` whole: into a synced temporary file renamed over `path`.
bool WriteWhole(const std::string& path, const std::string& text, std::string* why) {
  const std::string temp = path + ".tmp";
  if (!Remove(temp)) {
    *why = "cannot delete " + temp + ": " + Errno();
    return false;
  }
  Step("create");
  const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    *why = "cannot create " + temp + ": " + Errno();
    return false;
  }
  bool ok = true;
  for (std::size_t done = 0; ok && done < text.size();) {
    Step("write");
    const ssize_t w = write(fd, text.data() + done, text.size() - done);
    if (w > 0) done += static_cast<std::size_t>(w);
    else ok = w < 0 && errno == EINTR;
  }
  if (ok) {
    Step("sync");
    ok = fsync(fd) == 0;
  }
  if (close(fd) != 0) ok = false;
  if (ok) ok = Rename(temp, path);
  if (!ok) {
    *why = "cannot write " + path + ": " + Errno();
    const int saved = errno;
    Remove(temp);
    errno = saved;
  }
  return ok;
}

// The whole of a small file that is not a link; false when it cannot be read.
bool ReadSmall(const std::string& path, std::string* text) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st;
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size < (1 << 16);
  text->clear();
  char buffer[4096];
  for (ssize_t n; ok && (n = read(fd, buffer, sizeof buffer)) != 0;) {
    if (n < 0) ok = errno == EINTR;
    else text->append(buffer, static_cast<std::size_t>(n));
  }
  close(fd);
  return ok;
}

// Folds the live hive's write-ahead log into its main file, so that the main file alone is
// the hive: a log that is absent or empty needs nothing. The log is kept whenever this fails.
bool Checkpoint(const std::string& live, std::string* why) {
  struct stat wal;
  if (lstat((live + "-wal").c_str(), &wal) != 0 || wal.st_size == 0) return true;
  Step("checkpoint");
  sqlite3* db = nullptr;
  SetUpSqlite();
  int rc = sqlite3_open_v2(live.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr);
  int busy = 0;
  if (rc == SQLITE_OK) {
    sqlite3_busy_timeout(db, 10000);
    sqlite3_stmt* s = nullptr;
    rc = sqlite3_prepare_v2(db, "PRAGMA wal_checkpoint(TRUNCATE)", -1, &s, nullptr);
    if (rc == SQLITE_OK) {
      rc = sqlite3_step(s);
      if (rc == SQLITE_ROW) {
        busy = sqlite3_column_int(s, 0);
        rc = SQLITE_OK;
      }
    }
    sqlite3_finalize(s);
  }
  if (rc != SQLITE_OK) *why = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  else if (busy != 0) *why = "another process is using the hive";
  // The last connection's close deletes the log only after a checkpoint that succeeded.
  sqlite3_close_v2(db);
  if (rc != SQLITE_OK || busy != 0) return false;
  if (lstat((live + "-wal").c_str(), &wal) == 0 && wal.st_size != 0) {
    *why = "the log still holds " + std::to_string(wal.st_size) + " bytes";
    return false;
  }
  const int fd = open(live.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  Step("sync");
  const bool synced = fd >= 0 && fsync(fd) == 0;
  if (fd >= 0) close(fd);
  if (!synced || !SyncDirectoryOf(live)) {
    *why = Errno();
    return false;
  }
  return true;
}

// ---- the transaction ----

struct Files {
  explicit Files(const std::string& live)
      : live(live),
        request(live + ".replace"),
        lock(request + ".lock"),
        journal(live + ".replacing"),
        staged(live + ".staged") {}
  std::string live, request, lock, journal, staged;
};

// The lock that makes this process the only one at the hive's replacement, held while the
// descriptor is open; none and *why when it cannot be taken (another process holds it).
UniqueFd LockReplacement(const Files& f, std::string* why) {
  int error = 0;
  UniqueFd fd = LockFileNow(f.lock, PlatFileMode(), &error);
  if (!fd)
    *why = error == EAGAIN ? "another process is replacing it now and finishes the replacement"
                           : "cannot lock " + f.lock + ": " + std::strerror(error);
  return fd;
}

// True when the hive has a replacement pending, begun, or half recorded.
bool AnythingToDo(const Files& f) {
  return Exists(f.request) || Exists(f.journal) || Exists(f.request + ".tmp") || Exists(f.journal + ".tmp");
}

std::string SavingOf(const std::string& oldFile) { return oldFile + ".saving"; }

struct Journal {
  std::string state, newFile, oldFile;
};

bool WriteJournal(const Files& f, const Journal& j, std::string* why) {
  return WriteWhole(
      f.journal, std::string(kJournalMark) + "\nstate " + j.state + "\nnew " + j.newFile + "\nold " + j.oldFile + "\n",
      why);
}

bool ParseJournal(const std::string& text, Journal* j) {
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find('\n', at);
    if (end == std::string::npos) return false;  // written whole: every line ends
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  if (lines.size() != 4 || lines[0] != kJournalMark) return false;
  const auto field = [&](const std::string& line, const std::string& name, std::string* value) {
    if (line.compare(0, name.size() + 1, name + " ") != 0) return false;
    *value = line.substr(name.size() + 1);
    return !value->empty();
  };
  return field(lines[1], "state", &j->state) && (j->state == "prepared" || j->state == "committed") &&
         field(lines[2], "new", &j->newFile) && field(lines[3], "old", &j->oldFile);
}

// What a check of the staged copy may leave beside it.
bool RemoveCompanions(const std::string& file) {
  return Remove(file + "-journal") && Remove(file + "-wal") && Remove(file + "-shm");
}

// Undoes a prepared journal: the copies go, then the journal. The request is left.
bool RollBack(const Files& f, const Journal& j) {
  return Remove(f.staged) && RemoveCompanions(f.staged) && Remove(SavingOf(j.oldFile)) && Remove(f.journal);
}

// Finishes a committed journal: each step not yet done, in order.
bool RollForward(const Files& f, const Journal& j, std::string* why) {
  const std::string saving = SavingOf(j.oldFile);
  if (Exists(saving) && !Rename(saving, j.oldFile)) {
    *why = "cannot rename " + saving + " to " + j.oldFile + ": " + Errno();
    return false;
  }
  if (Exists(f.staged)) {
    // Nothing may have opened the live hive since the commit; if something did, its log
    // belongs to the old file and must not meet the new one.
    std::string checkpoint;
    if (!Checkpoint(f.live, &checkpoint)) {
      *why = "the live hive's write-ahead log cannot be folded into it: " + checkpoint;
      return false;
    }
    if (!Rename(f.staged, f.live)) {
      *why = "cannot rename " + f.staged + " to " + f.live + ": " + Errno();
      return false;
    }
  }
  if (!Remove(j.newFile) || !Remove(f.request) || !Remove(f.journal)) {
    *why = "cannot delete the replacement's files: " + Errno();
    return false;
  }
  return true;
}

// Drops the request; the live hive stays.
LSTATUS Refuse(const Files& f, const std::string& name, const std::string& newFile, const std::string& why, LSTATUS r,
               std::vector<std::string>* lines) {
  const bool dropped = Remove(f.request);
  lines->push_back("hive " + name + " not replaced: " + newFile + ": " + why +
                   (dropped ? "; the request is dropped and the live hive stays"
                            : "; the live hive stays, but the request cannot be deleted: " + Errno()));
  return r;
}

// Abandons the attempt after a failed step, keeping the request for the next start.
LSTATUS Abandon(const Files& f, const Journal& j, const std::string& name, const std::string& why,
                std::vector<std::string>* lines) {
  std::string line = "hive " + name + " not replaced: " + why;
  if (RollBack(f, j)) line += "; the live hive stays as it was, and the replacement is tried again at the next start";
  else line += "; the live hive stays, but the replacement's copies cannot be deleted: " + Errno();
  lines->push_back(line);
  return ERROR_CANTWRITE;
}

// A journal an earlier boot left: finishes or undoes what it says. *done when nothing more is to
// be done in this boot (finished, or it cannot be).
LSTATUS Resume(const std::string& name, const Files& f, std::vector<std::string>* lines, bool* done) {
  std::string text, why;
  Journal j;
  *done = true;
  if (!ReadSmall(f.journal, &text) || !ParseJournal(text, &j)) {
    lines->push_back("hive " + name + " not replaced: the replacement journal " + f.journal +
                     " is damaged; nothing is changed until it is looked at and deleted");
    return ERROR_BADDB;
  }
  if (j.state == "committed") {
    if (!RollForward(f, j, &why)) {
      lines->push_back("hive " + name + ": the replacement an earlier start began cannot be finished: " + why +
                       "; it is tried again at the next start");
      return ERROR_CANTWRITE;
    }
    lines->push_back("hive " + name + " replaced by " + j.newFile + ", finishing what an earlier start began; the " +
                     "previous hive is " + j.oldFile);
    return ERROR_SUCCESS;
  }
  if (!RollBack(f, j)) {
    lines->push_back("hive " + name + " not replaced: cannot delete the copies an earlier start left: " + Errno());
    return ERROR_CANTWRITE;
  }
  lines->push_back("hive " + name + ": an earlier start stopped while preparing the replacement; its copies are " +
                   "deleted and the request taken afresh");
  *done = false;
  return ERROR_SUCCESS;
}

// The request's two lines; false when it is damaged.
bool ReadRequest(const Files& f, Journal* j) {
  std::string text;
  if (!ReadSmall(f.request, &text)) return false;
  const std::size_t first = text.find('\n');
  const std::size_t second = first == std::string::npos ? first : text.find('\n', first + 1);
  if (second == std::string::npos || second + 1 != text.size()) return false;
  j->newFile = text.substr(0, first);
  j->oldFile = text.substr(first + 1, second - first - 1);
  return !j->newFile.empty() && !j->oldFile.empty();
}

// Makes both copies under a prepared journal: the new file read from `in` staged beside the
// live one and checked, the live hive (its log folded in first) beside the old file.
LSTATUS Prepare(const std::string& name, const Files& f, const Journal& j, int in, std::vector<std::string>* lines) {
  struct stat liveStat;
  const bool hasLive = lstat(f.live.c_str(), &liveStat) == 0;
  const mode_t mode = hasLive ? (liveStat.st_mode & 0777) : PlatFileMode();  // as private as the hive
  std::string why;
  if (!WriteJournal(f, j, &why) || !CopyInto(in, f.staged, mode, &why)) return Abandon(f, j, name, why, lines);
  const LSTATUS checked = CheckHiveFile(f.staged, &why);
  if (!RemoveCompanions(f.staged)) return Abandon(f, j, name, "cannot delete the files beside " + f.staged, lines);
  if (checked != ERROR_SUCCESS) {
    RollBack(f, j);
    return Refuse(f, name, j.newFile, why, checked, lines);
  }
  if (!hasLive) return ERROR_SUCCESS;
  if (!Checkpoint(f.live, &why))
    return Abandon(f, j, name,
                   "the live hive's write-ahead log cannot be folded into it (" + why + "); the log is kept", lines);
  const int live = open(f.live.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (live < 0) return Abandon(f, j, name, "cannot read " + f.live + ": " + Errno(), lines);
  const bool copied = CopyInto(live, SavingOf(j.oldFile), mode, &why);
  close(live);
  if (!copied) return Abandon(f, j, name, why + " (the copy of the live hive that becomes " + j.oldFile + ")", lines);
  return ERROR_SUCCESS;
}

LSTATUS Apply(const std::string& name, const Files& f, std::vector<std::string>* lines) {
  // A hive without a replacement is left untouched, lock file and all.
  if (!AnythingToDo(f)) return ERROR_SUCCESS;
  std::string why;
  const UniqueFd lock = LockReplacement(f, &why);
  if (!lock) {
    lines->push_back("hive " + name + " not replaced: " + why);
    return ERROR_BUSY;
  }
  // Temporary files of a record written whole that an earlier process did not finish.
  if (!Remove(f.journal + ".tmp") || !Remove(f.request + ".tmp")) {
    lines->push_back("hive " + name + " not replaced: cannot delete " + f.journal + ".tmp or " + f.request +
                     ".tmp: " + Errno());
    return ERROR_CANTWRITE;
  }
  if (Exists(f.journal)) {
    bool done = false;
    const LSTATUS r = Resume(name, f, lines, &done);
    if (done) return r;
  }
  if (!Exists(f.request)) return ERROR_SUCCESS;

  Journal j;
  j.state = "prepared";
  if (!ReadRequest(f, &j)) return Refuse(f, name, f.request, "the replacement record is damaged", ERROR_BADDB, lines);
  int in = -1;
  LSTATUS r = OpenReplacementFile(j.newFile, &in, &why);
  if (r != ERROR_SUCCESS) return Refuse(f, name, j.newFile, why, r, lines);
  r = Prepare(name, f, j, in, lines);
  close(in);
  if (r != ERROR_SUCCESS) return r;

  // The commit, then the renames. A journal that cannot be written is left as it is: whole,
  // it says "prepared" or "committed" (a rename that is not known to be on the disk), and the
  // next start undoes or finishes from what it says.
  j.state = "committed";
  if (!WriteJournal(f, j, &why)) {
    lines->push_back("hive " + name + " not replaced: " + why + "; the live hive stays as it was, and the next " +
                     "start finishes or undoes the replacement as its journal says");
    return ERROR_CANTWRITE;
  }
  if (!RollForward(f, j, &why)) {
    lines->push_back("hive " + name + ": the replacement by " + j.newFile + " cannot be finished: " + why +
                     "; it is finished at the next start");
    return ERROR_CANTWRITE;
  }
  lines->push_back("hive " + name + " replaced by " + j.newFile + "; the previous hive is " + j.oldFile);
  return ERROR_SUCCESS;
}

}  // namespace

LSTATUS OpenReplacementFile(const std::string& path, int* fd, std::string* why) {
  *fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (*fd < 0) {
    const int e = errno;
    *why = e == ENOENT ? "the file does not exist" : e == ELOOP ? "the file is a symbolic link" : std::strerror(e);
    return e == ENOENT ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED;
  }
  struct stat st, root;
  std::string problem;
  if (fstat(*fd, &st) != 0) problem = Errno();
  else if (!S_ISREG(st.st_mode)) problem = "the file is not a regular file";
  else if (stat(PlatRoot().c_str(), &root) != 0) problem = "the platform root cannot be examined: " + Errno();
  else if (st.st_uid != root.st_uid && st.st_uid != 0)
    problem = "the file is owned by user " + std::to_string(st.st_uid) + ", neither the platform root's owner (" +
              std::to_string(root.st_uid) + ") nor root";
  else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    problem = "the file may be written by its group or by others (mode " + std::to_string((st.st_mode >> 6) & 7) +
              std::to_string((st.st_mode >> 3) & 7) + std::to_string(st.st_mode & 7) + ")";
  if (problem.empty()) {
    // Read as any file from here on.
    fcntl(*fd, F_SETFL, fcntl(*fd, F_GETFL) & ~O_NONBLOCK);
    return ERROR_SUCCESS;
  }
  close(*fd);
  *fd = -1;
  *why = problem;
  return ERROR_ACCESS_DENIED;
}

LSTATUS RecordReplacement(const SqliteHive& hive, const std::string& newFile, const std::string& oldFile) {
  if (newFile.empty() || oldFile.empty() || newFile == oldFile || newFile.find('\n') != std::string::npos ||
      oldFile.find('\n') != std::string::npos)
    return ERROR_INVALID_PARAMETER;
  const Files f(HivePath(hive));
  std::string why;
  // Not while a boot carries out the last request: it deletes the request when it is done.
  const UniqueFd lock = LockReplacement(f, &why);
  if (!lock) return ERROR_CANTWRITE;
  // A replacement an earlier start could not finish comes first: its journal would delete a
  // newer request.
  if (Exists(f.journal)) return ERROR_CANTWRITE;
  return WriteWhole(f.request, newFile + "\n" + oldFile + "\n", &why) ? ERROR_SUCCESS : ERROR_CANTWRITE;
}

LSTATUS ApplyReplacement(const std::u16string& hiveName, std::string* report) {
  report->clear();
  std::vector<std::string> lines;
  const LSTATUS r = Apply(ToUtf8(hiveName), Files(HiveFilePath(hiveName)), &lines);
  for (const std::string& line : lines) *report += (report->empty() ? "" : "\n") + line;
  return r;
}

}  // namespace reg
