// Shiftwatch as the storage product meets it: each test makes a platform root, registers the
// storage object and a pool with storage-sim, lets storage-sim's pipe writer send a request
// and start the monitor (a real process on Qt's offscreen platform, polling fast through
// PLAT_TIMER_SCALE), and drives and reads the monitor's dialog, boxes and tray menu from this
// process through the window layer. Logs are compared whole; the time suffixes of timed lines
// are matched by their pattern.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "migration_monitor/migration_request.h"
#include "migration_monitor/progress.h"
#include "migration_monitor/resource_ids.h"
#include "migration_monitor/texts.h"
#include "platform/core/text.h"
#include "platform/core/unix_socket.h"
#include "platform/pipes/pipes.h"
#include "platform/windows/window_query.h"
#include "platform/windows/windows.h"
#include "test_support/tray_session.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Every wait of these tests ends by then: a fault fails instead of hanging.
constexpr auto kBound = 60s;

const std::string kSeparator = "\r\n" + std::string(48, '_') + "\r\n\r\n";
constexpr const char16_t* kCaption = u"zelmaro Quorvel Tesk Data Migration";
constexpr const char16_t* kBoxCaption = u"Tesk Data Migration";

// ---- processes ----

// A child process in its own process group, ended (group and all) when the owner goes.
class Child {
 public:
  explicit Child(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    if (posix_spawn(&pid_, argv[0], nullptr, &attr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attr);
  }
  ~Child() {
    if (pid_ > 0 && !exited_) {
      kill(-pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The exit code once the process has ended within the bound; -1 otherwise.
  int Wait(std::chrono::milliseconds bound = kBound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (pid_ > 0 && !exited_) {
      int status = 0;
      const pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        exited_ = true;
        code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) return -1;
      std::this_thread::sleep_for(10ms);
    }
    return code_;
  }
  bool Running() {
    if (pid_ <= 0 || exited_) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      exited_ = true;
      code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return !exited_;
  }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
  int code_ = -1;
};

// Runs a command to its end and returns its exit code and standard output.
struct Ran {
  int code = -1;
  std::string out;
};
Ran RunCommand(std::vector<std::string> args) {
  std::string command;
  for (const auto& a : args) command += "'" + a + "' ";
  Ran ran;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return ran;
  char chunk[512];
  while (std::size_t n = std::fread(chunk, 1, sizeof chunk, p)) ran.out.append(chunk, n);
  const int status = pclose(p);
  ran.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return ran;
}

// Polls `ready` until it holds or the bound passes. The monitor is another process: its
// state can only be looked at, so this is the event.
bool WaitFor(const std::function<bool()>& ready, std::chrono::milliseconds bound = kBound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// ---- windows of other processes ----

std::string WindowText(HWND window) {
  DWORD_PTR length = 0;
  if (!SendMessageTimeoutW(window, WM_GETTEXTLENGTH, 0, 0, SMTO_NORMAL, 10000, &length)) return "<gone>";
  std::u16string text(length + 1, u'\0');
  DWORD_PTR copied = 0;
  SendMessageTimeoutW(window, WM_GETTEXT, text.size(), reinterpret_cast<LPARAM>(text.data()), SMTO_NORMAL, 10000,
                      &copied);
  text.resize(copied);
  return ToUtf8(text);
}

struct Found {
  std::u16string caption;
  HWND window = nullptr;
};

BOOL FindByCaption(HWND window, LPARAM lParam) {
  auto* found = reinterpret_cast<Found*>(lParam);
  WCHAR caption[256] = {};
  GetWindowTextW(window, caption, 256);
  if (found->caption == caption) {
    found->window = window;
    return FALSE;
  }
  return TRUE;
}

HWND TopWindow(std::u16string_view caption) {
  Found found{std::u16string(caption)};
  EnumWindows(&FindByCaption, reinterpret_cast<LPARAM>(&found));
  return found.window;
}

// Timed lines end in " on Tue, Dec 15, 2026 at 01:12:20"; they read " on <time>" here.
std::string Untimed(const std::string& log) {
  static const std::regex kTime(
      " on (Sun|Mon|Tue|Wed|Thu|Fri|Sat), (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
      "[0-3][0-9], [0-9]{4} at [0-2][0-9]:[0-5][0-9]:[0-6][0-9]");
  return std::regex_replace(log, kTime, " on <time>");
}

// One monitor as the tests see it: its dialog, log, controls, boxes and tray menu.
class Monitor {
 public:
  // Waits for the status dialog of a monitor of this root.
  bool Attach() {
    return WaitFor([&] {
      dialog_ = TopWindow(kCaption);
      return dialog_ != nullptr;
    });
  }
  HWND dialog() const { return dialog_; }

  std::string Log() const { return WindowText(GetDlgItem(dialog_, IDC_LOG)); }
  std::string Text(int id) const { return WindowText(GetDlgItem(dialog_, id)); }
  bool Enabled(int id) const { return IsWindowEnabled(GetDlgItem(dialog_, id)) != FALSE; }
  bool Visible() const { return IsWindowVisible(dialog_) != FALSE; }

  // Waits until the log, its time suffixes written as " on <time>", satisfies `ready`.
  bool WaitLog(const std::function<bool(const std::string&)>& ready) const {
    return WaitFor([&] { return ready(Untimed(Log())); });
  }
  bool WaitLogEnds(const std::string& end) const {
    return WaitLog([&](const std::string& log) { return log.ends_with(end); });
  }
  bool WaitFinished() const {
    return WaitFor([&] { return Text(IDCANCEL) == "&Close"; });
  }

  // A click on button `id` (nothing happens when it is disabled).
  void Press(int id) const { PostMessageW(GetDlgItem(dialog_, id), BM_CLICK, 0, 0); }
  // A command as the tray menu and the keyboard send it.
  void Command(int id) const { PostMessageW(dialog_, WM_COMMAND, MAKEWPARAM(static_cast<WORD>(id), 0), 0); }
  void Tray(WPARAM iconId, LPARAM mouse) const { PostMessageW(dialog_, WM_USER + 1, iconId, mouse); }

  // The tray menu's items by id: "enabled", "grayed", or "" when absent; `open` the popup shown
  // by TrackPopupMenu rather than the loaded menu.
  std::string TrayItem(UINT id, bool open = false) const {
    std::vector<MenuLine> lines;
    if (!QueryMenus(dialog_, &lines)) return "<no menus>";
    for (const MenuLine& line : lines)
      if (line.id == id && (line.role == "popup") == open) return (line.state & MF_GRAYED) ? "grayed" : "enabled";
    return "";
  }
  bool TrayMenuOpen() const { return !TrayItem(32776, true).empty(); }
  bool ShowStatusIsDefault() const {
    std::vector<MenuLine> lines;
    QueryMenus(dialog_, &lines);
    for (const MenuLine& line : lines)
      if (line.role == "popup" && line.id == 32776) return (line.state & MF_DEFAULT) != 0;
    return false;
  }

  // The message box the monitor shows now: its text, or "" when none appears within the bound.
  std::string WaitBox() {
    box_ = nullptr;
    WaitFor([&] {
      box_ = TopWindow(kBoxCaption);
      return box_ != nullptr;
    });
    return box_ == nullptr ? "" : WindowText(GetDlgItem(box_, IDC_MESSAGEBOX_TEXT));
  }
  void Answer(int button) {
    PostMessageW(box_, WM_COMMAND, static_cast<WPARAM>(button), 0);
    WaitFor([&] { return !IsWindow(box_); });
  }
  bool NoBox() const { return TopWindow(kBoxCaption) == nullptr; }

  // The identification query: the monitor's answer, or -1 when it gave none.
  int Query(std::u16string_view server, std::u16string_view pool, DWORD bytes = 128) const {
    BYTE data[128] = {};
    std::memcpy(data, server.data(), std::min<std::size_t>(server.size(), 32) * 2);
    std::memcpy(data + 64, pool.data(), std::min<std::size_t>(pool.size(), 32) * 2);
    COPYDATASTRUCT copy{0, bytes, data};
    DWORD_PTR answer = 0;
    if (!SendMessageTimeoutW(dialog_, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&copy), SMTO_NORMAL, 10000, &answer))
      return -1;
    return static_cast<int>(answer);
  }

 private:
  HWND dialog_ = nullptr;
  HWND box_ = nullptr;
};

// A platform root of the test's own, with fast polls; removed afterwards.
class MonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/monitor-tests-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    root_ = dir;
    setenv("PLAT_ROOT", dir, 1);
    setenv("PLAT_TIMER_SCALE", "50", 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
  }
  void TearDown() override {
    children_.clear();
    writer_ = nullptr;
    for (pid_t writer : writers_) {
      kill(writer, SIGKILL);
      waitpid(writer, nullptr, 0);
    }
    writers_.clear();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  // Every process ended and a new empty root, for the next case of a table.
  void FreshRoot() {
    TearDown();
    SetUp();
  }

  Child& Start(std::vector<std::string> args) {
    return *children_.emplace_back(std::make_unique<Child>(std::move(args)));
  }
  Child& StartMonitorWithoutPipe() { return Start({SHIFTWATCH}); }

  // storage-sim with these arguments, which must succeed; its output.
  std::string Sim(std::vector<std::string> args) {
    args.insert(args.begin(), STORAGE_SIM);
    const Ran ran = RunCommand(args);
    EXPECT_EQ(ran.code, 0) << "storage-sim " << args[1] << ": " << ran.out;
    return ran.out;
  }
  // The storage object registered and pool P1 made of `disks` ("N=KB"), migrating at `rate`
  // KB/s.
  void Pool(std::vector<std::string> disks, const std::string& rate) {
    Sim({"register"});
    std::vector<std::string> args = {"pool", "create", "P1"};
    for (auto& d : disks) args.insert(args.end(), {"--disk", d});
    Sim(args);
    Sim({"rate", rate});
  }
  // The product's pipe writer with `args`, ready for a monitor, then the monitor itself.
  Child& Launch(std::vector<std::string> args) {
    args.insert(args.begin(), {STORAGE_SIM, "migpipe"});
    writer_ = &Start(args);
    EXPECT_TRUE(WaitFor([&] { return fs::exists(root_ + "/run/pipe/migpipe"); }));
    Child& monitor = Start({SHIFTWATCH});
    EXPECT_TRUE(m.Attach());
    return monitor;
  }
  // The same with a writer of this test's own that sends `message` as it stands; without a
  // message it takes the monitor's open and waits, silent, until the monitor lets go.
  Child& LaunchRaw(const std::optional<std::string>& message) {
    const pid_t writer = fork();
    if (writer == 0) {
      UniqueHandle pipe(CreateNamedPipeW(kMigPipeName, PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, 1,
                                         4096, 4096, 0, nullptr));
      DWORD written = 0;
      bool ok = pipe && (ConnectNamedPipe(pipe.get(), nullptr) || GetLastError() == ERROR_PIPE_CONNECTED);
      if (ok && message) {
        ok = WriteFile(pipe.get(), message->data(), static_cast<DWORD>(message->size()), &written, nullptr) &&
             FlushFileBuffers(pipe.get());
      } else if (ok) {
        char byte;
        ok = !ReadFile(pipe.get(), &byte, 1, &written, nullptr) && GetLastError() == ERROR_BROKEN_PIPE;
      }
      _exit(ok ? 0 : 1);
    }
    writers_.push_back(writer);
    rawWriter_ = writer;
    EXPECT_TRUE(WaitFor([&] { return fs::exists(root_ + "/run/pipe/migpipe"); }));
    Child& monitor = Start({SHIFTWATCH});
    EXPECT_TRUE(m.Attach());
    return monitor;
  }
  // The exit code of the last pipe writer, which ends (and takes its pipe away) once the
  // monitor has read the request; a test that starts another monitor waits for it first.
  int WaitWriter() {
    if (writer_ != nullptr) return std::exchange(writer_, nullptr)->Wait();
    int status = 0;
    if (rawWriter_ <= 0) return -1;
    const bool ended = WaitFor([&] { return waitpid(rawWriter_, &status, WNOHANG) == rawWriter_; });
    std::erase(writers_, rawWriter_);
    if (!ended) kill(rawWriter_, SIGKILL), waitpid(rawWriter_, nullptr, 0);
    rawWriter_ = -1;
    return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Pool P1's state as storage-sim shows it.
  std::string PoolState() { return Sim({"pool", "show", "P1"}); }

  Monitor m;
  std::vector<pid_t> writers_;
  Child* writer_ = nullptr;
  pid_t rawWriter_ = -1;

  std::string root_;
  std::vector<std::unique_ptr<Child>> children_;
};

const std::string kStartError = "Error occurred while starting migration task.\r\n";
const std::string kClosePrompt =
    "Do you want to close the status dialog? \n\nSelecting NO will minimize the task to the system tray.\n"
    "Selecting YES will close the status dialog. \n(Right click on the pool to select \"Display migration status\")";

// ---- a desktop with a notification area ----

// Without MigPipe the monitor logs the one start error and has no pool to act on: the
// commands on a pool are unavailable and Cancel All only closes.
TEST_F(MonitorTest, NoPipe) {
  Child& monitor = StartMonitorWithoutPipe();
  ASSERT_TRUE(m.Attach());
  ASSERT_TRUE(m.WaitLog([](const std::string& log) { return !log.empty(); }));
  EXPECT_EQ(m.Log(), kStartError);
  EXPECT_FALSE(m.Enabled(IDC_PAUSE));
  EXPECT_FALSE(m.Enabled(IDC_RESUME));
  EXPECT_FALSE(m.Enabled(IDC_CANCEL_CURRENT));
  EXPECT_TRUE(m.Enabled(IDCANCEL));
  EXPECT_EQ(m.Text(IDCANCEL), "&Cancel All");
  EXPECT_EQ(m.TrayItem(IDC_PAUSE), "grayed");
  EXPECT_EQ(m.TrayItem(IDC_RESUME), "grayed");
  EXPECT_EQ(m.TrayItem(2), "enabled");
  EXPECT_EQ(m.Text(IDC_TARGET_DISK), "");
  EXPECT_EQ(m.Query(u"", u""), TRUE) << "the empty record answers for empty names";

  m.Command(IDC_PAUSE);  // the tray's Pause Task: no pool, nothing happens
  m.Press(IDCANCEL);
  EXPECT_EQ(monitor.Wait(), 0);
  EXPECT_TRUE(m.NoBox());
}

// The close prompt of an unfinished monitor on a desktop with a notification area: No hides
// it (minimising too), the tray brings it back; Yes ends the program.
TEST_F(MonitorTest, ClosePromptAndTray) {
  test_support::TraySession desktop;
  if (!desktop.ok()) GTEST_SKIP() << "Xvfb cannot start here";
  Child& monitor = StartMonitorWithoutPipe();
  ASSERT_TRUE(m.Attach());
  ASSERT_TRUE(m.WaitLog([](const std::string& log) { return !log.empty(); }));

  PostMessageW(m.dialog(), WM_CLOSE, 0, 0);
  EXPECT_EQ(m.WaitBox(), kClosePrompt);
  m.Answer(IDNO);
  EXPECT_TRUE(WaitFor([&] { return !m.Visible(); }));
  EXPECT_TRUE(monitor.Running());

  m.Tray(999, WM_LBUTTONDBLCLK);  // another icon's notification changes nothing
  m.Tray(101, WM_LBUTTONDBLCLK);
  EXPECT_TRUE(WaitFor([&] { return m.Visible(); }));

  PostMessageW(m.dialog(), WM_SYSCOMMAND, SC_MINIMIZE, 0);
  EXPECT_TRUE(WaitFor([&] { return !m.Visible(); }));
  m.Tray(101, WM_RBUTTONDOWN);
  ASSERT_TRUE(WaitFor([&] { return m.TrayMenuOpen(); }));
  EXPECT_TRUE(m.ShowStatusIsDefault());
  m.Command(32776);  // chooses "Show Status" in the open menu
  EXPECT_TRUE(WaitFor([&] { return m.Visible(); }));

  // The system menu's About entry.
  PostMessageW(m.dialog(), WM_SYSCOMMAND, 0x10, 0);
  HWND about = nullptr;
  ASSERT_TRUE(WaitFor([&] { return (about = TopWindow(u"About Tesk Data Migration Utility")) != nullptr; }));
  PostMessageW(GetDlgItem(about, IDOK), BM_CLICK, 0, 0);
  EXPECT_TRUE(WaitFor([&] { return !IsWindow(about); }));

  PostMessageW(m.dialog(), WM_CLOSE, 0, 0);
  EXPECT_EQ(m.WaitBox(), kClosePrompt);
  m.Answer(IDYES);
  EXPECT_EQ(monitor.Wait(), 0);
}

// Without a notification area there is no icon to bring a hidden dialog back: minimising
// leaves it in the task bar, and No at the close prompt leaves it shown.
TEST_F(MonitorTest, NoTrayKeepsTheDialogReachable) {
  Child& monitor = StartMonitorWithoutPipe();  // offscreen: no notification area
  ASSERT_TRUE(m.Attach());
  ASSERT_TRUE(m.WaitLog([](const std::string& log) { return !log.empty(); }));

  PostMessageW(m.dialog(), WM_SYSCOMMAND, SC_MINIMIZE, 0);
  EXPECT_TRUE(WaitFor([&] { return IsIconic(m.dialog()) != FALSE; }));
  EXPECT_TRUE(m.Visible());
  PostMessageW(m.dialog(), WM_SYSCOMMAND, SC_RESTORE, 0);
  EXPECT_TRUE(WaitFor([&] { return IsIconic(m.dialog()) == FALSE; }));

  PostMessageW(m.dialog(), WM_CLOSE, 0, 0);
  EXPECT_EQ(m.WaitBox(), kClosePrompt);
  m.Answer(IDNO);
  EXPECT_TRUE(m.Visible());
  EXPECT_TRUE(monitor.Running());
  PostMessageW(m.dialog(), WM_CLOSE, 0, 0);
  EXPECT_EQ(m.WaitBox(), kClosePrompt);
  m.Answer(IDYES);
  EXPECT_EQ(monitor.Wait(), 0);
}

// The window's socket holds up against clients that connect and never ask, and against a
// shortage of descriptors: connections beyond a process's share are closed at once, the rest
// once idle, and after accept has failed for want of descriptors the window is reached again.
TEST_F(MonitorTest, WindowSocketHoldsUp) {
  setenv("PLAT_TIMER_SCALE", "1", 1);  // idle connections last their full bound here
  Child& monitor = StartMonitorWithoutPipe();
  ASSERT_TRUE(m.Attach());
  DWORD pid = 0;
  GetWindowThreadProcessId(m.dialog(), &pid);
  ASSERT_NE(pid, 0u);
  const std::string socket = root_ + "/run/win/" + std::to_string(pid);
  const auto descriptors = [&] {
    std::error_code ec;
    return static_cast<int>(
        std::distance(fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec), fs::directory_iterator()));
  };
  const auto closedByMonitor = [](const std::vector<UniqueFd>& held) {
    int closed = 0;
    for (const UniqueFd& fd : held) {
      char byte;
      if (!fd || recv(fd.get(), &byte, 1, MSG_DONTWAIT) == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) ++closed;
    }
    return closed;
  };
  const int before = descriptors();

  std::vector<UniqueFd> held;
  for (int i = 0; i < 40; ++i) held.push_back(ConnectSocket(socket));
  ASSERT_TRUE(WaitFor([&] { return closedByMonitor(held) >= 40 - 16; })) << "one process's share is 16";
  EXPECT_LE(descriptors(), before + 16 + 2);
  ASSERT_TRUE(WaitFor([&] { return closedByMonitor(held) == 40; })) << "idle connections are closed";
  held.clear();
  EXPECT_EQ(m.Query(u"", u""), TRUE);

  // Its descriptors limited to those it has and three more: accept fails until they are back.
  // Only the soft limit: raising the hard one again may need a capability the test lacks.
  const std::string prlimit = "/usr/bin/prlimit", process = std::to_string(pid);
  const Ran soft = RunCommand({prlimit, "--pid", process, "--nofile", "--output", "SOFT", "--noheadings"});
  ASSERT_EQ(soft.code, 0);
  const std::string original = soft.out.substr(soft.out.find_first_not_of(' '), soft.out.find_last_not_of(" \n") + 1);
  ASSERT_EQ(RunCommand({prlimit, "--pid", process, "--nofile=" + std::to_string(descriptors() + 3) + ":"}).code, 0);
  for (int i = 0; i < 8; ++i) held.push_back(ConnectSocket(socket));
  ASSERT_TRUE(WaitFor([&] { return closedByMonitor(held) > 0; })) << "an accepted connection timed out";
  ASSERT_EQ(RunCommand({prlimit, "--pid", process, "--nofile=" + original + ":"}).code, 0);
  ASSERT_TRUE(WaitFor([&] { return closedByMonitor(held) == 8; }));
  held.clear();
  EXPECT_TRUE(fs::exists(socket));
  EXPECT_EQ(m.Query(u"", u""), TRUE) << "the window is reached again";
  m.Press(IDCANCEL);
  EXPECT_EQ(monitor.Wait(), 0);
}

// ---- the pieces of the log ----

std::string Header(int source, int target) {
  return "Data Migration from Disk" + std::to_string(source) + " to Disk" + std::to_string(target);
}
const std::string kStarted = "\r\n-- Started on <time>";
const std::string kPaused = "\r\n-- Paused on <time>";
const std::string kResumed = "\r\n-- Resumed on <time>";
const std::string kCancelled = "\r\n-- Cancelled on <time>";
const std::string kCancelledAll = "\r\n-- Cancelled all migrations on <time>";
const std::string kRemoved = "\r\n-- Source unit has been removed successfully.";
const std::string kNoData = "\r\nThis source disk does not have data to move";
std::string Completed(int totalMB) {
  return "\r\n-- Completed Successfully on <time>\r\n-- Total Bytes Moved : " + std::to_string(totalMB) + " MB";
}
std::string Failed(const std::string& error) { return "\r\n-- FAILED :\r\n   " + error; }
std::string Refused(const std::string& what, const std::string& error) {
  return "\r\n-- " + what + " FAILED :\r\n   " + error + "\r\n";
}
const std::string kFinishedText = "Task Completed. \n\nSee status box for more information.";

// Requests the product never sends are refused like a missing one: the start error, nothing
// started, no pool to act on. The record stays for the identification query.
TEST_F(MonitorTest, RefusedRequests) {
  struct Case {
    const char* what;
    LONG taskCount;
    std::size_t bytes;
  } cases[] = {
      {"an empty message", 1, 0},
      {"no task", 0, sizeof(MigrationRequest)},
      {"13 tasks", 13, sizeof(MigrationRequest)},
      {"a negative count", -1, sizeof(MigrationRequest)},
  };
  Pool({"1=1024", "9=0"}, "1024");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MigrationRequest request{};
    std::memcpy(request.szPoolName, u"P1", 6);
    request.nTaskCount = c.taskCount;
    request.anSourceDisk[0] = 1;
    request.nTargetDisk = 9;
    Child& monitor = LaunchRaw(std::string(reinterpret_cast<const char*>(&request), c.bytes));
    ASSERT_TRUE(m.WaitLog([](const std::string& log) { return !log.empty(); }));
    EXPECT_EQ(m.Log(), kStartError);
    EXPECT_FALSE(m.Enabled(IDC_PAUSE));
    EXPECT_FALSE(m.Enabled(IDC_CANCEL_CURRENT));
    if (c.bytes > 0) {
      EXPECT_EQ(m.Query(u"", u"P1"), TRUE);
    }
    EXPECT_NE(PoolState().find("migration none"), std::string::npos);
    m.Press(IDCANCEL);
    EXPECT_EQ(monitor.Wait(), 0);
    EXPECT_EQ(WaitWriter(), 0);
    children_.clear();
  }
}

// A writer that takes the open and never sends: after the bound the monitor gives up on the
// request as on a missing one, and lets go of the pipe.
TEST_F(MonitorTest, RequestThatNeverComes) {
  Child& monitor = LaunchRaw(std::nullopt);
  ASSERT_TRUE(m.WaitLog([](const std::string& log) { return !log.empty(); }));
  EXPECT_EQ(m.Log(), kStartError);
  EXPECT_FALSE(m.Enabled(IDC_PAUSE));
  EXPECT_EQ(WaitWriter(), 0) << "the monitor closed its end";
  m.Press(IDCANCEL);
  EXPECT_EQ(monitor.Wait(), 0);
}

// Names that fill their 32 characters are read as their first 31.
TEST_F(MonitorTest, UnterminatedNames) {
  MigrationRequest request{};
  for (WCHAR& c : request.szServerName) c = u'S';
  for (WCHAR& c : request.szPoolName) c = u'P';
  request.nTaskCount = 14;  // refused: the names are all that is left to look at
  Child& monitor = LaunchRaw(std::string(reinterpret_cast<const char*>(&request), sizeof request));
  ASSERT_TRUE(m.WaitLog([](const std::string& log) { return !log.empty(); }));
  const std::u16string server31(31, u'S'), pool31(31, u'P');
  EXPECT_EQ(m.Query(server31, pool31), TRUE);
  EXPECT_EQ(m.Query(server31 + u'S', pool31 + u'P'), TRUE) << "the query's names are read the same way";
  EXPECT_EQ(m.Query(server31.substr(1), pool31), FALSE);
  m.Press(IDCANCEL);
  EXPECT_EQ(monitor.Wait(), 0);
}

// A 132-byte message carries the names and the count only: every disk is 0, so the one task
// cannot start.
TEST_F(MonitorTest, ShortRequest) {
  Pool({"1=1024", "9=0"}, "1024");
  Child& monitor = Launch({"--pool", "P1", "--tasks", "1", "--target", "9", "--remove-empty-target", "--bytes", "132"});
  ASSERT_TRUE(m.WaitFinished());
  EXPECT_EQ(m.Text(IDC_TARGET_DISK), "Disk 0");
  EXPECT_EQ(m.Text(IDC_SOURCE_DISK), "Disk 0");
  EXPECT_EQ(Untimed(m.Log()), Header(0, 0) + Failed("Disk0 is not a unit of pool 'P1'.") + kSeparator);
  EXPECT_NE(PoolState().find("disk 9 0 KB"), std::string::npos) << "bRemoveEmptyTarget read as 0";
  m.Press(IDCANCEL);
  EXPECT_EQ(monitor.Wait(), 0);
}

// One task runs to its end: the labels of a single task, the figures at the end, Escape
// closing without a question.
TEST_F(MonitorTest, OneTask) {
  Pool({"4=3072", "5=0"}, "1");
  Child& monitor = Launch({"--pool", "P1", "--tasks", "4", "--target", "5"});
  ASSERT_TRUE(m.WaitLogEnds(kStarted));
  EXPECT_EQ(m.Text(IDCANCEL), "&Cancel");
  EXPECT_FALSE(m.Enabled(IDC_CANCEL_CURRENT));
  EXPECT_TRUE(m.Enabled(IDC_PAUSE));
  EXPECT_FALSE(m.Enabled(IDC_RESUME));
  EXPECT_EQ(m.Text(IDC_TARGET_DISK), "Disk 5");
  EXPECT_EQ(m.Text(IDC_SOURCE_DISK), "Disk 4");
  EXPECT_EQ(m.Text(IDC_TOTAL), "3 MB");
  EXPECT_EQ(m.Text(IDC_WAIT_TEXT).substr(0, 14), "Please Wait ! ");

  Sim({"rate", "1048576"});
  ASSERT_TRUE(m.WaitFinished());
  EXPECT_EQ(Untimed(m.Log()), Header(4, 5) + kStarted + Completed(3) + kSeparator);
  EXPECT_EQ(m.Text(IDC_WAIT_TEXT), kFinishedText);
  EXPECT_EQ(m.Text(IDC_PERCENT), "100 %");
  EXPECT_EQ(m.Text(IDC_COPIED), "3 MB");
  EXPECT_EQ(m.Text(IDC_REMAINING), "0 MB");
  EXPECT_EQ(SendMessageW(GetDlgItem(m.dialog(), IDC_PROGRESS), PBM_GETPOS, 0, 0), 100);
  for (int id : {IDC_PAUSE, IDC_RESUME, IDC_CANCEL_CURRENT}) EXPECT_FALSE(m.Enabled(id)) << id;
  EXPECT_EQ(m.TrayItem(IDC_PAUSE), "grayed");
  EXPECT_EQ(m.TrayItem(IDC_RESUME), "grayed");

  m.Command(IDCANCEL);  // Escape
  EXPECT_EQ(monitor.Wait(), 0);
  EXPECT_TRUE(m.NoBox());
}

// Three tasks, the second cannot start, the third has no data; the emptied source leaves the
// pool, the target that received data stays.
TEST_F(MonitorTest, ThreeTasksWithAFailingStart) {
  Pool({"1=20480", "2=10240", "3=0", "9=0"}, "1048576");
  Sim({"fail", "start", "2", "--message", "Disk 2 is offline."});
  Child& monitor =
      Launch({"--pool", "P1", "--tasks", "1,2,3", "--target", "9", "--remove-source", "--remove-empty-target"});
  ASSERT_TRUE(m.WaitFinished());
  EXPECT_EQ(Untimed(m.Log()), Header(1, 9) + kStarted + kRemoved + Completed(20) + kSeparator +  //
                                  Header(2, 9) + Failed("Disk 2 is offline.") + kSeparator +     //
                                  Header(3, 9) + kStarted + kNoData + kSeparator);
  EXPECT_EQ(m.Text(IDCANCEL), "&Close");
  EXPECT_GT(SendMessageW(GetDlgItem(m.dialog(), IDC_LOG), EM_GETFIRSTVISIBLELINE, 0, 0), 0) << "the end is in view";
  const std::string pool = PoolState();
  EXPECT_EQ(pool.find("disk 1 "), std::string::npos);
  EXPECT_NE(pool.find("disk 2 10240 KB"), std::string::npos);
  EXPECT_NE(pool.find("disk 9 20480 KB"), std::string::npos);
  m.Press(IDCANCEL);
  EXPECT_EQ(monitor.Wait(), 0);
}

// A source that cannot be removed: its error text, and the sequence goes on. The storage
// service refuses to let the emptied disk 1 go.
TEST_F(MonitorTest, SourceRemovalRefused) {
  Pool({"1=2048", "9=0"}, "1");
  Sim({"migrate", "start", "--pool", "P1", "--source", "1", "--target", "9"});
  Sim({"fail", "remove", "1", "--message", "Disk1 is still in use."});
  Child& monitor =
      Launch({"--pool", "P1", "--tasks", "1", "--target", "9", "--status-total", "2048", "--remove-source"});
  ASSERT_TRUE(m.WaitLogEnds(" on <time>"));
  Sim({"rate", "1048576"});
  ASSERT_TRUE(m.WaitFinished());
  EXPECT_EQ(Untimed(m.Log()),
            "-- Migration Status Requested  on <time>\r\nDisk1 is still in use." + Completed(2) + kSeparator);
  EXPECT_NE(PoolState().find("disk 1 0 KB"), std::string::npos);
  m.Press(IDCANCEL);
  EXPECT_EQ(monitor.Wait(), 0);
}

// A target that cannot be removed at the end: its error text on a line of its own after the
// timed line. The request names disk 9, which the pool lacks, as the target of the migration
// onto disk 8 that runs already.
TEST_F(MonitorTest, TargetRemovalRefused) {
  Pool({"1=1048576", "8=0"}, "64");
  Sim({"migrate", "start", "--pool", "P1", "--source", "1", "--target", "8"});
  Child& monitor =
      Launch({"--pool", "P1", "--tasks", "1", "--target", "9", "--status-total", "1048576", "--remove-empty-target"});
  ASSERT_TRUE(m.WaitLogEnds(" on <time>"));
  m.Press(IDCANCEL);
  EXPECT_FALSE(m.WaitBox().empty());
  m.Answer(IDYES);
  ASSERT_TRUE(m.WaitFinished());
  EXPECT_EQ(Untimed(m.Log()),
            "-- Migration Status Requested  on <time>" + kCancelled + "\r\nDisk9 is not a unit of pool 'P1'.");
  m.Press(IDCANCEL);
  EXPECT_EQ(monitor.Wait(), 0);
}

// Pause, a refused pause, resume and a refused resume, from the buttons.
TEST_F(MonitorTest, PauseAndResume) {
  Pool({"1=1048576", "9=0"}, "64");
  Child& monitor = Launch({"--pool", "P1", "--tasks", "1", "--target", "9"});
  ASSERT_TRUE(m.WaitLogEnds(kStarted));

  m.Press(IDC_PAUSE);
  ASSERT_TRUE(m.WaitLogEnds(kPaused));
  EXPECT_FALSE(m.Enabled(IDC_PAUSE));
  EXPECT_TRUE(m.Enabled(IDC_RESUME));
  EXPECT_EQ(m.TrayItem(IDC_PAUSE), "grayed");
  EXPECT_EQ(m.TrayItem(IDC_RESUME), "enabled");
  EXPECT_NE(PoolState().find("paused"), std::string::npos);

  Sim({"fail", "resume", "1", "--message", "The pool is busy."});
  m.Press(IDC_RESUME);
  EXPECT_EQ(m.WaitBox(), "The pool is busy.");
  m.Answer(IDOK);
  ASSERT_TRUE(m.WaitLogEnds(Refused("RESUME", "The pool is busy.")));
  EXPECT_TRUE(m.Enabled(IDC_RESUME));
  EXPECT_FALSE(m.Enabled(IDC_PAUSE));

  m.Press(IDC_RESUME);
  ASSERT_TRUE(m.WaitLogEnds(kResumed));
  EXPECT_TRUE(m.Enabled(IDC_PAUSE));
  EXPECT_FALSE(m.Enabled(IDC_RESUME));
  EXPECT_EQ(m.TrayItem(IDC_PAUSE), "enabled");
  EXPECT_EQ(m.TrayItem(IDC_RESUME), "grayed");

  Sim({"fail", "pause", "1", "--message", "Pausing is not allowed now."});
  m.Press(IDC_PAUSE);
  EXPECT_EQ(m.WaitBox(), "Pausing is not allowed now.");
  m.Answer(IDOK);
  ASSERT_TRUE(m.WaitLogEnds(Refused("PAUSE", "Pausing is not allowed now.")));
  EXPECT_TRUE(m.Enabled(IDC_PAUSE));
  EXPECT_FALSE(m.Enabled(IDC_RESUME));

  // The refused pause left the migration running and the display following it to the end.
  Sim({"rate", "1048576"});
  ASSERT_TRUE(m.WaitFinished());
  EXPECT_EQ(Untimed(m.Log()), Header(1, 9) + kStarted + kPaused + Refused("RESUME", "The pool is busy.") + kResumed +
                                  Refused("PAUSE", "Pausing is not allowed now.") + Completed(1024) + kSeparator);
  m.Press(IDCANCEL);
  EXPECT_EQ(monitor.Wait(), 0);
}

// The dialog has no OK button: the Enter key's IDOK (here sent to the window, as a script can,
// also as an accelerator's command) neither ends the program under a running task nor changes
// anything; nor does a button notification other than a click that carries IDCANCEL. The
// Cancel All question after each shows that it has been handled.
TEST_F(MonitorTest, OkCommandIsNotAClose) {
  Pool({"1=1048576", "9=0"}, "64");
  Child& monitor = Launch({"--pool", "P1", "--tasks", "1", "--target", "9"});
  ASSERT_TRUE(m.WaitLogEnds(kStarted));
  const std::string log = m.Log();
  for (const WPARAM command : {MAKEWPARAM(IDOK, 0), MAKEWPARAM(IDOK, 1), MAKEWPARAM(IDCANCEL, 5)}) {
    SCOPED_TRACE(command);
    PostMessageW(m.dialog(), WM_COMMAND, command, 0);
    m.Command(IDCANCEL);
    EXPECT_EQ(m.WaitBox(), "Are you sure you want to cancel all data migration tasks?");
    m.Answer(IDNO);
    ASSERT_TRUE(monitor.Running());
  }
  EXPECT_EQ(m.Log(), log);

  Sim({"rate", "1048576"});
  ASSERT_TRUE(m.WaitFinished());
  EXPECT_EQ(Untimed(m.Log()), Header(1, 9) + kStarted + Completed(1024) + kSeparator);
  m.Press(IDCANCEL);
  EXPECT_EQ(monitor.Wait(), 0);
}

// Cancel Current Task and Cancel All, each first answered No, then Yes; a refused cancel; a
// cancel while paused, after which the next task is watched again.
TEST_F(MonitorTest, CancelCurrentAndAll) {
  Pool({"1=1048576", "2=1048576", "3=1048576", "4=1048576", "9=0"}, "64");
  Child& monitor = Launch({"--pool", "P1", "--tasks", "1,2,3,4", "--target", "9", "--remove-empty-target"});
  ASSERT_TRUE(m.WaitLogEnds(kStarted));
  EXPECT_EQ(m.Text(IDCANCEL), "&Cancel All");
  EXPECT_TRUE(m.Enabled(IDC_CANCEL_CURRENT));

  const std::string kCurrentPrompt = "Are you sure you want to cancel current data migration task?";
  const std::string kAllPrompt = "Are you sure you want to cancel all data migration tasks?";
  std::string log = m.Log();
  m.Press(IDC_CANCEL_CURRENT);
  EXPECT_EQ(m.WaitBox(), kCurrentPrompt);
  m.Answer(IDNO);
  EXPECT_EQ(m.Log(), log);

  m.Press(IDC_CANCEL_CURRENT);
  EXPECT_EQ(m.WaitBox(), kCurrentPrompt);
  m.Answer(IDYES);
  ASSERT_TRUE(m.WaitLogEnds(Header(2, 9) + kStarted));

  Sim({"fail", "cancel", "2", "--message", "Task 2 cannot be stopped."});
  m.Press(IDC_CANCEL_CURRENT);
  EXPECT_EQ(m.WaitBox(), kCurrentPrompt);
  m.Answer(IDYES);
  EXPECT_EQ(m.WaitBox(), "Task 2 cannot be stopped.");
  m.Answer(IDOK);
  ASSERT_TRUE(m.WaitLogEnds(Refused("CANCEL", "Task 2 cannot be stopped.")));

  m.Press(IDC_PAUSE);
  ASSERT_TRUE(m.WaitLogEnds(kPaused));
  m.Press(IDC_CANCEL_CURRENT);
  EXPECT_EQ(m.WaitBox(), kCurrentPrompt);
  m.Answer(IDYES);
  ASSERT_TRUE(m.WaitLogEnds(Header(3, 9) + kStarted));
  EXPECT_TRUE(m.Enabled(IDC_PAUSE)) << "the next task runs";
  EXPECT_FALSE(m.Enabled(IDC_RESUME));

  log = m.Log();
  m.Press(IDCANCEL);
  EXPECT_EQ(m.WaitBox(), kAllPrompt);
  m.Answer(IDNO);
  EXPECT_EQ(m.Log(), log);
  EXPECT_EQ(m.Text(IDCANCEL), "&Cancel All");

  m.Command(IDCANCEL);  // Escape asks the same
  EXPECT_EQ(m.WaitBox(), kAllPrompt);
  m.Answer(IDYES);
  ASSERT_TRUE(m.WaitFinished());
  EXPECT_EQ(Untimed(m.Log()), Header(1, 9) + kStarted + kCancelled + kSeparator +                             //
                                  Header(2, 9) + kStarted + Refused("CANCEL", "Task 2 cannot be stopped.") +  //
                                  kPaused + kCancelled + kSeparator +                                         //
                                  Header(3, 9) + kStarted + kSeparator + kCancelledAll);
  EXPECT_NE(PoolState().find("migration none"), std::string::npos);
  // Nothing moved: the empty target left the pool, without a line in the log.
  EXPECT_EQ(PoolState().find("disk 9 "), std::string::npos);

  m.Press(IDCANCEL);  // Close
  EXPECT_EQ(monitor.Wait(), 0);
  EXPECT_TRUE(m.NoBox());
}

// With one task, Cancel All writes the single-task line.
TEST_F(MonitorTest, CancelTheOnlyTask) {
  Pool({"1=1048576", "9=0"}, "64");
  Child& monitor = Launch({"--pool", "P1", "--tasks", "1", "--target", "9"});
  ASSERT_TRUE(m.WaitLogEnds(kStarted));
  m.Press(IDCANCEL);
  EXPECT_EQ(m.WaitBox(), "Are you sure you want to cancel all data migration tasks?");
  m.Answer(IDYES);
  ASSERT_TRUE(m.WaitFinished());
  EXPECT_EQ(Untimed(m.Log()), Header(1, 9) + kStarted + kCancelled);
  EXPECT_NE(PoolState().find("disk 9 0 KB"), std::string::npos) << "no removal asked";
  PostMessageW(m.dialog(), WM_CLOSE, 0, 0);  // finished: no prompt
  EXPECT_EQ(monitor.Wait(), 0);
  EXPECT_TRUE(m.NoBox());
}

// Cancel Current Task in the last task ends the work: the line, the separator, the finished
// state.
TEST_F(MonitorTest, CancelCurrentInTheLastTask) {
  Pool({"1=1024", "2=4000000000", "9=0"}, "1048576");  // the second task would take an hour
  Child& monitor = Launch({"--pool", "P1", "--tasks", "1,2", "--target", "9"});
  ASSERT_TRUE(m.WaitLogEnds(Header(2, 9) + kStarted));
  m.Press(IDC_CANCEL_CURRENT);
  EXPECT_EQ(m.WaitBox(), "Are you sure you want to cancel current data migration task?");
  m.Answer(IDYES);
  ASSERT_TRUE(m.WaitFinished());
  EXPECT_EQ(Untimed(m.Log()), Header(1, 9) + kStarted + Completed(1) + kSeparator +  //
                                  Header(2, 9) + kStarted + kCancelled + kSeparator);
  EXPECT_EQ(m.Text(IDC_WAIT_TEXT), kFinishedText);
  m.Press(IDCANCEL);
  EXPECT_EQ(monitor.Wait(), 0);
}

// A migration that fails while it runs: its failure, and the next task starts in the same
// tick, which ends there.
TEST_F(MonitorTest, MigrationFailsWhileRunning) {
  Pool({"1=1048576", "2=2048", "9=0"}, "64");
  Child& monitor = Launch({"--pool", "P1", "--tasks", "1,2", "--target", "9"});
  ASSERT_TRUE(m.WaitLogEnds(kStarted));
  // A description longer than the monitor keeps: its first 259 characters.
  std::string description = "Disk 1 reported a read error.";
  while (description.size() < 300) description += " Retry later.";
  Sim({"fail", "status", "1", "--message", description});
  ASSERT_TRUE(m.WaitLogEnds(Header(2, 9) + kStarted));
  Sim({"rate", "1048576"});
  ASSERT_TRUE(m.WaitFinished());
  EXPECT_EQ(Untimed(m.Log()), Header(1, 9) + kStarted + Failed(description.substr(0, 259)) + kSeparator + Header(2, 9) +
                                  kStarted + Completed(2) + kSeparator);
  m.Press(IDCANCEL);
  EXPECT_EQ(monitor.Wait(), 0);
}

// ---- commands and the task they were meant for ----

const std::string kCancelledElsewhere = "\r\n-- Cancelled elsewhere on <time>";

// A question answered after the task it asked about has ended (the ticks go on under the box:
// disk 1 completes and disk 2 starts) is answered for nobody: no cancel, no line.
TEST_F(MonitorTest, AnswerOutlivesItsTask) {
  struct Case {
    const char* what;
    int button;
    std::string prompt;
  } cases[] = {
      {"Cancel Current Task", IDC_CANCEL_CURRENT, "Are you sure you want to cancel current data migration task?"},
      {"Cancel All", IDCANCEL, "Are you sure you want to cancel all data migration tasks?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Pool({"1=1024", "2=4000000000", "9=0"}, "1");  // disk 1 takes 17 minutes, disk 2 for ever
    Child& monitor = Launch({"--pool", "P1", "--tasks", "1,2", "--target", "9"});
    ASSERT_TRUE(m.WaitLogEnds(kStarted));
    m.Press(c.button);
    EXPECT_EQ(m.WaitBox(), c.prompt);
    Sim({"rate", "1048576"});
    ASSERT_TRUE(m.WaitLogEnds(Header(2, 9) + kStarted));
    const std::string log = m.Log();
    m.Answer(IDYES);
    // The answer is handled once the box has gone; a status query after it runs later still.
    EXPECT_NE(PoolState().find("running"), std::string::npos) << "disk 2 goes on";
    EXPECT_EQ(m.Log(), log);
    EXPECT_EQ(m.Text(IDCANCEL), "&Cancel All");
    EXPECT_TRUE(monitor.Running());
    PostMessageW(m.dialog(), WM_CLOSE, 0, 0);
    EXPECT_EQ(m.WaitBox(), kClosePrompt);
    m.Answer(IDYES);
    EXPECT_EQ(monitor.Wait(), 0);
    FreshRoot();
  }
}

// A pause whose status read finds the migration failed: the next task runs and is watched to
// its end; nothing is paused. The poll runs at its real period here, so no tick takes the
// injected failure before the pause does.
TEST_F(MonitorTest, PauseMeetsAFailedMigration) {
  setenv("PLAT_TIMER_SCALE", "1", 1);
  Pool({"1=4000000000", "2=2048", "9=0"}, "1048576");
  Child& monitor = Launch({"--pool", "P1", "--tasks", "1,2", "--target", "9"});
  ASSERT_TRUE(m.WaitLogEnds(kStarted));
  Sim({"fail", "status", "1", "--message", "Disk 1 went offline."});
  m.Press(IDC_PAUSE);
  ASSERT_TRUE(m.WaitFinished());
  EXPECT_EQ(Untimed(m.Log()), Header(1, 9) + kStarted + Failed("Disk 1 went offline.") + kSeparator +  //
                                  Header(2, 9) + kStarted + Completed(2) + kSeparator);
  EXPECT_FALSE(m.Enabled(IDC_RESUME));
  m.Press(IDCANCEL);
  EXPECT_EQ(monitor.Wait(), 0);
}

// While the box of a refused pause is open, the tray's Pause Task pauses after all: the task
// stays paused once the box is answered, so a cancel then hands over to a next task that is
// shown running and watched to its end.
TEST_F(MonitorTest, PauseTakenUnderARefusedPausesBox) {
  Pool({"1=1048576", "2=2048", "9=0"}, "64");
  Child& monitor = Launch({"--pool", "P1", "--tasks", "1,2", "--target", "9"});
  ASSERT_TRUE(m.WaitLogEnds(kStarted));
  Sim({"fail", "pause", "1", "--message", "Pausing is not allowed now."});
  m.Press(IDC_PAUSE);
  EXPECT_EQ(m.WaitBox(), "Pausing is not allowed now.");
  m.Command(IDC_PAUSE);
  ASSERT_TRUE(m.WaitLogEnds(kPaused));
  m.Answer(IDOK);
  EXPECT_FALSE(m.Enabled(IDC_PAUSE));
  EXPECT_TRUE(m.Enabled(IDC_RESUME));

  m.Press(IDC_CANCEL_CURRENT);
  EXPECT_FALSE(m.WaitBox().empty());
  m.Answer(IDYES);
  ASSERT_TRUE(m.WaitLogEnds(kCancelled + kSeparator + Header(2, 9) + kStarted));
  EXPECT_TRUE(m.Enabled(IDC_PAUSE));
  EXPECT_FALSE(m.Enabled(IDC_RESUME));
  Sim({"rate", "1048576"});
  ASSERT_TRUE(m.WaitFinished());
  EXPECT_EQ(Untimed(m.Log()), Header(1, 9) + kStarted + Refused("PAUSE", "Pausing is not allowed now.") + kPaused +
                                  kCancelled + kSeparator + Header(2, 9) + kStarted + Completed(2) + kSeparator);
  m.Press(IDCANCEL);
  EXPECT_EQ(monitor.Wait(), 0);
}

// A second pause that reaches a paused task (a command sent to the window, as scripts do) is
// refused by the object and leaves the task paused: a cancel then hands over to a next task
// that is shown running.
TEST_F(MonitorTest, PauseOfAPausedTask) {
  Pool({"1=1048576", "2=2048", "9=0"}, "64");
  Child& monitor = Launch({"--pool", "P1", "--tasks", "1,2", "--target", "9"});
  ASSERT_TRUE(m.WaitLogEnds(kStarted));
  m.Press(IDC_PAUSE);
  ASSERT_TRUE(m.WaitLogEnds(kPaused));
  m.Command(IDC_PAUSE);
  EXPECT_EQ(m.WaitBox(), "The migration on pool 'P1' is already paused.");
  m.Answer(IDOK);
  EXPECT_TRUE(m.Enabled(IDC_RESUME));

  m.Press(IDC_CANCEL_CURRENT);
  EXPECT_FALSE(m.WaitBox().empty());
  m.Answer(IDYES);
  ASSERT_TRUE(m.WaitLogEnds(kCancelled + kSeparator + Header(2, 9) + kStarted));
  EXPECT_TRUE(m.Enabled(IDC_PAUSE));
  EXPECT_FALSE(m.Enabled(IDC_RESUME));
  m.Press(IDCANCEL);
  EXPECT_FALSE(m.WaitBox().empty());
  m.Answer(IDYES);
  ASSERT_TRUE(m.WaitFinished());
  EXPECT_EQ(Untimed(m.Log()), Header(1, 9) + kStarted + kPaused +
                                  Refused("PAUSE", "The migration on pool 'P1' is already paused.") + kCancelled +
                                  kSeparator + Header(2, 9) + kStarted + kSeparator + kCancelledAll);
  m.Press(IDCANCEL);
  EXPECT_EQ(monitor.Wait(), 0);
}

// A Cancel All that the object refuses is reported as the other refusals are, and the task
// goes on under a live dialog; the next Cancel All that succeeds ends the work.
TEST_F(MonitorTest, CancelAllRefused) {
  Pool({"1=1048576", "2=1048576", "9=0"}, "64");
  Child& monitor = Launch({"--pool", "P1", "--tasks", "1,2", "--target", "9"});
  ASSERT_TRUE(m.WaitLogEnds(kStarted));
  Sim({"fail", "cancel", "1", "--message", "Disk 1 cannot be stopped."});
  const std::string kAllPrompt = "Are you sure you want to cancel all data migration tasks?";
  m.Press(IDCANCEL);
  EXPECT_EQ(m.WaitBox(), kAllPrompt);
  m.Answer(IDYES);
  EXPECT_EQ(m.WaitBox(), "Disk 1 cannot be stopped.");
  m.Answer(IDOK);
  ASSERT_TRUE(m.WaitLogEnds(Refused("CANCEL", "Disk 1 cannot be stopped.")));
  EXPECT_EQ(m.Text(IDCANCEL), "&Cancel All");
  EXPECT_TRUE(m.Enabled(IDC_PAUSE));
  EXPECT_TRUE(m.Enabled(IDC_CANCEL_CURRENT));
  EXPECT_NE(PoolState().find("running"), std::string::npos);

  m.Press(IDCANCEL);
  EXPECT_EQ(m.WaitBox(), kAllPrompt);
  m.Answer(IDYES);
  ASSERT_TRUE(m.WaitFinished());
  EXPECT_EQ(Untimed(m.Log()),
            Header(1, 9) + kStarted + Refused("CANCEL", "Disk 1 cannot be stopped.") + kSeparator + kCancelledAll);
  EXPECT_NE(PoolState().find("migration none"), std::string::npos);
  m.Press(IDCANCEL);
  EXPECT_EQ(monitor.Wait(), 0);
}

// A Cancel All that reaches the pool after the task's data has all moved, with no tick in
// between (the poll's period is made 300 s here): the task has completed and is reported so,
// its emptied source removed; only the tasks after it are cancelled.
TEST_F(MonitorTest, CancelAllAfterTheTaskCompleted) {
  struct Case {
    const char* what;
    std::string tasks;
    std::string end;
  } cases[] = {
      {"the only task", "1", kSeparator},
      {"a task before another", "1,2", kSeparator + kCancelledAll},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    setenv("PLAT_TIMER_SCALE", "0.01", 1);
    Pool({"1=2048", "2=2048", "9=0"}, "1");
    Child& monitor = Launch({"--pool", "P1", "--tasks", c.tasks, "--target", "9", "--remove-source"});
    ASSERT_TRUE(m.WaitLogEnds(kStarted));
    Sim({"rate", "1048576"});
    m.Press(IDCANCEL);
    EXPECT_FALSE(m.WaitBox().empty());
    m.Answer(IDYES);
    ASSERT_TRUE(m.WaitFinished());
    EXPECT_EQ(Untimed(m.Log()), Header(1, 9) + kStarted + kRemoved + Completed(2) + c.end);
    const std::string pool = PoolState();
    EXPECT_EQ(pool.find("disk 1 "), std::string::npos);
    EXPECT_NE(pool.find("disk 2 2048 KB"), std::string::npos);
    EXPECT_NE(pool.find("migration none"), std::string::npos);
    m.Press(IDCANCEL);
    EXPECT_EQ(monitor.Wait(), 0);
    FreshRoot();
  }
}

// The pool knows only its current migration. Once the task's data has all moved and the
// product has started a migration of its own on the pool, with no tick in between, a command
// for the task must not reach the product's migration: the task is reported completed, and
// the product's migration runs on (so the next task cannot start).
TEST_F(MonitorTest, CommandAfterTheTaskWasReplaced) {
  struct Case {
    const char* what;
    int button;
    bool asks;
    std::string end;
  } cases[] = {
      {"Pause", IDC_PAUSE, false,
       Header(2, 9) + Failed("A migration is already active on pool 'P1' (Disk3 to Disk9).") + kSeparator},
      {"Cancel Current Task", IDC_CANCEL_CURRENT, true,
       Header(2, 9) + Failed("A migration is already active on pool 'P1' (Disk3 to Disk9).") + kSeparator},
      {"Cancel All", IDCANCEL, true, kCancelledAll},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    setenv("PLAT_TIMER_SCALE", "0.01", 1);
    Pool({"1=2048", "2=2048", "3=4000000000", "9=0"}, "1");
    Child& monitor = Launch({"--pool", "P1", "--tasks", "1,2", "--target", "9"});
    ASSERT_TRUE(m.WaitLogEnds(kStarted));
    Sim({"rate", "1048576"});
    Sim({"migrate", "start", "--pool", "P1", "--source", "3", "--target", "9"});
    m.Press(c.button);
    if (c.asks) {
      EXPECT_FALSE(m.WaitBox().empty());
      m.Answer(IDYES);
    }
    ASSERT_TRUE(m.WaitFinished());
    EXPECT_EQ(Untimed(m.Log()), Header(1, 9) + kStarted + Completed(2) + kSeparator + c.end);
    EXPECT_NE(PoolState().find("migration Disk3 to Disk9 running"), std::string::npos);
    m.Press(IDCANCEL);
    EXPECT_EQ(monitor.Wait(), 0);
    FreshRoot();
  }
}

// A paused task that the product cancels: the next command that finds no migration closes the
// task as cancelled elsewhere, and the next task runs and is watched to its end.
TEST_F(MonitorTest, PausedTaskCancelledElsewhere) {
  struct Case {
    const char* what;
    int button;
    bool asks;
  } cases[] = {
      {"Resume", IDC_RESUME, false},
      {"Cancel Current Task", IDC_CANCEL_CURRENT, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Pool({"1=1048576", "2=2048", "9=0"}, "64");
    Child& monitor = Launch({"--pool", "P1", "--tasks", "1,2", "--target", "9"});
    ASSERT_TRUE(m.WaitLogEnds(kStarted));
    m.Press(IDC_PAUSE);
    ASSERT_TRUE(m.WaitLogEnds(kPaused));
    Sim({"migrate", "cancel", "--pool", "P1"});
    m.Press(c.button);
    if (c.asks) {
      EXPECT_FALSE(m.WaitBox().empty());
      m.Answer(IDYES);
    }
    ASSERT_TRUE(m.WaitLogEnds(kCancelledElsewhere + kSeparator + Header(2, 9) + kStarted));
    EXPECT_TRUE(m.NoBox());
    EXPECT_TRUE(m.Enabled(IDC_PAUSE));
    EXPECT_FALSE(m.Enabled(IDC_RESUME));
    Sim({"rate", "1048576"});
    ASSERT_TRUE(m.WaitFinished());
    EXPECT_EQ(Untimed(m.Log()), Header(1, 9) + kStarted + kPaused + kCancelledElsewhere + kSeparator +  //
                                    Header(2, 9) + kStarted + Completed(2) + kSeparator);
    m.Press(IDCANCEL);
    EXPECT_EQ(monitor.Wait(), 0);
    FreshRoot();
  }
}

// A paused task whose migration fails (the object reports the failure at its next status
// query, here the monitor's own look at the pool after a refused Resume): a Resume meets a
// failed migration, so the task is closed as failed with the failure's description, the next
// task runs and is watched to its end, and no refusal is reported for a task that no longer
// runs.
TEST_F(MonitorTest, PausedTaskFailsElsewhere) {
  Pool({"1=1048576", "2=2048", "9=0"}, "64");
  Child& monitor = Launch({"--pool", "P1", "--tasks", "1,2", "--target", "9"});
  ASSERT_TRUE(m.WaitLogEnds(kStarted));
  m.Press(IDC_PAUSE);
  ASSERT_TRUE(m.WaitLogEnds(kPaused));
  Sim({"fail", "status", "1", "--message", "Disk 1 went offline."});
  Sim({"fail", "resume", "1", "--message", "The pool is busy."});
  m.Press(IDC_RESUME);
  ASSERT_TRUE(m.WaitLogEnds(Header(2, 9) + kStarted));
  EXPECT_TRUE(m.NoBox());
  EXPECT_TRUE(m.Enabled(IDC_PAUSE));
  EXPECT_FALSE(m.Enabled(IDC_RESUME));
  Sim({"rate", "1048576"});
  ASSERT_TRUE(m.WaitFinished());
  EXPECT_EQ(Untimed(m.Log()), Header(1, 9) + kStarted + kPaused + Failed("Disk 1 went offline.") + kSeparator +  //
                                  Header(2, 9) + kStarted + Completed(2) + kSeparator);
  m.Press(IDCANCEL);
  EXPECT_EQ(monitor.Wait(), 0);
}

// A running task that the product cancels: the pool is idle with the task's data still on its
// source. The tick closes the task as cancelled elsewhere, not as completed, leaves the source
// in the pool, and watches the next task to its end.
TEST_F(MonitorTest, RunningTaskCancelledElsewhere) {
  Pool({"1=1048576", "2=2048", "9=0"}, "64");
  Child& monitor = Launch({"--pool", "P1", "--tasks", "1,2", "--target", "9", "--remove-source"});
  ASSERT_TRUE(m.WaitLogEnds(kStarted));
  Sim({"migrate", "cancel", "--pool", "P1"});
  ASSERT_TRUE(m.WaitLogEnds(Header(2, 9) + kStarted));
  Sim({"rate", "1048576"});
  ASSERT_TRUE(m.WaitFinished());
  EXPECT_EQ(Untimed(m.Log()), Header(1, 9) + kStarted + kCancelledElsewhere + kSeparator +  //
                                  Header(2, 9) + kStarted + kRemoved + Completed(2) + kSeparator);
  const std::string pool = PoolState();
  EXPECT_NE(pool.find("disk 1 1048576 KB"), std::string::npos);
  EXPECT_EQ(pool.find("disk 2 "), std::string::npos);
  m.Press(IDCANCEL);
  EXPECT_EQ(monitor.Wait(), 0);
}

// Start-up failures end the work at once with the object's description.
TEST_F(MonitorTest, StartupFailures) {
  struct Case {
    const char* what;
    std::vector<std::string> request;
    bool registered;
    std::string log;
  } cases[] = {
      {"no storage object", {"--pool", "P1", "--tasks", "1", "--target", "9"}, false, Failed("Error not found !!!")},
      {"another server",
       {"--pool", "P1", "--server", "FARAWAY", "--tasks", "1", "--target", "9"},
       true,
       Failed("The storage server 'FARAWAY' cannot be reached.")},
      {"no such pool",
       {"--pool", "P7", "--tasks", "1", "--target", "9"},
       true,
       Failed("Pool 'P7' does not exist on this storage server.")},
  };
  Sim({"pool", "create", "P1", "--disk", "1=1024", "--disk", "9=0"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.registered) Sim({"register"});
    Child& monitor = Launch(c.request);
    ASSERT_TRUE(m.WaitFinished());
    EXPECT_EQ(m.Log(), c.log);
    EXPECT_FALSE(m.Enabled(IDC_PAUSE));
    EXPECT_FALSE(m.Enabled(IDC_CANCEL_CURRENT));
    m.Press(IDCANCEL);
    EXPECT_EQ(monitor.Wait(), 0);
    EXPECT_EQ(WaitWriter(), 0);
    children_.clear();
  }
}

// Status-request mode: the monitor attaches to a migration started elsewhere, logs the pauses
// and resumes made elsewhere once each, leaves pausing and resuming to the product, and
// completes it.
TEST_F(MonitorTest, StatusRequested) {
  Pool({"1=4096", "9=0"}, "1");
  Sim({"migrate", "start", "--pool", "P1", "--source", "1", "--target", "9"});
  Child& monitor = Launch({"--pool", "P1", "--tasks", "1", "--target", "9", "--status-total", "4096"});
  const std::string kRequested = "-- Migration Status Requested  on <time>";
  ASSERT_TRUE(m.WaitLogEnds(kRequested));
  EXPECT_FALSE(m.Enabled(IDC_PAUSE));
  EXPECT_FALSE(m.Enabled(IDC_RESUME));
  EXPECT_EQ(m.TrayItem(IDC_PAUSE), "grayed");
  EXPECT_EQ(m.Text(IDC_SOURCE_DISK), "Disk 1");
  EXPECT_EQ(m.Text(IDC_TOTAL), "4 MB");

  // Pause and Resume sent to the window (as a script can) are not the monitor's to take here.
  // Each is followed by a Cancel All answered No: once its box shows, the command before it
  // has been handled.
  const auto commandIgnored = [&](int id) {
    const std::string log = m.Log();
    m.Command(id);
    m.Command(IDCANCEL);
    EXPECT_FALSE(m.WaitBox().empty());
    m.Answer(IDNO);
    EXPECT_EQ(m.Log(), log);
    EXPECT_FALSE(m.Enabled(IDC_PAUSE));
    EXPECT_FALSE(m.Enabled(IDC_RESUME));
  };
  commandIgnored(IDC_PAUSE);
  EXPECT_NE(PoolState().find("running"), std::string::npos);

  Sim({"migrate", "pause", "--pool", "P1"});
  ASSERT_TRUE(m.WaitLogEnds(kRequested + kPaused));
  commandIgnored(IDC_RESUME);
  EXPECT_NE(PoolState().find("paused"), std::string::npos);
  Sim({"migrate", "resume", "--pool", "P1"});
  ASSERT_TRUE(m.WaitLogEnds(kRequested + kPaused + kResumed));
  EXPECT_FALSE(m.Enabled(IDC_PAUSE)) << "pausing stays with the product";

  Sim({"rate", "1048576"});
  ASSERT_TRUE(m.WaitFinished());
  EXPECT_EQ(Untimed(m.Log()), kRequested + kPaused + kResumed + Completed(4) + kSeparator);
  m.Press(IDCANCEL);
  EXPECT_EQ(monitor.Wait(), 0);
}

// A watched migration that the product had paused ends while paused (cancelled here or by
// the product): the next task, started by the monitor, runs and is not reported resumed.
TEST_F(MonitorTest, StatusRequestedTaskEndsWhilePaused) {
  struct Case {
    const char* what;
    bool here;
    std::string end;
  } cases[] = {
      {"Cancel Current Task", true, kCancelled},
      {"cancelled by the product", false, kCancelledElsewhere},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Pool({"1=1048576", "2=2048", "9=0"}, "64");
    Sim({"migrate", "start", "--pool", "P1", "--source", "1", "--target", "9"});
    Child& monitor = Launch({"--pool", "P1", "--tasks", "1,2", "--target", "9", "--status-total", "1048576"});
    const std::string kRequested = "-- Migration Status Requested  on <time>";
    Sim({"migrate", "pause", "--pool", "P1"});
    ASSERT_TRUE(m.WaitLogEnds(kRequested + kPaused));
    if (c.here) {
      m.Press(IDC_CANCEL_CURRENT);
      EXPECT_FALSE(m.WaitBox().empty());
      m.Answer(IDYES);
    } else {
      Sim({"migrate", "cancel", "--pool", "P1"});
    }
    ASSERT_TRUE(m.WaitLogEnds(Header(2, 9) + kStarted)) << Untimed(m.Log());
    Sim({"rate", "1048576"});
    ASSERT_TRUE(m.WaitFinished());
    EXPECT_EQ(Untimed(m.Log()),
              kRequested + kPaused + c.end + kSeparator + Header(2, 9) + kStarted + Completed(2) + kSeparator);
    m.Press(IDCANCEL);
    EXPECT_EQ(monitor.Wait(), 0);
    FreshRoot();
  }
}

// The identification query while the monitor works and after it has finished.
TEST_F(MonitorTest, IdentificationQuery) {
  Pool({"1=1048576", "9=0"}, "64");
  Child& monitor = Launch({"--pool", "P1", "--tasks", "1", "--target", "9"});
  ASSERT_TRUE(m.WaitLogEnds(kStarted));
  EXPECT_EQ(RunCommand({STORAGE_SIM, "query", "--pool", "P1"}).code, 0);
  EXPECT_EQ(RunCommand({STORAGE_SIM, "query", "--pool", "P2"}).code, 1);
  EXPECT_EQ(m.Query(u"", u"P1"), TRUE);
  EXPECT_EQ(m.Query(u"", u"p1"), FALSE) << "names compare exactly";
  EXPECT_EQ(m.Query(u"HOST", u"P1"), FALSE) << "an empty server name matches only an empty one";
  EXPECT_EQ(m.Query(u"", u"P1", 127), FALSE) << "too short to name a pool";

  m.Press(IDCANCEL);
  EXPECT_FALSE(m.WaitBox().empty());
  m.Answer(IDYES);
  ASSERT_TRUE(m.WaitFinished());
  EXPECT_EQ(m.Query(u"", u"P1"), TRUE) << "finished, the pool idle";
  Sim({"migrate", "start", "--pool", "P1", "--source", "1", "--target", "9"});
  EXPECT_EQ(m.Query(u"", u"P1"), FALSE) << "a new migration runs";
  Sim({"migrate", "pause", "--pool", "P1"});
  EXPECT_EQ(m.Query(u"", u"P1"), FALSE) << "a new migration is paused";
  Sim({"migrate", "cancel", "--pool", "P1"});
  EXPECT_EQ(m.Query(u"", u"P1"), TRUE);
  EXPECT_TRUE(m.Visible());
  m.Press(IDCANCEL);
  EXPECT_EQ(monitor.Wait(), 0);
}

// The tray menu's commands while the dialog is hidden run the buttons' handlers, prompts
// and all.
TEST_F(MonitorTest, TrayCommandsWhileHidden) {
  test_support::TraySession desktop;
  if (!desktop.ok()) GTEST_SKIP() << "Xvfb cannot start here";
  Pool({"1=1048576", "2=1048576", "9=0"}, "64");
  Child& monitor = Launch({"--pool", "P1", "--tasks", "1,2", "--target", "9"});
  ASSERT_TRUE(m.WaitLogEnds(kStarted));
  PostMessageW(m.dialog(), WM_SYSCOMMAND, SC_MINIMIZE, 0);
  ASSERT_TRUE(WaitFor([&] { return !m.Visible(); }));

  const auto choose = [&](UINT id) {
    m.Tray(101, WM_CONTEXTMENU);
    ASSERT_TRUE(WaitFor([&] { return m.TrayMenuOpen(); }));
    m.Command(static_cast<int>(id));
  };
  choose(IDC_PAUSE);
  ASSERT_TRUE(m.WaitLogEnds(kPaused));
  EXPECT_EQ(m.TrayItem(IDC_RESUME), "enabled");
  choose(IDC_RESUME);
  ASSERT_TRUE(m.WaitLogEnds(kResumed));
  choose(2);
  EXPECT_EQ(m.WaitBox(), "Are you sure you want to cancel all data migration tasks?");
  m.Answer(IDYES);
  ASSERT_TRUE(m.WaitFinished());
  EXPECT_FALSE(m.Visible());
  EXPECT_EQ(Untimed(m.Log()), Header(1, 9) + kStarted + kPaused + kResumed + kSeparator + kCancelledAll);
  choose(2);  // now Close
  EXPECT_EQ(monitor.Wait(), 0);
}

// On a desktop with a notification area the icon docks; a real right click on it opens the
// tray menu, a double click shows the hidden dialog.
TEST_F(MonitorTest, TrayIconOnADesktop) {
  test_support::TraySession desktop;
  if (!desktop.ok()) GTEST_SKIP() << "Xvfb cannot start here";
  Pool({"1=1048576", "9=0"}, "64");
  Child& monitor = Launch({"--pool", "P1", "--tasks", "1", "--target", "9"});
  ASSERT_TRUE(m.WaitLogEnds(kStarted));
  int x = 0, y = 0;
  ASSERT_TRUE(WaitFor([&] { return test_support::TraySession::DockedIcon("Shiftwatch", &x, &y); }))
      << "the icon docks in the tray host";

  const std::string at[] = {"mousemove", std::to_string(x), std::to_string(y)};
  RunCommand({"/usr/bin/xdotool", at[0], at[1], at[2], "click", "3"});
  ASSERT_TRUE(WaitFor([&] { return m.TrayMenuOpen(); }));
  EXPECT_TRUE(m.ShowStatusIsDefault());
  m.Command(IDC_PAUSE);
  ASSERT_TRUE(m.WaitLogEnds(kPaused));

  PostMessageW(m.dialog(), WM_SYSCOMMAND, SC_MINIMIZE, 0);
  ASSERT_TRUE(WaitFor([&] { return !m.Visible(); }));
  RunCommand({"/usr/bin/xdotool", at[0], at[1], at[2], "click", "--repeat", "2", "--delay", "50", "1"});
  EXPECT_TRUE(WaitFor([&] { return m.Visible(); }));

  m.Press(IDCANCEL);
  EXPECT_FALSE(m.WaitBox().empty());
  m.Answer(IDYES);
  ASSERT_TRUE(m.WaitFinished());
  m.Press(IDCANCEL);
  EXPECT_EQ(monitor.Wait(), 0);
}

}  // namespace

// ---- the figures of the status dialog, in process ----

namespace {

TEST(Figures, PercentDone) {
  struct Case {
    const char* what;
    ULONG remaining, total;
    int done;
  } cases[] = {
      {"half of 1 GB", 524288, 1048576, 50},
      {"nothing left", 0, 1048576, 100},
      {"just started", 1048575, 1048576, 0},
      {"the product's truncation: 10485 KB per percent", 10485 * 37, 1048576, 63},
      {"under 100 KB counts exactly", 37, 50, 26},
      {"under 100 KB, one KB left of 3", 1, 3, 67},
      {"a small total would pass 100 % remaining", 198, 199, 0},
      {"the largest total", 0xFFFFFFFE, 0xFFFFFFFF, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(PercentDone(c.remaining, c.total), c.done) << c.what;
}

TEST(Figures, FormatsAndTimeSuffix) {
  EXPECT_EQ(FormatText(u"Data Migration from disk%d to disk%d completed %d%%", {3, 5, 37}),
            u"Data Migration from disk3 to disk5 completed 37%");
  EXPECT_EQ(FormatText(u"%ld MB", {4194303}), u"4194303 MB");
  EXPECT_EQ(FormatText(u"%d %%", {-1}), u"-1 %");
  // A conversion with no number left, or one the texts never use, stays as written.
  EXPECT_EQ(FormatText(u"Disk %d and %d, %s", {7}), u"Disk 7 and %d, %s");

  const SYSTEMTIME t{2026, 12, 2, 15, 1, 12, 20, 0};
  EXPECT_EQ(TimeSuffix(t), u" on Tue, Dec 15, 2026 at 01:12:20");
}

}  // namespace
