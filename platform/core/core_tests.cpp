/*
 * Google Test cases for the core layer: UTF-8 and UTF-16 conversion and case folding, GUID text,
 * events, handles and thread message queues, module queries, the platform root and its
 * permissions, command-line splitting, spawning, Base64 and on-demand libraries. Each test that
 * needs a platform root makes a private directory with mkdtemp, points PLAT_ROOT at it, and
 * removes both at the end.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/core/base64.h"
#include "platform/core/command_line.h"
#include "platform/core/errors.h"
#include "platform/core/fd.h"
#include "platform/core/guid.h"
#include "platform/core/handles.h"
#include "platform/core/module.h"
#include "platform/core/on_demand.h"
#include "platform/core/root.h"
#include "platform/core/spawn.h"
#include "platform/core/text.h"

// Each case is converted both ways, so every pair must be an exact inverse; the empty case checks
// that no terminator or stray unit appears.
TEST(Text, Utf8AndUtf16RoundTrip) {
  struct Case {
    const char* name;
    std::string utf8;
    std::u16string utf16;
  } cases[] = {
      {"ascii", "Products\\Profiles", u"Products\\Profiles"},
      {"latin and cjk", "Gr\xC3\xBC\xC3\x9F \xE4\xB8\xAD", u"Gr\u00FC\u00DF \u4E2D"},
      {"astral plane", "\xF0\x9F\x93\xA7", u"\U0001F4E7"},
      {"empty", "", u""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToUtf16(c.utf8), c.utf16) << c.name;
    EXPECT_EQ(ToUtf8(c.utf16), c.utf8) << c.name;
  }
}

// Malformed UTF-8 yields one U+FFFD per bad byte, so a truncated sequence gives two replacements
// and an overlong form is refused rather than decoded; an unpaired surrogate becomes the
// replacement character in UTF-8.
TEST(Text, InvalidSequencesBecomeReplacementCharacters) {
  EXPECT_EQ(ToUtf16("a\xFF"
                    "b"),
            u"a\uFFFDb");
  EXPECT_EQ(ToUtf16("a\xE4\xB8"), u"a\uFFFD\uFFFD");
  EXPECT_EQ(ToUtf16("\xC0\xAF"), u"\uFFFD\uFFFD");  // overlong form of '/'
  EXPECT_EQ(ToUtf8(std::u16string(1, u'\xD800') + u"x"), "\xEF\xBF\xBDx");
}

TEST(Text, CopyWideNeverWritesPastTheBuffer) {
  WCHAR buf[5];
  for (auto& c : buf) c = u'#';
  // A capacity of 4 copies 3 characters plus the terminator and returns the count without it,
  // while buf[4] keeps its '#' sentinel.
  EXPECT_EQ(CopyWide(u"abcdefgh", buf, 4), 3u);
  EXPECT_EQ(std::u16string(buf), u"abc");
  EXPECT_EQ(buf[4], u'#');
  // A zero capacity writes nothing and returns 0.
  EXPECT_EQ(CopyWide(u"abc", buf, 0), 0u);
}

TEST(Text, FoldingIgnoresCaseBeyondAscii) {
  EXPECT_TRUE(EqualNoCase(u"Software\\Classes", u"SOFTWARE\\classes"));
  // Folding also covers non-ASCII letters.
  EXPECT_TRUE(EqualNoCase(u"\u00E4rger", u"\u00C4RGER"));
  EXPECT_TRUE(EqualNoCase(u"\u0434\u0430", u"\u0414\u0410"));
  EXPECT_FALSE(EqualNoCase(u"abc", u"abd"));
  // A mere prefix is not equal, so length counts.
  EXPECT_FALSE(EqualNoCase(u"abc", u"abcd"));
}

TEST(Guid, RegistryFormParsesAndFormats) {
  GUID g;
  // Hex digits are accepted in either case, and formatting always writes them in uppercase.
  ASSERT_TRUE(GuidFromString(u"{0a1b2c3d-4E5F-6071-8293-A4B5C6D7E8F9}", &g));
  EXPECT_EQ(g.Data1, 0x0A1B2C3Du);
  EXPECT_EQ(g.Data2, 0x4E5F);
  EXPECT_EQ(g.Data3, 0x6071);
  // Data4 holds the last two groups byte by byte, so 0x82 is its first byte and 0xF9 its eighth.
  EXPECT_EQ(g.Data4[0], 0x82);
  EXPECT_EQ(g.Data4[7], 0xF9);
  EXPECT_EQ(GuidToString(g), u"{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}");
  EXPECT_EQ(GuidToString(GUID_NULL), u"{00000000-0000-0000-0000-000000000000}");

  const char16_t* bad[] = {
      u"0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9",     // no braces
      u"{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F}",    // short
      u"{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}x",  // trailing text
      u"{0A1B2C3D+4E5F-6071-8293-A4B5C6D7E8F9}",   // wrong separator
      u"{0A1B2C3G-4E5F-6071-8293-A4B5C6D7E8F9}",   // not hex
      u"",
  };
  // Each rejected text must leave the GUID untouched, so the parser may not write part of a
  // result.
  for (const auto* text : bad) {
    GUID untouched = g;
    EXPECT_FALSE(GuidFromString(text, &untouched)) << ToUtf8(text);
    EXPECT_EQ(untouched, g);
  }
}

TEST(Events, AutoResetReleasesOneWaitManualResetStaysSet) {
  UniqueHandle autoEvent(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  UniqueHandle manual(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  // A zero timeout only polls.
  EXPECT_EQ(WaitForSingleObject(autoEvent.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
  ASSERT_TRUE(SetEvent(autoEvent.get()));
  EXPECT_EQ(WaitForSingleObject(autoEvent.get(), 0), WAIT_OBJECT_0);
  // The successful wait reset the auto-reset event, so a second wait times out.
  EXPECT_EQ(WaitForSingleObject(autoEvent.get(), 10), static_cast<DWORD>(WAIT_TIMEOUT));

  ASSERT_TRUE(SetEvent(manual.get()));
  EXPECT_EQ(WaitForSingleObject(manual.get(), 0), WAIT_OBJECT_0);
  // A manual-reset event stays signalled across waits until ResetEvent.
  EXPECT_EQ(WaitForSingleObject(manual.get(), 0), WAIT_OBJECT_0);
  ASSERT_TRUE(ResetEvent(manual.get()));
  EXPECT_EQ(WaitForSingleObject(manual.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
}

TEST(Events, SetFromAnotherThreadWakesTheWait) {
  UniqueHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  HANDLE raw = event.get();
  // The thread exits with 7 only if its SetEvent succeeded.
  UniqueHandle thread(CreateThread(
      nullptr, 0, [](LPVOID e) -> DWORD { return SetEvent(static_cast<HANDLE>(e)) ? 7 : 1; }, raw, 0, nullptr));
  EXPECT_EQ(WaitForSingleObject(event.get(), 30000), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(thread.get(), 30000), WAIT_OBJECT_0);
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeThread(thread.get(), &code));
  EXPECT_EQ(code, 7u);
}

TEST(Events, NamesAreSharedWithinTheProcess) {
  UniqueHandle first(CreateEventW(nullptr, TRUE, FALSE, u"EveObj_Test"));
  // The first creation of a name reports ERROR_SUCCESS; the second returns ERROR_ALREADY_EXISTS
  // together with a handle to the same event, as the Set through the second handle shows on the
  // first.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
  UniqueHandle second(CreateEventW(nullptr, TRUE, FALSE, u"EveObj_Test"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  SetEvent(second.get());
  EXPECT_EQ(WaitForSingleObject(first.get(), 0), WAIT_OBJECT_0);
}

TEST(Handles, InvalidAndClosedHandlesAreRefused) {
  HANDLE h = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_TRUE(CloseHandle(h));
  // A closed handle is refused by every later call, including a second close.
  EXPECT_FALSE(CloseHandle(h));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_FALSE(SetEvent(h));
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_FAILED);
  // A value that was never handed out is refused as well.
  EXPECT_EQ(WaitForSingleObject(reinterpret_cast<HANDLE>(0x12345), 0), WAIT_FAILED);
}

TEST(Messages, PostedMessagesArriveInOrderAndQuitEndsTheLoop) {
  std::atomic<DWORD> id{0};
  std::atomic<int> seen{0};
  UniqueHandle ready(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  struct Ctx {
    std::atomic<DWORD>* id;
    std::atomic<int>* seen;
    HANDLE ready;
  } ctx{&id, &seen, ready.get()};
  UniqueHandle thread(CreateThread(
      nullptr, 0,
      [](LPVOID p) -> DWORD {
        auto* c = static_cast<Ctx*>(p);
        MSG msg;
        PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);  // makes the queue
        *c->id = GetCurrentThreadId();
        // The main thread posts only after this event, once the queue exists.
        SetEvent(c->ready);
        int expected = 1;
        while (GetMessageW(&msg, nullptr, 0, 0)) {
          // A message of another kind or out of order ends the thread with 99, which the exit-code
          // check would catch.
          if (msg.message != WM_USER || static_cast<int>(msg.wParam) != expected) return 99;
          ++expected;
          ++*c->seen;
        }
        // GetMessageW returns false on WM_QUIT, whose wParam of 42 becomes the exit code.
        return static_cast<DWORD>(msg.wParam);
      },
      &ctx, 0, nullptr));
  ASSERT_EQ(WaitForSingleObject(ready.get(), 30000), WAIT_OBJECT_0);
  for (WPARAM i = 1; i <= 3; ++i) ASSERT_TRUE(PostThreadMessageW(id, WM_USER, i, 0));
  ASSERT_TRUE(PostThreadMessageW(id, WM_QUIT, 42, 0));
  ASSERT_EQ(WaitForSingleObject(thread.get(), 30000), WAIT_OBJECT_0);
  DWORD code = 0;
  GetExitCodeThread(thread.get(), &code);
  EXPECT_EQ(code, 42u);
  EXPECT_EQ(seen, 3);
  // A thread id without a queue is refused with ERROR_INVALID_THREAD_ID.
  EXPECT_FALSE(PostThreadMessageW(987654, WM_USER, 0, 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_THREAD_ID));
}

TEST(Modules, ExecutableFoundByExeName) {
  // The executable's name matches with or without ".exe" and in any case, although the file
  // checked below has no extension.
  EXPECT_EQ(GetModuleHandleW(u"core_tests.exe"), GetModuleHandleW(nullptr));
  EXPECT_EQ(GetModuleHandleW(u"CORE_TESTS"), GetModuleHandleW(nullptr));
  EXPECT_EQ(GetModuleHandleW(u"other.exe"), nullptr);
  WCHAR path[4096];
  const DWORD n = GetModuleFileNameW(nullptr, path, 4096);
  ASSERT_GT(n, 0u);
  EXPECT_EQ(ToUtf8(std::u16string_view(path, n)).substr(ToUtf8(std::u16string_view(path, n)).rfind('/') + 1),
            "core_tests");
  const std::u16string line = GetCommandLineW();
  EXPECT_NE(line.find(u"core_tests"), std::u16string::npos) << ToUtf8(line);
  WCHAR small[4] = {u'#', u'#', u'#', u'#'};
  // With too small a buffer the name is cut to size - 1 characters plus a terminator, the return
  // equals the buffer size, and nothing past the buffer is written.
  EXPECT_EQ(GetModuleFileNameW(nullptr, small, 3), 3u);
  EXPECT_EQ(small[2], 0);
  EXPECT_EQ(small[3], u'#');
}

TEST(Root, SystemDirectoryAndHostPathsFollowTheRoot) {
  char tmpl[] = "/tmp/plat-core-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  setenv("PLAT_ROOT", tmpl, 1);
  WCHAR dir[512];
  const UINT n = GetSystemDirectoryW(dir, 512);
  EXPECT_EQ(ToUtf8(std::u16string_view(dir, n)), std::string(tmpl) + "/system32");
  WCHAR tiny[4];
  // A buffer that is too small gets back the needed size including the terminator, which is n + 1.
  EXPECT_EQ(GetSystemDirectoryW(tiny, 4), n + 1);
  // A drive path maps under the root, with the drive dropped and backslashes turned into slashes;
  // a path that already starts with '/' only has its backslashes changed.
  EXPECT_EQ(HostPath(u"C:\\TeskRegBackup\\System"), std::string(tmpl) + "/TeskRegBackup/System");
  EXPECT_EQ(HostPath(u"/opt/x\\Hiveswap.dll"), "/opt/x/Hiveswap.dll");

  DWORD size = 2;
  WCHAR name[16];
  // The first call fails and puts the needed size in size; the second, with that size, succeeds
  // and sets size to the name's length without the terminator.
  EXPECT_FALSE(GetComputerNameW(name, &size));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BUFFER_OVERFLOW));
  ASSERT_LE(size, 16u);
  EXPECT_TRUE(GetComputerNameW(name, &size));
  EXPECT_EQ(WideLength(name), size);
  std::system((std::string("rm -rf ") + tmpl).c_str());
  unsetenv("PLAT_ROOT");
}

// Roots and run/ directories that someone else made or everyone may write are refused; a
// private root of the caller's (as every test makes with mkdtemp) is used.
TEST(Root, OnlyARootOfTheCallersOrRootsThatOthersCannotWriteIsUsed) {
  char tmpl[] = "/tmp/plat-core-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string root = tmpl;
  setenv("PLAT_ROOT", tmpl, 1);
  struct Case {
    const char* name;
    mode_t mode;
    uid_t owner;  // -1: the caller
    LONG expect;
  } cases[] = {
      {"private, the caller's", 0700, static_cast<uid_t>(-1), ERROR_SUCCESS},
      {"shared with its group on purpose", 0770, static_cast<uid_t>(-1), ERROR_SUCCESS},
      {"writable by everyone", 0777, static_cast<uid_t>(-1), ERROR_UNTRUSTED_PLATFORM_ROOT},
      {"sticky and writable by everyone", 01777, static_cast<uid_t>(-1), ERROR_UNTRUSTED_PLATFORM_ROOT},
      {"owned by another user", 0755, 65534, ERROR_UNTRUSTED_PLATFORM_ROOT},
  };
  for (const auto& c : cases) {
    if (c.owner != static_cast<uid_t>(-1) && geteuid() != 0) continue;  // only root can give a directory away
    ASSERT_EQ(chmod(tmpl, c.mode), 0);
    // A gid of -1 leaves the group as it is, so only the owner changes.
    ASSERT_EQ(chown(tmpl, c.owner == static_cast<uid_t>(-1) ? geteuid() : c.owner, static_cast<gid_t>(-1)), 0);
    std::string why;
    EXPECT_EQ(PreparePlatRoot(&why), c.expect) << c.name;
    // MakePlatDirectory must fail exactly when the root is refused.
    EXPECT_EQ(MakePlatDirectory("system32"), c.expect == ERROR_SUCCESS) << c.name;
    if (c.expect != ERROR_SUCCESS) {
      // A refusal's explanation names the root path.
      EXPECT_NE(why.find(root), std::string::npos) << c.name << ": " << why;
    }
    // Removed so that each case starts without system32.
    rmdir((root + "/system32").c_str());
  }
  ASSERT_EQ(chown(tmpl, geteuid(), static_cast<gid_t>(-1)), 0);
  ASSERT_EQ(chmod(tmpl, 0700), 0);
  // What the platform creates in a private root is private; in a group's root, the group's.
  ASSERT_TRUE(MakePlatDirectory("a/b"));
  struct stat st;
  ASSERT_EQ(stat((root + "/a/b").c_str(), &st), 0);
  // What the platform makes follows the root's group bits: a 0700 root gives 0700 directories and
  // 0600 files, and a 0770 root gives 0770 and 0660.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(PlatFileMode(), 0600u);
  ASSERT_EQ(chmod(tmpl, 0770), 0);
  ASSERT_TRUE(MakePlatDirectory("c"));
  ASSERT_EQ(stat((root + "/c").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0770u);
  EXPECT_EQ(PlatFileMode(), 0660u);
  std::system(("rm -rf " + root).c_str());
  unsetenv("PLAT_ROOT");
}

TEST(Root, WithoutPlatRootAndHomeTheUsersOwnHomeIsTakenNeverASharedDirectory) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become another user (root itself uses /var/lib/plat)";
  // A child becomes "nobody" (home /nonexistent in the user database) without HOME.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    unsetenv("PLAT_ROOT");
    unsetenv("HOME");
    // The group is switched before the user, because once the uid is dropped the gids could no
    // longer be changed; exit 2 reports a failed switch.
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(2);
    std::string why;
    const LONG r = PreparePlatRoot(&why);
    const std::string out = PlatRoot() + "\n" + std::to_string(r) + "\n";
    // The root path and the result code return over the pipe one per line, and a short write exits
    // with 3.
    _exit(write(fds[1], out.data(), out.size()) == static_cast<ssize_t>(out.size()) ? 0 : 3);
  }
  close(fds[1]);
  std::string out;
  char buffer[512];
  // Reading stops at end of file, which comes once the child exits and its write end closes.
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // Exit code 2 or 3 means the child could not switch user or could not report.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  struct passwd* nobody = getpwuid(65534);
  ASSERT_NE(nobody, nullptr);
  const std::string root = out.substr(0, out.find('\n'));
  // The root comes from the home in the user database, not from a shared directory.
  EXPECT_EQ(root, std::string(nobody->pw_dir) + "/.local/state/plat");
  EXPECT_NE(root.rfind("/tmp", 0), 0u) << root;
  // That home does not exist: there is no root to use rather than one in a shared place.
  EXPECT_NE(out.substr(out.find('\n') + 1), "0\n");
}

TEST(CommandLine, ProgramAndArgumentsAreFound) {
  char tmpl[] = "/tmp/plat-cmdline-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string root = tmpl;
  setenv("PLAT_ROOT", root.c_str(), 1);
  ASSERT_EQ(mkdir((root + "/dir with blank").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((root + "/bin").c_str(), 0755), 0);
  // The files are empty, because only their existence matters to SplitCommandLine.
  for (const std::string file : {"/prog", "/dir with blank/prog", "/bin/server"}) {
    FILE* f = std::fopen((root + file).c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
  }
  const std::u16string r = ToUtf16(root);
  const struct {
    const char* name;
    std::u16string line;
    std::vector<std::string> words;
  } cases[] = {
      {"a program alone", r + u"/prog", {root + "/prog"}},
      {"arguments after the program", r + u"/prog -a  /b", {root + "/prog", "-a", "/b"}},
      {"a quoted program with a blank",
       u"\"" + r + u"/dir with blank/prog\" -x \"y z\"",
       {root + "/dir with blank/prog", "-x", "y z"}},
      {"an unquoted existing path with a blank", r + u"/dir with blank/prog", {root + "/dir with blank/prog"}},
      {"a drive path to a program named .exe",
       u"C:\\bin\\server.exe -Automation",
       {root + "/bin/server", "-Automation"}},
      {"blanks around", u"  " + r + u"/prog  ", {root + "/prog"}},
      {"nothing", u"   ", {}},
  };
  // The drive-path case relies on HostPath putting C:\bin under the root and on the ".exe"
  // fallback, since only bin/server exists.
  for (const auto& c : cases) EXPECT_EQ(SplitCommandLine(c.line), c.words) << c.name;
  std::filesystem::remove_all(root);
  unsetenv("PLAT_ROOT");
}

TEST(Spawn, TheChildGetsItsDescriptorsDirectoryEnvironmentAndSession) {
  char tmpl[] = "/tmp/plat-spawn-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  int fds[2];
  // O_CLOEXEC keeps the pipe out of the child except through the explicit mapping.
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  UniqueFd readEnd(fds[0]);
  // The write end is moved to descriptor 10 or above, clear of target descriptor 3, and keeps
  // close-on-exec.
  UniqueFd writeEnd = AboveMappedFds(UniqueFd(fds[1]));
  ASSERT_TRUE(writeEnd);
  EXPECT_GE(writeEnd.get(), 10);
  EXPECT_EQ(fcntl(writeEnd.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  {
    SpawnSetup setup;
    ASSERT_TRUE(setup.NewSession(true));
    // The child sees the write end as descriptor 3, which the script writes to.
    ASSERT_TRUE(setup.Map(writeEnd.get(), 3));
    ASSERT_TRUE(setup.ChangeDirectory(tmpl));
    // Field 6 of /proc/<pid>/stat is the session: the shell leads one of its own.
    const char* script =
        "pwd -P >&3; echo \"$GREETING\" >&3; "
        "[ \"$(cut -d' ' -f6 /proc/$$/stat)\" = \"$$\" ] && echo leader >&3";
    // A return of 0 means the child started.
    ASSERT_EQ(setup.SpawnDetached({"/bin/sh", "-c", script}, {"GREETING=hello"}), 0);
  }
  // The parent closes its write end so that read returns 0 once the child's copy closes; with it
  // open, the loop would run until the timeout.
  writeEnd.reset();
  std::string output;
  char buf[256];
  ssize_t n = 0;
  while (WaitReadable(readEnd.get(), 30000) && (n = read(readEnd.get(), buf, sizeof buf)) > 0)
    output.append(buf, static_cast<std::size_t>(n));
  // canonical resolves any symbolic links in the temporary path, as pwd -P does.
  EXPECT_EQ(output, std::filesystem::canonical(tmpl).string() + "\nhello\nleader\n");
  std::filesystem::remove_all(tmpl);

  // A missing program is reported at once as ENOENT, and no child is left running.
  EXPECT_EQ(SpawnSetup().SpawnDetached({"/nonexistent/program"}, {}), ENOENT);
}

TEST(Base64, RoundTripsAndRefusesMalformedText) {
  struct Case {
    std::string bytes, text;
  } cases[] = {{"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
               {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {std::string("\0\xFF\x10", 3), "AP8Q"}};
  // Lengths 0 to 4 cover every padding count, and the three-byte case includes a zero byte that
  // must survive both ways.
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.bytes), c.text);
    std::string back = "unchanged";
    ASSERT_TRUE(Base64Decode(c.text, &back)) << c.text;
    EXPECT_EQ(back, c.bytes);
  }
  // Wrong lengths, too much padding, a foreign character, padding before the end and padding
  // between digits are all refused, and out stays untouched.
  for (const char* bad : {"Zg=", "Zg", "Z===", "Zm9v!A==", "Zg==Zg==", "Z=g="}) {
    std::string out = "unchanged";
    EXPECT_FALSE(Base64Decode(bad, &out)) << bad;
    EXPECT_EQ(out, "unchanged");
  }
}

// The libraries that only a few operations need are not mapped into a program that has not
// asked for them: libplat loads them on first use. (Each test runs in a process of its own.)
TEST(OnDemand, NoSuchLibraryIsMappedAtStart) {
  // The process's own mapping list shows whether a shared library is loaded.
  std::ifstream in("/proc/self/maps");
  std::stringstream maps;
  maps << in.rdbuf();
  ASSERT_FALSE(maps.str().empty());
  for (const char* library : {"libcurl.so", "libidn2.so", "libsodium.so", "libcap.so", "libpugixml.so"})
    EXPECT_EQ(maps.str().find(library), std::string::npos) << library << " is mapped at start";
}

TEST(OnDemand, AMissingLibraryOrFunctionIsNamedInTheFailure) {
  OnDemandLibrary missing("libplat-no-such-library.so.0", "the tests");
  // The pointer starts non-null so that the test shows Resolve writing nullptr on failure.
  void (*function)() = reinterpret_cast<void (*)()>(1);
  missing.Resolve("anything", &function);
  EXPECT_EQ(function, nullptr);
  // The failure text starts with the library's name and with what needs it.
  EXPECT_EQ(missing.failure().rfind("libplat-no-such-library.so.0 could not be loaded (the tests need it): ", 0), 0u)
      << missing.failure();

  OnDemandLibrary libc("libc.so.6", "the tests");
  libc.Resolve("getpid", &function);
  EXPECT_NE(function, nullptr);
  EXPECT_EQ(libc.failure(), "");
  // An unknown symbol sets the pointer to null, and later successes leave the recorded failure in
  // place.
  libc.Resolve("plat_no_such_function", &function);
  EXPECT_EQ(function, nullptr);
  libc.Resolve("getppid", &function);
  EXPECT_NE(function, nullptr);
  EXPECT_EQ(libc.failure(), "libc.so.6 lacks plat_no_such_function");  // the first failure stays
}
