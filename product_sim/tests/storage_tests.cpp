// The storage product's stand-ins: the storage object loaded in this process through its
// ProgID, storage-sim as the second process on the same service, and the MigPipe writer.
// Each test has a platform root of its own with the object registered by storage-sim.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/com/apartment.h"
#include "platform/com/comptr.h"
#include "platform/com/errorinfo.h"
#include "platform/com/remote/activation.h"
#include "platform/core/errors.h"
#include "platform/core/root.h"
#include "platform/core/text.h"
#include "platform/pipes/pipes.h"
#include "product_sim/storage_interfaces.h"
#include "test_support/child.h"

namespace {

// Also the data given to Disk1 in the first test, so Size and the remaining count parsed from
// storage-sim are compared against it; it still fits a DWORD.
constexpr DWORD kBig = 4000000000u;  // KB: a migration that lasts long at any rate the tests set

// Runs storage-sim; its exit code, with its standard output and error in *output.
int Sim(std::vector<std::string> args, std::string* output = nullptr) {
  // The shell gets STORAGE_SIM as $0 and the arguments as $@, and exec with 2>&1 merges standard
  // error into standard output, so refusals and usage text land in *output too.
  args.insert(args.begin(), {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1", STORAGE_SIM});
  std::string text;
  const int rc = test_support::Run(args, &text);
  if (output) *output = text;
  return rc;
}

// The description of the calling thread's error object; empty when there is none.
std::string TakeDescription() {
  IErrorInfo* info = nullptr;
  // GetErrorInfo also clears the thread's error object, so each call takes the description once; a
  // later call returns empty until another method sets a new one.
  if (GetErrorInfo(0, &info) != S_OK || info == nullptr) return "";
  BSTR text = nullptr;
  info->GetDescription(&text);
  info->Release();
  // SysStringLen of a null BSTR is 0, so an error object without a description yields an empty
  // string.
  const std::string description = ToUtf8(std::u16string_view(text ? text : u"", SysStringLen(text)));
  SysFreeString(text);
  return description;
}

MigrationBlock Block(const char16_t* pool, LONG op, LONG disk = 0, LONG target = 0) {
  MigrationBlock b{};
  // Copies the characters without the terminator; b was value-initialised, so the rest of
  // szPoolName stays zero and ends the name, as long as it is shorter than the array.
  std::memcpy(b.szPoolName, pool, std::char_traits<char16_t>::length(pool) * 2);
  b.nOperation = op;
  b.nDisk = disk;
  b.nTargetDisk = target;
  return b;
}

VARIANT ByRef(void* block) {
  VARIANT v;
  VariantInit(&v);
  // The object reads the block through v.byref and writes its results back into the same block,
  // which is why Status and Size return b after the call.
  v.vt = VT_BYREF | VT_I4;
  v.byref = block;
  return v;
}

class Storage : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so tmpl then holds the directory that was created.
    char tmpl[] = "/tmp/storage-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // PLAT_ROOT is set before anything runs, so storage-sim children and the object loaded here
    // share this test's own database and registration.
    setenv("PLAT_ROOT", tmpl, 1);
    std::string output;
    // The object must be registered under this root before BindPool looks up kStorageProgId.
    ASSERT_EQ(Sim({"register", STORAGE_OBJECT}, &output), 0) << output;
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  }
  void TearDown() override {
    // The pool interface is released while the apartment is still initialised, before
    // CoUninitialize.
    pool_.reset();
    CoUninitialize();
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of TearDown.
    std::filesystem::remove_all(root_, ec);
  }

  // Creates pool `name` in another process and binds to it here, as the monitor does.
  void BindPool(const std::u16string& name, const std::vector<std::string>& disks) {
    std::vector<std::string> args = {"pool", "create", ToUtf8(name)};
    // Each disk is given as "N=KB", for example "1=4000000000" for Disk1 holding kBig.
    for (const auto& d : disks) args.insert(args.end(), {"--disk", d});
    std::string output;
    ASSERT_EQ(Sim(args, &output), 0) << output;
    CLSID clsid;
    ASSERT_EQ(CLSIDFromProgID(kStorageProgId, &clsid), S_OK);
    ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IStorageServer, server_.put_void()), S_OK);
    // size is in and out: the buffer's capacity going in, the name's length coming out.
    WCHAR computer[64];
    DWORD size = 64;
    ASSERT_TRUE(GetComputerNameW(computer, &size));
    BSTR host = SysAllocString(computer);
    ASSERT_EQ(server_->Connect(host), S_OK);
    SysFreeString(host);
    ComPtr<IPoolList> list;
    ASSERT_EQ(server_->GetPoolList(list.put()), S_OK);
    VARIANT poolName, pool;
    VariantInit(&poolName);
    poolName.vt = VT_BSTR;
    poolName.bstrVal = SysAllocString(name.c_str());
    // GetPool hands the pool back as a VT_DISPATCH VARIANT, checked next and then queried for
    // IPool.
    ASSERT_EQ(list->GetPool(&poolName, &pool), S_OK) << TakeDescription();
    VariantClear(&poolName);
    ASSERT_EQ(pool.vt, VT_DISPATCH);
    ASSERT_EQ(pool.pdispVal->QueryInterface(IID_IPool, pool_.put_void()), S_OK);
    VariantClear(&pool);
  }

  HRESULT Start(LONG source, LONG target, const char16_t* pool = u"P") {
    MigrationBlock b = Block(pool, MIG_OP_START, source, target);
    VARIANT v = ByRef(&b);
    return pool_->StartMigration(&v);
  }
  MigrationBlock Status() {
    MigrationBlock b = Block(u"P", MIG_OP_QUERY_STATUS);
    VARIANT v = ByRef(&b);
    EXPECT_EQ(pool_->QueryMigration(&v), S_OK);
    return b;
  }
  // With target 0 this asks for the data on disk alone; otherwise for the data to move from disk
  // to target.
  DWORD Size(LONG disk, LONG target) {
    MigrationBlock b = Block(u"P", MIG_OP_QUERY_SIZE, disk, target);
    VARIANT v = ByRef(&b);
    EXPECT_EQ(pool_->QueryMigration(&v), S_OK) << TakeDescription();
    return b.nSizeKB;
  }
  HRESULT Remove(const char16_t* unit) {
    ComPtr<IPoolUnits> units;
    EXPECT_EQ(pool_->GetUnits(units.put()), S_OK);
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = SysAllocString(unit);
    const HRESULT hr = units->RemoveUnit(&v);
    VariantClear(&v);
    return hr;
  }
  std::string Show() {
    std::string output;
    // Runs in a separate process, so whatever it shows comes from the shared database, not from
    // this process.
    EXPECT_EQ(Sim({"pool", "show", "P"}, &output), 0) << output;
    return output;
  }

  std::string root_;
  ComPtr<IStorageServer> server_;
  ComPtr<IPool> pool_;
};

// "... remaining R KB of T KB" of storage-sim's pool listing; -1 when it shows no migration.
long long Remaining(const std::string& show) {
  const auto at = show.find("remaining ");
  // "remaining " is 10 characters long, so atoll starts at the first digit of R.
  return at == std::string::npos ? -1 : std::atoll(show.c_str() + at + 10);
}

TEST_F(Storage, MigrationStartedHereIsSeenProgressingPausedAndFinishedElsewhere) {
  BindPool(u"P", {"1=4000000000", "2=0"});
  // At 1000000 KB/s, 4000000000 KB takes 4000 seconds, so the migration stays running through the
  // checks below.
  ASSERT_EQ(Sim({"rate", "1000000"}), 0);
  EXPECT_EQ(Size(1, 2), kBig);
  ASSERT_EQ(Start(1, 2), S_OK) << TakeDescription();
  EXPECT_EQ(Status().nState, MIG_STATE_RUNNING);

  // Another process sees the migration move on.
  long long remaining = kBig;
  // Polls through storage-sim until the other process reports progress, up to 1000 runs.
  for (int i = 0; i < 1000 && remaining == kBig; ++i) {
    const std::string show = Show();
    ASSERT_NE(show.find("migration Disk1 to Disk2 running"), std::string::npos) << show;
    remaining = Remaining(show);
  }
  EXPECT_LT(remaining, kBig);

  // Paused from the other process: this one sees it stand still.
  ASSERT_EQ(Sim({"migrate", "pause", "--pool", "p"}), 0);
  const MigrationBlock paused = Status();
  EXPECT_EQ(paused.nState, MIG_STATE_PAUSED);
  // At most, not equal: the migration may have moved on between the last Show and the pause.
  EXPECT_LE(paused.nRemainingKB, remaining);
  // A paused migration does not advance, so two reads in a row must agree.
  EXPECT_EQ(Status().nRemainingKB, paused.nRemainingKB);
  EXPECT_EQ(Remaining(Show()), paused.nRemainingKB);
  EXPECT_NE(Show().find(" paused "), std::string::npos);

  // Resumed here, then sped up from the other process until it ends.
  ASSERT_EQ(pool_->ControlMigration(MIG_ACTION_RESUME), S_OK);
  EXPECT_NE(Show().find(" running "), std::string::npos);
  // 4294967295 is the largest DWORD; at that rate the remaining data moves in under a second, so
  // the loop below ends long before its 30 s limit.
  ASSERT_EQ(Sim({"rate", "4294967295"}), 0);
  MigrationBlock status = Status();
  for (int i = 0; i < 3000 && status.nState == MIG_STATE_RUNNING; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // progress is a matter of time only
    status = Status();
  }
  // The migration has finished once the Status call that looks at the pool completes it, so IDLE
  // with 0 KB comes back rather than RUNNING with 0.
  EXPECT_EQ(status.nState, MIG_STATE_IDLE);
  EXPECT_EQ(status.nRemainingKB, 0u);
  const std::string done = Show();
  // The whole 4000000000 KB has left Disk1 for Disk2 and the pool shows no migration.
  EXPECT_NE(done.find("disk 1 0 KB\ndisk 2 4000000000 KB\nmigration none"), std::string::npos) << done;
  EXPECT_EQ(Size(1, 0), 0u);
  // Disk1 can go now that it is empty and no migration involves it.
  EXPECT_EQ(Remove(u"Disk1"), S_OK) << TakeDescription();
  EXPECT_EQ(Show().find("disk 1 "), std::string::npos);
}

TEST_F(Storage, InjectedFailuresReachTheCallerWithTheirDescription) {
  BindPool(u"P", {"1=1000", "2=0", "3=500", "4=0"});
  // At 1 KB/s, the 1000 KB on Disk1 would take 1000 seconds, so the started migration stays active
  // across the cases.
  ASSERT_EQ(Sim({"rate", "1"}), 0);  // slow enough to stay active through the test
  struct Case {
    const char* point;
    LONG disk;
    std::function<HRESULT()> call;  // the second call succeeds and leaves the state the next case needs
  };
  // action is copied into the inner lambda because that lambda is called after control has
  // returned.
  auto control = [&](LONG action) { return [&, action] { return pool_->ControlMigration(action); }; };
  // Order matters: start creates the 1-to-2 migration that pause, resume and cancel then act on,
  // and cancel leaves the pool idle, so the empty Disk4 can be removed.
  const Case cases[] = {
      {"start", 1, [&] { return Start(1, 2); }},       {"pause", 1, control(MIG_ACTION_PAUSE)},
      {"resume", 1, control(MIG_ACTION_RESUME)},       {"cancel", 1, control(MIG_ACTION_CANCEL)},
      {"remove", 4, [&] { return Remove(u"Disk4"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.point);
    const std::string message = std::string("Injected ") + c.point + " failure";
    // The disk is the one the failure is tied to: the migration's source, Disk1, for the migration
    // calls, and the removed disk, Disk4, for remove.
    ASSERT_EQ(Sim({"fail", c.point, std::to_string(c.disk), "--message", message}), 0);
    // Discards any earlier error object so the next check sees only the one the refused call sets.
    TakeDescription();
    EXPECT_EQ(c.call(), STG_E_REFUSED);
    EXPECT_EQ(TakeDescription(), message);
    EXPECT_EQ(c.call(), S_OK) << TakeDescription();  // used up by the first call
  }
  EXPECT_EQ(Status().nState, MIG_STATE_IDLE);  // the last case cancelled it

  // A status failure fails the migration: every later status query reports it, here and in
  // the other process, until a new migration replaces it.
  ASSERT_EQ(Start(3, 2), S_OK);
  // No --message here, so the description checked below is the one storage-sim uses when none is
  // given.
  ASSERT_EQ(Sim({"fail", "status", "3"}), 0);
  // Runs twice to show that the failure is not used up: the migration itself has failed and stays
  // failed.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(Status().nState, MIG_STATE_FAILED);
    EXPECT_EQ(TakeDescription(), "The storage service could not report the status of the migration of Disk3.");
  }
  EXPECT_NE(Show().find("failure The storage service could not report the status"), std::string::npos);
  // A failed migration is still the pool's migration, so pausing it is refused as the wrong state
  // rather than as no migration.
  EXPECT_EQ(pool_->ControlMigration(MIG_ACTION_PAUSE), STG_E_WRONG_STATE);
  EXPECT_NE(TakeDescription().find("has failed"), std::string::npos);
  // A new start replaces the failed migration and runs again.
  ASSERT_EQ(Start(3, 2), S_OK);
  EXPECT_EQ(Status().nState, MIG_STATE_RUNNING);

  // A failure for another disk does not touch this migration; clear removes it.
  ASSERT_EQ(Sim({"fail", "pause", "1"}), 0);
  ASSERT_EQ(Sim({"fail", "clear"}), 0);
  // The pause succeeds because the cleared failure was tied to Disk1 and the running migration's
  // source is Disk3.
  EXPECT_EQ(pool_->ControlMigration(MIG_ACTION_PAUSE), S_OK);
}

TEST_F(Storage, RefusalsSetADescription) {
  // Disk7 holds 5 KB, which the "still holds 5 KB" case relies on.
  BindPool(u"P", {"1=1000", "2=0", "7=5"});
  ASSERT_EQ(Sim({"pool", "create", "Q", "--disk", "9=0"}), 0);
  ASSERT_EQ(Sim({"rate", "1"}), 0);
  // other names pool Q but is passed to P's object; unterminated gets its name overwritten next.
  MigrationBlock other = Block(u"Q", MIG_OP_START, 9, 2), unterminated = Block(u"P", MIG_OP_START, 1, 2);
  // Every character of the name array becomes 'x', leaving no terminator inside the block.
  for (auto& c : unterminated.szPoolName) c = u'x';
  LONG plain = 0;
  VARIANT wrongType;
  VariantInit(&wrongType);
  // A plain VT_I4 without VT_BYREF carries no block at all.
  wrongType.vt = VT_I4;
  wrongType.lVal = plain;
  struct Case {
    const char* what;
    std::function<HRESULT()> call;
    HRESULT hr;
    const char* says;  // a part of the description
  };
  // Cases run in order: before "started" the pool has no migration; after it, Disk1 to Disk2 is
  // active, which the second start, resume and Disk2 removal cases rely on.
  const Case cases[] = {
      {"unknown source", [&] { return Start(4, 2); }, STG_E_NO_SUCH_DISK, "Disk4 is not a unit of pool 'P'"},
      {"disk of another pool", [&] { return Start(9, 2); }, STG_E_NO_SUCH_DISK, "Disk9"},
      {"same disks", [&] { return Start(1, 1); }, E_INVALIDARG, "must differ"},
      {"block of another pool",
       [&] {
         VARIANT v = ByRef(&other);
         return pool_->StartMigration(&v);
       },
       E_INVALIDARG, "names pool 'Q'"},
      {"unterminated pool name",
       [&] {
         VARIANT v = ByRef(&unterminated);
         return pool_->StartMigration(&v);
       },
       E_INVALIDARG, "not terminated"},
      {"block not by reference", [&] { return pool_->StartMigration(&wrongType); }, E_INVALIDARG, "VT_BYREF"},
      {"no migration to pause", [&] { return pool_->ControlMigration(MIG_ACTION_PAUSE); }, STG_E_NO_MIGRATION,
       "No migration is active on pool 'P'"},
      {"unknown action", [&] { return pool_->ControlMigration(3); }, E_INVALIDARG, "Unknown migration action 3"},
      {"started", [&] { return Start(1, 2); }, S_OK, ""},
      {"second start", [&] { return Start(7, 2); }, STG_E_MIGRATION_ACTIVE,
       "already active on pool 'P' (Disk1 to Disk2)"},
      {"resume while running", [&] { return pool_->ControlMigration(MIG_ACTION_RESUME); }, STG_E_WRONG_STATE,
       "not paused"},
      {"remove a migrating disk", [&] { return Remove(u"Disk2"); }, STG_E_MIGRATION_ACTIVE, "takes part"},
      {"remove a disk with data", [&] { return Remove(u"Disk7"); }, STG_E_DISK_NOT_EMPTY, "still holds 5 KB"},
      {"malformed unit", [&] { return Remove(u"Disk 7"); }, E_INVALIDARG, "such as Disk3"},
      {"unit of another pool", [&] { return Remove(u"Disk9"); }, STG_E_NO_SUCH_DISK, "Disk9"},
      {"not offered", [&] { return pool_->Refresh(); }, E_NOTIMPL, "does not offer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.call(), c.hr);
    const std::string description = TakeDescription();
    EXPECT_NE(description.find(c.says), std::string::npos) << description;
    // Only refusals must carry a description; for S_OK the empty text is found in anything, and
    // TakeDescription still clears the thread's error object.
    if (FAILED(c.hr)) {
      EXPECT_FALSE(description.empty());
    }
  }

  // The server and the pool list.
  ComPtr<IStorageServer> fresh;
  CLSID clsid;
  ASSERT_EQ(CLSIDFromProgID(kStorageProgId, &clsid), S_OK);
  ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IStorageServer, fresh.put_void()), S_OK);
  ComPtr<IPoolList> list;
  // A new server object refuses the pool list until Connect succeeds.
  EXPECT_EQ(fresh->GetPoolList(list.put()), STG_E_NOT_CONNECTED);
  EXPECT_NE(TakeDescription().find("not connected"), std::string::npos);
  BSTR far = SysAllocString(u"FARAWAY");
  EXPECT_EQ(fresh->Connect(far), STG_E_SERVER_UNREACHABLE);
  SysFreeString(far);
  EXPECT_EQ(TakeDescription(), "The storage server 'FARAWAY' cannot be reached.");
  BSTR local = SysAllocString(u"localhost");
  // Unlike FARAWAY, localhost is accepted as a server name.
  ASSERT_EQ(fresh->Connect(local), S_OK);
  SysFreeString(local);
  ASSERT_EQ(fresh->GetPoolList(list.put()), S_OK);
  VARIANT name, pool;
  VariantInit(&name);
  name.vt = VT_BSTR;
  name.bstrVal = SysAllocString(u"Nowhere");
  EXPECT_EQ(list->GetPool(&name, &pool), STG_E_NO_SUCH_POOL);
  EXPECT_EQ(TakeDescription(), "Pool 'Nowhere' does not exist on this storage server.");
  // pool was never initialised, so VT_EMPTY shows that GetPool sets the out VARIANT even when it
  // refuses.
  EXPECT_EQ(pool.vt, VT_EMPTY);
  VariantClear(&name);
}

// The methods sit at the table positions the monitor calls, and the block's fields at the
// offsets it writes and reads: called here through the raw table with a raw 92-byte block.
TEST_F(Storage, MethodPositionsAndBlockOffsets) {
  BindPool(u"P", {"3=2048", "5=0"});
  // position counts from 1, so it reads entry position - 1 of the object's function table.
  auto slot = [](void* object, int position) { return (*static_cast<void***>(object))[position - 1]; };
  unsigned char raw[92] = {};
  // Four bytes: 'P' and its zero terminator as two char16_t.
  std::memcpy(raw, u"P", 4);
  auto put = [&](std::size_t offset, LONG value) { std::memcpy(raw + offset, &value, 4); };
  auto get = [&](std::size_t offset) {
    LONG value;
    std::memcpy(&value, raw + offset, 4);
    return value;
  };
  VARIANT v = ByRef(raw);
  using BlockCall = HRESULT (*)(void*, VARIANT*);
  // Offsets 64, 68 and 72 carry the source disk, target disk and operation, the same fields Size
  // fills, and 76 receives the size: 2048 KB for Disk3.
  put(64, 3);
  put(68, 5);
  put(72, MIG_OP_QUERY_SIZE);
  ASSERT_EQ(reinterpret_cast<BlockCall>(slot(pool_.get(), 27))(pool_.get(), &v), S_OK);
  EXPECT_EQ(get(76), 2048);
  put(72, MIG_OP_START);
  put(80, 77);
  ASSERT_EQ(reinterpret_cast<BlockCall>(slot(pool_.get(), 25))(pool_.get(), &v), S_OK);
  // 64 + 28 = 92, so this zeroes every field after the name and keeps "P".
  std::memset(raw + 64, 0, 28);
  put(72, MIG_OP_QUERY_STATUS);
  ASSERT_EQ(reinterpret_cast<BlockCall>(slot(pool_.get(), 27))(pool_.get(), &v), S_OK);
  // The state comes back at offset 88 and the KB left at 84, which can only have fallen from 2048.
  EXPECT_EQ(get(88), MIG_STATE_RUNNING);
  EXPECT_LE(get(84), 2048);
  using ActionCall = HRESULT (*)(void*, LONG);
  // The migration is cancelled first, since a disk that takes part in an active migration cannot
  // be removed, and Disk5 is its target.
  ASSERT_EQ(reinterpret_cast<ActionCall>(slot(pool_.get(), 26))(pool_.get(), MIG_ACTION_CANCEL), S_OK);
  using UnitsCall = HRESULT (*)(void*, IPoolUnits**);
  ComPtr<IPoolUnits> units;
  ASSERT_EQ(reinterpret_cast<UnitsCall>(slot(pool_.get(), 17))(pool_.get(), units.put()), S_OK);
  VARIANT unit;
  VariantInit(&unit);
  unit.vt = VT_BSTR;
  unit.bstrVal = SysAllocString(u"Disk5");
  ASSERT_EQ(reinterpret_cast<BlockCall>(slot(units.get(), 13))(units.get(), &unit), S_OK);
  VariantClear(&unit);
  EXPECT_EQ(Show().find("disk 5 "), std::string::npos);
  using NoArgs = HRESULT (*)(void*);
  // These positions in the table are reached but return E_NOTIMPL.
  for (int position : {8, 16, 18, 24})
    EXPECT_EQ(reinterpret_cast<NoArgs>(slot(pool_.get(), position))(pool_.get()), E_NOTIMPL);
  EXPECT_EQ(reinterpret_cast<NoArgs>(slot(server_.get(), 9))(server_.get()), E_NOTIMPL);
}

// Reads MigPipe as the monitor does: one read of at most 204 bytes in message mode.
struct PipeRead {
  std::vector<unsigned char> data;
  BOOL ok;
  DWORD error;
};
PipeRead ReadRequest() {
  const WCHAR* name = u"\\\\.\\pipe\\MigPipe";
  // The wait's result is not checked; a missing pipe shows up as CreateFileW failing, with its
  // error returned.
  WaitNamedPipeW(name, 20000);
  UniqueHandle pipe(CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  if (!pipe) return {{}, FALSE, GetLastError()};
  // In message mode one ReadFile returns at most one message; a longer one fails with
  // ERROR_MORE_DATA after filling the buffer.
  DWORD mode = PIPE_READMODE_MESSAGE, read = 0;
  SetNamedPipeHandleState(pipe.get(), &mode, nullptr, nullptr);
  std::vector<unsigned char> buffer(204);
  // Cleared so that a successful read reports error 0.
  SetLastError(0);
  const BOOL ok = ReadFile(pipe.get(), buffer.data(), 204, &read, nullptr);
  // Keeps only the bytes actually read, which can be 0 for an empty message.
  buffer.resize(read);
  return {buffer, ok, ok ? 0 : GetLastError()};
}

TEST_F(Storage, MigpipeSendsTheRequestWholeOrItsFirstBytes) {
  struct Case {
    const char* bytes;  // nullptr: the whole record
    std::size_t read;
    BOOL ok;
    DWORD error;
  };
  // 300 bytes overflow the 204-byte read, so the reader gets the first 204 and ERROR_MORE_DATA;
  // "0" sends an empty message, which reads successfully.
  const Case cases[] = {
      {nullptr, 204, TRUE, 0},
      {"132", 132, TRUE, 0},
      {"0", 0, TRUE, 0},
      {"300", 204, FALSE, ERROR_MORE_DATA},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes ? c.bytes : "whole");
    std::vector<std::string> args = {
        STORAGE_SIM,       "migpipe",        "--pool",   "Pool One", "--server",       "SRV",
        "--tasks",         "3,4,12",         "--target", "5",        "--start-option", "-7",
        "--remove-source", "--status-total", "2048"};
    if (c.bytes) args.insert(args.end(), {"--bytes", c.bytes});
    test_support::Child writer(args);
    std::string line;
    // The pipe is only opened once the writer says it is waiting, so the reader does not try a
    // pipe that does not exist yet.
    ASSERT_TRUE(writer.ReadLine(&line, 30000));
    ASSERT_EQ(line, "waiting on \\\\.\\pipe\\MigPipe");
    const PipeRead r = ReadRequest();
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(r.error, c.error);
    ASSERT_EQ(r.data.size(), c.read);
    ASSERT_TRUE(writer.ReadLine(&line, 30000));
    // Without --bytes the writer sends the whole 204-byte record.
    EXPECT_EQ(line, "sent " + std::to_string(c.bytes ? std::atoi(c.bytes) : 204) + " bytes");
    EXPECT_EQ(writer.Wait(30000), 0);
    // Zero-initialised and filled only with the bytes received, so fields past a short message
    // read as 0.
    MigrationRequest request{};
    if (!r.data.empty()) std::memcpy(&request, r.data.data(), r.data.size());
    // Server name, pool name and task count all arrive within the first 132 bytes.
    if (c.read >= 132) {
      EXPECT_EQ(std::u16string(request.szServerName), u"SRV");
      EXPECT_EQ(std::u16string(request.szPoolName), u"Pool One");
      EXPECT_EQ(request.nTaskCount, 3);
    }
    if (c.read == 204) {
      EXPECT_EQ(request.anSourceDisk[0], 3);
      EXPECT_EQ(request.anSourceDisk[2], 12);
      // Only three tasks were given, so the fourth source slot stays 0.
      EXPECT_EQ(request.anSourceDisk[3], 0);
      EXPECT_EQ(request.nTargetDisk, 5);
      EXPECT_EQ(request.nStartOption, -7);
      EXPECT_EQ(request.bRemoveSource, 1);
      // No option for it was given, so it stays 0.
      EXPECT_EQ(request.bRemoveEmptyTarget, 0);
      EXPECT_EQ(request.nStatusTotalKB, 2048u);
      EXPECT_EQ(request.bStatusRequested, 1);
    } else {
      EXPECT_EQ(request.nTargetDisk, 0);  // beyond a short message
    }
  }
}

TEST_F(Storage, MigpipeStartsTheMonitorItIsAskedFor) {
  // A stand-in monitor that only records its start; the test reads the pipe in its place.
  const std::string script = root_ + "/monitor.sh", mark = root_ + "/started";
  {
    FILE* f = std::fopen(script.c_str(), "w");
    ASSERT_NE(f, nullptr);
    // The script only writes the mark file, so the test can see that it ran.
    std::fprintf(f, "#!/bin/sh\necho started > '%s'\n", mark.c_str());
    std::fclose(f);
  }
  ASSERT_EQ(chmod(script.c_str(), 0755), 0);
  test_support::Child writer(
      {STORAGE_SIM, "migpipe", "--pool", "P", "--tasks", "1", "--target", "2", "--launch", script});
  std::string line;
  ASSERT_TRUE(writer.ReadLine(&line, 30000));
  // The reader takes the whole 204-byte request in place of the started script.
  EXPECT_EQ(ReadRequest().data.size(), 204u);
  EXPECT_EQ(writer.Wait(30000), 0);
  bool started = false;
  // The script may run after the writer has exited, so the mark file is polled for up to 30 s.
  for (int i = 0; i < 3000 && !started; ++i) {
    started = access(mark.c_str(), F_OK) == 0;
    if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(started);
}

// After a system start the product's virtual disks and snapshots are present again, reported
// by its enumerator; the ones it dropped stay residue for the cleanup service.
TEST_F(Storage, DevicesTheProductKeepsArePresentAfterAStart) {
  std::string output;
  // Three virtual disks and two snapshots are recorded, then VD03 and SNAP1 are dropped again.
  for (std::vector<std::string> args : {std::vector<std::string>{"vdisk", "add", "VD01"},
                                        {"vdisk", "add", "VD02"},
                                        {"vdisk", "add", "VD03"},
                                        {"vdisk", "add", "SNAP1", "--snapshot"},
                                        {"vdisk", "add", "SNAP2", "--snapshot"},
                                        {"vdisk", "drop", "VD03"},
                                        {"vdisk", "drop", "SNAP1"}})
    ASSERT_EQ(Sim(args, &output), 0) << args[1] << " " << args[2] << "\n" << output;
  ASSERT_EQ(Sim({"vdisk", "enumerate"}, &output), 0) << output;
  // Only the recorded ids are enumerated, sorted, each under its ROOT prefix.
  EXPECT_EQ(output, "ROOT\\TESKSNAP\\SNAP2\nROOT\\TESKVDISK\\VD01\nROOT\\TESKVDISK\\VD02\n");

  // Runs the platform's start sequence in its own process, limited to 300 seconds, with standard
  // error merged into the output.
  EXPECT_EQ(test_support::Run({"/bin/sh", "-c", "exec timeout 300 \"$0\" boot 2>&1", PLAT_TOOL}, &output), 0) << output;
  ASSERT_EQ(Sim({"vdisk", "list"}, &output), 0) << output;
  // The dropped devices are still listed, now absent with residual entries, while the kept ones
  // are present.
  EXPECT_EQ(output,
            "SNAP1\tsnapshot\tabsent (residual entries)\n"
            "SNAP2\tsnapshot\tpresent\n"
            "VD01\tvirtual disk\tpresent\n"
            "VD02\tvirtual disk\tpresent\n"
            "VD03\tvirtual disk\tabsent (residual entries)\n");
}

TEST_F(Storage, CommandLineIsChecked) {
  struct Case {
    std::vector<std::string> args;
    int code;
    const char* says;
  };
  // Exit code 0 means success, 1 a refusal from the service and 2 a malformed command; "a" is
  // refused because names match "A" regardless of case, 4294967296 is one past the largest DWORD,
  // and 32 characters exceed the 31 allowed.
  const Case cases[] = {
      {{"pool", "create", "A", "--disk", "1=100", "--disk", "2=0"}, 0, ""},
      {{"pool", "create", "a", "--disk", "3=100"}, 1, "Pool 'a' exists already."},
      {{"pool", "create", "B", "--disk", "2=5"}, 1, "Disk2 is already a unit of pool 'A'."},
      {{"pool", "create", "B", "--disk", "4=5", "--disk", "4=6"}, 2, "Disk4 is given twice"},
      {{"pool", "create", "B", "--disk", "0=5"}, 2, "--disk N=KB"},
      {{"pool", "create", "B", "--disk", "4=-1"}, 2, "--disk N=KB"},
      {{"pool", "create", "B", "--disk", "4=4294967296"}, 2, "--disk N=KB"},
      {{"pool", "create", std::string(32, 'n'), "--disk", "4=1"}, 2, "1 to 31 characters"},
      {{"pool", "show", "Nowhere"}, 1, "Pool 'Nowhere' does not exist"},
      {{"rate", "0"}, 2, "usage:"},
      {{"rate", "12x"}, 2, "usage:"},
      {{"fail", "explode", "1"}, 2, "usage:"},
      {{"fail", "start", "1", "--message"}, 2, "usage:"},
      {{"migrate", "start", "--pool", "A", "--source", "1"}, 2, "usage:"},
      {{"migrate", "pause", "--pool", "A"}, 1, "No migration is active on pool 'A'."},
      {{"migrate", "start", "--pool", "A", "--source", "1", "--target", "9"}, 1, "Disk9 is not a unit of pool 'A'."},
      {{"migpipe", "--pool", "A", "--tasks", "1,,2", "--target", "3"}, 2, "usage:"},
      {{"migpipe", "--pool", "A", "--tasks", "1,2,3,4,5,6,7,8,9,10,11,12,13", "--target", "3"}, 2, "usage:"},
      {{"migpipe", "--pool", "A", "--tasks", "1", "--target", "3", "--bytes", "2000"}, 2, "usage:"},
      {{"migpipe", "--pool", "A", "--tasks", "1", "--target", "3", "--colour", "red"}, 2, "usage:"},
      {{"migpipe", "--pool", "A", "--tasks", "1"}, 2, "usage:"},
      {{"migpipe", "--pool", "A", "--tasks", "1", "--target", "3", "--timeout", "1"}, 1, "did not read the request"},
      {{"migpipe", "--pool", "A", "--tasks", "1", "--target", "3", "--launch", "/nonexistent/monitor"},
       1,
       "cannot start /nonexistent/monitor"},
      {{"bogus"}, 2, "usage: storage-sim COMMAND"},
  };
  for (const Case& c : cases) {
    // Labels each case by its first two words, for example "pool create".
    SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
    std::string output;
    EXPECT_EQ(Sim(c.args, &output), c.code) << output;
    EXPECT_NE(output.find(c.says), std::string::npos) << output;
  }
}

}  // namespace
