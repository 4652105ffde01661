// Named pipes: messages whole, short and long; the rest of a long message; absent and busy
// pipes and the wait for a free instance; other users and other processes; malformed names.
// Each test has a temporary root of its own. The binary is also its own child program
// (--open, --serve) for the tests that need a second process or another user.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/core/errors.h"
#include "platform/core/fd.h"
#include "platform/core/handles.h"
#include "platform/core/text.h"
#include "platform/pipes/pipe_internal.h"
#include "platform/pipes/pipes.h"
#include "test_support/child.h"

namespace fs = std::filesystem;

namespace {

// Path of this test binary, taken from /proc/self/exe in main; the tests that need a second
// process or another user start it again with --serve, --open or --plant.
std::string g_self;

// Builds "\\.\pipe\" + name in UTF-16; "Whole" becomes \\.\pipe\Whole, whose socket is
// run/pipe/whole under the test's root.
std::u16string PipeName(const std::string& name) { return u"\\\\.\\pipe\\" + ToUtf16(name); }

// Every server here is a message pipe read in message mode; the two 4096 buffer sizes are ignored,
// and `timeout` is what WaitNamedPipeW uses for NMPWAIT_USE_DEFAULT_WAIT (50 ms when 0).
HANDLE Serve(const std::u16string& name, DWORD instances = 1, DWORD access = PIPE_ACCESS_DUPLEX, DWORD timeout = 0) {
  return CreateNamedPipeW(name.c_str(), access, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, instances, 4096, 4096,
                          timeout, nullptr);
}

// The default asks for both directions, so on a PIPE_ACCESS_OUTBOUND pipe this open is refused;
// such tests pass GENERIC_READ alone.
HANDLE Open(const std::u16string& name, DWORD access = GENERIC_READ | GENERIC_WRITE) {
  return CreateFileW(name.c_str(), access, 0, nullptr, OPEN_EXISTING, 0, nullptr);
}

// Clients open in byte read mode; switching to message mode makes a partial read fail with
// ERROR_MORE_DATA instead of succeeding.
bool MessageMode(HANDLE h) {
  DWORD mode = PIPE_READMODE_MESSAGE;
  return SetNamedPipeHandleState(h, &mode, nullptr, nullptr) == TRUE;
}

// Letters that repeat only every 26 bytes, so a shifted or lost byte shows in the comparison: i =
// 0 gives 'a', i = 1 'h', i = 4 gives 28 % 26 = 2, 'c'.
std::string Pattern(std::size_t size) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + i * 7 % 26);
  return s;
}

// True only when WriteFile succeeded and reports the whole size, since one WriteFile is one
// message.
bool Send(HANDLE h, const std::string& data) {
  DWORD written = 0;
  return WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &written, nullptr) && written == data.size();
}

// One read into a buffer of `size`: the bytes read, the result and the error.
struct Read {
  std::string data;
  BOOL ok;
  DWORD error;
};
// The last error is reset first and taken only on failure, so a stale error never leaks into the
// result; the buffer is cut to `read`, which is 0 on failure, so `data` holds exactly the bytes
// stored.
Read ReadOnce(HANDLE h, std::size_t size) {
  std::string buffer(size, '\0');
  DWORD read = 0;
  SetLastError(0);
  const BOOL ok = ReadFile(h, buffer.data(), static_cast<DWORD>(size), &read, nullptr);
  const DWORD error = ok ? 0 : GetLastError();
  buffer.resize(read);
  return {buffer, ok, error};
}

class Pipes : public ::testing::Test {
 protected:
  // mkdtemp gives every test a fresh root of its own (mode 0700), and PLAT_ROOT points the pipes
  // at it, so no two tests share a pipe directory.
  void SetUp() override {
    char tmpl[] = "/tmp/pipes-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    chmod(tmpl, 0755);  // other users must reach the pipe directory to be refused by the pipe
    setenv("PLAT_ROOT", tmpl, 1);
  }
  // The error_code overload keeps a failed removal from throwing during teardown.
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  std::string root_;
};

// A connected pair in one process: a free instance takes a client before ConnectNamedPipe.
struct Pair {
  UniqueHandle server, client;
};
// The client opens before ConnectNamedPipe, so the free instance has already taken it and
// ConnectNamedPipe must answer FALSE with ERROR_PIPE_CONNECTED. The pair is returned even when a
// handle is missing; callers assert both.
Pair Connect(const std::u16string& name) {
  Pair p;
  p.server.reset(Serve(name));
  p.client.reset(Open(name));
  if (p.server && p.client) {
    SetLastError(0);
    EXPECT_FALSE(ConnectNamedPipe(p.server.get(), nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_CONNECTED));
    EXPECT_TRUE(MessageMode(p.client.get()));
  }
  return p;
}

TEST_F(Pipes, MessagesCrossWholeInBothDirections) {
  // Includes 0, which the kData tag keeps distinct from the end of the connection, and
  // PIPE_MAX_MESSAGE, the largest message one WriteFile may send.
  const std::size_t sizes[] = {0, 1, 132, 204, 4096, 65536, PIPE_MAX_MESSAGE};
  Pair p = Connect(PipeName("Whole"));
  ASSERT_TRUE(p.server && p.client);
  for (std::size_t size : sizes) {
    SCOPED_TRACE(size);
    const std::string out = Pattern(size);
    // Both sides write before either reads, so a message waits in each direction at once.
    ASSERT_TRUE(Send(p.server.get(), out));
    const std::string back(out.rbegin(), out.rend());
    ASSERT_TRUE(Send(p.client.get(), back));
    const Read atClient = ReadOnce(p.client.get(), PIPE_MAX_MESSAGE);
    EXPECT_TRUE(atClient.ok);
    EXPECT_EQ(atClient.data, out);
    // One byte more than the largest message, so no read here leaves a rest behind.
    const Read atServer = ReadOnce(p.server.get(), PIPE_MAX_MESSAGE + 1);
    EXPECT_TRUE(atServer.ok);
    EXPECT_EQ(atServer.data, back);
  }
  // Messages keep their bounds: two short ones are two reads.
  ASSERT_TRUE(Send(p.server.get(), "first"));
  ASSERT_TRUE(Send(p.server.get(), "second"));
  EXPECT_EQ(ReadOnce(p.client.get(), 204).data, "first");
  EXPECT_EQ(ReadOnce(p.client.get(), 204).data, "second");
  // Starts at 7 so the final check proves a refused write sets *written to 0.
  DWORD written = 7;
  SetLastError(0);
  std::string tooLong(PIPE_MAX_MESSAGE + 1, 'x');
  EXPECT_FALSE(WriteFile(p.server.get(), tooLong.data(), PIPE_MAX_MESSAGE + 1, &written, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(written, 0u);
}

// A peek tells what the next read takes without waiting for it: nothing yet, a message, the
// rest of one, and the end once the other side has closed.
TEST_F(Pipes, PeekTellsWithoutWaiting) {
  Pair p = Connect(PipeName("Peek"));
  ASSERT_TRUE(p.server && p.client);
  // The 77 is overwritten by every successful peek, so a call that left it alone would be caught.
  const auto peek = [&](DWORD* available) {
    *available = 77;
    return PeekNamedPipe(p.client.get(), nullptr, 0, nullptr, available, nullptr);
  };
  DWORD available = 0;
  EXPECT_TRUE(peek(&available));
  EXPECT_EQ(available, 0u);
  ASSERT_TRUE(Send(p.server.get(), Pattern(300)));
  EXPECT_TRUE(peek(&available));
  EXPECT_EQ(available, 300u);
  // The client is in message mode, so this read fails with ERROR_MORE_DATA, but it stores 100
  // bytes and keeps 200 as the rest.
  EXPECT_EQ(ReadOnce(p.client.get(), 100).data.size(), 100u);
  EXPECT_TRUE(peek(&available));
  EXPECT_EQ(available, 200u) << "the rest of the message";
  EXPECT_EQ(ReadOnce(p.client.get(), 204).data.size(), 200u);
  // A real buffer is refused with ERROR_INVALID_PARAMETER, since a peek never copies data.
  char buffer[4];
  EXPECT_FALSE(PeekNamedPipe(p.client.get(), buffer, sizeof buffer, nullptr, &available, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  ASSERT_TRUE(Send(p.server.get(), "last"));
  // Dropping the only server instance closes its end of the connection and takes the pipe away;
  // the message already sent stays readable by the client.
  p.server.reset();
  EXPECT_TRUE(peek(&available));
  EXPECT_EQ(available, 4u) << "what was sent before the close is still there";
  EXPECT_EQ(ReadOnce(p.client.get(), 204).data, "last");
  EXPECT_FALSE(peek(&available));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
}

TEST_F(Pipes, LongMessageFillsTheBufferAndLeavesTheRest) {
  Pair p = Connect(PipeName("Long"));
  ASSERT_TRUE(p.server && p.client);
  const std::string message = Pattern(300);
  ASSERT_TRUE(Send(p.server.get(), message));
  ASSERT_TRUE(Send(p.server.get(), "next"));
  struct Step {
    std::size_t buffer;
    std::size_t from, length;
    BOOL ok;
    DWORD error;
  };
  // Traced on the 300-byte message: 204 bytes leave 96; a read of size 0 takes nothing and still
  // reports more data; 50 bytes from offset 204 leave 46; a buffer of 100 takes those 46 and
  // succeeds (204 + 0 + 50 + 46 = 300).
  const Step steps[] = {
      {204, 0, 204, FALSE, ERROR_MORE_DATA},
      {0, 204, 0, FALSE, ERROR_MORE_DATA},
      {50, 204, 50, FALSE, ERROR_MORE_DATA},
      {100, 254, 46, TRUE, 0},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.from);
    const Read r = ReadOnce(p.client.get(), s.buffer);
    EXPECT_EQ(r.ok, s.ok);
    EXPECT_EQ(r.error, s.error);
    EXPECT_EQ(r.data, message.substr(s.from, s.length));
  }
  // The rest ended at the message's own end, so "next" arrives as a read of its own.
  EXPECT_EQ(ReadOnce(p.client.get(), 204).data, "next");

  // In byte read mode the same message comes in pieces that each succeed.
  DWORD mode = PIPE_READMODE_BYTE;
  // In byte mode the same 300 bytes come as 204 and then 96, both reads returning TRUE.
  ASSERT_TRUE(SetNamedPipeHandleState(p.client.get(), &mode, nullptr, nullptr));
  ASSERT_TRUE(Send(p.server.get(), message));
  const Read first = ReadOnce(p.client.get(), 204), rest = ReadOnce(p.client.get(), 204);
  EXPECT_TRUE(first.ok && rest.ok);
  EXPECT_EQ(first.data + rest.data, message);
}

TEST_F(Pipes, AbsentPipeIsNotFoundAtOnce) {
  const std::u16string name = PipeName("MigPipe");
  SetLastError(0);
  // The long time-out is not waited out: a name no server has created is reported as not found at
  // once.
  EXPECT_FALSE(WaitNamedPipeW(name.c_str(), 20000));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(Open(name), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  {
    UniqueHandle server(Serve(name));
    ASSERT_TRUE(server);
    EXPECT_TRUE(WaitNamedPipeW(name.c_str(), 20000));
  }
  // The last instance closed: the pipe is gone.
  EXPECT_EQ(Open(name), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  // Names are case-insensitive.
  UniqueHandle again(Serve(PipeName("MIGPIPE")));
  UniqueHandle client(Open(u"\\\\.\\PIPE\\migpipe"));
  EXPECT_TRUE(client);
}

TEST_F(Pipes, BusyInstancesRefuseAndWaitTimesOut) {
  const std::u16string name = PipeName("Busy");
  // Two instances with a default time-out of 100 ms, so NMPWAIT_USE_DEFAULT_WAIT below waits 100
  // ms.
  UniqueHandle first(Serve(name, 2, PIPE_ACCESS_DUPLEX, 100)), second(Serve(name, 2, PIPE_ACCESS_DUPLEX, 100));
  ASSERT_TRUE(first && second);
  SetLastError(0);
  // The time-out differs from the first instance's, but only maximum, type and access are
  // compared, so this reaches the instance count and fails as busy.
  EXPECT_EQ(Serve(name, 2), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_BUSY));
  UniqueHandle a(Open(name)), b(Open(name));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(Open(name), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_BUSY));
  // Both clients hold both instances, so either time-out ends in ERROR_SEM_TIMEOUT.
  for (DWORD timeout : {DWORD{100}, NMPWAIT_USE_DEFAULT_WAIT}) {
    SetLastError(0);
    EXPECT_FALSE(WaitNamedPipeW(name.c_str(), timeout));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SEM_TIMEOUT));
  }
  // A client that closes leaves its instance busy until the server disconnects and listens
  // again; the waiting client learns it then.
  a.reset();
  // Started after `a` closed, yet nothing is free: a closed client leaves its instance connected
  // until the server disconnects it.
  auto waiting = std::async(std::launch::async, [&] { return WaitNamedPipeW(name.c_str(), NMPWAIT_WAIT_FOREVER); });
  EXPECT_EQ(Open(name), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_BUSY));
  // Whichever instance lost its client reports the end; that one is recycled.
  HANDLE lost = nullptr;
  char byte;
  DWORD read = 0;
  // With a byte queued on b's instance, reading it returns at once instead of blocking; only the
  // instance `a` left reports ERROR_BROKEN_PIPE, which identifies it.
  ASSERT_TRUE(Send(b.get(), "x"));
  for (HANDLE h : {first.get(), second.get()})
    if (!ReadFile(h, &byte, 1, &read, nullptr) && GetLastError() == ERROR_BROKEN_PIPE) lost = h;
  ASSERT_NE(lost, nullptr);
  // Disconnect moves the instance to the disconnected state; the ConnectNamedPipe below makes it
  // free and wakes the acceptor, which then sends kFree to the waiting client.
  ASSERT_TRUE(DisconnectNamedPipe(lost));
  // ConnectNamedPipe blocks until a client arrives, so it runs on its own thread while `c` opens.
  auto connected = std::async(std::launch::async, [&] { return ConnectNamedPipe(lost, nullptr); });
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(waiting.get());
  UniqueHandle c(Open(name));
  EXPECT_TRUE(c);
  ASSERT_EQ(connected.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(connected.get());
}

// Clients that connect and never say what they want are answered alongside the others: a
// proper client behind forty of them is served within its own wait for the answer.
TEST_F(Pipes, SilentClientsHoldUpNoOne) {
  const std::u16string name = PipeName("Crowded");
  UniqueHandle server(Serve(name));
  ASSERT_TRUE(server);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Built by hand from the folded name, and its length checked against sun_path, because these
  // sockets bypass CreateFileW.
  const std::string path = root_ + "/run/pipe/crowded";  // names are folded to lower case
  ASSERT_LT(path.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  std::vector<UniqueFd> silent;
  // Forty raw connections that never send a request; the acceptor holds each as pending for up to
  // kRequestWait (1000 ms) while polling all of them together.
  for (int i = 0; i < 40; ++i) {
    UniqueFd fd(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(fd);
    ASSERT_EQ(connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << errno;
    silent.push_back(std::move(fd));
  }
  SetLastError(0);
  // Must be answered within the client's own answer wait although the silent connections are still
  // pending.
  UniqueHandle client(Open(name));
  EXPECT_TRUE(client) << GetLastError();
}

TEST_F(Pipes, EndsAndStatesReportTheirErrors) {
  const std::u16string name = PipeName("States");
  UniqueHandle server(Serve(name));
  ASSERT_TRUE(server);
  char buffer[8];
  DWORD read = 0;
  struct Expect {
    const char* what;
    BOOL result;
    LONG error;
  };
  auto check = [&](const Expect& e, BOOL result) {
    SCOPED_TRACE(e.what);
    EXPECT_EQ(result, e.result);
    if (!result) {
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(e.error));
    }
  };
  // No client yet: the instance is free, and a read on a free instance fails with
  // ERROR_PIPE_LISTENING.
  check({"read before a client", FALSE, ERROR_PIPE_LISTENING}, ReadFile(server.get(), buffer, 8, &read, nullptr));
  // A maximum of 2 differs from the first instance's 1, which fails as an invalid parameter before
  // the instance count is looked at.
  EXPECT_EQ(Serve(name, 2), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  UniqueHandle client(Open(name));
  ASSERT_TRUE(client);
  ASSERT_TRUE(Send(server.get(), "last words"));
  check({"client write after the server wrote", TRUE, 0}, Send(client.get(), "hello"));
  client.reset();
  // "hello" fits the 8-byte buffer, so the first read after the client closed still succeeds.
  check({"server reads what came before the close", TRUE, 0}, ReadFile(server.get(), buffer, 8, &read, nullptr));
  check({"server reads past the close", FALSE, ERROR_BROKEN_PIPE}, ReadFile(server.get(), buffer, 8, &read, nullptr));
  // A write toward a closed client fails with ERROR_NO_DATA, not ERROR_BROKEN_PIPE.
  check({"server writes past the close", FALSE, ERROR_NO_DATA}, Send(server.get(), "x"));
  ASSERT_TRUE(DisconnectNamedPipe(server.get()));
  check({"read after disconnecting", FALSE, ERROR_PIPE_NOT_CONNECTED},
        ReadFile(server.get(), buffer, 8, &read, nullptr));
  // A disconnected instance is not free, so a new client is told busy until ConnectNamedPipe runs.
  check({"open while disconnected", FALSE, ERROR_PIPE_BUSY}, Open(name) != INVALID_HANDLE_VALUE);

  // The client keeps what the server wrote before closing.
  auto connected = std::async(std::launch::async, [&] { return ConnectNamedPipe(server.get(), nullptr); });
  ASSERT_TRUE(WaitNamedPipeW(name.c_str(), 20000));
  client.reset(Open(name));
  ASSERT_TRUE(client);
  ASSERT_EQ(connected.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(connected.get());
  ASSERT_TRUE(Send(server.get(), "bye"));
  // The raw value is kept so that, once the handle is closed, using it shows ERROR_INVALID_HANDLE.
  const HANDLE closed = server.get();
  server.reset();
  EXPECT_EQ(ReadOnce(client.get(), 8).data, "bye");
  check({"client reads past the close", FALSE, ERROR_BROKEN_PIPE}, ReadFile(client.get(), buffer, 8, &read, nullptr));
  check({"a closed handle", FALSE, ERROR_INVALID_HANDLE}, ReadFile(closed, buffer, 8, &read, nullptr));
}

TEST_F(Pipes, AccessFollowsThePipeDirection) {
  const std::u16string name = PipeName("OneWay");
  UniqueHandle server(Serve(name, 2, PIPE_ACCESS_OUTBOUND));
  UniqueHandle second(Serve(name, 2, PIPE_ACCESS_OUTBOUND));
  ASSERT_TRUE(server && second);
  // An outbound pipe only lets the server write, so the default read-and-write open is denied; the
  // acceptor checks this before handing out an instance.
  EXPECT_EQ(Open(name), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  UniqueHandle reader(Open(name, GENERIC_READ));
  ASSERT_TRUE(reader);
  SetLastError(0);
  // The client opened with GENERIC_READ alone, so its write is refused.
  EXPECT_FALSE(Send(reader.get(), "x"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  char byte;
  DWORD read;
  // The server of an outbound pipe has no read access on its own end.
  EXPECT_FALSE(ReadFile(server.get(), &byte, 1, &read, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));

  // A byte-type pipe; its client cannot be switched to message read mode.
  UniqueHandle bytes(
      CreateNamedPipeW(PipeName("Bytes").c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, 1, 0, 0, 0, nullptr));
  UniqueHandle byteClient(Open(PipeName("Bytes")));
  ASSERT_TRUE(byteClient);
  DWORD mode = PIPE_READMODE_MESSAGE;
  EXPECT_FALSE(SetNamedPipeHandleState(byteClient.get(), &mode, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST_F(Pipes, MalformedNamesAreRefused) {
  struct Case {
    const char* what;
    std::u16string name;
    LONG open, create;
  };
  // For names that are no pipe names CreateFileW answers ERROR_NOT_SUPPORTED (it opens no files),
  // while CreateNamedPipeW and WaitNamedPipeW answer ERROR_INVALID_NAME; 241 characters is one
  // over the limit.
  const Case cases[] = {
      {"no pipe prefix", u"C:\\pipe\\x", ERROR_NOT_SUPPORTED, ERROR_INVALID_NAME},
      {"another computer", u"\\\\server\\pipe\\x", ERROR_NOT_SUPPORTED, ERROR_INVALID_NAME},
      {"empty name", u"\\\\.\\pipe\\", ERROR_INVALID_NAME, ERROR_INVALID_NAME},
      {"parent", u"\\\\.\\pipe\\..", ERROR_INVALID_NAME, ERROR_INVALID_NAME},
      {"dot", u"\\\\.\\pipe\\.", ERROR_INVALID_NAME, ERROR_INVALID_NAME},
      {"slash", u"\\\\.\\pipe\\../../etc/x", ERROR_INVALID_NAME, ERROR_INVALID_NAME},
      {"backslash", u"\\\\.\\pipe\\a\\..\\b", ERROR_INVALID_NAME, ERROR_INVALID_NAME},
      {"control character", u"\\\\.\\pipe\\a\nb", ERROR_INVALID_NAME, ERROR_INVALID_NAME},
      {"too long", u"\\\\.\\pipe\\" + std::u16string(241, u'p'), ERROR_INVALID_NAME, ERROR_INVALID_NAME},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetLastError(0);
    EXPECT_EQ(Open(c.name), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(c.open));
    SetLastError(0);
    EXPECT_EQ(Serve(c.name), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(c.create));
    SetLastError(0);
    // WaitNamedPipeW reports the same errors as CreateNamedPipeW, the `create` column.
    EXPECT_FALSE(WaitNamedPipeW(c.name.c_str(), 10));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(c.create));
  }
  // A null name is an invalid parameter for CreateFileW, whereas CreateNamedPipeW reports it as
  // ERROR_INVALID_NAME.
  EXPECT_EQ(CreateFileW(nullptr, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  // Nothing was created outside the pipe directory.
  std::vector<std::string> entries;
  // Every entry under the root must lie in run/, so no refused name made a file or directory
  // anywhere else.
  for (const auto& e : fs::recursive_directory_iterator(root_)) entries.push_back(e.path().string());
  for (const auto& e : entries) EXPECT_TRUE(e.find("/run") != std::string::npos) << e;
}

TEST_F(Pipes, AnotherProcessOfTheSameUserReadsTheMessage) {
  // The child creates "Shared", prints "ready 0" once its instance exists, then waits for a client
  // in ConnectNamedPipe.
  test_support::Child server({g_self, "--serve", "Shared", "request from another process"});
  std::string line;
  ASSERT_TRUE(server.ReadLine(&line, 30000));
  ASSERT_EQ(line, "ready 0");
  // The name belongs to the other process.
  EXPECT_EQ(Serve(PipeName("shared")), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  ASSERT_TRUE(WaitNamedPipeW(PipeName("Shared").c_str(), 20000));
  UniqueHandle client(Open(PipeName("Shared")));
  ASSERT_TRUE(client);
  ASSERT_TRUE(MessageMode(client.get()));
  EXPECT_EQ(ReadOnce(client.get(), 204).data, "request from another process");
  // The writer's flush returns once the message has been read.
  ASSERT_TRUE(server.ReadLine(&line, 30000));
  EXPECT_EQ(line, "flushed");
  // The child reads stdin until it ends, so closing its input is what lets it close the pipe and
  // exit.
  server.CloseInput();
  EXPECT_EQ(server.Wait(30000), 0);
  // A socket its dead owner left behind does not keep the name.
  test_support::Child killed({g_self, "--serve", "Left", "x"});
  ASSERT_TRUE(killed.ReadLine(&line, 30000));
  // The killed owner's socket file stays behind with nobody listening, and its lock on the name
  // ends with the process.
  killed.Kill();
  EXPECT_EQ(Open(PipeName("Left")), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  // A new owner takes the lock and renames its own socket over the one left behind.
  UniqueHandle takeover(Serve(PipeName("Left")));
  EXPECT_TRUE(takeover);
}

TEST_F(Pipes, AnotherUserIsRefused) {
  // setpriv needs root to run the child as nobody.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a child as another user";
  UniqueHandle server(Serve(PipeName("Private")));
  ASSERT_TRUE(server);
  const std::vector<std::string> asNobody = {
      "/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", g_self, "--open", "Private"};
  std::string output;
  // ChildOpen exits 0 either way and prints the open's error number, so the outcome is judged by
  // its output.
  EXPECT_EQ(test_support::Run(asNobody, &output), 0);
  EXPECT_EQ(output, "error 5\n");
  // With the socket file opened to everyone, the server still refuses the other user.
  ASSERT_EQ(chmod((root_ + "/run/pipe/private").c_str(), 0666), 0);
  output.clear();
  EXPECT_EQ(test_support::Run(asNobody, &output), 0);
  EXPECT_EQ(output, "error 5\n");
  // The instance is still free for its own user.
  UniqueHandle client(Open(PipeName("Private")));
  EXPECT_TRUE(client);
}

// Another user's server is never talked to, whoever the client is; and no other user can put
// a server into the root's pipe directory, whatever mode the root itself has (0755 here).
TEST_F(Pipes, ServersOfAnotherUserAreNeverTrusted) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a child as another user";
  UniqueHandle mine(Serve(PipeName("Mine")));
  ASSERT_TRUE(mine);
  const auto asNobody = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", g_self});
    return args;
  };
  for (const char* leaf : {"/run", "/run/pipe", "/run/pipelock"}) {
    struct stat st {};
    ASSERT_EQ(stat((root_ + leaf).c_str(), &st), 0) << leaf;
    EXPECT_EQ(st.st_mode & S_IWOTH, 0u) << leaf << " is writable by others";
  }
  {
    // As nobody, binding a socket in run/pipe fails, and the child prints the errno.
    test_support::Child planter(asNobody({"--plant", "Planted"}));
    std::string line;
    ASSERT_TRUE(planter.ReadLine(&line, 30000));
    EXPECT_EQ(line, "ready " + std::to_string(EACCES)) << "another user made a socket in the pipe directory";
    // As nobody, CreateNamedPipeW itself is refused with ERROR_ACCESS_DENIED.
    test_support::Child server(asNobody({"--serve", "Planted", "x"}));
    ASSERT_TRUE(server.ReadLine(&line, 30000));
    EXPECT_EQ(line, "ready " + std::to_string(ERROR_ACCESS_DENIED));
  }
  // A directory that others may write to all the same (left so by an older installation, or
  // opened by hand): a server planted there by another user is refused by root's client.
  ASSERT_EQ(chmod((root_ + "/run/pipe").c_str(), 01777), 0);
  test_support::Child planter(asNobody({"--plant", "Opened"}));
  std::string line;
  ASSERT_TRUE(planter.ReadLine(&line, 30000));
  // With the directory opened to everyone, nobody's bare socket binds.
  ASSERT_EQ(line, "ready 0");
  SetLastError(0);
  UniqueHandle planted(Open(PipeName("Opened")));
  EXPECT_FALSE(planted) << "root's client talks to nobody's server";
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_FALSE(WaitNamedPipeW(PipeName("Opened").c_str(), 1000));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  // The next pipe made here puts the directory right again.
  UniqueHandle another(Serve(PipeName("Another")));
  ASSERT_TRUE(another);
  struct stat st {};
  ASSERT_EQ(stat((root_ + "/run/pipe").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & S_IWOTH, 0u);
}

// Child programs.

// A server of another kind than ours: a bare socket under the pipe's name that accepts every
// open and sends "planted".
int ChildPlant(const char* name) {
  std::string path, key;
  // Uses the same name parsing as the pipes, so the socket lands exactly where a client looks.
  if (pipes::ParsePipeName(PipeName(name).c_str(), &path, &key) != ERROR_SUCCESS) return 1;
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && listen(fd, 8) == 0;
  std::printf("ready %d\n", ok ? 0 : errno);
  std::fflush(stdout);
  if (!ok) return 1;
  for (;;) {
    const int client = accept(fd, nullptr, nullptr);
    if (client < 0) return 1;
    char request[8];
    if (recv(client, request, sizeof request, 0) > 0) {
      const DWORD type = PIPE_TYPE_MESSAGE;
      // It answers any request as if every check had passed: kFree to a probe, then kAccepted and
      // a data message, so only the client's own check of the server's user stops it.
      if (request[0] == pipes::kProbe) pipes::SendTagged(client, pipes::kFree, nullptr, 0);
      pipes::SendTagged(client, pipes::kAccepted, &type, sizeof type);
      pipes::SendTagged(client, pipes::kData, "planted", 7);
    }
  }
}

int ChildOpen(const char* name) {
  const std::u16string pipe = PipeName(name);
  // The wait's result is ignored; the open below reports any failure.
  WaitNamedPipeW(pipe.c_str(), 20000);
  HANDLE h = Open(pipe);
  // A failed open prints its error and still exits 0, so the parent judges only the printed line.
  if (h == INVALID_HANDLE_VALUE) {
    std::printf("error %u\n", GetLastError());
    return 0;
  }
  MessageMode(h);
  const Read r = ReadOnce(h, 204);
  std::printf("read %s\n", r.data.c_str());
  CloseHandle(h);
  return 0;
}

int ChildServe(const char* name, const char* text) {
  HANDLE h = Serve(PipeName(name));
  // Prints the creation error, or 0, so the parent knows when the pipe exists or why it does not.
  std::printf("ready %u\n", h == INVALID_HANDLE_VALUE ? GetLastError() : 0u);
  std::fflush(stdout);
  if (h == INVALID_HANDLE_VALUE) return 1;
  ConnectNamedPipe(h, nullptr);
  Send(h, text);
  FlushFileBuffers(h);
  std::printf("flushed\n");
  std::fflush(stdout);
  char c;
  // Keeps the instance open until the parent closes this child's stdin.
  while (read(0, &c, 1) > 0) {}
  CloseHandle(h);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Resolved before anything else, so the child modes can start this same binary again.
  g_self = fs::canonical("/proc/self/exe").string();
  // The child modes are handled before InitGoogleTest, so googletest never sees their arguments.
  if (argc >= 3 && std::string(argv[1]) == "--open") return ChildOpen(argv[2]);
  if (argc >= 4 && std::string(argv[1]) == "--serve") return ChildServe(argv[2], argv[3]);
  if (argc >= 3 && std::string(argv[1]) == "--plant") return ChildPlant(argv[2]);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
