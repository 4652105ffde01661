// plat sc: the service control manager from a shell.
//   plat sc create NAME --binpath PATH [--start auto|demand|disabled] [--display TEXT] [--depend NAME,...]
//   plat sc description NAME TEXT
//   plat sc start|stop|query|qc|delete NAME
//   plat sc control NAME CODE
//   plat sc list
// Exit code 0 on success; 1 with the platform's error number and text; 2 for usage errors.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/core/text.h"
#include "platform/services/admin.h"
#include "platform/services/sc_handle.h"
#include "platform/services/services.h"
#include "tools/plat_commands.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: plat sc create NAME --binpath PATH [--start auto|demand|disabled] [--display TEXT]\n"
               "                   [--depend NAME,...]\n"
               "       plat sc description NAME TEXT\n"
               "       plat sc start NAME\n"
               "       plat sc stop NAME\n"
               "       plat sc control NAME CODE     CODE: 1-4, 6 or 128-255\n"
               "       plat sc query NAME            state, accepted controls, exit codes, process\n"
               "       plat sc qc NAME               configuration\n"
               "       plat sc delete NAME\n"
               "       plat sc list\n");
  return 2;
}

int Fail(DWORD error) {
  std::fprintf(stderr, "ERROR: %u: %s\n", error, ErrorText(static_cast<LONG>(error)).c_str());
  return 1;
}

const char* StateName(DWORD state) {
  static const char* const names[] = {"UNKNOWN", "STOPPED",          "START_PENDING", "STOP_PENDING",
                                      "RUNNING", "CONTINUE_PENDING", "PAUSE_PENDING", "PAUSED"};
  return state < 8 ? names[state] : "UNKNOWN";
}

std::string AcceptedNames(DWORD accepted) {
  struct Flag {
    DWORD bit;
    const char* name;
  };
  static constexpr Flag kFlags[] = {{SERVICE_ACCEPT_STOP, "STOP"},
                                    {SERVICE_ACCEPT_PAUSE_CONTINUE, "PAUSE_CONTINUE"},
                                    {SERVICE_ACCEPT_SHUTDOWN, "SHUTDOWN"},
                                    {SERVICE_ACCEPT_PARAMCHANGE, "PARAMCHANGE"}};
  std::string text;
  for (const auto& f : kFlags)
    if (accepted & f.bit) text += (text.empty() ? "" : ", ") + std::string(f.name);
  return text.empty() ? "none" : text;
}

const char* StartName(DWORD start) {
  switch (start) {
    case SERVICE_AUTO_START: return "AUTO_START";
    case SERVICE_DEMAND_START: return "DEMAND_START";
    case SERVICE_DISABLED: return "DISABLED";
    default: return "UNKNOWN";
  }
}

bool ParseStart(const std::string& text, DWORD* start) {
  if (text == "auto") *start = SERVICE_AUTO_START;
  else if (text == "demand") *start = SERVICE_DEMAND_START;
  else if (text == "disabled") *start = SERVICE_DISABLED;
  else return false;
  return true;
}

// A control code: decimal, 1 to 255.
bool ParseCode(const std::string& text, DWORD* code) {
  if (text.empty() || text.size() > 3) return false;
  DWORD value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<DWORD>(c - '0');
  }
  if (value == 0 || value > 255) return false;
  *code = value;
  return true;
}

void PrintStatus(const std::string& name, const SERVICE_STATUS& status) {
  std::printf("SERVICE_NAME: %s\nSTATE: %u %s\nACCEPTED: 0x%X (%s)\n", name.c_str(), status.dwCurrentState,
              StateName(status.dwCurrentState), status.dwControlsAccepted,
              AcceptedNames(status.dwControlsAccepted).c_str());
}

int Create(SC_HANDLE manager, const std::string& name, int argc, char** argv) {
  std::string binpath, display, depend;
  DWORD start = SERVICE_DEMAND_START;
  bool haveBinpath = false;
  for (int i = 0; i < argc; i += 2) {
    const std::string option = argv[i];
    if (i + 1 >= argc) return Usage();
    const std::string value = argv[i + 1];
    if (option == "--binpath") {
      binpath = value;
      haveBinpath = true;
    } else if (option == "--start") {
      if (!ParseStart(value, &start)) return Usage();
    } else if (option == "--display") {
      display = value;
    } else if (option == "--depend") {
      depend = value;
    } else {
      return Usage();
    }
  }
  if (!haveBinpath) return Usage();
  std::u16string dependencies = ToUtf16(depend);
  for (auto& c : dependencies)
    if (c == u',') c = u'\0';
  if (!dependencies.empty()) dependencies += u'\0';
  const std::u16string wideName = ToUtf16(name), wideBinpath = ToUtf16(binpath), wideDisplay = ToUtf16(display);
  UniqueScHandle service(CreateServiceW(manager, wideName.c_str(), display.empty() ? nullptr : wideDisplay.c_str(),
                                        SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, start, SERVICE_ERROR_NORMAL,
                                        wideBinpath.c_str(), nullptr, nullptr,
                                        dependencies.empty() ? nullptr : dependencies.c_str(), nullptr, nullptr));
  if (!service) return Fail(GetLastError());
  std::printf("[SC] CreateService SUCCESS\n");
  return 0;
}

int Query(SC_HANDLE service, const std::string& name) {
  ServiceRunState state;
  if (!QueryServiceRunState(service, &state)) return Fail(GetLastError());
  PrintStatus(name, state.status);
  std::printf("WIN32_EXIT_CODE: %u (0x%X)\nSERVICE_EXIT_CODE: %u (0x%X)\nCHECKPOINT: 0x%X\nWAIT_HINT: 0x%X\nPID: %u\n",
              state.status.dwWin32ExitCode, state.status.dwWin32ExitCode, state.status.dwServiceSpecificExitCode,
              state.status.dwServiceSpecificExitCode, state.status.dwCheckPoint, state.status.dwWaitHint,
              state.processId);
  if (state.processExit >= 0) {
    if (state.processExit > 128)
      std::printf("PROCESS_EXIT: %d (signal %d)\n", state.processExit, state.processExit - 128);
    else std::printf("PROCESS_EXIT: %d\n", state.processExit);
  }
  return 0;
}

int QueryConfig(SC_HANDLE service, const std::string& name) {
  DWORD needed = 0;
  QueryServiceConfigW(service, nullptr, 0, &needed);
  if (GetLastError() != static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER)) return Fail(GetLastError());
  std::vector<std::uint64_t> buffer((needed + 7) / 8);
  auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
  if (!QueryServiceConfigW(service, config, needed, &needed)) return Fail(GetLastError());
  std::string dependencies;
  for (const WCHAR* d = config->lpDependencies; d != nullptr && *d != 0; d += WideLength(d) + 1)
    dependencies += (dependencies.empty() ? "" : ",") + ToUtf8(WideView(d));
  std::printf(
      "SERVICE_NAME: %s\nTYPE: 0x%X\nSTART_TYPE: %u %s\nERROR_CONTROL: %u\nBINARY_PATH_NAME: %s\n"
      "DEPENDENCIES: %s\nSERVICE_START_NAME: %s\nDISPLAY_NAME: %s\n",
      name.c_str(), config->dwServiceType, config->dwStartType, StartName(config->dwStartType), config->dwErrorControl,
      ToUtf8(WideView(config->lpBinaryPathName)).c_str(), dependencies.c_str(),
      ToUtf8(WideView(config->lpServiceStartName)).c_str(), ToUtf8(WideView(config->lpDisplayName)).c_str());
  QueryServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION, nullptr, 0, &needed);
  std::vector<std::uint64_t> description((needed + 7) / 8 + 1);
  if (QueryServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION, reinterpret_cast<LPBYTE>(description.data()),
                           static_cast<DWORD>(description.size() * 8), &needed)) {
    const auto* d = reinterpret_cast<const SERVICE_DESCRIPTIONW*>(description.data());
    std::printf("DESCRIPTION: %s\n", ToUtf8(WideView(d->lpDescription)).c_str());
  }
  return 0;
}

int List(SC_HANDLE manager) {
  std::vector<std::u16string> names;
  if (!EnumServiceNames(manager, &names)) return Fail(GetLastError());
  int exitCode = 0;
  for (const auto& name : names) {
    UniqueScHandle service(OpenServiceW(manager, name.c_str(), SERVICE_QUERY_STATUS));
    ServiceRunState state;
    if (service && QueryServiceRunState(service.get(), &state)) {
      std::printf("%-16s %s\n", StateName(state.status.dwCurrentState), ToUtf8(name).c_str());
    } else if (GetLastError() != static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST)) {  // not deleted meanwhile
      std::fprintf(stderr, "%s: ", ToUtf8(name).c_str());
      exitCode = Fail(GetLastError());
    }
  }
  return exitCode;
}

// The right each command needs on the service.
struct Command {
  const char* name;
  int extraArguments;  // after NAME; -1: any number
  DWORD access;
};
constexpr Command kCommands[] = {
    {"create", -1, 0},
    {"description", 1, SERVICE_CHANGE_CONFIG},
    {"start", 0, SERVICE_START | SERVICE_QUERY_STATUS},
    {"stop", 0, SERVICE_STOP},
    {"control", 1, SERVICE_STOP | SERVICE_PAUSE_CONTINUE | SERVICE_INTERROGATE | SERVICE_USER_DEFINED_CONTROL},
    {"query", 0, SERVICE_QUERY_STATUS},
    {"qc", 0, SERVICE_QUERY_CONFIG},
    {"delete", 0, SERVICE_DELETE},
};

int RunOnService(const Command& command, SC_HANDLE manager, const std::string& name, char** extra) {
  const std::u16string wideName = ToUtf16(name);
  UniqueScHandle service(OpenServiceW(manager, wideName.c_str(), command.access));
  if (!service) return Fail(GetLastError());
  const std::string verb = command.name;
  SERVICE_STATUS status{};
  if (verb == "description") {
    std::u16string text = ToUtf16(extra[0]);
    SERVICE_DESCRIPTIONW description{text.data()};
    if (!ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_DESCRIPTION, &description)) return Fail(GetLastError());
    std::printf("[SC] ChangeServiceConfig2 SUCCESS\n");
    return 0;
  }
  if (verb == "start") {
    if (!StartServiceW(service.get(), 0, nullptr)) return Fail(GetLastError());
    if (QueryServiceStatus(service.get(), &status)) PrintStatus(name, status);
    return 0;
  }
  if (verb == "stop" || verb == "control") {
    DWORD code = SERVICE_CONTROL_STOP;
    if (verb == "control" && !ParseCode(extra[0], &code)) return Usage();
    if (!ControlService(service.get(), code, &status)) return Fail(GetLastError());
    PrintStatus(name, status);
    return 0;
  }
  if (verb == "query") return Query(service.get(), name);
  if (verb == "qc") return QueryConfig(service.get(), name);
  if (!DeleteService(service.get())) return Fail(GetLastError());
  std::printf("[SC] DeleteService SUCCESS\n");
  return 0;
}

}  // namespace

int PlatScMain(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string verb = argv[1];
  const bool list = verb == "list";
  if (list && argc != 2) return Usage();
  const Command* command = nullptr;
  for (const auto& c : kCommands)
    if (verb == c.name) command = &c;
  if (!list && (command == nullptr || argc < 3)) return Usage();
  if (command != nullptr && command->extraArguments >= 0 && argc != 3 + command->extraArguments) return Usage();
  const DWORD managerAccess = list               ? SC_MANAGER_ENUMERATE_SERVICE
                              : verb == "create" ? SC_MANAGER_CREATE_SERVICE
                                                 : SC_MANAGER_CONNECT;
  UniqueScHandle manager(OpenSCManagerW(nullptr, nullptr, managerAccess));
  if (!manager) return Fail(GetLastError());
  if (list) return List(manager.get());
  if (verb == "create") return Create(manager.get(), argv[2], argc - 3, argv + 3);
  return RunOnService(*command, manager.get(), argv[2], argv + 3);
}
