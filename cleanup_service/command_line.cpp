/*
 * Runs Hivekeep from its command line. HivekeepMain logs the line, then tries a custom option
 * (IsTokenValid classifies it into a status code, and ExecuteCustomCLO turns that code into a
 * registry write or delete on the service key). Next it tries the standard options through the
 * kStandardOptions table. Only after that does it read the AppID to choose between running under
 * the service dispatcher and running as a plain process. Each step logs through Line under a
 * function id. StopService relies on CreateStopServiceValue writing the stop value before it sends
 * the stop control.
 */
#include "cleanup_service/command_line.h"

#include "cleanup_service/backup_directory.h"
#include "cleanup_service/hive_save.h"
#include "cleanup_service/identifiers.h"
#include "cleanup_service/log.h"
#include "cleanup_service/registration.h"
#include "cleanup_service/service_key.h"
#include "cleanup_service/service_module.h"
#include "platform/core/module.h"
#include "platform/core/text.h"
#include "platform/registry/key.h"
#include "platform/services/sc_handle.h"

namespace {

// The leading blank means the token only counts when it follows a blank, never at the very start
// of the line.
constexpr std::u16string_view kTimeIntervalToken = u" -/TimeInterval";
constexpr std::u16string_view kEnableLoggingToken = u" -/EnableLogging";
constexpr std::u16string_view kInvalidNameCharacters = u"\\/:*?\"<>|";

void Line(UINT functionId, UINT messageId) { WriteLog(kIdsApplication, functionId, messageId); }

// Only spaces are trimmed; a line of nothing but blanks yields an empty view.
std::u16string_view Trim(std::u16string_view text) {
  const std::size_t first = text.find_first_not_of(u' ');
  if (first == std::u16string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(u' ') - first + 1);
}

// Where the token starts, when it stands on the line followed by a blank or the end; npos when
// it is absent; `stop` when it is directly followed by anything else.
constexpr std::size_t kStop = std::u16string_view::npos - 1;
// Only the first occurrence is examined: in " -/TimeIntervalX -/TimeInterval 5" the first match is
// followed by "X", so the result is kStop even though a valid token comes later.
std::size_t FindToken(std::u16string_view folded, std::u16string_view token) {
  const std::size_t at = folded.find(FoldUpper(token));
  if (at == std::u16string_view::npos) return at;
  const std::size_t after = at + token.size();
  return after == folded.size() || folded[after] == u' ' ? at : kStop;
}

// The one-word parameter after the token at the start of `text`; false when there is none.
bool CustomParameter(std::u16string_view text, std::u16string* parameter) {
  // `text` begins at the token's leading blank. Trimming puts the token first, so the first blank
  // after index 1 ends the token. For example, " -/TimeInterval  12 x" gives a blank at 14, the
  // remainder "12 x", and the word "12".
  text = Trim(text);
  const std::size_t blank = text.find(u' ', 1);
  if (blank == std::u16string_view::npos) return false;
  std::u16string_view word = Trim(text.substr(blank + 1));
  word = Trim(word.substr(0, word.find(u' ')));
  *parameter = word;
  return !word.empty();
}

// An optional "+" and decimal digits, reading stopping at the first other character. Digits
// beyond 32 bits keep the number at its largest, so that it reads as more than 2000 hours.
unsigned long long ReadHours(std::u16string_view text) {
  std::size_t i = !text.empty() && text[0] == u'+' ? 1 : 0;
  unsigned long long n = 0;
  for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i) {
    n = n * 10 + (text[i] - u'0');
    // Holding n at 2^32 keeps n*10 + 9 well inside 64 bits however many digits follow.
    // "12345678901" reads as 4294967296, and "+25h" reads as 25.
    if (n > 0xFFFFFFFFull) n = 0xFFFFFFFFull + 1;
  }
  return n;
}

// The order of the tests matters. "0" is caught before the other checks, while "00" reaches
// ReadHours as 0 and becomes 303. parameter[0] is only read when the parameter is present, which
// CustomParameter guarantees is non-empty. "-5" gives 302, "abc" gives 303, and "3000" gives 304
// with 2000 hours and a log line.
void ClassifyTimeInterval(bool present, const std::u16string& parameter, CustomOption* option) {
  option->kind = CustomOption::kTimeInterval;
  if (!present) {
    option->status = 300;
  } else if (parameter == u"0") {
    option->status = 301;
  } else if (parameter[0] == u'-') {
    option->status = 302;
  } else if (const unsigned long long n = ReadHours(parameter); n == 0) {
    option->status = 303;
  } else {
    option->status = 304;
    option->hours = static_cast<DWORD>(n > 2000 ? 2000 : n);
    if (n > 2000) Line(kFnIsTokenValid, kMsgIntervalCapped);
  }
}

// "diag" becomes "diag.log" (351), while "System" becomes "System.log", a service file, and so is
// refused with 352, as is "a/b".
void ClassifyEnableLogging(bool present, const std::u16string& parameter, CustomOption* option) {
  option->kind = CustomOption::kEnableLogging;
  if (!present) {
    option->status = 350;
  } else if (parameter.find_first_of(kInvalidNameCharacters) != std::u16string::npos) {
    option->status = 352;
  } else {
    option->status = 351;
    option->fileName = parameter;
    if (parameter.find(u'.') == std::u16string::npos) option->fileName += u".log";
    // The log must not write into, or be deleted with, one of the service's own files.
    if (IsServiceFileName(option->fileName)) {
      option->status = 352;
      option->fileName.clear();
    }
  }
}

void DeleteTimeInterval() {
  Line(kFnExecuteCustomCLO, kMsgClIntervalDeleting);
  if (!ServiceValueExists(kTimeIntervalValue)) {
    Line(kFnExecuteCustomCLO, kMsgClIntervalMissing);
    return;
  }
  Line(kFnExecuteCustomCLO, DeleteServiceValue(kTimeIntervalValue) ? kMsgClIntervalDeleted : kMsgClIntervalNotDeleted);
}

// When the service key cannot be opened, only the "valid" line is logged and nothing is stored.
void StoreTimeInterval(DWORD hours) {
  Line(kFnExecuteCustomCLO, kMsgClIntervalValid);
  const UniqueKey key = OpenServiceKey(KEY_ALL_ACCESS);
  if (!key) return;
  const LSTATUS r = reg::SetDword(key.get(), kTimeIntervalValue, hours);
  Line(kFnExecuteCustomCLO, r == ERROR_SUCCESS ? kMsgClIntervalSet : kMsgClIntervalNotSet);
}

// Status 350 also ends here with an empty fileName, so an empty string is stored as the log file
// value.
void StoreLogFile(const std::u16string& fileName) {
  Line(kFnExecuteCustomCLO, kMsgClLoggingEnabling);
  const UniqueKey key = OpenServiceKey(KEY_ALL_ACCESS);
  if (!key) return;
  const LSTATUS r = reg::SetString(key.get(), kLogFileValue, fileName);
  Line(kFnExecuteCustomCLO, r == ERROR_SUCCESS          ? kMsgClLogFileCreated
                            : r == ERROR_ALREADY_EXISTS ? kMsgClLogFileExists
                                                        : kMsgClLogFileNotCreated);
}

// The service's status, where the options EnableStop and StopService both begin, or the line
// that says why not (183 manager, 182 service, 181 status) under `functionId`.
bool QueryServiceState(UINT functionId, SERVICE_STATUS* status) {
  // Each failure logs its line and returns false through the comma operator.
  const UniqueScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (!manager) return Line(functionId, kMsgClStopValueNoManager), false;
  const UniqueScHandle service(OpenServiceW(manager.get(), serviceModule.serviceName, SERVICE_ALL_ACCESS));
  if (!service) return Line(functionId, kMsgClStopValueNoService), false;
  if (!QueryServiceStatus(service.get(), status)) return Line(functionId, kMsgClStopValueNoStatus), false;
  return true;
}

// Whether the AppID names a LocalService (the registration as a service): 0, or the registry
// error when the AppID cannot be opened.
LSTATUS ReadRegisteredAsService(bool* registered) {
  UniqueKey appId;
  const LSTATUS r = OpenAppIdKey(KEY_READ, &appId);
  if (r == ERROR_SUCCESS) *registered = reg::ValueExists(appId.get(), u"LocalService");
  return r;
}

int RegHiveswap() { return RegisterWinlogonHook() ? 1 : 0; }
int UnRegHiveswap() { return UnregisterWinlogonHook() ? 1 : 0; }

// The HRESULT results are cast to int, so E_FAIL becomes a negative exit code while S_OK stays 0.
const struct {
  const char16_t* name;
  int (*run)();
} kStandardOptions[] = {
    {u"UnregServer", [] { return static_cast<int>(UnregServer()); }},
    {u"RegServer", [] { return static_cast<int>(RegServer()); }},
    {u"Service", [] { return static_cast<int>(Service()); }},
    {u"RegHiveswap", RegHiveswap},
    {u"UnRegHiveswap", UnRegHiveswap},
    {u"EnableStop", [] { return static_cast<int>(CreateStopServiceValue()); }},
    {u"StopService", [] { return static_cast<int>(StopService()); }},
    {u"DisableLogging", [] { return static_cast<int>(DisableLogging()); }},
};

}  // namespace

// TimeInterval is searched first; a kStop on it returns false at once, without looking for
// EnableLogging.
bool IsTokenValid(std::u16string_view commandLine, CustomOption* option) {
  const std::u16string folded = FoldUpper(commandLine);
  for (const std::u16string_view token : {kTimeIntervalToken, kEnableLoggingToken}) {
    const std::size_t at = FindToken(folded, token);
    if (at == kStop) return false;
    if (at == std::u16string_view::npos) continue;
    std::u16string parameter;
    // The parameter is taken from the original line rather than the folded one, so a file name
    // keeps its case.
    const bool present = CustomParameter(commandLine.substr(at), &parameter);
    if (token == kTimeIntervalToken) ClassifyTimeInterval(present, parameter, option);
    else ClassifyEnableLogging(present, parameter, option);
    return true;
  }
  return false;
}

// Returns true for every classified option, whether or not the registry write or delete succeeded.
bool ExecuteCustomCLO(std::u16string_view commandLine) {
  CustomOption option;
  if (!IsTokenValid(commandLine, &option)) return false;
  Line(kFnExecuteCustomCLO, kMsgClTokenValid);
  switch (option.status) {
    case 300:
    case 301: DeleteTimeInterval(); break;
    case 302:
    case 303: Line(kFnExecuteCustomCLO, kMsgClIntervalInvalid); break;
    case 304: StoreTimeInterval(option.hours); break;
    case 350:
    case 351: StoreLogFile(option.fileName); break;
    case 352: Line(kFnExecuteCustomCLO, kMsgClLoggingInvalid); break;
  }
  return true;
}

// After each "-" or "/" the whole rest of the line must equal an option name. In "C:\a-b\prog
// /Service", the "-" gives "b\prog /Service", which matches nothing, and the "/" gives "Service",
// which matches; "/Service x" would never match.
bool RunStandardOption(std::u16string_view commandLine, int* exitCode) {
  for (std::size_t at = commandLine.find_first_of(u"-/"); at != std::u16string_view::npos;
       at = commandLine.find_first_of(u"-/", at + 1)) {
    const std::u16string_view rest = commandLine.substr(at + 1);
    for (const auto& option : kStandardOptions) {
      if (EqualNoCase(rest, option.name)) {
        *exitCode = option.run();
        return true;
      }
    }
  }
  return false;
}

// Only a service that is not stopped gets the value. A value that already exists counts as
// success, and the value written is an empty string.
HRESULT CreateStopServiceValue() {
  SERVICE_STATUS status;
  if (!QueryServiceState(kFnCreateStopServiceValue, &status)) return E_FAIL;
  if (status.dwCurrentState == SERVICE_STOPPED)
    return Line(kFnCreateStopServiceValue, kMsgClStopValueServiceStopped), E_FAIL;
  if (ServiceValueExists(kStopServiceValue)) return Line(kFnCreateStopServiceValue, kMsgClStopValueExists), S_OK;
  const UniqueKey key = OpenServiceKey(KEY_ALL_ACCESS);
  if (!key) return E_FAIL;
  const LSTATUS r = reg::SetString(key.get(), kStopServiceValue, u"");
  if (r == ERROR_SUCCESS) return Line(kFnCreateStopServiceValue, kMsgClStopValueCreated), S_OK;
  if (r == ERROR_ALREADY_EXISTS) return Line(kFnCreateStopServiceValue, kMsgClStopValueExists), S_OK;
  return Line(kFnCreateStopServiceValue, kMsgClStopValueNotCreated), E_FAIL;
}

// CreateStopServiceValue queries the status a second time on its own. When the manager or the
// service cannot be opened for SERVICE_STOP, `service` is null and all six attempts log a failure,
// taking about 2.5 s.
HRESULT StopService() {
  SERVICE_STATUS status;
  if (!QueryServiceState(kFnStopService, &status)) return E_FAIL;
  if (status.dwCurrentState == SERVICE_STOPPED) return Line(kFnStopService, kMsgClAlreadyStopped), E_FAIL;
  if (FAILED(CreateStopServiceValue())) return Line(kFnStopService, kMsgClStopValueNotCreated), E_FAIL;
  const UniqueScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  const UniqueScHandle service(manager ? OpenServiceW(manager.get(), serviceModule.serviceName, SERVICE_STOP)
                                       : nullptr);
  // The first attempt and five retries 500 ms apart: time for the service's watcher to make
  // it accept STOP.
  for (int attempt = 0; attempt < 6; ++attempt) {
    if (attempt > 0) {
      Sleep(500);
      Line(kFnStopService, kMsgClStopRetry);
    }
    if (service && ControlService(service.get(), SERVICE_CONTROL_STOP, &status))
      return Line(kFnStopService, kMsgClStopGiven), S_OK;
    Line(kFnStopService, kMsgClStopFailed);
  }
  return E_FAIL;
}

// A log file value that is already absent counts as success.
HRESULT DisableLogging() {
  if (!ServiceValueExists(kLogFileValue)) return S_OK;
  if (!DeleteServiceValue(kLogFileValue)) return Line(kFnDisableLogging, kMsgClLoggingNotDisabled), E_FAIL;
  return S_OK;
}

int HivekeepMain() {
  InitServiceModule();
  // The command line is logged before any option runs.
  const std::u16string commandLine(WideView(GetCommandLineW()));
  WriteLogDynamic(kFnWinMain, kFmtCommandLine, {commandLine});
  // A performed custom option always exits with 0.
  if (ExecuteCustomCLO(commandLine)) return 0;
  int exitCode = 0;
  if (RunStandardOption(commandLine, &exitCode)) return exitCode;
  bool registeredAsService = false;
  // An AppID that cannot be opened ends the process with the registry error as its exit code.
  if (const LSTATUS r = ReadRegisteredAsService(&registeredAsService); r != ERROR_SUCCESS) return r;
  serviceModule.isService = registeredAsService;
  if (serviceModule.isService) {
    SERVICE_TABLE_ENTRYW table[] = {{serviceModule.serviceName, ServiceMain}, {nullptr, nullptr}};
    // StartServiceCtrlDispatcherW returns only when the service ends. When it fails, for instance
    // because the service manager did not start this process, the program falls back to running as
    // a plain process.
    if (!StartServiceCtrlDispatcherW(table)) serviceModule.isService = false;
  }
  if (!serviceModule.isService) Run();
  // The exit code is whatever the service or Run left in the module's status.
  return static_cast<int>(serviceModule.status.dwWin32ExitCode);
}
