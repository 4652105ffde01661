/*
 * Maps a service name to its run files and manages the state kept in them. Status records are read
 * whole and replaced through a temporary file and a rename. Open file description locks on the
 * lock files are probed and taken, and the same is done for the shared shutdown lock. A process is
 * identified by its pid together with its start time from /proc, and is killed through a pidfd.
 * Holders of a run lock are ended within a time bound. Recorded status is turned into what callers
 * see and into control refusals, and errno values into platform errors.
 */
#include "platform/services/run_state.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "platform/core/root.h"
#include "platform/core/text.h"

namespace svc {

namespace {

// Lower-case letters are not accepted, so only text already folded to upper case can pass as
// plain.
bool PlainNameUnit(char16_t c) {
  return (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'_' || c == u'-' || c == u'.';
}

// A plain name of 1 to 64 units that does not start with '.' is used as it is. Any other name
// becomes '#' and 16 hex digits. For example, 200 units of 'é' give a 17-character stem. '#' is
// never a plain unit, so hashed stems cannot collide with plain ones, and a name holding '/' never
// reaches a path.
std::string FileStem(std::u16string_view name) {
  const std::u16string folded = FoldUpper(name);
  bool plain = !folded.empty() && folded.size() <= 64 && folded[0] != u'.';
  for (char16_t c : folded) plain = plain && PlainNameUnit(c);
  if (plain) return ToUtf8(folded);
  // FNV-1a over the folded name: names that differ only in case share their files.
  std::uint64_t hash = 1469598103934665603ull;
  for (char16_t c : folded) {
    // Each 16-bit unit is hashed as two bytes, low byte first.
    hash = (hash ^ (c & 0xFF)) * 1099511628211ull;
    hash = (hash ^ (c >> 8)) * 1099511628211ull;
  }
  // The stem needs 18 bytes with the terminator, which fits in 24.
  char text[24];
  std::snprintf(text, sizeof text, "#%016llx", static_cast<unsigned long long>(hash));
  return text;
}

// Loops over short reads and retries EINTR. Returns false on an error or on end of file before
// `size` bytes arrive.
bool ReadAll(int fd, void* data, std::size_t size) {
  auto* p = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = read(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool WriteAll(int fd, const void* data, std::size_t size) {
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte write counts as failure so that the loop cannot spin for ever.
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

// Returns an empty string on failure, which PathsOf and ShutdownLockPath pass on as empty.
std::string RunDirectory() {
  if (!MakeDirectories(PlatPath("run"), 0755)) return {};
  const std::string dir = PlatPath("run/services");
  // mkdir's mode is masked by the umask, hence the chmod. A directory that already exists keeps
  // whatever mode it has.
  if (mkdir(dir.c_str(), PlatDirectoryMode()) == 0) chmod(dir.c_str(), PlatDirectoryMode());  // whatever the umask
  else if (errno != EEXIST) return {};
  return dir;
}

ServicePaths PathsOf(std::u16string_view serviceName) {
  const std::string dir = RunDirectory();
  if (dir.empty()) return {};
  // All five files share one stem, so names that fold alike share files.
  const std::string base = dir + "/" + FileStem(serviceName);
  return {base + ".lock", base + ".status", base + ".ctl", base + ".log", base + ".delete"};
}

bool ReadStatus(const std::string& path, StatusRecord* record) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  struct stat st {};
  // Only a regular file of exactly sizeof(StatusRecord) bytes is read. A truncated or differently
  // sized file is refused.
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != static_cast<off_t>(sizeof(StatusRecord)))
    return false;
  StatusRecord read{};
  if (!ReadAll(fd.get(), &read, sizeof read) || read.magic != kStatusMagic) return false;
  *record = read;
  return true;
}

namespace {

DWORD WriteError(int error) {
  switch (error) {
    case ENOSPC:
    case EDQUOT: return ERROR_DISK_FULL;
    case EACCES:
    case EPERM:
    case EROFS: return ERROR_ACCESS_DENIED;
    default: return ERROR_WRITE_FAULT;
  }
}

}  // namespace

DWORD WriteStatus(const std::string& path, const StatusRecord& record) {
  // The pid in the temporary name keeps two writers from sharing one temporary file. rename then
  // swaps the whole record in at once.
  const std::string temp = path + "." + std::to_string(getpid());
  StatusRecord written = record;
  written.magic = kStatusMagic;
  UniqueFd fd(open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, PlatFileMode()));
  // fchmod is needed because the mode given to open is masked by the umask. The rename happens
  // only after the whole record is written, so `path` is untouched on any failure.
  const bool done = fd && fchmod(fd.get(), PlatFileMode()) == 0 && WriteAll(fd.get(), &written, sizeof written) &&
                    rename(temp.c_str(), path.c_str()) == 0;
  if (done) return 0;
  // errno is read before unlink, which could overwrite it.
  const DWORD error = WriteError(errno);
  unlink(temp.c_str());
  return error;
}

namespace {

// l_start and l_len stay 0, which covers the whole file, however long it grows.
struct flock WholeFile(short type) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  return lock;
}

}  // namespace

bool IsRunning(const std::string& lockPath) {
  UniqueFd fd(open(lockPath.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  struct flock probe = WholeFile(F_WRLCK);
  // Probing for a write lock reports any lock held through another open file description. A
  // missing file or a failed probe counts as not running.
  if (fcntl(fd.get(), F_OFD_GETLK, &probe) != 0) return false;
  return probe.l_type != F_UNLCK;
}

UniqueFd TakeRunLock(const std::string& lockPath, int* error) { return LockFileNow(lockPath, PlatFileMode(), error); }

namespace {

std::string ShutdownLockPath() {
  const std::string dir = RunDirectory();
  return dir.empty() ? dir : dir + "/shutdown.lock";
}

}  // namespace

UniqueFd MarkShutdown(int* error) {
  const std::string path = ShutdownLockPath();
  if (path.empty()) {
    *error = errno;
    return UniqueFd();
  }
  return TakeRunLock(path, error);
}

bool ShutdownInProgress() {
  const std::string path = ShutdownLockPath();
  return !path.empty() && IsRunning(path);
}

// Returns 0 for a pid of 0 or below, for a missing process and for an unparsable line.
// KillRecorded refuses 0, so 0 never matches.
std::uint64_t ProcessStartTime(int pid) {
  if (pid <= 0) return 0;
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return 0;
  char text[1024];
  ssize_t n;
  do n = read(fd.get(), text, sizeof text - 1);
  while (n < 0 && errno == EINTR);
  if (n <= 0) return 0;
  text[n] = '\0';
  // The command name may hold blanks and parentheses: the fields follow its last ')'.
  const char* p = std::strrchr(text, ')');
  if (p == nullptr) return 0;
  // After ')' come field 3 (state) ... field 22 (starttime).
  int field = 2;
  for (++p; *p != '\0' && field < 22; ++p)
    if (*p == ' ') ++field;
  // A line that ends before field 22 gives 0.
  return field == 22 ? std::strtoull(p, nullptr, 10) : 0;
}

namespace {

// Kills `pid` (and with `group` its process group) when it is still the process that started at
// `startTime`. The check and the signal go through one pidfd, so that a number reused by
// another process meanwhile is never hit.
bool KillRecorded(std::int32_t pid, std::uint64_t startTime, bool group) {
  // pid 1 and below are refused, and with `group` this also keeps kill(-1) from signalling every
  // process.
  if (pid <= 1 || startTime == 0) return false;
  const UniqueFd process(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  if (!process || ProcessStartTime(pid) != startTime) return false;
  // The group signal goes through kill(). Only the pidfd signal decides the result.
  if (group) kill(-pid, SIGKILL);
  return syscall(SYS_pidfd_send_signal, process.get(), SIGKILL, nullptr, 0) == 0;
}

}  // namespace

bool KillServiceProcess(const StatusRecord& record) {
  // The supervisor put the service into a process group of its own: its helpers go with it.
  return KillRecorded(record.pid, record.pidStartTime, true);
}

namespace {

// Waits until nothing holds the run lock, at most `milliseconds`.
bool WaitUnlocked(const std::string& lockPath, int milliseconds) {
  // A steady clock keeps wall-clock changes out of the bound. With 0 or less milliseconds this
  // returns at once unless the lock is held.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  while (IsRunning(lockPath)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace

bool EndRecordedHolders(const StatusRecord& record, const std::string& lockPath, int boundMilliseconds) {
  // The supervisor is ended without its group. The service and its group follow.
  KillRecorded(record.hostPid, record.hostStartTime, false);
  KillServiceProcess(record);
  return WaitUnlocked(lockPath, boundMilliseconds);
}

bool EndRunLockHolders(const ServicePaths& paths, int boundMilliseconds) {
  // Long enough for a supervisor that runs to record the end of its service.
  constexpr int kRecordMilliseconds = 1000;
  StatusRecord record;
  if (ReadStatus(paths.status, &record)) KillServiceProcess(record);
  // first is min(bound, 1000). A bound of 30000 gives 1000 ms for the supervisor to record the
  // end, then up to 29000 ms more. A bound of 500 gives 500 ms, then only a check.
  const int first = boundMilliseconds < kRecordMilliseconds ? boundMilliseconds : kRecordMilliseconds;
  if (WaitUnlocked(paths.lock, first)) return true;
  // The status is read again because the supervisor may have rewritten it meanwhile.
  if (ReadStatus(paths.status, &record)) return EndRecordedHolders(record, paths.lock, boundMilliseconds - first);
  return WaitUnlocked(paths.lock, boundMilliseconds - first);
}

SERVICE_STATUS VisibleStatus(const StatusRecord* record, bool running) {
  SERVICE_STATUS status{SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, 0, 0, 0, 0, 0};
  if (record == nullptr) return status;
  if (running) return record->status;
  // The exit codes are carried over, but a record that never reached STOPPED reports
  // ERROR_PROCESS_ABORTED instead.
  status.dwWin32ExitCode = record->status.dwWin32ExitCode;
  status.dwServiceSpecificExitCode = record->status.dwServiceSpecificExitCode;
  if (record->status.dwCurrentState != SERVICE_STOPPED) {
    status.dwWin32ExitCode = ERROR_PROCESS_ABORTED;
    status.dwServiceSpecificExitCode = 0;
  }
  return status;
}

DWORD ControlRefusal(const SERVICE_STATUS& status, DWORD control) {
  // This test comes before the always-delivered one, so INTERROGATE to a stopped service gives
  // ERROR_SERVICE_NOT_ACTIVE. While stopping, INTERROGATE and 128-255 still pass.
  if (status.dwCurrentState == SERVICE_STOPPED) return ERROR_SERVICE_NOT_ACTIVE;
  if (control == SERVICE_CONTROL_INTERROGATE || (control >= 128 && control <= 255)) return 0;
  if (status.dwCurrentState == SERVICE_STOP_PENDING) return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
  DWORD needed = 0;
  switch (control) {
    case SERVICE_CONTROL_STOP: needed = SERVICE_ACCEPT_STOP; break;
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE: needed = SERVICE_ACCEPT_PAUSE_CONTINUE; break;
    case SERVICE_CONTROL_SHUTDOWN: needed = SERVICE_ACCEPT_SHUTDOWN; break;
    case SERVICE_CONTROL_PARAMCHANGE: needed = SERVICE_ACCEPT_PARAMCHANGE; break;
    default: return ERROR_INVALID_SERVICE_CONTROL;
  }
  // For example, if only SHUTDOWN is accepted (0x04), then STOP, which needs 0x01, gives 0x04 &
  // 0x01 = 0 and is refused.
  return (status.dwControlsAccepted & needed) != 0 ? 0 : ERROR_INVALID_SERVICE_CONTROL;
}

DWORD ExecError(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR: return ERROR_FILE_NOT_FOUND;
    case EACCES:
    case EPERM: return ERROR_ACCESS_DENIED;
    // Every other errno, such as ENOEXEC, means the file could not be run as a program.
    default: return 193;  // ERROR_BAD_EXE_FORMAT
  }
}

}  // namespace svc
