// The manager's calls on the service database and on running services. Starting lives in
// start.cpp, the service process's side in dispatcher.cpp.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/core/root.h"
#include "platform/core/text.h"
#include "platform/core/unix_socket.h"
#include "platform/services/admin.h"
#include "platform/services/database.h"
#include "platform/services/handles.h"
#include "platform/services/run_state.h"

namespace svc {

namespace {

constexpr DWORD kGenericRead = 0x80000000u;
constexpr DWORD kGenericWrite = 0x40000000u;
constexpr DWORD kGenericExecute = 0x20000000u;
constexpr DWORD kGenericAll = 0x10000000u;
constexpr DWORD kStandardRights = 0x000F0000u;  // DELETE, READ_CONTROL, WRITE_DAC, WRITE_OWNER
constexpr DWORD kReadControl = 0x00020000u;

struct GenericMapping {
  DWORD read, write, execute, all;
};
constexpr GenericMapping kManagerMapping{kReadControl | SC_MANAGER_ENUMERATE_SERVICE | SC_MANAGER_QUERY_LOCK_STATUS,
                                         kReadControl | SC_MANAGER_CREATE_SERVICE | SC_MANAGER_MODIFY_BOOT_CONFIG,
                                         kReadControl | SC_MANAGER_CONNECT | SC_MANAGER_LOCK, SC_MANAGER_ALL_ACCESS};
constexpr GenericMapping kServiceMapping{
    kReadControl | SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | SERVICE_INTERROGATE | SERVICE_ENUMERATE_DEPENDENTS,
    kReadControl | SERVICE_CHANGE_CONFIG,
    kReadControl | SERVICE_START | SERVICE_STOP | SERVICE_PAUSE_CONTINUE | SERVICE_USER_DEFINED_CONTROL,
    SERVICE_ALL_ACCESS};

// What a caller who does not administer this platform root may hold: looking, not changing.
constexpr DWORD kManagerReadOnly =
    kReadControl | SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE | SC_MANAGER_QUERY_LOCK_STATUS;
constexpr DWORD kServiceReadOnly =
    kReadControl | SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | SERVICE_ENUMERATE_DEPENDENTS | SERVICE_INTERROGATE;

// Access asked for, generic rights mapped; false when it holds bits no right has.
bool MapAccess(DWORD access, const GenericMapping& mapping, DWORD all, DWORD* mapped) {
  DWORD result = access & ~(kGenericRead | kGenericWrite | kGenericExecute | kGenericAll);
  if (access & kGenericRead) result |= mapping.read;
  if (access & kGenericWrite) result |= mapping.write;
  if (access & kGenericExecute) result |= mapping.execute;
  if (access & kGenericAll) result |= mapping.all;
  if ((result & ~(all | kStandardRights)) != 0) return false;
  *mapped = result;
  return true;
}

// Root and the owner of the platform root administer it. A root that does not exist yet is
// made first, as every other command makes it, and is then its maker's.
bool CallerAdministers() {
  if (geteuid() == 0) return true;
  PreparePlatRoot();
  struct stat st {};
  return stat(PlatRoot().c_str(), &st) == 0 && st.st_uid == geteuid();
}

SC_HANDLE NewHandle(bool manager, DWORD access, std::u16string name) {
  return reinterpret_cast<SC_HANDLE>(InsertHandle(std::make_shared<ScObject>(manager, access, std::move(name))));
}

template <class T>
T Fail(DWORD error, T result) {
  SetLastError(error);
  return result;
}

BOOL Succeed() {
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

// The built-in RPC service as the database would describe it.
ServiceConfig BuiltInConfig() {
  ServiceConfig config;
  config.name = kBuiltInService;
  config.type = 0x20;  // a shared process
  config.start = SERVICE_AUTO_START;
  config.displayName = u"Remote Procedure Call (RPC)";
  config.objectName = u"LocalSystem";
  return config;
}

SERVICE_STATUS BuiltInStatus() { return {0x20, SERVICE_RUNNING, 0, 0, 0, 0, 0}; }

// The right ControlService needs for a control; 0 for a control it never sends.
DWORD ControlRight(DWORD control) {
  switch (control) {
    case SERVICE_CONTROL_STOP: return SERVICE_STOP;
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE:
    case SERVICE_CONTROL_PARAMCHANGE: return SERVICE_PAUSE_CONTINUE;
    case SERVICE_CONTROL_INTERROGATE: return SERVICE_INTERROGATE;
    default: return control >= 128 && control <= 255 ? SERVICE_USER_DEFINED_CONTROL : 0;
  }
}

bool SendAll(int fd, const void* data, std::size_t size) {
  return send(fd, data, size, MSG_NOSIGNAL) == static_cast<ssize_t>(size);
}

}  // namespace

std::shared_ptr<ScObject> Resolve(SC_HANDLE handle, bool manager, DWORD needed) {
  auto object = LookupHandleAs<ScObject>(reinterpret_cast<HANDLE>(handle));
  if (!object || object->manager != manager) return Fail(ERROR_INVALID_HANDLE, std::shared_ptr<ScObject>());
  if ((object->access & needed) != needed) return Fail(ERROR_ACCESS_DENIED, std::shared_ptr<ScObject>());
  return object;
}

namespace {

// Sends one control to the service's dispatcher and waits at most `waitMilliseconds` for the
// handler to return. 0 and the status afterwards, or why it was not delivered.
DWORD SendControl(std::u16string_view name, DWORD control, DWORD waitMilliseconds, SERVICE_STATUS* status) {
  const ServicePaths paths = PathsOf(name);
  if (paths.control.empty() || !IsRunning(paths.lock)) return ERROR_SERVICE_NOT_ACTIVE;
  UniqueFd fd = ConnectSocket(paths.control);
  // Running but not listening: the process is on its way in or out.
  if (!fd) return errno == EPERM ? ERROR_ACCESS_DENIED : ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
  const ControlRequest request{kControlMagic, control};
  if (!SendAll(fd.get(), &request, sizeof request)) return ERROR_SERVICE_NOT_ACTIVE;
  ControlReply reply{};
  std::size_t got = 0;
  const DWORD start = GetTickCount();
  while (got < sizeof reply) {
    const DWORD spent = GetTickCount() - start;
    if (spent >= waitMilliseconds) return ERROR_SERVICE_REQUEST_TIMEOUT;
    if (!WaitReadable(fd.get(), static_cast<int>(waitMilliseconds - spent))) continue;
    const ssize_t n = recv(fd.get(), reinterpret_cast<char*>(&reply) + got, sizeof reply - got, 0);
    if (n < 0 && errno == EINTR) continue;
    // The process ended while its handler ran.
    if (n <= 0) return ERROR_SERVICE_NOT_ACTIVE;
    got += static_cast<std::size_t>(n);
  }
  if (reply.magic != kControlMagic) return ERROR_SERVICE_NOT_ACTIVE;
  if (status != nullptr) *status = reply.status;
  return reply.error;
}

}  // namespace

}  // namespace svc

using namespace svc;

SC_HANDLE OpenSCManagerW(LPCWSTR machineName, LPCWSTR databaseName, DWORD access) {
  if (machineName != nullptr && *machineName != 0) {
    WCHAR self[32];
    DWORD size = 32;
    std::u16string_view machine = WideView(machineName);
    if (machine.substr(0, 2) == u"\\\\") machine.remove_prefix(2);
    if (!GetComputerNameW(self, &size) || !EqualNoCase(machine, std::u16string_view(self, size)))
      return Fail(static_cast<DWORD>(RPC_S_SERVER_UNAVAILABLE), SC_HANDLE{});
  }
  if (databaseName != nullptr && *databaseName != 0 && !EqualNoCase(WideView(databaseName), u"ServicesActive"))
    return Fail(static_cast<DWORD>(ERROR_INVALID_NAME), SC_HANDLE{});
  DWORD mapped = 0;
  if (!MapAccess(access, kManagerMapping, SC_MANAGER_ALL_ACCESS, &mapped))
    return Fail(static_cast<DWORD>(ERROR_ACCESS_DENIED), SC_HANDLE{});
  if (!CallerAdministers() && (mapped & ~kManagerReadOnly) != 0)
    return Fail(static_cast<DWORD>(ERROR_ACCESS_DENIED), SC_HANDLE{});
  SetLastError(ERROR_SUCCESS);
  return NewHandle(true, mapped | SC_MANAGER_CONNECT, {});
}

SC_HANDLE CreateServiceW(SC_HANDLE manager, LPCWSTR serviceName, LPCWSTR displayName, DWORD access, DWORD serviceType,
                         DWORD startType, DWORD errorControl, LPCWSTR binaryPathName, LPCWSTR loadOrderGroup,
                         LPDWORD tagId, LPCWSTR dependencies, LPCWSTR serviceStartName, LPCWSTR password) {
  if (!Resolve(manager, true, SC_MANAGER_CREATE_SERVICE)) return nullptr;
  const std::u16string_view name = WideView(serviceName);
  if (!ValidServiceName(name)) return Fail(static_cast<DWORD>(ERROR_INVALID_NAME), SC_HANDLE{});
  const std::u16string_view account = WideView(serviceStartName);
  const bool localSystem =
      account.empty() || EqualNoCase(account, u"LocalSystem") || EqualNoCase(account, u".\\LocalSystem");
  if (serviceType != SERVICE_WIN32_OWN_PROCESS || startType < SERVICE_AUTO_START || startType > SERVICE_DISABLED ||
      errorControl > 3 || WideView(binaryPathName).empty() || !WideView(loadOrderGroup).empty() || tagId != nullptr ||
      !localSystem || !WideView(password).empty())
    return Fail(static_cast<DWORD>(ERROR_INVALID_PARAMETER), SC_HANDLE{});
  DWORD mapped = 0;
  if (!MapAccess(access, kServiceMapping, SERVICE_ALL_ACCESS, &mapped))
    return Fail(static_cast<DWORD>(ERROR_ACCESS_DENIED), SC_HANDLE{});
  if (IsBuiltIn(name)) return Fail(static_cast<DWORD>(ERROR_SERVICE_EXISTS), SC_HANDLE{});
  ServiceConfig config;
  config.name = std::u16string(name);
  config.type = serviceType;
  config.start = startType;
  config.errorControl = errorControl;
  config.imagePath = std::u16string(WideView(binaryPathName));
  config.displayName = WideView(displayName).empty() ? config.name : std::u16string(WideView(displayName));
  config.objectName = u"LocalSystem";
  for (const WCHAR* d = dependencies; d != nullptr && *d != 0; d += WideLength(d) + 1) {
    if (!ValidServiceName(WideView(d))) return Fail(static_cast<DWORD>(ERROR_INVALID_PARAMETER), SC_HANDLE{});
    config.dependencies.emplace_back(WideView(d));
  }
  ReapIfMarked(name);
  const LONG rc = WriteNewService(config);
  if (rc != ERROR_SUCCESS) return Fail(static_cast<DWORD>(rc), SC_HANDLE{});
  // A service of this name that existed before leaves no status behind.
  if (const ServicePaths paths = PathsOf(name); !paths.status.empty() && !IsRunning(paths.lock))
    unlink(paths.status.c_str());
  SetLastError(ERROR_SUCCESS);
  return NewHandle(false, mapped, config.name);
}

SC_HANDLE OpenServiceW(SC_HANDLE manager, LPCWSTR serviceName, DWORD access) {
  if (!Resolve(manager, true, SC_MANAGER_CONNECT)) return nullptr;
  const std::u16string_view name = WideView(serviceName);
  if (!ValidServiceName(name)) return Fail(static_cast<DWORD>(ERROR_INVALID_NAME), SC_HANDLE{});
  DWORD mapped = 0;
  if (!MapAccess(access, kServiceMapping, SERVICE_ALL_ACCESS, &mapped))
    return Fail(static_cast<DWORD>(ERROR_ACCESS_DENIED), SC_HANDLE{});
  if (!CallerAdministers() && (mapped & ~kServiceReadOnly) != 0)
    return Fail(static_cast<DWORD>(ERROR_ACCESS_DENIED), SC_HANDLE{});
  if (!IsBuiltIn(name)) {
    ReapIfMarked(name);
    ServiceConfig config;
    if (const LONG rc = ReadConfig(name, &config); rc != ERROR_SUCCESS)
      return Fail(static_cast<DWORD>(rc), SC_HANDLE{});
  }
  SetLastError(ERROR_SUCCESS);
  return NewHandle(false, mapped, std::u16string(name));
}

BOOL DeleteService(SC_HANDLE service) {
  const auto object = Resolve(service, false, SERVICE_DELETE);
  if (!object) return FALSE;
  if (IsBuiltIn(object->name)) return Fail(static_cast<DWORD>(ERROR_ACCESS_DENIED), FALSE);
  ServiceConfig config;
  if (const LONG rc = ReadConfig(object->name, &config); rc != ERROR_SUCCESS)
    return Fail(static_cast<DWORD>(rc), FALSE);
  if (config.markedForDelete) return Fail(static_cast<DWORD>(ERROR_SERVICE_MARKED_FOR_DELETE), FALSE);
  const ServicePaths paths = PathsOf(object->name);
  LONG rc = MarkForDelete(object->name);
  // Marked first, then looked at: a supervisor that ends the service in between removes it
  // itself; otherwise it goes now.
  if (rc == ERROR_SUCCESS && !paths.lock.empty() && !IsRunning(paths.lock)) rc = RemoveService(object->name);
  if (rc != ERROR_SUCCESS) return Fail(static_cast<DWORD>(rc), FALSE);
  return Succeed();
}

BOOL CloseServiceHandle(SC_HANDLE handle) {
  if (!LookupHandleAs<ScObject>(reinterpret_cast<HANDLE>(handle)))
    return Fail(static_cast<DWORD>(ERROR_INVALID_HANDLE), FALSE);
  return CloseHandle(reinterpret_cast<HANDLE>(handle));
}

BOOL ChangeServiceConfig2W(SC_HANDLE service, DWORD infoLevel, LPVOID info) {
  const auto object = Resolve(service, false, SERVICE_CHANGE_CONFIG);
  if (!object) return FALSE;
  if (infoLevel != SERVICE_CONFIG_DESCRIPTION) return Fail(static_cast<DWORD>(ERROR_INVALID_LEVEL), FALSE);
  if (info == nullptr) return Fail(static_cast<DWORD>(ERROR_INVALID_PARAMETER), FALSE);
  if (IsBuiltIn(object->name)) return Fail(static_cast<DWORD>(ERROR_ACCESS_DENIED), FALSE);
  ServiceConfig config;
  if (const LONG rc = ReadConfig(object->name, &config); rc != ERROR_SUCCESS)
    return Fail(static_cast<DWORD>(rc), FALSE);
  if (config.markedForDelete) return Fail(static_cast<DWORD>(ERROR_SERVICE_MARKED_FOR_DELETE), FALSE);
  const auto* description = static_cast<const SERVICE_DESCRIPTIONW*>(info);
  if (const LONG rc = WriteDescription(object->name, WideView(description->lpDescription)); rc != ERROR_SUCCESS)
    return Fail(static_cast<DWORD>(rc), FALSE);
  return Succeed();
}

namespace {

// Lays out a configuration in the caller's buffer: the record, then its strings.
class ConfigWriter {
 public:
  ConfigWriter(BYTE* buffer, DWORD size, std::size_t head) : buffer_(buffer), size_(size), used_(head) {}
  // Places `text` (a list when `list`) and returns where it went; counts the space either way.
  LPWSTR Put(const std::u16string& text) {
    const std::size_t bytes = (text.size() + 1) * sizeof(WCHAR);
    used_ = (used_ + alignof(WCHAR) - 1) & ~(alignof(WCHAR) - 1);
    LPWSTR place = nullptr;
    if (buffer_ != nullptr && used_ + bytes <= size_) {
      place = reinterpret_cast<LPWSTR>(buffer_ + used_);
      std::memcpy(place, text.c_str(), bytes);
    }
    used_ += bytes;
    return place;
  }
  std::size_t used() const { return used_; }
  bool fits() const { return buffer_ != nullptr && used_ <= size_; }

 private:
  BYTE* buffer_;
  DWORD size_;
  std::size_t used_;
};

bool ConfigOf(const ScObject& object, ServiceConfig* config) {
  if (IsBuiltIn(object.name)) {
    *config = BuiltInConfig();
    return true;
  }
  const LONG rc = ReadConfig(object.name, config);
  SetLastError(static_cast<DWORD>(rc));
  return rc == ERROR_SUCCESS;
}

}  // namespace

BOOL QueryServiceConfigW(SC_HANDLE service, QUERY_SERVICE_CONFIGW* config, DWORD bufSize, LPDWORD bytesNeeded) {
  const auto object = Resolve(service, false, SERVICE_QUERY_CONFIG);
  if (!object) return FALSE;
  if (bytesNeeded == nullptr) return Fail(static_cast<DWORD>(ERROR_INVALID_PARAMETER), FALSE);
  ServiceConfig read;
  if (!ConfigOf(*object, &read)) return FALSE;
  std::u16string depends;
  for (const auto& d : read.dependencies) depends += d + u'\0';
  ConfigWriter writer(reinterpret_cast<BYTE*>(config), bufSize, sizeof(QUERY_SERVICE_CONFIGW));
  const bool room = config != nullptr && bufSize >= sizeof(QUERY_SERVICE_CONFIGW);
  QUERY_SERVICE_CONFIGW head{read.type, read.start, read.errorControl, nullptr, nullptr, 0, nullptr, nullptr, nullptr};
  head.lpBinaryPathName = writer.Put(read.imagePath);
  head.lpLoadOrderGroup = writer.Put(u"");
  head.lpDependencies = writer.Put(depends);
  head.lpServiceStartName = writer.Put(read.objectName);
  head.lpDisplayName = writer.Put(read.displayName);
  *bytesNeeded = static_cast<DWORD>(writer.used());
  if (!room || !writer.fits()) return Fail(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), FALSE);
  *config = head;
  return Succeed();
}

BOOL QueryServiceConfig2W(SC_HANDLE service, DWORD infoLevel, LPBYTE buffer, DWORD bufSize, LPDWORD bytesNeeded) {
  const auto object = Resolve(service, false, SERVICE_QUERY_CONFIG);
  if (!object) return FALSE;
  if (infoLevel != SERVICE_CONFIG_DESCRIPTION) return Fail(static_cast<DWORD>(ERROR_INVALID_LEVEL), FALSE);
  if (bytesNeeded == nullptr) return Fail(static_cast<DWORD>(ERROR_INVALID_PARAMETER), FALSE);
  ServiceConfig read;
  if (!ConfigOf(*object, &read)) return FALSE;
  ConfigWriter writer(buffer, bufSize, sizeof(SERVICE_DESCRIPTIONW));
  SERVICE_DESCRIPTIONW head{read.description.empty() ? nullptr : writer.Put(read.description)};
  *bytesNeeded = static_cast<DWORD>(writer.used());
  if (buffer == nullptr || bufSize < sizeof head || !writer.fits())
    return Fail(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), FALSE);
  std::memcpy(buffer, &head, sizeof head);
  return Succeed();
}

namespace {

// The state of the service `name`: 0, or why it cannot be told.
DWORD RunStateOf(const std::u16string& name, ServiceRunState* state) {
  ServiceRunState result;
  if (IsBuiltIn(name)) {
    result.status = BuiltInStatus();
    result.running = true;
    *state = result;
    return 0;
  }
  const ServicePaths paths = PathsOf(name);
  if (paths.lock.empty()) return ERROR_PATH_NOT_FOUND;
  // The lock is looked at before the record: a service that ends in between shows its last
  // report as running once more, never a stale record as running.
  result.running = IsRunning(paths.lock);
  // The configuration is read only for a service that does not run: one that runs exists (a
  // delete only marks it until it stops), and a status query, which a start polls, then reads
  // no registry.
  ServiceConfig config;
  if (!result.running) {
    if (const LONG rc = ReadConfig(name, &config); rc != ERROR_SUCCESS) return static_cast<DWORD>(rc);
  }
  StatusRecord record;
  const bool known = ReadStatus(paths.status, &record);
  result.status = VisibleStatus(known ? &record : nullptr, result.running);
  if (known) {
    result.processId = result.running ? static_cast<DWORD>(record.pid) : 0;
    result.lastProcessId = static_cast<DWORD>(record.pid);
    // Set by the supervisor once the process has ended.
    result.processExit = record.processExit;
  }
  if (!result.running && config.markedForDelete) RemoveService(name);
  *state = result;
  return 0;
}

// False when nothing listens on the service's control socket: its start has not reached the
// dispatcher, or its process ended and the supervisor cannot record it.
bool DispatcherListens(std::u16string_view name) {
  const ServicePaths paths = PathsOf(name);
  if (paths.control.empty()) return true;
  const UniqueFd fd = ConnectSocket(paths.control);
  return fd || (errno != ECONNREFUSED && errno != ENOENT);
}

// A stop of a running service without a dispatcher, which no control could reach: whatever
// holds its run lock is ended, and the status afterwards told.
BOOL EndWithoutDispatcher(std::u16string_view name, SERVICE_STATUS* status) {
  if (!EndRunLockHolders(PathsOf(name), static_cast<int>(kControlWaitMilliseconds)))
    return Fail(static_cast<DWORD>(ERROR_SERVICE_REQUEST_TIMEOUT), FALSE);
  ServiceRunState state;
  if (const DWORD error = RunStateOf(std::u16string(name), &state); error != 0) return Fail(error, FALSE);
  *status = state.status;
  return Succeed();
}

}  // namespace

BOOL QueryServiceRunState(SC_HANDLE service, ServiceRunState* state) {
  const auto object = Resolve(service, false, SERVICE_QUERY_STATUS);
  if (!object) return FALSE;
  if (state == nullptr) return Fail(static_cast<DWORD>(ERROR_INVALID_PARAMETER), FALSE);
  const DWORD error = RunStateOf(object->name, state);
  return error == 0 ? Succeed() : Fail(error, FALSE);
}

BOOL QueryServiceStatus(SC_HANDLE service, SERVICE_STATUS* status) {
  if (status == nullptr) return Fail(static_cast<DWORD>(ERROR_INVALID_PARAMETER), FALSE);
  ServiceRunState state;
  if (!QueryServiceRunState(service, &state)) return FALSE;
  *status = state.status;
  return TRUE;
}

BOOL ControlService(SC_HANDLE service, DWORD control, SERVICE_STATUS* status) {
  const DWORD right = ControlRight(control);
  if (right == 0) {
    // Unknown codes and SHUTDOWN, which only the system's shutdown sends.
    if (!Resolve(service, false, 0)) return FALSE;
    return Fail(static_cast<DWORD>(ERROR_INVALID_PARAMETER), FALSE);
  }
  const auto object = Resolve(service, false, right);
  if (!object) return FALSE;
  if (status == nullptr) return Fail(static_cast<DWORD>(ERROR_INVALID_PARAMETER), FALSE);
  if (IsBuiltIn(object->name)) {
    *status = BuiltInStatus();
    const DWORD refusal = ControlRefusal(*status, control);
    return refusal == 0 ? Succeed() : Fail(refusal, FALSE);
  }
  ServiceRunState state;
  if (const DWORD error = RunStateOf(object->name, &state); error != 0) return Fail(error, FALSE);
  *status = state.status;
  if (!state.running) return Fail(static_cast<DWORD>(ERROR_SERVICE_NOT_ACTIVE), FALSE);
  if (control == SERVICE_CONTROL_STOP && state.status.dwCurrentState != SERVICE_STOPPED &&
      !DispatcherListens(object->name))
    return EndWithoutDispatcher(object->name, status);
  // The service's dispatcher decides; asking the record first spares a round trip for the
  // refusals it would give.
  if (const DWORD refusal = ControlRefusal(state.status, control); refusal != 0) return Fail(refusal, FALSE);
  const DWORD error = SendControl(object->name, control, kControlWaitMilliseconds, status);
  return error == 0 ? Succeed() : Fail(error, FALSE);
}

BOOL EnumServiceNames(SC_HANDLE manager, std::vector<std::u16string>* names) {
  if (!Resolve(manager, true, SC_MANAGER_ENUMERATE_SERVICE)) return FALSE;
  if (names == nullptr) return Fail(static_cast<DWORD>(ERROR_INVALID_PARAMETER), FALSE);
  if (const LONG rc = ServiceNames(names); rc != ERROR_SUCCESS) return Fail(static_cast<DWORD>(rc), FALSE);
  std::erase_if(*names, [](const std::u16string& name) { return ReapIfMarked(name); });
  return Succeed();
}
