// Activation, class objects, and calls to the tests' own class RemoteTest served in process
// (com_remote_inproc) and by a local server (com_remote_server), each in a root of its own.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/com/com.h"
#include "platform/com/remote/activation.h"
#include "platform/com/remote/endpoint.h"
#include "platform/com/remote/tests/remote_test.h"
#include "platform/com/remote/wire.h"
#include "platform/com/unknown_impl.h"
#include "platform/core/text.h"
#include "platform/registry/registry.h"
#include "test_support/child.h"

namespace {

using test_support::Child;
using test_support::WaitForEnd;

// Every wait of these tests ends by then; a fault fails instead of hanging.
constexpr int kBound = 30000;

// Writes the default value of a key under HKEY_CLASSES_ROOT, creating the key if needed. The size
// is in bytes and includes the terminator, at two bytes per char16_t.
void SetClassesValue(const std::u16string& path, const std::u16string& value) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr), 0);
  EXPECT_EQ(RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                           static_cast<DWORD>((value.size() + 1) * 2)),
            0);
  RegCloseKey(key);
}

std::u16string ClassKey(const CLSID& clsid) { return u"CLSID\\" + GuidToString(clsid); }

// Returns an owned BSTR, so the strings the tests pass in are freed when they go out of scope.
UniqueBstr Bstr(std::u16string_view text) { return UniqueBstr::Copy(text); }

// Reads a 100-element record field up to its terminator, or through all 100 elements if it has
// none.
std::u16string Text(const SHORT* field) {
  std::u16string text;
  for (int i = 0; i < 100 && field[i] != 0; ++i) text += static_cast<char16_t>(field[i]);
  return text;
}

// Writes at most 99 characters and always terminates, just as the server side does.
void SetText(SHORT* field, std::u16string_view text) {
  std::size_t i = 0;
  for (; i < text.size() && i < 99; ++i) field[i] = static_cast<SHORT>(text[i]);
  field[i] = 0;
}

// A fresh platform root with RemoteTest registered, and a thread in the multithreaded
// apartment. Servers the test started on demand are ended afterwards, and what their sanitizers
// reported fails the test.
class RemoteFixture : public ::testing::Test {
 protected:
  // Each test gets its own temporary root through PLAT_ROOT, so registrations, sockets and server
  // records never mix between tests.
  void SetUp() override {
    char tmpl[] = "/tmp/plat-remote-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    setenv("PLAT_ROOT", root_.c_str(), 1);
    std::string output;
    // The server binary writes RemoteTest's registration into the new root, including the
    // in-process module path. Its output is shown if it fails.
    ASSERT_EQ(test_support::Run({REMOTE_SERVER, "register", REMOTE_INPROC}, &output), 0) << output;
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  }

  void TearDown() override {
    // The apartment is left before any servers are killed, so this process's proxies are gone
    // first.
    CoUninitialize();
    for (const pid_t pid : ServerPids()) {
      // Servers still running are killed and waited for, so none outlives its root.
      kill(pid, SIGKILL);
      EXPECT_TRUE(WaitForEnd(pid, kBound)) << pid;
    }
    // The log kept beside the endpoint collects the servers' output. Sanitizer or runtime error
    // text in it fails the test.
    std::ifstream log(EndpointPath() + ".log");
    std::stringstream text;
    text << log.rdbuf();
    EXPECT_EQ(text.str().find("Sanitizer"), std::string::npos) << text.str();
    EXPECT_EQ(text.str().find("runtime error"), std::string::npos) << text.str();
    test_support::Run({"/bin/rm", "-rf", root_});
    unsetenv("PLAT_ROOT");
  }

  // The local servers of this root that still run.
  std::vector<pid_t> ServerPids() const {
    std::vector<pid_t> pids;
    // Each entry of servers/ is named by a running server's pid. Entries starting with a dot are
    // skipped.
    if (DIR* dir = opendir((root_ + "/servers").c_str())) {
      while (const dirent* entry = readdir(dir))
        if (entry->d_name[0] != '.') pids.push_back(static_cast<pid_t>(std::atol(entry->d_name)));
      closedir(dir);
    }
    return pids;
  }

  // The endpoint socket for RemoteTest, named by its class id under run/com.
  std::string EndpointPath() const { return root_ + "/run/com/" + ToUtf8(GuidToString(CLSID_RemoteTest)); }

  static HRESULT CreateLocal(ComPtr<IRemoteTest>* object) {
    return CoCreateInstance(CLSID_RemoteTest, nullptr, CLSCTX_LOCAL_SERVER, IID_IRemoteTest, object->put_void());
  }

  // Reports which process really runs the object, to tell in-process objects from local ones.
  static LONG ServerOf(IRemoteTest* object) {
    LONG pid = 0;
    EXPECT_EQ(object->ProcessId(&pid), S_OK);
    return pid;
  }

  std::string root_;
};

// ---- ProgIDs ----

using ProgIds = RemoteFixture;

TEST_F(ProgIds, NameTheirClassDirectlyOrThroughCurVer) {
  const CLSID other = MakeGuid(u"{E66D26AB-F1D6-4E79-A582-152151573A78}");
  // One name that reaches the class only through CurVer, one with both a CLSID and a CurVer, a
  // CurVer loop, and a CLSID value that is no GUID.
  SetClassesValue(u"RemoteTest.Current\\CurVer", u"RemoteTest.Object.1");
  SetClassesValue(u"RemoteTest.Both\\CLSID", GuidToString(other));
  SetClassesValue(u"RemoteTest.Both\\CurVer", u"RemoteTest.Object.1");
  SetClassesValue(u"Loop.A\\CurVer", u"Loop.B");
  SetClassesValue(u"Loop.B\\CurVer", u"Loop.A");
  SetClassesValue(u"Bad.Class\\CLSID", u"not a class");
  const struct {
    const char16_t* progId;
    HRESULT hr;
    CLSID clsid;
  } cases[] = {
      {kRemoteTestProgId, S_OK, CLSID_RemoteTest},
      {kRemoteTestProgIdVersioned, S_OK, CLSID_RemoteTest},
      {u"remotetest.object", S_OK, CLSID_RemoteTest},
      {u"RemoteTest.Current", S_OK, CLSID_RemoteTest},
      {u"RemoteTest.Both", S_OK, other},  // CLSID is read before CurVer
      {u"Loop.A", CO_E_CLASSSTRING, {}},
      {u"Bad.Class", CO_E_CLASSSTRING, {}},
      {u"No.Such.Name", CO_E_CLASSSTRING, {}},
      {u"RemoteTest.Object\\CurVer", CO_E_CLASSSTRING, {}},
      {u"", CO_E_CLASSSTRING, {}},
  };
  for (const auto& c : cases) {
    CLSID found{};
    // The expected results show that the lookup ignores case, reads CLSID before CurVer, stops on
    // a loop, and refuses empty names and names with a backslash.
    EXPECT_EQ(CLSIDFromProgID(c.progId, &found), c.hr) << ToUtf8(c.progId);
    if (c.hr == S_OK) {
      EXPECT_EQ(found, c.clsid) << ToUtf8(c.progId);
    }
  }
  CLSID found;
  // A null name is refused as an argument error rather than as an unknown class.
  EXPECT_EQ(CLSIDFromProgID(nullptr, &found), E_INVALIDARG);
}

TEST_F(ProgIds, AreFoundFromTheClass) {
  LPOLESTR progId = nullptr;
  ASSERT_EQ(ProgIDFromCLSID(CLSID_RemoteTest, &progId), S_OK);
  // The class maps back to its versioned ProgID, not the plain one.
  EXPECT_EQ(std::u16string(progId), kRemoteTestProgIdVersioned);
  CoTaskMemFree(progId);
  EXPECT_EQ(ProgIDFromCLSID(MakeGuid(u"{E66D26AB-F1D6-4E79-A582-152151573A78}"), &progId), REGDB_E_CLASSNOTREG);
  // A failed lookup also clears the out pointer.
  EXPECT_EQ(progId, nullptr);
  EXPECT_EQ(ProgIDFromCLSID(CLSID_RemoteTest, nullptr), E_INVALIDARG);
}

// ---- activation ----

using Activation = RemoteFixture;

TEST_F(Activation, FailuresNameTheirCause) {
  const CLSID broken = MakeGuid(u"{138B01A2-0728-4B69-8EC1-FC0B7642CC48}");
  const std::string notShared = root_ + "/not-a-library";
  std::ofstream(notShared) << "text";
  const IID undescribed = MakeGuid(u"{E66D26AB-F1D6-4E79-A582-152151573A78}");
  ComPtr<IUnknown> outer;
  // An in-process object serves as the outer unknown for the aggregation case.
  ASSERT_EQ(CoCreateInstance(CLSID_RemoteTest, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, outer.put_void()), S_OK);
  const struct {
    const char* name;
    const char16_t* server;  // the key under CLSID\{broken}, or nullptr for the real class
    std::u16string value;
    DWORD context;
    bool aggregate;
    IID iid;
    HRESULT hr;
  } cases[] = {
      {"an unregistered class, in process", u"", u"", CLSCTX_INPROC_SERVER, false, IID_IUnknown, REGDB_E_CLASSNOTREG},
      {"an unregistered class, local", u"", u"", CLSCTX_LOCAL_SERVER, false, IID_IUnknown, REGDB_E_CLASSNOTREG},
      {"an unregistered class, anywhere", u"", u"", CLSCTX_ALL, false, IID_IUnknown, REGDB_E_CLASSNOTREG},
      {"a missing module", u"InprocServer32", ToUtf16(root_) + u"/none.so", CLSCTX_INPROC_SERVER, false, IID_IUnknown,
       CO_E_DLLNOTFOUND},
      {"a module that is no shared object", u"InprocServer32", ToUtf16(notShared), CLSCTX_INPROC_SERVER, false,
       IID_IUnknown, CO_E_ERRORINDLL},
      {"a module without the entry point", u"InprocServer32", ToUtf16(REMOTE_PLAT), CLSCTX_INPROC_SERVER, false,
       IID_IUnknown, CO_E_ERRORINDLL},
      {"a missing local server", u"LocalServer32", ToUtf16(root_) + u"/none -x", CLSCTX_LOCAL_SERVER, false,
       IID_IUnknown, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)},
      {"a local server that never serves", u"LocalServer32", u"/bin/true", CLSCTX_LOCAL_SERVER, false, IID_IUnknown,
       CO_E_SERVER_EXEC_FAILURE},
      {"aggregation across processes", nullptr, u"", CLSCTX_LOCAL_SERVER, true, IID_IUnknown, CLASS_E_NOAGGREGATION},
      {"an interface no library describes", nullptr, u"", CLSCTX_LOCAL_SERVER, false, undescribed, E_NOINTERFACE},
      {"an interface the object lacks", nullptr, u"", CLSCTX_INPROC_SERVER, false, undescribed, E_NOINTERFACE},
  };
  for (const auto& c : cases) {
    CLSID clsid = CLSID_RemoteTest;
    if (c.server != nullptr) {
      clsid = broken;
      // The broken class key is cleared before every case so that only this case's server entry is
      // seen. An empty server name leaves the class unregistered.
      RegDeleteTreeW(HKEY_CLASSES_ROOT, ClassKey(broken).c_str());
      if (*c.server != 0) SetClassesValue(ClassKey(broken) + u"\\" + c.server, c.value);
    }
    // A value that is not null shows whether each failure clears the out pointer.
    void* object = reinterpret_cast<void*>(1);
    EXPECT_EQ(CoCreateInstance(clsid, c.aggregate ? outer.get() : nullptr, c.context, c.iid, &object), c.hr) << c.name;
    EXPECT_EQ(object, nullptr) << c.name;
  }
  void* object = nullptr;
  // The in-process handler context alone names no server and is refused.
  EXPECT_EQ(CoCreateInstance(CLSID_RemoteTest, nullptr, CLSCTX_INPROC_HANDLER, IID_IUnknown, &object), E_INVALIDARG);
  int otherMachine = 0;
  // Any server information, here the address of a zero int, means another machine and is refused.
  EXPECT_EQ(CoGetClassObject(CLSID_RemoteTest, CLSCTX_ALL, reinterpret_cast<COSERVERINFO*>(&otherMachine), IID_IUnknown,
                             &object),
            E_INVALIDARG);
  EXPECT_EQ(CoCreateInstance(CLSID_RemoteTest, nullptr, CLSCTX_ALL, IID_IUnknown, nullptr), E_POINTER);
}

TEST_F(Activation, EveryContextPrefersTheModuleAndFallsBackToTheServer) {
  ComPtr<IRemoteTest> object;
  ASSERT_EQ(CoCreateInstance(CLSID_RemoteTest, nullptr, CLSCTX_ALL, IID_IRemoteTest, object.put_void()), S_OK);
  // With every context allowed, the module in this process is chosen first.
  EXPECT_EQ(ServerOf(object.get()), getpid());
  // Pointing the in-process entry at a missing module makes the same request fall back to the
  // local server.
  SetClassesValue(ClassKey(CLSID_RemoteTest) + u"\\InprocServer32", ToUtf16(root_) + u"/gone.so");
  ASSERT_EQ(CoCreateInstance(CLSID_RemoteTest, nullptr, CLSCTX_ALL, IID_IRemoteTest, object.put_void()), S_OK);
  EXPECT_NE(ServerOf(object.get()), getpid());
}

TEST_F(Activation, ProgIdAndClassObjectReachTheSameClass) {
  CLSID clsid;
  ASSERT_EQ(CLSIDFromProgID(kRemoteTestProgId, &clsid), S_OK);
  ComPtr<IClassFactory> factory;
  ASSERT_EQ(CoGetClassObject(clsid, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory, factory.put_void()), S_OK);
  ComPtr<IRemoteTest> object;
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_IRemoteTest, object.put_void()), S_OK);
  LONG sum = 0;
  EXPECT_EQ(object->Add(2, 3, &sum), S_OK);
  EXPECT_EQ(sum, 5);
}

TEST_F(Activation, NeedsAThreadInAnApartment) {
  // Leaves the apartment that SetUp entered. The last line enters it again so TearDown's
  // CoUninitialize stays balanced.
  CoUninitialize();
  void* object = nullptr;
  EXPECT_EQ(CoCreateInstance(CLSID_RemoteTest, nullptr, CLSCTX_ALL, IID_IUnknown, &object), CO_E_NOTINITIALIZED);
  EXPECT_EQ(CoGetClassObject(CLSID_RemoteTest, CLSCTX_ALL, nullptr, IID_IUnknown, &object), CO_E_NOTINITIALIZED);
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
}

// ---- class objects registered by this process ----

// A class object whose objects each hold one count of the process's server count, as the
// alert server's do.
class CountingFactory final : public com::UnknownImpl<CountingFactory, com::Answers<IClassFactory, IID_IClassFactory>> {
 public:
  // Only IID_IUnknown is made. Each object holds one process server count from its constructor to
  // its destructor.
  HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** object) override {
    *object = nullptr;
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    if (iid != IID_IUnknown) return E_NOINTERFACE;
    *object = new Counted;
    return S_OK;
  }
  HRESULT LockServer(BOOL) override { return S_OK; }

 private:
  struct Counted final : com::UnknownImpl<Counted, com::Answers<IUnknown>> {
    Counted() { CoAddRefServerProcess(); }
    ~Counted() { CoReleaseServerProcess(); }
  };
};

using ClassObjects = RemoteFixture;

const CLSID kCounted = MakeGuid(u"{138B01A2-0728-4B69-8EC1-FC0B7642CC48}");

HRESULT CreateCounted(ComPtr<IUnknown>* object) {
  return CoCreateInstance(kCounted, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, object->put_void());
}

TEST_F(ClassObjects, RegistrationsServeThisProcessUntilSuspendedOrRevoked) {
  // Attach takes over the reference the new factory starts with.
  auto factory = ComPtr<IClassFactory>::Attach(new CountingFactory);
  DWORD cookie = 0;
  ASSERT_EQ(CoRegisterClassObject(kCounted, factory.get(), CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie), S_OK);
  ComPtr<IClassFactory> found;
  ASSERT_EQ(CoGetClassObject(kCounted, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory, found.put_void()), S_OK);
  // Asking for the class object returns the very object that was registered.
  EXPECT_EQ(found.get(), factory.get());
  found.reset();
  // Only registrations for the asked context serve.
  ComPtr<IUnknown> object;
  EXPECT_EQ(CoCreateInstance(kCounted, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown, object.put_void()),
            REGDB_E_CLASSNOTREG);
  EXPECT_EQ(CreateCounted(&object), S_OK);
  EXPECT_EQ(CoSuspendClassObjects(), S_OK);
  // While suspended, registrations are invisible to activation.
  EXPECT_EQ(CreateCounted(&object), REGDB_E_CLASSNOTREG);
  EXPECT_EQ(CoResumeClassObjects(), S_OK);
  EXPECT_EQ(CreateCounted(&object), S_OK);
  object.reset();
  EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);
  // Revoking a second time reports the cookie as no longer registered.
  EXPECT_EQ(CoRevokeClassObject(cookie), CO_E_OBJNOTREG);
  EXPECT_EQ(CreateCounted(&object), REGDB_E_CLASSNOTREG);

  ASSERT_EQ(CoRegisterClassObject(kCounted, factory.get(), CLSCTX_INPROC_SERVER, REGCLS_SINGLEUSE, &cookie), S_OK);
  EXPECT_EQ(CreateCounted(&object), S_OK);
  // A single-use registration serves one activation and then no more.
  EXPECT_EQ(CreateCounted(&object), REGDB_E_CLASSNOTREG);
  EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);
}

TEST_F(ClassObjects, RegistrationRefusesBadArguments) {
  auto factory = ComPtr<IClassFactory>::Attach(new CountingFactory);
  DWORD cookie = 0;
  const struct {
    const char* name;
    IUnknown* object;
    DWORD context, flags;
    DWORD* cookie;
  } cases[] = {
      {"no object", nullptr, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie},
      {"no cookie", factory.get(), CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, nullptr},
      {"unknown flags", factory.get(), CLSCTX_INPROC_SERVER, 0x100, &cookie},
      {"no server context", factory.get(), CLSCTX_INPROC_HANDLER, REGCLS_MULTIPLEUSE, &cookie},
  };
  // Each case gets E_INVALIDARG before anything is registered.
  for (const auto& c : cases)
    EXPECT_EQ(CoRegisterClassObject(kCounted, c.object, c.context, c.flags, c.cookie), E_INVALIDARG) << c.name;
}

TEST_F(ClassObjects, ServerCountFallingToZeroSuspendsThem) {
  auto factory = ComPtr<IClassFactory>::Attach(new CountingFactory);
  DWORD cookie = 0;
  ASSERT_EQ(CoRegisterClassObject(kCounted, factory.get(), CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie), S_OK);
  // The count trace: 1 here, 2 once first's object exists, 3 after the AddRef, then back to 2 and
  // 1. second takes it to 2 and back to 1, and first's release takes it to 0.
  EXPECT_EQ(CoAddRefServerProcess(), 1u);
  ComPtr<IUnknown> first, second;
  ASSERT_EQ(CreateCounted(&first), S_OK);
  EXPECT_EQ(CoAddRefServerProcess(), 3u);
  EXPECT_EQ(CoReleaseServerProcess(), 2u);
  EXPECT_EQ(CoReleaseServerProcess(), 1u);
  ASSERT_EQ(CreateCounted(&second), S_OK);
  second.reset();
  first.reset();  // the count falls to zero here
  // When the count reached zero, the registrations were suspended.
  EXPECT_EQ(CreateCounted(&second), REGDB_E_CLASSNOTREG);
  EXPECT_EQ(CoReleaseServerProcess(), 0u);  // never below zero
  // Resuming makes the still-registered class object serve again.
  EXPECT_EQ(CoResumeClassObjects(), S_OK);
  EXPECT_EQ(CreateCounted(&second), S_OK);
  second.reset();
  EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);
  // After the revoke nothing remains to resume, and the call still succeeds.
  EXPECT_EQ(CoResumeClassObjects(), S_OK);
}

// A class object whose first CreateInstance waits until the test lets it go on.
class GatedFactory final : public com::UnknownImpl<GatedFactory, com::Answers<IClassFactory, IID_IClassFactory>> {
 public:
  HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** object) override {
    // Only the first activation waits. It tells the test it is inside, then waits to be let go.
    if (!entered_.exchange(true)) {
      inside.set_value();
      go_.wait();
    }
    return counting_->CreateInstance(outer, iid, object);
  }
  HRESULT LockServer(BOOL) override { return S_OK; }

  std::promise<void> inside, go;

 private:
  std::atomic<bool> entered_{false};
  // go is declared before this member, so the promise exists when its future is taken here.
  std::shared_future<void> go_ = go.get_future().share();
  ComPtr<IClassFactory> counting_ = ComPtr<IClassFactory>::Attach(new CountingFactory);
};

TEST_F(ClassObjects, AnActivationUnderWayKeepsTheCountFromEnding) {
  auto* gated = new GatedFactory;
  auto factory = ComPtr<IClassFactory>::Attach(gated);
  DWORD cookie = 0;
  ASSERT_EQ(CoRegisterClassObject(kCounted, factory.get(), CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie), S_OK);
  ASSERT_EQ(CoAddRefServerProcess(), 1u);
  auto activation = std::async(std::launch::async, [] {
    ComPtr<IUnknown> object;
    EXPECT_EQ(CreateCounted(&object), S_OK);
    return object;
  });
  // From here on, the activation is inside CreateInstance and its object does not exist yet.
  gated->inside.get_future().wait();
  // The lock goes while the activation is admitted: the count may only be seen to end once
  // the activation's object has (or has not) taken its reference.
  auto released = std::async(std::launch::async, [] { return CoReleaseServerProcess(); });
  gated->go.set_value();
  ASSERT_EQ(released.wait_for(std::chrono::milliseconds(kBound)), std::future_status::ready);
  // The release is held back until the activation's object has taken its count. So it goes from 2
  // to 1 instead of ending at 0, and the registration stays active.
  EXPECT_EQ(released.get(), 1u);
  ComPtr<IUnknown> object = activation.get();
  ComPtr<IUnknown> another;
  // The count never reached zero, so the class still serves.
  EXPECT_EQ(CoCreateInstance(kCounted, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, another.put_void()), S_OK);
  object.reset();
  EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);
  another.reset();
  EXPECT_EQ(CoResumeClassObjects(), S_OK);
}

// ---- calls, in process and across processes ----

class Calls : public RemoteFixture, public ::testing::WithParamInterface<DWORD> {
 protected:
  void SetUp() override {
    RemoteFixture::SetUp();
    // A fatal failure in the base SetUp only returns from that SetUp, so it has to be checked here
    // before activating.
    if (HasFatalFailure()) return;
    ASSERT_EQ(CoCreateInstance(CLSID_RemoteTest, nullptr, GetParam(), IID_IRemoteTest, object_.put_void()), S_OK);
    // In-process objects must run in this process, and local ones must run in another.
    ASSERT_EQ(ServerOf(object_.get()) == getpid(), GetParam() == CLSCTX_INPROC_SERVER);
  }
  void TearDown() override {
    object_.reset();
    RemoteFixture::TearDown();
  }
  ComPtr<IRemoteTest> object_;
};

INSTANTIATE_TEST_SUITE_P(Contexts, Calls, ::testing::Values(CLSCTX_INPROC_SERVER, CLSCTX_LOCAL_SERVER),
                         [](const auto& info) {
                           // Names the instances after the context they activate in.
                           return info.param == CLSCTX_INPROC_SERVER ? "InProcess" : "LocalServer";
                         });

TEST_P(Calls, NumbersTravelByValue) {
  LONG sum = 0;
  EXPECT_EQ(object_->Add(-7, 3, &sum), S_OK);
  EXPECT_EQ(sum, -4);
  DOUBLE total = 0;
  EXPECT_EQ(object_->Numbers(-3, 0.5, 1LL << 40, VARIANT_TRUE, 0.25f, &total), S_OK);
  // -3 + 0.5 + 2^40 + 0.25, plus 1000 because b is VARIANT_TRUE.
  EXPECT_DOUBLE_EQ(total, -3 + 0.5 + static_cast<double>(1LL << 40) + 0.25 + 1000);
}

TEST_P(Calls, StringsTravelInOutAndBoth) {
  const struct {
    const char* name;
    bool null;
    std::u16string text;
  } cases[] = {
      {"plain", false, u"h\u00e9llo"},
      {"empty", false, u""},
      {"null", true, u""},
      {"with a zero inside", false, std::u16string(u"a\0b", 3)},
      {"long", false, std::u16string(20000, u'x')},
  };
  for (const auto& c : cases) {
    // The null case passes a null BSTR, which must come back as null rather than as an empty
    // string.
    UniqueBstr in = c.null ? UniqueBstr() : UniqueBstr::Copy(c.text);
    UniqueBstr copy;
    ASSERT_EQ(object_->Echo(in.get(), copy.put()), S_OK) << c.name;
    EXPECT_EQ(copy.get() == nullptr, c.null) << c.name;
    EXPECT_EQ(copy.view(), c.text) << c.name;
    // In and out: the callee's string replaces the caller's, and the old one is freed.
    UniqueBstr suffix = Bstr(u"!");
    // Append frees and replaces the string it is given, so ownership is released here and the
    // replacement is taken back by Attach.
    BSTR text = copy.release();
    ASSERT_EQ(object_->Append(suffix.get(), &text), S_OK) << c.name;
    UniqueBstr appended = UniqueBstr::Attach(text);
    EXPECT_EQ(appended.view(), c.text + u"!") << c.name;
  }
}

TEST_P(Calls, ArraysOfVariantsTravelBothWays) {
  UniqueVariant names, flags;
  ASSERT_EQ(object_->MakeLists(5, names.get(), flags.get()), S_OK);
  ASSERT_EQ(names->vt, VT_ARRAY | VT_VARIANT);
  ASSERT_EQ(flags->vt, VT_ARRAY | VT_VARIANT);
  LONG low = -1, high = -1;
  EXPECT_EQ(SafeArrayGetLBound(names->parray, 1, &low), S_OK);
  EXPECT_EQ(SafeArrayGetUBound(names->parray, 1, &high), S_OK);
  EXPECT_EQ(low, 0);
  EXPECT_EQ(high, 4);
  for (LONG i = 0; i < 5; ++i) {
    UniqueVariant name, flag;
    ASSERT_EQ(SafeArrayGetElement(names->parray, &i, name.get()), S_OK);
    ASSERT_EQ(SafeArrayGetElement(flags->parray, &i, flag.get()), S_OK);
    EXPECT_EQ(name->vt, VT_BSTR);
    EXPECT_EQ(std::u16string(WideView(name->bstrVal)), u"item" + ToUtf16(std::to_string(i)));
    // Every third element, i == 2, is a VT_BOOL. The others are VT_I2 with value i % 2.
    if (i % 3 == 2) {
      EXPECT_EQ(flag->vt, VT_BOOL);
      EXPECT_EQ(flag->boolVal, VARIANT_TRUE);
    } else {
      EXPECT_EQ(flag->vt, VT_I2);
      EXPECT_EQ(flag->iVal, i % 2);
    }
  }
  // The flags go back in as they came: only the I2 elements that are not 0 count.
  LONG selected = -1;
  EXPECT_EQ(object_->CountSelected(flags.get(), &selected), S_OK);
  // Of the flags 0, 1, true, 1 and 0, only the two VT_I2 ones with value 1 count.
  EXPECT_EQ(selected, 2);

  UniqueVariant empty, emptyFlags;
  ASSERT_EQ(object_->MakeLists(0, empty.get(), emptyFlags.get()), S_OK);
  // An empty array crosses both ways and counts nothing.
  EXPECT_EQ(object_->CountSelected(emptyFlags.get(), &selected), S_OK);
  EXPECT_EQ(selected, 0);
  UniqueVariant notAnArray;
  notAnArray->vt = VT_I4;
  EXPECT_EQ(object_->CountSelected(notAnArray.get(), &selected), E_INVALIDARG);
}

TEST_P(Calls, RecordsTravelInOutAndBoth) {
  tagItem item{};
  // Every field starts filled, so the test can see which fields each method leaves alone.
  SetText(item.szName, u"keep");
  for (int i = 0; i < 5; ++i) {
    SetText(item.arrSlots[i], u"old" + ToUtf16(std::to_string(i)));
    item.bFlags[i] = 7;
  }
  // Out: what the method does not fill stays as the caller had it.
  UniqueBstr name = Bstr(u"ann");
  ASSERT_EQ(object_->FillItem(name.get(), 2, &item), S_OK);
  EXPECT_EQ(Text(item.szName), u"ann");
  EXPECT_EQ(Text(item.arrSlots[2]), u"slot2");
  EXPECT_EQ(Text(item.arrSlots[4]), u"old4");
  EXPECT_EQ(item.bFlags[2], 1);
  EXPECT_EQ(item.bFlags[0], 7);
  // In and out.
  ASSERT_EQ(object_->UpdateItem(&item), S_OK);
  EXPECT_EQ(Text(item.szName), u"ANN");
  // FillItem set flag 2 to 1 and the others were 7. Inverting turns all five into 0.
  for (const LONG flag : item.bFlags) EXPECT_EQ(flag, 0);
  // In only.
  item.bFlags[4] = 5;
  const tagItem before = item;
  LONG sum = 0;
  ASSERT_EQ(object_->SumItem(&item, &sum), S_OK);
  // The name "ANN" has 3 characters, and the flags 0, 0, 0, 0 and 5 add 5, so the sum is 8.
  EXPECT_EQ(sum, 8);
  // An input-only record comes back byte for byte unchanged.
  EXPECT_EQ(std::memcmp(&before, &item, sizeof item), 0);
  // A 99-character name fills the field up to its terminator.
  UniqueBstr longest = Bstr(std::u16string(120, u'n'));
  ASSERT_EQ(object_->FillItem(longest.get(), 0, &item), S_OK);
  // The 120-character name is cut to 99 characters with a terminator at index 99.
  EXPECT_EQ(Text(item.szName), std::u16string(99, u'n'));
  EXPECT_EQ(item.szName[99], 0);
}

TEST_P(Calls, VariantsTravelInOutAndByValue) {
  const struct {
    const char* name;
    VARTYPE vt;
    LONG number;
    const char16_t* text;
    HRESULT hr;
    VARTYPE vtAfter;
    LONG numberAfter;
    const char16_t* textAfter;
  } swaps[] = {
      {"text becomes its length", VT_BSTR, 0, u"four", S_OK, VT_I4, 4, nullptr},
      {"number becomes its text", VT_I4, 1234, nullptr, S_OK, VT_BSTR, 0, u"1234"},
      {"other types are refused unchanged", VT_I2, 9, nullptr, DISP_E_TYPEMISMATCH, VT_I2, 9, nullptr},
  };
  for (const auto& c : swaps) {
    UniqueVariant value;
    value->vt = c.vt;
    // A text case starts as a VT_BSTR that the UniqueVariant frees. The other cases store their
    // number in the union.
    if (c.text != nullptr) value->bstrVal = SysAllocString(c.text);
    else value->lVal = c.number;
    EXPECT_EQ(object_->Swap(value.get()), c.hr) << c.name;
    EXPECT_EQ(value->vt, c.vtAfter) << c.name;
    if (c.textAfter != nullptr) EXPECT_EQ(std::u16string(WideView(value->bstrVal)), c.textAfter) << c.name;
    else if (c.vtAfter == VT_I2) EXPECT_EQ(value->iVal, c.numberAfter) << c.name;
    else EXPECT_EQ(value->lVal, c.numberAfter) << c.name;
  }
  UniqueVariant text, number, empty;
  text->vt = VT_BSTR;
  text->bstrVal = SysAllocString(u"hey");
  number->vt = VT_I4;
  number->lVal = 42;
  const std::pair<VARIANT*, std::u16string> described[] = {
      {text.get(), u"8:hey"}, {number.get(), u"3:42"}, {empty.get(), u"0"}};
  for (const auto& [value, expected] : described) {
    UniqueBstr result;
    EXPECT_EQ(object_->Describe(*value, result.put()), S_OK);
    EXPECT_EQ(result.view(), expected);
  }
}

TEST_P(Calls, InterfacesTravelBothWays) {
  ComPtr<IRemoteTest> child;
  ASSERT_EQ(object_->Child(child.put()), S_OK);
  ASSERT_TRUE(child);
  LONG sum = 0;
  EXPECT_EQ(child->Add(1, 1, &sum), S_OK);
  EXPECT_EQ(sum, 2);
  LONG same = -1;
  EXPECT_EQ(object_->Same(object_.get(), &same), S_OK);
  EXPECT_EQ(same, 1);
  EXPECT_EQ(object_->Same(child.get(), &same), S_OK);
  EXPECT_EQ(same, 0);
  // A null interface also crosses and compares unequal.
  EXPECT_EQ(object_->Same(nullptr, &same), S_OK);
  EXPECT_EQ(same, 0);

  ComPtr<IUnknown> first, second;
  ASSERT_EQ(object_->QueryInterface(IID_IUnknown, first.put_void()), S_OK);
  ASSERT_EQ(child->QueryInterface(IID_IUnknown, second.put_void()), S_OK);
  // The child is a separate object, so its identity differs.
  EXPECT_NE(first.get(), second.get());
  ASSERT_EQ(object_->QueryInterface(IID_IUnknown, second.put_void()), S_OK);
  EXPECT_EQ(first.get(), second.get());  // one identity per object
  ComPtr<IRemoteTest> again;
  ASSERT_EQ(first->QueryInterface(IID_IRemoteTest, again.put_void()), S_OK);
  EXPECT_EQ(again->Add(2, 2, &sum), S_OK);
  // A value that is not null shows that an unknown interface clears the out pointer.
  void* none = reinterpret_cast<void*>(1);
  EXPECT_EQ(object_->QueryInterface(MakeGuid(u"{E66D26AB-F1D6-4E79-A582-152151573A78}"), &none), E_NOINTERFACE);
  EXPECT_EQ(none, nullptr);
}

TEST_P(Calls, FailuresCarryTheirErrorInformation) {
  const HRESULT code = MakeComError(0x80040201);
  UniqueBstr text = Bstr(u"disk on fire");
  // The failing code comes back as the call's result, and the error information rides along with
  // it.
  ASSERT_EQ(object_->Fail(code, text.get()), code);
  ComPtr<IErrorInfo> info;
  ASSERT_EQ(GetErrorInfo(0, info.put()), S_OK);
  UniqueBstr description, source;
  info->GetDescription(description.put());
  info->GetSource(source.put());
  EXPECT_EQ(description.view(), u"disk on fire");
  EXPECT_EQ(source.view(), u"RemoteTest");
  // A plain value with the severity bit clear comes back as it was, as result 1010 does.
  EXPECT_EQ(object_->Fail(1010, text.get()), 1010);
}

TEST_P(Calls, DispatchByNameAndId) {
  ComPtr<IDispatch> dispatch;
  ASSERT_EQ(object_->QueryInterface(IID_IDispatch, dispatch.put_void()), S_OK);
  const struct {
    std::vector<std::u16string> names;
    HRESULT hr;
    std::vector<DISPID> ids;
  } lookups[] = {
      {{u"Add"}, S_OK, {1}},
      {{u"processid"}, S_OK, {10}},
      {{u"Add", u"b", u"a"}, S_OK, {1, 1, 0}},
      {{u"Nothing"}, DISP_E_UNKNOWNNAME, {DISPID_UNKNOWN}},
  };
  for (const auto& c : lookups) {
    std::vector<std::u16string> names = c.names;
    std::vector<LPOLESTR> pointers;
    for (auto& name : names) pointers.push_back(name.data());
    // 99 fills the ids so the test can see that an unknown name is set to DISPID_UNKNOWN.
    std::vector<DISPID> ids(names.size(), 99);
    EXPECT_EQ(dispatch->GetIDsOfNames(GUID_NULL, pointers.data(), static_cast<UINT>(pointers.size()), 0, ids.data()),
              c.hr)
        << ToUtf8(c.names[0]);
    EXPECT_EQ(ids, c.ids) << ToUtf8(c.names[0]);
  }

  // Add(40, 2): arguments in reverse order, the result in *result.
  VARIANT args[2];
  args[0] = VARIANT{};
  args[0].vt = VT_I4;
  args[0].lVal = 2;
  args[1] = VARIANT{};
  args[1].vt = VT_I4;
  args[1].lVal = 40;
  // rgvarg holds the arguments last first, so args[1] is a (40) and args[0] is b (2). There are no
  // named arguments.
  DISPPARAMS params{args, nullptr, 2, 0};
  UniqueVariant result;
  ASSERT_EQ(dispatch->Invoke(1, GUID_NULL, 0, DISPATCH_METHOD, &params, result.get(), nullptr, nullptr), S_OK);
  EXPECT_EQ(result->vt, VT_I4);
  EXPECT_EQ(result->lVal, 42);

  // Echo("hi", &copy): the out string comes back through its reference.
  UniqueBstr hi = Bstr(u"hi"), copy;
  VARIANT echoArgs[2];
  echoArgs[0] = VARIANT{};
  // A by-reference BSTR lets the out parameter land directly in copy.
  echoArgs[0].vt = VT_BYREF | VT_BSTR;
  echoArgs[0].pbstrVal = copy.put();
  echoArgs[1] = VARIANT{};
  echoArgs[1].vt = VT_BSTR;
  echoArgs[1].bstrVal = hi.get();
  DISPPARAMS echoParams{echoArgs, nullptr, 2, 0};
  ASSERT_EQ(dispatch->Invoke(2, GUID_NULL, 0, DISPATCH_METHOD, &echoParams, nullptr, nullptr, nullptr), S_OK);
  EXPECT_EQ(copy.view(), u"hi");

  // Fail(code, "boom") by id: the failure arrives as an exception with its description.
  UniqueBstr boom = Bstr(u"boom");
  VARIANT failArgs[2];
  failArgs[0] = VARIANT{};
  failArgs[0].vt = VT_BSTR;
  failArgs[0].bstrVal = boom.get();
  failArgs[1] = VARIANT{};
  failArgs[1].vt = VT_I4;
  failArgs[1].lVal = static_cast<LONG>(MakeComError(0x80040202));
  DISPPARAMS failParams{failArgs, nullptr, 2, 0};
  EXCEPINFO excep{};
  UINT argErr = 77;
  // Through Invoke, the error information becomes an EXCEPINFO with the code and the description,
  // and the result is DISP_E_EXCEPTION.
  EXPECT_EQ(dispatch->Invoke(9, GUID_NULL, 0, DISPATCH_METHOD, &failParams, nullptr, &excep, &argErr),
            DISP_E_EXCEPTION);
  EXPECT_EQ(excep.scode, MakeComError(0x80040202));
  EXPECT_EQ(std::u16string(WideView(excep.bstrDescription)), u"boom");
  // The strings in EXCEPINFO belong to the caller.
  SysFreeString(excep.bstrSource);
  SysFreeString(excep.bstrDescription);
  SysFreeString(excep.bstrHelpFile);
  // An id the type information lacks is reported as a missing member.
  EXPECT_EQ(dispatch->Invoke(77, GUID_NULL, 0, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr),
            DISP_E_MEMBERNOTFOUND);

  UINT count = 0;
  EXPECT_EQ(dispatch->GetTypeInfoCount(&count), S_OK);
  EXPECT_EQ(count, 1u);
  ComPtr<ITypeInfo> info;
  ASSERT_EQ(dispatch->GetTypeInfo(0, 0, info.put()), S_OK);
  TYPEATTR* attr = nullptr;
  ASSERT_EQ(info->GetTypeAttr(&attr), S_OK);
  // The only type information is the one describing IRemoteTest.
  EXPECT_EQ(attr->guid, IID_IRemoteTest);
  info->ReleaseTypeAttr(attr);
}

// ---- local servers: lifetime ----

using LocalServer = RemoteFixture;

TEST_F(LocalServer, StartsOnDemandAndEndsWithItsLastObjectAndLock) {
  EXPECT_TRUE(ServerPids().empty());
  ComPtr<IRemoteTest> object;
  ASSERT_EQ(CreateLocal(&object), S_OK);
  const LONG server = ServerOf(object.get());
  EXPECT_NE(server, getpid());
  // The on-demand start records exactly one server for the root.
  EXPECT_EQ(ServerPids(), std::vector<pid_t>{server});

  ComPtr<IClassFactory> factory;
  ASSERT_EQ(CoGetClassObject(CLSID_RemoteTest, CLSCTX_LOCAL_SERVER, nullptr, IID_IClassFactory, factory.put_void()),
            S_OK);
  ASSERT_EQ(factory->LockServer(TRUE), S_OK);
  object.reset();
  // The lock alone keeps the same server serving.
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_IRemoteTest, object.put_void()), S_OK);
  EXPECT_EQ(ServerOf(object.get()), server);
  object.reset();
  ASSERT_EQ(factory->LockServer(FALSE), S_OK);
  // Giving back the lock takes the count to zero, and the server ends.
  EXPECT_TRUE(WaitForEnd(server, kBound));
  // What is left of the ended server answers at once, and a new activation starts another.
  EXPECT_EQ(factory->LockServer(TRUE), RPC_E_DISCONNECTED);
  factory.reset();
  ASSERT_EQ(CreateLocal(&object), S_OK);
  EXPECT_NE(ServerOf(object.get()), server);
}

TEST_F(LocalServer, ClientsStartingAtOnceStartOneServer) {
  // Threads of this process and another process; each keeps its object until all have one, so
  // no server can end in between.
  constexpr int kThreads = 4;
  std::vector<std::future<ComPtr<IRemoteTest>>> created;
  for (int i = 0; i < kThreads; ++i) {
    created.push_back(std::async(std::launch::async, [] {
      ComPtr<IRemoteTest> object;
      EXPECT_EQ(CreateLocal(&object), S_OK);
      return object;
    }));
  }
  // The other process prints "pid " followed by the server it reached, and keeps its object.
  Child other({REMOTE_CLIENT, "hold"});
  std::string line;
  ASSERT_TRUE(other.ReadLine(&line, kBound));
  ASSERT_EQ(line.rfind("pid ", 0), 0u) << line;
  // The pid starts after the four characters of "pid ".
  std::set<LONG> pids{static_cast<LONG>(std::atol(line.c_str() + 4))};
  for (auto& object : created) {
    ASSERT_EQ(object.wait_for(std::chrono::milliseconds(kBound)), std::future_status::ready);
    const ComPtr<IRemoteTest> held = object.get();
    ASSERT_TRUE(held);
    pids.insert(ServerOf(held.get()));
  }
  // Every thread and the other process reached the same single server.
  EXPECT_EQ(pids.size(), 1u);
}

TEST_F(LocalServer, AClientThatKeepsTheStartLockHoldsOthersBackOnlyForABoundedTime) {
  // Another client holds the class's start lock and never lets go: it is stopped.
  const std::string lockPath = EndpointPath() + ".lock";
  ASSERT_EQ(test_support::Run({"/bin/mkdir", "-p", root_ + "/run/com"}), 0);
  // The shell opens the lock file on descriptor 9, takes an exclusive flock and then sleeps while
  // still holding it.
  Child holder({"/bin/sh", "-c", "exec 9>>\"$0\" && flock 9 && exec sleep 600", lockPath});
  const auto heldByHolder = [&] {
    const int fd = open(lockPath.c_str(), O_RDWR | O_CLOEXEC);
    // A failed non-blocking exclusive lock means the holder has it. This is polled for at most 300
    // × 10 ms.
    const bool held = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) != 0;
    if (fd >= 0) close(fd);
    return held;
  };
  for (int i = 0; i < 300 && !heldByHolder(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(heldByHolder());
  // The stopped holder keeps the lock but never acts again.
  ASSERT_EQ(kill(holder.pid(), SIGSTOP), 0);

  // A server that comes to serve meanwhile serves the waiting client.
  auto waiting = std::async(std::launch::async, [] {
    ComPtr<IRemoteTest> object;
    const HRESULT hr = CreateLocal(&object);
    return hr == S_OK ? ServerOf(object.get()) : static_cast<LONG>(hr);
  });
  // With the lock held elsewhere and no server running, the activation has to be waiting.
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  // A server started by hand with -Embedding registers and serves the waiting activation.
  Child server({REMOTE_SERVER, "-Embedding"});
  ASSERT_EQ(waiting.wait_for(std::chrono::milliseconds(kBound)), std::future_status::ready);
  EXPECT_EQ(waiting.get(), server.pid());
  // The waiting lambda's object was released when the lambda returned, so this server's last
  // object is gone and it ends with status 0.
  EXPECT_EQ(server.Wait(kBound), 0);

  // With none serving, the waiting client gives up once a start would have ended: 10 s at
  // this scale, and 5 s more.
  setenv("PLAT_TIMER_SCALE", "1000", 1);
  const auto start = std::chrono::steady_clock::now();
  ComPtr<IRemoteTest> object;
  EXPECT_EQ(CreateLocal(&object), CO_E_SERVER_EXEC_FAILURE);
  const auto waited = std::chrono::steady_clock::now() - start;
  unsetenv("PLAT_TIMER_SCALE");
  EXPECT_GE(waited, std::chrono::seconds(15));
  EXPECT_LT(waited, std::chrono::seconds(25));
  // Waiting out the bound did not start a server either.
  EXPECT_TRUE(ServerPids().empty());
  kill(holder.pid(), SIGKILL);
}

TEST_F(LocalServer, ActivationRacingTheServersEndSucceeds) {
  // Servers linger between deciding to end and revoking their class, which widens the window
  // an activation can arrive in.
  setenv("REMOTE_TEST_LINGER_MS", "300", 1);
  // The last object released before the activation arrives: the ending server refuses it
  // and a new one serves.
  for (int round = 0; round < 3; ++round) {
    ComPtr<IRemoteTest> ending;
    ASSERT_EQ(CreateLocal(&ending), S_OK);
    const LONG endingServer = ServerOf(ending.get());
    ending.reset();
    ComPtr<IRemoteTest> created;
    ASSERT_EQ(CreateLocal(&created), S_OK) << "round " << round;
    EXPECT_NE(ServerOf(created.get()), endingServer) << "round " << round;
    LONG sum = 0;
    EXPECT_EQ(created->Add(round, 1, &sum), S_OK) << "round " << round;
  }
  // Released and activated at once, in either order.
  for (int round = 0; round < 6; ++round) {
    ComPtr<IRemoteTest> ending;
    ASSERT_EQ(CreateLocal(&ending), S_OK);
    // The release runs in another thread, so it may come before or after the activation reaches
    // the server.
    std::thread release([&] { ending.reset(); });
    ComPtr<IRemoteTest> created;
    const HRESULT hr = CreateLocal(&created);
    release.join();
    ASSERT_EQ(hr, S_OK) << "round " << round;
    LONG sum = 0;
    EXPECT_EQ(created->Add(round, 1, &sum), S_OK) << "round " << round;
    EXPECT_EQ(sum, round + 1);
  }
  unsetenv("REMOTE_TEST_LINGER_MS");
}

TEST_F(LocalServer, ClientKilledWithObjectsOrLocksReleasesThem) {
  for (const char* held : {"hold", "lock"}) {
    Child client({REMOTE_CLIENT, held});
    std::string line;
    ASSERT_TRUE(client.ReadLine(&line, kBound)) << held;
    ASSERT_EQ(line.rfind("pid ", 0), 0u) << line;
    // The line names the server the child reached.
    const pid_t server = static_cast<pid_t>(std::atol(line.c_str() + 4));
    // Killing the client means it gives nothing back itself. The server has to notice the lost
    // connection and drop what the client held.
    client.Kill();
    // What the client held is given back, the server's count falls to zero and it ends.
    EXPECT_TRUE(WaitForEnd(server, kBound)) << held;
  }
}

TEST_F(LocalServer, UnlockWithoutALockOfTheClientsOwnIsIgnored) {
  // Another client holds an object; this one never locked, so its unlocks give back nothing
  // and the server keeps serving both.
  Child holder({REMOTE_CLIENT, "hold"});
  std::string line;
  ASSERT_TRUE(holder.ReadLine(&line, kBound));
  ASSERT_EQ(line.rfind("pid ", 0), 0u) << line;
  const pid_t server = static_cast<pid_t>(std::atol(line.c_str() + 4));
  ComPtr<IClassFactory> factory;
  ASSERT_EQ(CoGetClassObject(CLSID_RemoteTest, CLSCTX_LOCAL_SERVER, nullptr, IID_IClassFactory, factory.put_void()),
            S_OK);
  // This client holds no lock, so these unlocks change nothing.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(factory->LockServer(FALSE), S_OK);
  // One lock of its own, given back twice: only the first counts.
  ASSERT_EQ(factory->LockServer(TRUE), S_OK);
  EXPECT_EQ(factory->LockServer(FALSE), S_OK);
  EXPECT_EQ(factory->LockServer(FALSE), S_OK);
  ComPtr<IRemoteTest> object;
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_IRemoteTest, object.put_void()), S_OK);
  EXPECT_EQ(ServerOf(object.get()), server);
  object.reset();
  factory.reset();
  // The holder's object is the last reference: when it goes, the server ends.
  holder.CloseInput();
  EXPECT_TRUE(WaitForEnd(server, kBound));
}

TEST_F(LocalServer, ARunDirectoryThatOthersMadeOrMayWriteIsNotUsed) {
  // Whoever owns run/ could put a socket there that answers for the class.
  const std::string run = root_ + "/run";
  // A run directory that anyone may write must be refused before any server is started.
  ASSERT_EQ(mkdir(run.c_str(), 0777), 0);
  ASSERT_EQ(chmod(run.c_str(), 0777), 0);
  ComPtr<IRemoteTest> object;
  EXPECT_EQ(CreateLocal(&object), HRESULT_FROM_WIN32(ERROR_UNTRUSTED_PLATFORM_ROOT));
  if (geteuid() == 0) {
    ASSERT_EQ(chmod(run.c_str(), 0755), 0);
    // As root, the test also checks a directory owned by another user, then hands it back to root.
    ASSERT_EQ(chown(run.c_str(), 65534, 65534), 0);
    EXPECT_EQ(CreateLocal(&object), HRESULT_FROM_WIN32(ERROR_UNTRUSTED_PLATFORM_ROOT));
    ASSERT_EQ(chown(run.c_str(), 0, 0), 0);
  }
  EXPECT_TRUE(ServerPids().empty());
  // Only after the directory is private to the user does activation succeed.
  ASSERT_EQ(chmod(run.c_str(), 0700), 0);
  ASSERT_EQ(CreateLocal(&object), S_OK);
}

TEST_F(LocalServer, ResultsTooLargeForOneMessageFailTheCallNotTheServer) {
  ComPtr<IRemoteTest> object;
  ASSERT_EQ(CreateLocal(&object), S_OK);
  UniqueVariant names, flags;
  // 700,000 names and flags take more than one message may hold.
  EXPECT_EQ(object->MakeLists(700000, names.get(), flags.get()), RPC_E_REPLY_TOO_LARGE);
  // The failed call leaves the out VARIANT empty, and the next call shows the server still serves.
  EXPECT_EQ(names->vt, VT_EMPTY);
  LONG sum = 0;
  EXPECT_EQ(object->Add(2, 3, &sum), S_OK);
  EXPECT_EQ(sum, 5);
}

TEST_F(LocalServer, AConnectionWithoutAWholeFirstFrameIsClosed) {
  ComPtr<IRemoteTest> object;
  ASSERT_EQ(CreateLocal(&object), S_OK);
  // Half a frame on a fresh connection, and nothing more.
  UniqueFd raw = ConnectSocket(EndpointPath());
  ASSERT_TRUE(raw);
  // Two bytes are only part of a frame's length, and the server must not wait on them forever.
  const unsigned char half[] = {64, 0};
  ASSERT_EQ(send(raw.get(), half, sizeof half, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof half));
  pollfd p{raw.get(), POLLIN, 0};
  // Readable within the bound means the server has acted on the connection. A recv of 0 then shows
  // it was closed.
  ASSERT_EQ(poll(&p, 1, 2 * kBound), 1) << "the server still holds the connection";
  char byte;
  EXPECT_EQ(recv(raw.get(), &byte, 1, 0), 0);
  // The server itself serves on.
  LONG sum = 0;
  EXPECT_EQ(object->Add(1, 1, &sum), S_OK);
}

TEST_F(LocalServer, ServerKilledDuringACallDisconnects) {
  ComPtr<IRemoteTest> object;
  ASSERT_EQ(CreateLocal(&object), S_OK);
  const LONG server = ServerOf(object.get());
  const std::string fifo = root_ + "/blocked";
  // The test opens the read end without blocking first, so the server's open for writing does not
  // block.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int inside = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(inside, 0);
  std::promise<HRESULT> result;
  std::thread caller([&] {
    UniqueBstr path = Bstr(ToUtf16(fifo));
    result.set_value(object->Block(path.get()));
  });
  pollfd p{inside, POLLIN, 0};
  // The byte arrives once Block has begun in the server. Only then is the server killed.
  const bool entered = poll(&p, 1, kBound) == 1;
  close(inside);
  if (entered) kill(server, SIGKILL);
  auto done = result.get_future();
  const bool returned = done.wait_for(std::chrono::milliseconds(kBound)) == std::future_status::ready;
  // If the call never returns, the server is killed anyway so that join() cannot hang.
  if (!returned) kill(server, SIGKILL);
  caller.join();
  ASSERT_TRUE(entered);
  ASSERT_TRUE(returned);
  EXPECT_EQ(done.get(), RPC_E_DISCONNECTED);
  LONG sum = 0;
  // The proxy stays disconnected for every later call.
  EXPECT_EQ(object->Add(1, 2, &sum), RPC_E_DISCONNECTED);
  object.reset();
}

TEST_F(LocalServer, CallsFromThreadsAndProcessesRunConcurrently) {
  ComPtr<IRemoteTest> object;
  ASSERT_EQ(CreateLocal(&object), S_OK);
  // Three threads of this client meet inside the server: each call waits for the others.
  std::vector<std::future<LONG>> meetings;
  for (int i = 0; i < 3; ++i) {
    meetings.push_back(std::async(std::launch::async, [&] {
      UniqueBstr group = Bstr(u"threads");
      LONG met = 0;
      object->Meet(group.get(), 3, &met);
      return met;
    }));
  }
  // Each call returns 1 only if all three were inside the server at once, which shows the calls
  // run concurrently.
  for (auto& met : meetings) EXPECT_EQ(met.get(), 1);

  // Two other processes and this one meet in the same way.
  Child first({REMOTE_CLIENT, "meet", "processes", "3"});
  Child second({REMOTE_CLIENT, "meet", "processes", "3"});
  UniqueBstr group = Bstr(u"processes");
  LONG met = 0;
  // This call completes the group of three with the two child processes.
  EXPECT_EQ(object->Meet(group.get(), 3, &met), S_OK);
  EXPECT_EQ(met, 1);
  EXPECT_EQ(first.Wait(kBound), 0);
  EXPECT_EQ(second.Wait(kBound), 0);
}

// ---- local servers: their endpoint ----

// The bytes of a first request that asks the server for a new RemoteTest.
std::vector<std::uint8_t> OpenRequest() {
  com::remote::Writer w;
  // The request kind, then the protocol version, the class, the interface and a single zero byte.
  w.U32(static_cast<std::uint32_t>(com::remote::Request::kOpen));
  w.U32(com::remote::kProtocolVersion);
  w.Guid(CLSID_RemoteTest);
  w.Guid(IID_IRemoteTest);
  w.U8(0);
  return w.Finish();
}

// True when the peer closes the connection (within the bound), whatever it sent before.
bool ClosedByPeer(int fd) {
  char buffer[256];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // A poll timeout or error counts as not closed. Data that arrives before the close is read and
    // dropped.
    if (poll(&p, 1, kBound) != 1) return false;
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return true;
  }
}

TEST_F(LocalServer, MalformedMessagesCloseOnlyTheirConnection) {
  ComPtr<IRemoteTest> object;
  ASSERT_EQ(CreateLocal(&object), S_OK);
  const auto frame = [](std::function<void(com::remote::Writer&)> body) {
    com::remote::Writer w;
    body(w);
    return w.Finish();
  };
  const auto kind = [](com::remote::Request request) { return static_cast<std::uint32_t>(request); };
  const struct {
    const char* name;
    bool openFirst;  // send a valid activation before
    std::vector<std::uint8_t> bytes;
  } cases[] = {
      {"a frame over the size limit", false,
       [] {
         // Only a length prefix that is one more than the limit, with no body.
         std::vector<std::uint8_t> bytes(4);
         const std::uint32_t length = com::remote::kMaxMessage + 1;
         std::memcpy(bytes.data(), &length, 4);
         return bytes;
       }()},
      {"an unknown first request", false, frame([](auto& w) { w.U32(99); })},
      {"a call before any session", false, frame([&](auto& w) {
         w.U32(kind(com::remote::Request::kCall));
         w.U64(1);
         w.U32(7);
       })},
      {"an activation cut short", false, frame([&](auto& w) {
         w.U32(kind(com::remote::Request::kOpen));
         w.U16(1);
       })},
      {"joining an unknown session", false, frame([&](auto& w) {
         w.U32(kind(com::remote::Request::kJoin));
         w.U64(12345);
       })},
      {"a call of an object the client never had", true, frame([&](auto& w) {
         w.U32(kind(com::remote::Request::kCall));
         w.U64(999);
         w.U32(7);
       })},
      {"a call with its arguments missing", true, frame([&](auto& w) {
         w.U32(kind(com::remote::Request::kCall));
         w.U64(1);
         w.U32(7);
         w.I32(1);
       })},
      {"a call of a slot the interface lacks", true, frame([&](auto& w) {
         w.U32(kind(com::remote::Request::kCall));
         w.U64(1);
         w.U32(400);
       })},
      {"an object passed back that the client never had", true, frame([&](auto& w) {
         w.U32(kind(com::remote::Request::kCall));
         w.U64(1);
         w.U32(21);
         w.U8(2);
         w.U64(555);
         w.U8(1);
         w.I32(0);
       })},
  };
  for (const auto& c : cases) {
    UniqueFd fd = ConnectSocket(EndpointPath());
    ASSERT_TRUE(fd) << c.name;
    // For the cases that need a session, a valid activation is made first and must be answered
    // with S_OK.
    if (c.openFirst) {
      const auto open = OpenRequest();
      ASSERT_EQ(send(fd.get(), open.data(), open.size(), MSG_NOSIGNAL), static_cast<ssize_t>(open.size()));
      com::remote::FrameReader frames;
      com::remote::Reader reply;
      ASSERT_EQ(frames.Next(fd.get(), &reply), com::remote::FrameReader::kOk) << c.name;
      ASSERT_EQ(reply.Take<HRESULT>(), S_OK) << c.name;
    }
    ASSERT_EQ(send(fd.get(), c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(c.bytes.size()));
    // Each bad message closes its own connection, while the test's object on its separate
    // connection still serves.
    EXPECT_TRUE(ClosedByPeer(fd.get())) << c.name;
    LONG sum = 0;
    EXPECT_EQ(object->Add(20, 22, &sum), S_OK) << c.name;
    EXPECT_EQ(sum, 42) << c.name;
  }
}

TEST_F(LocalServer, OnlyItsUserAndRootReachIt) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  ComPtr<IRemoteTest> object;
  ASSERT_EQ(CreateLocal(&object), S_OK);
  // Let others walk down to the run directory; what it holds is the server's to guard.
  ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
  ASSERT_EQ(chmod((root_ + "/run").c_str(), 0755), 0);
  const std::string runDir = root_ + "/run/com";
  char target[4096] = {};
  // The endpoint is a symbolic link, so the socket's permissions are changed on its target.
  ASSERT_GT(readlink(EndpointPath().c_str(), target, sizeof target - 1), 0);
  const struct {
    const char* name;
    bool opened;  // the directory and socket opened to everyone: the server's own check refuses
  } cases[] = {{"directory closed to others", false}, {"directory and socket open to everyone", true}};
  const auto request = OpenRequest();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(EndpointPath().size(), sizeof address.sun_path);
  // The address is built before forking, so the child needs no allocation.
  EndpointPath().copy(address.sun_path, EndpointPath().size());
  for (const auto& c : cases) {
    ASSERT_EQ(chmod(runDir.c_str(), c.opened ? 0755 : 0700), 0);
    ASSERT_EQ(chmod(target, c.opened ? 0666 : 0600), 0);
    // The child makes only system calls: it was forked from a process with threads.
    const pid_t child = fork();
    if (child == 0) {
      // The alarm kills the child if it hangs for kBound in seconds.
      alarm(kBound / 1000);
      if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
      const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
      // Exit status 0 means the child was refused: connect failed with EACCES, the send failed, or
      // the connection closed without a reply. Status 1 means it got a reply. Statuses 3 and 4
      // mean the setup or connect failed in some other way.
      if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) _exit(errno == EACCES ? 0 : 4);
      if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) _exit(0);
      char reply[64];
      _exit(recv(fd, reply, sizeof reply, 0) > 0 ? 1 : 0);
    }
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // Both cases must refuse the other user, whether the file permissions do it or the server's
    // own check does.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.name << ": " << status;
  }
  LONG sum = 0;
  EXPECT_EQ(object->Add(1, 1, &sum), S_OK);
}

}  // namespace
