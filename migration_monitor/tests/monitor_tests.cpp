// Shiftwatch as the storage product meets it: each test makes a platform root, registers the
// storage object and a pool with storage-sim, lets storage-sim's pipe writer send a request
// and start the monitor (a real process on Qt's offscreen platform, polling fast through
// PLAT_TIMER_SCALE), and drives and reads the monitor's dialog, boxes and tray menu from this
// process through the window layer. Logs are compared whole; the time suffixes of timed lines
// are matched by their pattern.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "migration_monitor/progress.h"
#include "migration_monitor/texts.h"
#include "platform/core/text.h"
#include "platform/windows/window_query.h"
#include "platform/windows/windows.h"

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
Ran Run(std::vector<std::string> args) {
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

  std::string Log() const { return WindowText(GetDlgItem(dialog_, 1014)); }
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
      if (line.id == id && (line.role == "popup") == open)
        return (line.state & MF_GRAYED) ? "grayed" : "enabled";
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
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  Child& Start(std::vector<std::string> args) { return *children_.emplace_back(std::make_unique<Child>(std::move(args))); }
  Child& StartMonitorWithoutPipe() { return Start({SHIFTWATCH}); }

  std::string root_;
  std::vector<std::unique_ptr<Child>> children_;
};

const std::string kStartError = "Error occurred while starting migration task.\r\n";
const std::string kClosePrompt =
    "Do you want to close the status dialog? \n\nSelecting NO will minimize the task to the system tray.\n"
    "Selecting YES will close the status dialog. \n(Right click on the pool to select \"Display migration status\")";

// Without MigPipe the monitor logs the one start error and has no pool to act on: the
// commands on a pool are unavailable and Cancel All only closes.
TEST_F(MonitorTest, NoPipe) {
  Child& monitor = StartMonitorWithoutPipe();
  Monitor m;
  ASSERT_TRUE(m.Attach());
  ASSERT_TRUE(m.WaitLog([](const std::string& log) { return !log.empty(); }));
  EXPECT_EQ(m.Log(), kStartError);
  EXPECT_FALSE(m.Enabled(1000));
  EXPECT_FALSE(m.Enabled(1001));
  EXPECT_FALSE(m.Enabled(1015));
  EXPECT_TRUE(m.Enabled(IDCANCEL));
  EXPECT_EQ(m.Text(IDCANCEL), "&Cancel All");
  EXPECT_EQ(m.TrayItem(1000), "grayed");
  EXPECT_EQ(m.TrayItem(1001), "grayed");
  EXPECT_EQ(m.TrayItem(2), "enabled");
  EXPECT_EQ(m.Text(1009), "");
  EXPECT_EQ(m.Query(u"", u""), TRUE) << "the empty record answers for empty names";

  m.Command(1000);  // the tray's Pause Task: no pool, nothing happens
  m.Press(IDCANCEL);
  EXPECT_EQ(monitor.Wait(), 0);
  EXPECT_TRUE(m.NoBox());
}

// The close prompt of an unfinished monitor: No hides it (minimising too), the tray brings it
// back; Yes ends the program.
TEST_F(MonitorTest, ClosePromptAndTray) {
  Child& monitor = StartMonitorWithoutPipe();
  Monitor m;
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

  PostMessageW(m.dialog(), WM_CLOSE, 0, 0);
  EXPECT_EQ(m.WaitBox(), kClosePrompt);
  m.Answer(IDYES);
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
