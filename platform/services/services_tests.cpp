// The service control manager with real service processes in a temporary platform root.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/handles.h"
#include "platform/core/text.h"
#include "platform/registry/registry.h"
#include "platform/services/admin.h"
#include "platform/services/run_state.h"
#include "platform/services/services.h"

namespace {

constexpr int kBoundMs = 30000;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Owns a service handle.
class Sc {
 public:
  Sc(SC_HANDLE h = nullptr) : h_(h) {}
  ~Sc() {
    if (h_ != nullptr) CloseServiceHandle(h_);
  }
  Sc(const Sc&) = delete;
  Sc& operator=(const Sc&) = delete;
  Sc(Sc&& o) noexcept : h_(o.h_) { o.h_ = nullptr; }
  Sc& operator=(Sc&& o) noexcept {
    std::swap(h_, o.h_);
    return *this;
  }
  SC_HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  SC_HANDLE h_;
};

// A fresh platform root per test; services still running at the end are ended, and what
// their sanitizers reported fails the test.
class ServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/plat-services-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    setenv("PLAT_ROOT", root_.c_str(), 1);
    manager_ = Sc(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    ASSERT_TRUE(manager_);
  }

  void TearDown() override {
    std::vector<std::u16string> names;
    EnumServiceNames(manager_.get(), &names);
    for (const auto& name : names) {
      const svc::ServicePaths paths = svc::PathsOf(name);
      svc::StatusRecord record;
      if (svc::IsRunning(paths.lock) && svc::ReadStatus(paths.status, &record)) svc::KillServiceProcess(record);
      EXPECT_TRUE(WaitUntil([&] { return !svc::IsRunning(paths.lock); })) << ToUtf8(name);
      const std::string log = ReadFile(paths.log);
      EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
      EXPECT_EQ(log.find("runtime error"), std::string::npos) << log;
    }
    manager_ = Sc();
    std::string rm = "rm -rf '" + root_ + "'";
    (void)!std::system(rm.c_str());
    unsetenv("PLAT_ROOT");
  }

  template <class F>
  static bool WaitUntil(F done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBoundMs);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

  Sc Create(const std::u16string& name, const std::string& mode = "normal", DWORD start = SERVICE_DEMAND_START,
            const std::u16string& dependencies = u"") {
    const std::u16string path = ToUtf16(std::string(TEST_SERVICE) + " " + mode);
    std::u16string deps = dependencies;
    for (auto& c : deps)
      if (c == u',') c = u'\0';
    if (!deps.empty()) deps += u'\0';
    return Sc(CreateServiceW(manager_.get(), name.c_str(), nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                             start, SERVICE_ERROR_NORMAL, path.c_str(), nullptr, nullptr,
                             deps.empty() ? nullptr : deps.c_str(), nullptr, nullptr));
  }

  static SERVICE_STATUS Status(SC_HANDLE service) {
    SERVICE_STATUS status{};
    EXPECT_TRUE(QueryServiceStatus(service, &status)) << GetLastError();
    return status;
  }

  bool WaitForState(SC_HANDLE service, DWORD state) {
    return WaitUntil([&] { return Status(service).dwCurrentState == state; });
  }

  std::string Controls(const std::string& name) { return ReadFile(root_ + "/" + name + ".controls"); }

  std::string root_;
  Sc manager_;
};

TEST_F(ServicesTest, StopIsRefusedUntilTheServiceAcceptsIt) {
  Sc service = Create(u"Keeper");
  ASSERT_TRUE(service);
  ASSERT_TRUE(StartServiceW(service.get(), 0, nullptr)) << GetLastError();
  ASSERT_TRUE(WaitForState(service.get(), SERVICE_RUNNING));
  EXPECT_EQ(Status(service.get()).dwControlsAccepted, SERVICE_ACCEPT_SHUTDOWN);

  SERVICE_STATUS status{};
  EXPECT_FALSE(ControlService(service.get(), SERVICE_CONTROL_STOP, &status));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_SERVICE_CONTROL));
  EXPECT_EQ(status.dwCurrentState, SERVICE_RUNNING);
  EXPECT_EQ(Controls("Keeper"), "") << "a refused control never reaches the handler";

  ASSERT_TRUE(ControlService(service.get(), 128, &status)) << GetLastError();
  EXPECT_EQ(status.dwControlsAccepted, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN);
  ASSERT_TRUE(ControlService(service.get(), SERVICE_CONTROL_STOP, &status)) << GetLastError();
  EXPECT_EQ(status.dwCurrentState, SERVICE_STOP_PENDING);
  EXPECT_EQ(Controls("Keeper"), "128 dispatcher\n1 dispatcher\n");
  ASSERT_TRUE(WaitForState(service.get(), SERVICE_STOPPED));
  EXPECT_EQ(Status(service.get()).dwWin32ExitCode, 0u);

  EXPECT_FALSE(ControlService(service.get(), SERVICE_CONTROL_INTERROGATE, &status));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_NOT_ACTIVE));
}

}  // namespace
