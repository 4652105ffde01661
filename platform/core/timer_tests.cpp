// The multimedia timer and the console message box.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/errors.h"
#include "platform/core/message_box.h"
#include "platform/core/timer.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kBound = std::chrono::seconds(20);  // a fault fails the test instead of hanging it

// A flag a test waits for with a bound.
class Flag {
 public:
  // Notifies under the lock, so a waiter cannot check set_ and then miss the wake-up.
  void Set() {
    std::lock_guard lock(mu_);
    set_ = true;
    cv_.notify_all();
  }
  // False when kBound passes first, so an assertion on it fails instead of hanging the test.
  bool Wait() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kBound, [&] { return set_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

// TimerScale reads the variable on every call, so a value set here applies to the next
// timeSetEvent or ScaledMilliseconds; the destructor puts back the earlier value, or unsets it if
// there was none.
class ScopedScale {
 public:
  explicit ScopedScale(const char* value) {
    // The comma expression saves the old value and marks that one existed.
    if (const char* old = std::getenv("PLAT_TIMER_SCALE")) old_ = old, had_ = true;
    if (value) setenv("PLAT_TIMER_SCALE", value, 1);
    else unsetenv("PLAT_TIMER_SCALE");
  }
  ~ScopedScale() {
    if (had_) setenv("PLAT_TIMER_SCALE", old_.c_str(), 1);
    else unsetenv("PLAT_TIMER_SCALE");
  }

 private:
  std::string old_;
  bool had_ = false;
};

// What the callbacks of one timer saw.
struct Record {
  UINT id = 0;
  std::atomic<int> calls{0};
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::atomic<bool> wrongArguments{false};
  int longCall = -1;  // the call that lasts `longFor`
  Clock::duration longFor{};
  // In effect never reached unless a test sets it, so `enough` stays unset.
  int enoughCalls = 1 << 30;
  Flag enough;
  std::mutex mu;
  std::vector<Clock::time_point> starts, ends;
};

void Recording(UINT id, UINT message, DWORD_PTR user, DWORD_PTR r1, DWORD_PTR r2) {
  auto* rec = reinterpret_cast<Record*>(user);
  // A nonzero count before the increment means another callback of this timer was still inside.
  if (rec->inside.fetch_add(1) != 0) rec->overlapped = true;
  // The id is checked only once the test has stored it, since the first tick can run before
  // timeSetEvent's return value reaches rec.id.
  if (message != 0 || r1 != 0 || r2 != 0 || (rec->id != 0 && id != rec->id)) rec->wrongArguments = true;
  // The call's index is read before the count is raised at the end, so calls are numbered 0, 1, 2,
  // and so on.
  const int n = rec->calls.load();
  {
    std::lock_guard lock(rec->mu);
    rec->starts.push_back(Clock::now());
  }
  // Callbacks before the long one outlast a little of the next tick, so an overlap would have
  // its chance; those after it are short, so queued ticks would show as a burst.
  if (n < rec->longCall) std::this_thread::sleep_for(std::chrono::microseconds(1500));
  if (n == rec->longCall) std::this_thread::sleep_for(rec->longFor);
  {
    std::lock_guard lock(rec->mu);
    rec->ends.push_back(Clock::now());
  }
  rec->inside.fetch_sub(1);
  // Fires exactly once, on the call that brings the count to enoughCalls.
  if (rec->calls.fetch_add(1) + 1 == rec->enoughCalls) rec->enough.Set();
}

}  // namespace

// With a 2 ms period, call 3 sleeps 100 ms while about 50 ticks fall due, and the timer is killed
// after 30 calls.
TEST(Timer, CallbacksNeverOverlapAndTicksDueDuringALongOneAreDropped) {
  ScopedScale scale(nullptr);
  constexpr auto kPeriod = std::chrono::milliseconds(2);
  Record rec;
  rec.longCall = 3;
  rec.longFor = 50 * kPeriod;  // 50 ticks fall due meanwhile
  rec.enoughCalls = 30;
  rec.id = timeSetEvent(2, 0, Recording, reinterpret_cast<DWORD_PTR>(&rec), TIME_PERIODIC | TIME_CALLBACK_FUNCTION);
  ASSERT_NE(rec.id, 0u);
  ASSERT_TRUE(rec.enough.Wait());
  ASSERT_EQ(timeKillEvent(rec.id), TIMERR_NOERROR);

  EXPECT_FALSE(rec.overlapped);
  EXPECT_FALSE(rec.wrongArguments);
  std::lock_guard lock(rec.mu);
  // Each call starts no earlier than the end of the one before it.
  for (std::size_t i = 1; i < rec.starts.size(); ++i) EXPECT_GE(rec.starts[i], rec.ends[i - 1]) << "call " << i;
  // Queued ticks would start ~50 callbacks at once after the long one; dropped ones leave
  // about one per period.
  const auto longEnd = rec.ends[rec.longCall];
  // Counts the starts within 5 periods (10 ms) of the long call's end: about 5 when missed ticks
  // are dropped, close to 50 if they were queued, so 20 separates the two.
  int soonAfter = 0;
  for (std::size_t i = rec.longCall + 1; i < rec.starts.size(); ++i)
    if (rec.starts[i] < longEnd + 5 * kPeriod) ++soonAfter;
  EXPECT_LT(soonAfter, 20);
}

TEST(Timer, KillWaitsForARunningCallbackAndNoNewOneStarts) {
  ScopedScale scale(nullptr);
  struct State {
    Flag entered;
    std::atomic<int> calls{0};
    std::atomic<bool> finished{false};
  } state;
  auto callback = [](UINT, UINT, DWORD_PTR user, DWORD_PTR, DWORD_PTR) {
    auto* s = reinterpret_cast<State*>(user);
    // Only the third call (index 2) blocks, so the kill lands while a callback is under way.
    if (s->calls.fetch_add(1) == 2) {
      s->entered.Set();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      s->finished = true;
    }
  };
  const UINT id = timeSetEvent(1, 0, callback, reinterpret_cast<DWORD_PTR>(&state), TIME_PERIODIC);
  ASSERT_NE(id, 0u);
  ASSERT_TRUE(state.entered.Wait());
  // Killed from the test thread, so timeKillEvent joins the timer thread and returns only after
  // the 100 ms sleep.
  ASSERT_EQ(timeKillEvent(id), TIMERR_NOERROR);
  EXPECT_TRUE(state.finished);  // the callback under way had returned
  const int calls = state.calls;
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // 50 periods in which nothing may start
  EXPECT_EQ(state.calls, calls);
  // The first kill took the id out of the table, so a second kill finds nothing.
  EXPECT_EQ(timeKillEvent(id), MMSYSERR_INVALPARAM);
}

TEST(Timer, KillFromTheCallbackReturnsAndEndsTheTimer) {
  ScopedScale scale(nullptr);
  struct State {
    std::atomic<UINT> id{0};
    std::atomic<int> calls{0};
    std::atomic<MMRESULT> result{999};
    Flag killed;
  };
  // On the heap because the detached timer thread may still touch the state after the callback's
  // kill returns.
  auto* state = new State;  // freed after the timer's thread is known to be done with it
  auto callback = [](UINT id, UINT, DWORD_PTR user, DWORD_PTR, DWORD_PTR) {
    auto* s = reinterpret_cast<State*>(user);
    if (s->calls.fetch_add(1) == 1) {
      s->result = timeKillEvent(id);
      s->killed.Set();
    }
  };
  state->id = timeSetEvent(1, 0, callback, reinterpret_cast<DWORD_PTR>(state), TIME_PERIODIC);
  ASSERT_NE(state->id, 0u);
  ASSERT_TRUE(state->killed.Wait());
  EXPECT_EQ(state->result, TIMERR_NOERROR);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Exactly two calls: the kill in the second one stops every later tick.
  EXPECT_EQ(state->calls, 2);
  EXPECT_EQ(timeKillEvent(state->id), MMSYSERR_INVALPARAM);
  delete state;
}

TEST(Timer, OneShotFiresOnceAndReleasesItsId) {
  ScopedScale scale(nullptr);
  struct State {
    std::atomic<int> calls{0};
    Flag fired;
  } state;
  auto callback = [](UINT, UINT, DWORD_PTR user, DWORD_PTR, DWORD_PTR) {
    auto* s = reinterpret_cast<State*>(user);
    s->calls.fetch_add(1);
    s->fired.Set();
  };
  const UINT id = timeSetEvent(1, 0, callback, reinterpret_cast<DWORD_PTR>(&state), TIME_ONESHOT);
  ASSERT_NE(id, 0u);
  ASSERT_TRUE(state.fired.Wait());
  // Gives the timer thread time to unlist the one-shot timer after its callback, so the id is gone
  // before the kill below.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(state.calls, 1);
  EXPECT_EQ(timeKillEvent(id), MMSYSERR_INVALPARAM);
}

TEST(Timer, BadArgumentsAreRefused) {
  auto noop = [](UINT, UINT, DWORD_PTR, DWORD_PTR, DWORD_PTR) {};
  EXPECT_EQ(timeSetEvent(0, 0, noop, 0, TIME_PERIODIC), 0u);
  EXPECT_EQ(timeSetEvent(10, 0, nullptr, 0, TIME_PERIODIC), 0u);
  EXPECT_EQ(timeSetEvent(10, 0, noop, 0, TIME_PERIODIC | 0x10), 0u);  // event callbacks are not supported
  EXPECT_EQ(timeKillEvent(0), MMSYSERR_INVALPARAM);
  // An id no timer was given.
  EXPECT_EQ(timeKillEvent(0xFFFFFFF0u), MMSYSERR_INVALPARAM);
}

TEST(Timer, ScaleDividesPeriods) {
  struct Case {
    const char* value;
    double scale;
    // Worked cases: 60000 / 2.5 = 24000; 60000 / 0.5 = 120000; 60000 / 1e9 floors to 0 and is
    // raised to 1; "10x" fails because strtod stops before the end; "inf", "nan", "0" and "-3"
    // fall back to 1.
    DWORD minute;  // 60000 ms scaled
  } cases[] = {
      {nullptr, 1, 60000}, {"", 1, 60000},    {"60000", 60000, 1}, {"2.5", 2.5, 24000},
      {"1e9", 1e9, 1},     {"0", 1, 60000},   {"-3", 1, 60000},    {"fast", 1, 60000},
      {"10x", 1, 60000},   {"inf", 1, 60000}, {"nan", 1, 60000},   {"0.5", 0.5, 120000},
  };
  for (const auto& c : cases) {
    ScopedScale scale(c.value);
    EXPECT_EQ(TimerScale(), c.scale) << (c.value ? c.value : "unset");
    EXPECT_EQ(ScaledMilliseconds(60000), c.minute) << (c.value ? c.value : "unset");
  }
  {
    ScopedScale scale("1e-9");
    // 60000 / 1e-9 is 6e13, above the largest DWORD, so the result is held at 0xFFFFFFFF.
    EXPECT_EQ(ScaledMilliseconds(60000), 0xFFFFFFFFu);  // clamped, not wrapped
  }
  // A one-minute timer under a scale of 60000 fires well within the bound.
  ScopedScale scale("60000");
  Flag fired;
  auto callback = [](UINT, UINT, DWORD_PTR user, DWORD_PTR, DWORD_PTR) { reinterpret_cast<Flag*>(user)->Set(); };
  // Scaled to 60000 / 60000 = 1 ms.
  const UINT id = timeSetEvent(60000, 0, callback, reinterpret_cast<DWORD_PTR>(&fired), TIME_PERIODIC);
  ASSERT_NE(id, 0u);
  EXPECT_TRUE(fired.Wait());
  EXPECT_EQ(timeKillEvent(id), TIMERR_NOERROR);
}

namespace {

// Standard error of this process, redirected to a file for the life of the object.
class CapturedStderr {
 public:
  CapturedStderr() {
    // The file is unlinked at once but stays reachable through fd_, so nothing is left in /tmp.
    char path[] = "/tmp/msgbox-XXXXXX";
    fd_ = mkstemp(path);
    unlink(path);
    // Keeps a copy of the real stderr so Restore can put it back.
    saved_ = dup(STDERR_FILENO);
    dup2(fd_, STDERR_FILENO);
  }
  ~CapturedStderr() { Restore(); }
  // Restores first, so later writes to stderr go to the terminal, then reads the file from its
  // start.
  std::string Text() {
    Restore();
    std::string out;
    char buf[4096];
    lseek(fd_, 0, SEEK_SET);
    for (ssize_t n; (n = read(fd_, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }

 private:
  // saved_ is -1 after the first call, so the destructor after Text does nothing more.
  void Restore() {
    if (saved_ < 0) return;
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    saved_ = -1;
  }
  int fd_ = -1, saved_ = -1;
};

}  // namespace

TEST(MessageBox, ConsoleFormWritesTheBoxAndReturnsTheDefaultButton) {
  struct Case {
    const char* name;
    UINT type;
    int result;
    // The console form writes "caption: text", then an answer line naming the default button when
    // there is more than one.
    const char* answerLine;  // null: no answer line (a single button)
  } cases[] = {
      {"ok", MB_OK | MB_ICONERROR, IDOK, nullptr},
      {"ok, default beyond its one button", MB_OK | MB_DEFBUTTON3, IDOK, nullptr},
      {"ok cancel", MB_OKCANCEL, IDOK, "(no display: answered OK)\n"},
      {"ok cancel, second", MB_OKCANCEL | MB_DEFBUTTON2, IDCANCEL, "(no display: answered Cancel)\n"},
      {"yes no", MB_YESNO | MB_ICONQUESTION, IDYES, "(no display: answered Yes)\n"},
      {"yes no, second", MB_YESNO | MB_DEFBUTTON2, IDNO, "(no display: answered No)\n"},
      {"yes no, third falls back to yes", MB_YESNO | MB_DEFBUTTON3, IDYES, "(no display: answered Yes)\n"},
      {"yes no cancel, third", MB_YESNOCANCEL | MB_DEFBUTTON3, IDCANCEL, "(no display: answered Cancel)\n"},
      {"abort retry ignore, second", MB_ABORTRETRYIGNORE | MB_DEFBUTTON2, IDRETRY, "(no display: answered Retry)\n"},
      {"retry cancel", MB_RETRYCANCEL, IDRETRY, "(no display: answered Retry)\n"},
      {"cancel try continue, third", MB_CANCELTRYCONTINUE | MB_DEFBUTTON3, IDCONTINUE,
       "(no display: answered Continue)\n"},
  };
  // A default button past the set's last one falls back to its first, as the MB_OK and MB_YESNO
  // cases with MB_DEFBUTTON3 show.
  for (const auto& c : cases) {
    CapturedStderr err;
    EXPECT_EQ(MessageBoxW(nullptr, u"Installation failed: \u00C4rger", u"Hivekeep", c.type), c.result) << c.name;
    // The text's non-ASCII letter shows up as its UTF-8 encoding on stderr.
    std::string expected = "Hivekeep: Installation failed: \xC3\x84rger\n";
    if (c.answerLine) expected += c.answerLine;
    EXPECT_EQ(err.Text(), expected) << c.name;
  }
}

TEST(MessageBox, NullCaptionBadTypeAndTheInstalledHandler) {
  {
    CapturedStderr err;
    // A null caption prints as "Error", and a text that already ends in a newline gets no second
    // one.
    EXPECT_EQ(MessageBoxW(nullptr, u"line one\nline two\n", nullptr, MB_OK), IDOK);
    EXPECT_EQ(err.Text(), "Error: line one\nline two\n");
  }
  {
    CapturedStderr err;
    // 7 names no button set: the call returns 0, sets the last error and writes nothing.
    EXPECT_EQ(MessageBoxW(nullptr, u"x", u"c", 7), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(err.Text(), "");
  }
  // Static because the handler lambda has no captures and so can convert to a plain function
  // pointer.
  static UINT seenType;
  SetMessageBoxHandler([](HWND, LPCWSTR, LPCWSTR, UINT type) {
    seenType = type;
    return IDNO;
  });
  {
    CapturedStderr err;
    // With a handler installed, its answer is returned and nothing goes to stderr.
    EXPECT_EQ(MessageBoxW(nullptr, u"Remove?", u"c", MB_YESNO | MB_ICONWARNING), IDNO);
    EXPECT_EQ(seenType, MB_YESNO | MB_ICONWARNING);
    EXPECT_EQ(err.Text(), "");
  }
  // A null handler brings back the console form.
  SetMessageBoxHandler(nullptr);
  CapturedStderr err;
  EXPECT_EQ(MessageBoxW(nullptr, u"back", u"c", MB_OK), IDOK);
  EXPECT_EQ(err.Text(), "c: back\n");
}
