// The replacement of a hive at the next start, under faults: a disk that fills up, a `plat boot`
// killed at every step of it, replacement files that are not to be trusted. Every hive is opened
// by child processes only (plat, reg_child), as at a real start; nothing here keeps one open.
//
// The hives of a test say which they are by the value SYSTEM\Setting\Which:
//   "before"  the hive kept in System.old before the replacement
//   "saved"   the copy the request names (System), which is to become the live hive
//   "live"    the live hive, its last change committed but still in its write-ahead log
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "test_support/child.h"
#include "test_support/run_program.h"

namespace {

namespace fs = std::filesystem;

std::string Join(const std::vector<std::string>& words) {
  std::string line;
  for (const std::string& w : words) line += (line.empty() ? "" : " ") + w;
  return line;
}

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

std::string Contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class Replacement : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root's capabilities (backup, restore, mount, chown)";
    char tmpl[] = "/tmp/plat-replace-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    root_ = base_ + "/root";
    ASSERT_EQ(mkdir(root_.c_str(), 0700), 0);
    setenv("PLAT_ROOT", root_.c_str(), 1);
  }
  void TearDown() override {
    // A mount is undone whatever the test's outcome.
    for (auto m = mounts_.rbegin(); m != mounts_.rend(); ++m) EXPECT_EQ(umount2(m->c_str(), MNT_DETACH), 0) << *m;
    if (!base_.empty()) RunProgram({"rm", "-rf", base_});
    unsetenv("PLAT_ROOT");
  }

  std::string Live() const { return root_ + "/system32/config/SYSTEM"; }
  std::string Config(const std::string& name) const { return root_ + "/system32/config/" + name; }
  std::string Backup(const std::string& name) const { return root_ + "/system32/TeskRegBackup/" + name; }

  // Runs a program that must succeed.
  static void Ok(const std::vector<std::string>& args) {
    int status = 0;
    const std::string out = RunProgram(args, &status);
    ASSERT_EQ(status, 0) << Join(args) << ":\n" << out;
  }
  static std::string Boot(int* status, const std::string& killAt = "") {
    std::vector<std::string> args = {"timeout", "60", PLAT_TOOL, "boot"};
    if (!killAt.empty()) args.insert(args.begin(), {"env", "PLAT_REPLACE_KILL_AT=" + killAt});
    return RunProgram(args, status);
  }
  static void SetWhich(const std::string& which) {
    Ok({PLAT_TOOL, "reg", "add", "HKLM\\SYSTEM\\Setting", "/v", "Which", "/d", which, "/f"});
  }

  // The platform root on a tmpfs of `size`.
  void MountSmallRoot(const std::string& size) {
    ASSERT_EQ(mount("tmpfs", root_.c_str(), "tmpfs", 0, ("size=" + size + ",mode=0700").c_str()), 0)
        << std::strerror(errno);
    mounts_.push_back(root_);
  }

  // Fills the root's file system until `room` bytes are left, with the file "filler".
  void FillRoot(std::size_t room) {
    const std::string filler = root_ + "/filler";
    const int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::vector<char> block(1 << 16, 'f');
    off_t size = 0;
    for (ssize_t n; (n = write(fd, block.data(), block.size())) > 0;) size += n;
    ASSERT_EQ(errno, ENOSPC);
    ASSERT_GT(size, static_cast<off_t>(room));
    ASSERT_EQ(ftruncate(fd, size - static_cast<off_t>(room)), 0);
    close(fd);
    struct statvfs vfs;
    ASSERT_EQ(statvfs(root_.c_str(), &vfs), 0);
    const std::size_t free = vfs.f_bavail * vfs.f_frsize;
    ASSERT_LE(free, room + (64 << 10));
  }
  void EmptyRoot() { ASSERT_EQ(unlink((root_ + "/filler").c_str()), 0); }

  // A pending replacement as Hivekeep leaves it at shutdown: System.old holds "before", the
  // copy System "saved", the request names them, and the live hive holds "live" (with `pad`
  // bytes more) in its write-ahead log only, its writer having died after the commit.
  void MakePending(std::size_t pad = 0) {
    ASSERT_TRUE(fs::create_directories(root_ + "/system32/TeskRegBackup"));
    ASSERT_EQ(chmod((root_ + "/system32/TeskRegBackup").c_str(), 0700), 0);
    SetWhich("before");
    Ok({PLAT_TOOL, "reg", "save", "HKLM\\SYSTEM", Backup("System.old")});
    SetWhich("saved");
    Ok({PLAT_TOOL, "reg", "save", "HKLM\\SYSTEM", Backup("System")});
    Ok({REG_CHILD, "replace", "C:\\system32\\TeskRegBackup\\System", "C:\\system32\\TeskRegBackup\\System.old"});
    Ok({REG_CHILD, "commit-and-die", "SYSTEM\\Setting", "Which", "live", std::to_string(pad)});
    struct stat wal;
    ASSERT_EQ(stat((Live() + "-wal").c_str(), &wal), 0);
    ASSERT_GT(wal.st_size, static_cast<off_t>(pad));
    ASSERT_TRUE(Exists(Config("SYSTEM.replace")));
  }

  // Folds the live hive's write-ahead log into its file and removes the log, as the last
  // connection's close does: no process here keeps the hive open.
  void TruncateLog() {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(Live().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_EQ(sqlite3_close(db), SQLITE_OK);
    EXPECT_FALSE(Exists(Live() + "-wal"));
  }

  // Which hive `file` holds, read from a copy (with its write-ahead log, when it has one) in a
  // root of its own, so that reading changes nothing here: "absent", "damaged: ..." or the value.
  std::string Which(const std::string& file) {
    if (!Exists(file)) return "absent";
    const std::string scratch = base_ + "/scratch";
    RunProgram({"rm", "-rf", scratch});
    fs::create_directories(scratch + "/system32/config");
    chmod(scratch.c_str(), 0700);
    const std::string copy = scratch + "/system32/config/SYSTEM";
    fs::copy_file(file, copy);
    if (Exists(file + "-wal")) fs::copy_file(file + "-wal", copy + "-wal");
    int status = 0;
    const std::string out = RunProgram(
        {"env", "PLAT_ROOT=" + scratch, PLAT_TOOL, "reg", "query", "HKLM\\SYSTEM\\Setting", "/v", "Which"}, &status);
    const std::size_t at = out.find("REG_SZ");
    if (status != 0 || at == std::string::npos) return "damaged: " + out;
    std::string which = out.substr(at + 6);
    which = which.substr(which.find_first_not_of(' '));
    which = which.substr(0, which.find('\n'));
    sqlite3* db = nullptr;
    std::string check = "cannot open";
    if (sqlite3_open_v2(copy.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_stmt* s = nullptr;
      if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &s, nullptr) == SQLITE_OK &&
          sqlite3_step(s) == SQLITE_ROW)
        check = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
      sqlite3_finalize(s);
    }
    sqlite3_close_v2(db);
    return check == "ok" ? which : "damaged: " + check;
  }

  // No file of the replacement is left, the copy it named (System) included unless `keptCopy`.
  void ExpectNothingLeft(const std::string& at, bool keptCopy = false) {
    if (!keptCopy) EXPECT_FALSE(Exists(Backup("System"))) << at << "System";
    for (const std::string& f : {Backup("System.old.saving"), Config("SYSTEM.replace"), Config("SYSTEM.replacing"),
                                 Config("SYSTEM.replacing.tmp"), Config("SYSTEM.staged"), Config("SYSTEM.replace.tmp")})
      EXPECT_FALSE(Exists(f)) << at << f;
  }

  std::string base_, root_;
  std::vector<std::string> mounts_;
};

// ---- a disk too full for a step ----

TEST_F(Replacement, ACheckpointThatDoesNotFitKeepsTheLogTheLiveHiveAndTheRequest) {
  MountSmallRoot("16m");
  MakePending(3 << 20);
  ASSERT_EQ(Which(Live()), "live");
  FillRoot(512 << 10);

  int status = 0;
  std::string out = Boot(&status);
  EXPECT_EQ(status, 2) << out;  // the platform starts without the replacement
  EXPECT_TRUE(Contains(out, "hive SYSTEM not replaced")) << out;
  EXPECT_TRUE(Contains(out, "write-ahead log")) << out;
  EXPECT_TRUE(Contains(out, "full")) << out;
  EXPECT_TRUE(Contains(out, "next start")) << out;
  // The log and the hive it completes are as they were; the request waits for the next boot.
  EXPECT_TRUE(Exists(Live() + "-wal"));
  EXPECT_EQ(Which(Live()), "live");
  EXPECT_TRUE(Exists(Config("SYSTEM.replace")));
  EXPECT_EQ(Which(Backup("System")), "saved");
  EXPECT_EQ(Which(Backup("System.old")), "before");
  EXPECT_FALSE(Exists(Config("SYSTEM.staged")));
  EXPECT_FALSE(Exists(Backup("System.old.saving")));

  // With room again, the next boot carries it out.
  EmptyRoot();
  out = Boot(&status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_TRUE(Contains(out, "hive SYSTEM replaced")) << out;
  EXPECT_EQ(Which(Live()), "saved");
  EXPECT_EQ(Which(Backup("System.old")), "live");
  ExpectNothingLeft("after the second boot: ");
}

TEST_F(Replacement, AnOldCopyThatDoesNotFitLeavesEveryFileAsItWas) {
  MountSmallRoot("16m");
  // A live hive of 3 MB, most of it free pages: its compacted copies are small.
  Ok({REG_CHILD, "commit-and-die", "SYSTEM\\Setting", "Which", "big", std::to_string(3 << 20)});
  Ok({PLAT_TOOL, "reg", "delete", "HKLM\\SYSTEM\\Setting", "/v", "Pad", "/f"});
  TruncateLog();
  MakePending();
  struct stat live;
  ASSERT_EQ(stat(Live().c_str(), &live), 0);
  ASSERT_GT(live.st_size, 3 << 20);
  const std::string before = Contents(Backup("System.old"));
  FillRoot(1 << 20);

  int status = 0;
  std::string out = Boot(&status);
  EXPECT_EQ(status, 2) << out;  // the platform starts without the replacement
  EXPECT_TRUE(Contains(out, "hive SYSTEM not replaced")) << out;
  EXPECT_TRUE(Contains(out, "System.old")) << out;
  EXPECT_TRUE(Contains(out, std::strerror(ENOSPC))) << out;
  EXPECT_TRUE(Contains(out, "next start")) << out;
  EXPECT_TRUE(Contents(Backup("System.old")) == before) << "the kept hive was touched";
  EXPECT_EQ(Which(Live()), "live");
  EXPECT_TRUE(Exists(Config("SYSTEM.replace")));
  EXPECT_EQ(Which(Backup("System")), "saved");
  EXPECT_FALSE(Exists(Config("SYSTEM.staged")));
  EXPECT_FALSE(Exists(Backup("System.old.saving")));

  EmptyRoot();
  out = Boot(&status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(Which(Live()), "saved");
  EXPECT_EQ(Which(Backup("System.old")), "live");
  ExpectNothingLeft("after the second boot: ");
}

// ---- a boot killed at every step ----

// PLAT_REPLACE_KILL_AT=N has the replacement kill its process just before its Nth step. For
// every N until a boot runs through: after the kill the live hive is the old one or the new one,
// whole, and when it is the new one System.old holds the old one; a normal boot then finishes
// the replacement, once.
TEST_F(Replacement, ABootKilledAtEveryStepLosesNoHiveAndTheNextBootFinishes) {
  MakePending();
  const std::string pristine = base_ + "/pristine";
  Ok({"cp", "-a", root_ + "/system32", pristine});
  int steps = 0;
  for (int n = 1; n < 500; ++n) {
    RunProgram({"rm", "-rf", root_ + "/system32", root_ + "/run"});
    Ok({"cp", "-a", pristine, root_ + "/system32"});
    int status = 0;
    std::string out = Boot(&status, std::to_string(n));
    if (status != -1) {  // not killed: every step ran
      EXPECT_EQ(status, 0) << out;
      EXPECT_EQ(Which(Live()), "saved");
      EXPECT_EQ(Which(Backup("System.old")), "live");
      ExpectNothingLeft("a boot without a kill: ");
      steps = n - 1;
      break;
    }
    const std::string at = "kill " + std::to_string(n) + " (" + out.substr(0, out.find('\n')) + "): ";
    const std::string live = Which(Live()), old = Which(Backup("System.old"));
    EXPECT_TRUE(live == "live" || live == "saved") << at << "the live hive is " << live;
    if (live == "saved") EXPECT_EQ(old, "live") << at << "the live hive is the new one";
    else EXPECT_TRUE(old == "before" || old == "live") << at << "System.old is " << old;

    out = Boot(&status);
    EXPECT_EQ(status, 0) << at << out;
    EXPECT_EQ(Which(Live()), "saved") << at << out;
    EXPECT_EQ(Which(Backup("System.old")), "live") << at << out;
    // Once only: with the request and the journal gone, no later boot does it again.
    ExpectNothingLeft(at);
  }
  EXPECT_GT(steps, 10) << "the replacement counted too few steps";
}

// ---- two at once ----

// Waits until the child `pid` has stopped or ended, at most a minute, reaping nothing. True
// when it stopped.
bool StoppedBeforeEnd(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  for (;;) {
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WSTOPPED | WEXITED | WNOHANG | WNOWAIT) != 0) return false;
    if (info.si_pid == pid) return info.si_code == CLD_STOPPED;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// PLAT_REPLACE_STOP_AT=N stops a boot just before its Nth step. For every N: a second boot
// meanwhile (an administrator's beside the system's) leaves the first one's work alone and
// says why; the first, continued, carries the replacement out once, the old hive kept in
// System.old (not overwritten by a copy of the new hive).
TEST_F(Replacement, ASecondBootWhileTheFirstIsStoppedAtAnyStepLeavesItsWorkAlone) {
  MakePending();
  const std::string pristine = base_ + "/pristine";
  Ok({"cp", "-a", root_ + "/system32", pristine});
  int steps = 0;
  for (int n = 1; n < 500; ++n) {
    RunProgram({"rm", "-rf", root_ + "/system32", root_ + "/run"});
    Ok({"cp", "-a", pristine, root_ + "/system32"});
    test_support::Child first({"/usr/bin/env", "PLAT_REPLACE_STOP_AT=" + std::to_string(n), PLAT_TOOL, "boot"});
    if (!StoppedBeforeEnd(first.pid())) {  // not stopped: every step ran
      EXPECT_EQ(first.Wait(60000), 0);
      steps = n - 1;
      break;
    }
    const std::string at = "stopped before step " + std::to_string(n) + ": ";
    // The second leaves the start, and the replacement with it, to the first.
    int status = 0;
    const std::string out = Boot(&status);
    EXPECT_EQ(status, 1) << at << out;
    EXPECT_TRUE(Contains(out, "plat boot: another plat boot or plat shutdown is running")) << at << out;

    ASSERT_EQ(kill(first.pid(), SIGCONT), 0);
    EXPECT_EQ(first.Wait(60000), 0) << at;
    EXPECT_EQ(Which(Live()), "saved") << at;
    EXPECT_EQ(Which(Backup("System.old")), "live") << at;
    ExpectNothingLeft(at);
  }
  EXPECT_GT(steps, 10) << "the replacement counted too few steps";
}

// A request made while a boot carries out the last one is refused, not taken and then deleted
// with the one the boot finishes; once the boot is done, it is taken and kept.
TEST_F(Replacement, ARequestWhileABootReplacesTheHiveIsRefusedNotLost) {
  MakePending();
  Ok({PLAT_TOOL, "reg", "save", "HKLM\\SYSTEM", Backup("System.next")});
  const std::vector<std::string> request = {REG_CHILD, "replace", "C:\\system32\\TeskRegBackup\\System.next",
                                            "C:\\system32\\TeskRegBackup\\System.prev"};
  test_support::Child boot({"/usr/bin/env", "PLAT_REPLACE_STOP_AT=1", PLAT_TOOL, "boot"});
  ASSERT_TRUE(StoppedBeforeEnd(boot.pid()));
  int status = 0;
  std::string out = RunProgram(request, &status);
  const bool taken = status == 0;
  EXPECT_FALSE(taken) << out;
  EXPECT_TRUE(Contains(out, "replace: 1013")) << out;
  ASSERT_EQ(kill(boot.pid(), SIGCONT), 0);
  EXPECT_EQ(boot.Wait(60000), 0);
  EXPECT_EQ(Which(Live()), "saved");
  EXPECT_EQ(Which(Backup("System.old")), "live");
  if (taken) EXPECT_TRUE(Exists(Config("SYSTEM.replace"))) << "a request that was taken is lost";

  out = RunProgram(request, &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_TRUE(Contains(Contents(Config("SYSTEM.replace")), "System.next")) << "the request is not recorded";
}

// ---- replacement files that are not to be trusted ----

struct UntrustedCase {
  const char* name;
  std::function<void(const std::string& file)> spoil;  // applied to System after the request
  std::string why;                                     // in the boot's message; "" when accepted
};

void PrintTo(const UntrustedCase& c, std::ostream* os) { *os << c.name; }

const UntrustedCase kUntrustedCases[] = {
    {"OwnedByAnotherUser", [](const std::string& f) { ASSERT_EQ(chown(f.c_str(), 65534, 65534), 0); },
     "owned by user 65534"},
    {"WritableByItsGroup", [](const std::string& f) { ASSERT_EQ(chmod(f.c_str(), 0620), 0); },
     "may be written by its group or by others"},
    {"WritableByOthers", [](const std::string& f) { ASSERT_EQ(chmod(f.c_str(), 0602), 0); },
     "may be written by its group or by others"},
    {"ASymbolicLink",
     [](const std::string& f) {
       ASSERT_EQ(rename(f.c_str(), (f + ".real").c_str()), 0);
       ASSERT_EQ(symlink((f + ".real").c_str(), f.c_str()), 0);
     },
     "symbolic link"},
    {"AFifo",
     [](const std::string& f) {
       ASSERT_EQ(unlink(f.c_str()), 0);
       ASSERT_EQ(mkfifo(f.c_str(), 0600), 0);
     },
     "not a regular file"},
    {"ADirectory",
     [](const std::string& f) {
       ASSERT_EQ(unlink(f.c_str()), 0);
       ASSERT_EQ(mkdir(f.c_str(), 0700), 0);
     },
     "not a regular file"},
    // Readable by others does not matter: only who may change it.
    {"RootsAndReadableByAll", [](const std::string& f) { ASSERT_EQ(chmod(f.c_str(), 0644), 0); }, ""},
};

class UntrustedFile : public Replacement, public ::testing::WithParamInterface<UntrustedCase> {};

TEST_P(UntrustedFile, IsRefusedAndTheRequestDropped) {
  const UntrustedCase& c = GetParam();
  MakePending();
  c.spoil(Backup("System"));
  int status = 0;
  std::string out = Boot(&status);
  ASSERT_NE(status, 124) << "plat boot hung";
  if (c.why.empty()) {
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(Which(Live()), "saved");
    ExpectNothingLeft("");
    return;
  }
  EXPECT_EQ(status, 2) << out;  // the platform starts without the replacement
  EXPECT_TRUE(Contains(out, "hive SYSTEM not replaced: " + Backup("System"))) << out;
  EXPECT_TRUE(Contains(out, c.why)) << out;
  EXPECT_TRUE(Contains(out, "request is dropped")) << out;
  EXPECT_EQ(Which(Live()), "live");
  EXPECT_EQ(Which(Backup("System.old")), "before");
  EXPECT_TRUE(Exists(Backup("System"))) << "a refused file is left where it is";
  ExpectNothingLeft("", true);
  // Dropped: the next boot has nothing to do.
  out = Boot(&status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_FALSE(Contains(out, "hive SYSTEM")) << out;
}

INSTANTIATE_TEST_SUITE_P(Replacement, UntrustedFile, ::testing::ValuesIn(kUntrustedCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The request is refused at once for a file its boot would refuse, and a FIFO hangs neither.
TEST_F(Replacement, ARequestForAnUntrustedFileIsRefused) {
  MakePending();
  ASSERT_EQ(unlink(Config("SYSTEM.replace").c_str()), 0);
  ASSERT_EQ(chown(Backup("System").c_str(), 65534, 65534), 0);
  int status = 0;
  std::string out = RunProgram({"timeout", "60", REG_CHILD, "replace", "C:\\system32\\TeskRegBackup\\System",
                                "C:\\system32\\TeskRegBackup\\System.old"},
                               &status);
  EXPECT_EQ(status, 1) << out;
  EXPECT_TRUE(Contains(out, "replace: 5")) << out;
  EXPECT_FALSE(Exists(Config("SYSTEM.replace")));

  ASSERT_EQ(mkfifo(Backup("Fifo").c_str(), 0600), 0);
  out = RunProgram({"timeout", "60", REG_CHILD, "replace", "C:\\system32\\TeskRegBackup\\Fifo",
                    "C:\\system32\\TeskRegBackup\\System.old"},
                   &status);
  EXPECT_EQ(status, 1) << out;
  EXPECT_TRUE(Contains(out, "replace: 5")) << out;
  EXPECT_FALSE(Exists(Config("SYSTEM.replace")));
}

}  // namespace
