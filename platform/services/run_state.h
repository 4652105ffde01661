// The running state of services, kept below $PLAT_ROOT/run/services so that every process of
// the root sees it and none has to stay up to hold it:
//
//   <stem>.lock    an open file description lock, taken by the starter and inherited by the
//                  service's supervisor and the service process: held exactly while one of
//                  them lives, so "running" is a kernel fact that no crash can leave stale
//   <stem>.status  the last status the service reported, its process and how that process
//                  ended (a StatusRecord, replaced whole with a rename)
//   <stem>.ctl     the service's control socket, served on its dispatcher thread
//   <stem>.log     standard output and error of the service's processes
//   <stem>.delete  present while a service marked for deletion still runs, so that its
//                  supervisor, which reads no registry, knows to remove it at the end
//
// <stem> is the service name folded to upper case when it is short and plain, else a hash of
// it, so any valid service name gives a valid file name.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/core/fd.h"
#include "platform/services/services.h"

namespace svc {

struct ServicePaths {
  std::string lock, status, control, log, deleteMark;
};

// $PLAT_ROOT/run/services (created, mode 0755, when missing). Empty when it cannot be made.
std::string RunDirectory();

// The run files of a service. Empty paths when the run directory cannot be made.
ServicePaths PathsOf(std::u16string_view serviceName);

// What the status file holds. Written by the starter (START_PENDING before the process
// exists, then the supervisor it started), the supervisor (the process once it is forked, and
// how it ended) and the service's dispatcher (every reported status); only one of them writes
// at any time.
struct StatusRecord {
  std::uint32_t magic = 0;
  SERVICE_STATUS status{};
  std::int32_t pid = 0;             // the service process, 0 before it exists
  std::uint64_t pidStartTime = 0;   // its start time in clock ticks since boot (/proc)
  std::int32_t hostPid = 0;         // its supervisor
  std::int32_t processExit = -1;    // exit code, or 128 + signal; -1 while running or unknown
  std::uint64_t hostStartTime = 0;  // the supervisor's start time, as pidStartTime
};

inline constexpr std::uint32_t kStatusMagic = 0x53565332;  // "SVS2"

// Reads the record. False when the file is missing or is not a whole record of this kind.
bool ReadStatus(const std::string& path, StatusRecord* record);
// Replaces the record whole (temporary file and rename), so readers see one or the other.
// 0 once it is replaced; else why not (ERROR_DISK_FULL, ERROR_ACCESS_DENIED, ERROR_WRITE_FAULT),
// and the record is as it was.
DWORD WriteStatus(const std::string& path, const StatusRecord& record);

// True when some process holds the service's run lock.
bool IsRunning(const std::string& lockPath);

// Takes the run lock without waiting. The descriptor holds it; EAGAIN in *error when another
// holds it, another errno on other failures.
UniqueFd TakeRunLock(const std::string& lockPath, int* error);

// A shutdown under way: plat shutdown holds an open file description lock on
// $PLAT_ROOT/run/services/shutdown.lock (no service's file: their stems are upper case) from
// before it looks at the services until it ends, and a start looks for it once it holds the
// service's run lock. So a start either sees the shutdown and starts nothing, or holds its run
// lock before the shutdown looks, and is found and ended by it; none slips past a shutdown to
// run on after it. The kernel drops the lock when the shutdown's process dies.
//
// Takes it: the descriptor holds it; none, and the errno in *error, when it cannot be taken
// (EAGAIN: another process holds it).
UniqueFd MarkShutdown(int* error);
// True while some process holds it.
bool ShutdownInProgress();

// The start time of a process (field 22 of /proc/<pid>/stat); 0 when it does not exist.
std::uint64_t ProcessStartTime(int pid);

// Ends the service process of `record` and its process group with SIGKILL, when that process
// is still the one recorded (same pid and start time). True when a signal was sent.
bool KillServiceProcess(const StatusRecord& record);

// Ends the supervisor and the service process (with its process group) of `record`, each only
// when it is still the process recorded, and waits until nothing holds the run lock at
// `lockPath`, at most `boundMilliseconds`. True when the lock is free.
bool EndRecordedHolders(const StatusRecord& record, const std::string& lockPath, int boundMilliseconds);

// Ends whatever holds the run lock of the service at `paths`: its service process first, so
// that the supervisor records the end; then, when the lock is still held a moment later (the
// supervisor stopped, or held at a step of a start before the program runs), the supervisor,
// whose process of a start that has not reached the program dies with it. Every holder is on
// record from the moment it holds the lock (see StartServiceW), so this finds them all. True
// when the lock is free within `boundMilliseconds`.
bool EndRunLockHolders(const ServicePaths& paths, int boundMilliseconds);

// The status a caller sees: the record as the service reported it while it runs; when it no
// longer runs, STOPPED, and a record that was not STOPPED (the process died without saying
// so, or everything that watched it was lost) gives ERROR_PROCESS_ABORTED.
SERVICE_STATUS VisibleStatus(const StatusRecord* record, bool running);

// The control protocol on <stem>.ctl: one request, one reply, per connection.
inline constexpr std::uint32_t kControlMagic = 0x53564331;  // "SVC1"
struct ControlRequest {
  std::uint32_t magic;
  std::uint32_t control;
};
struct ControlReply {
  std::uint32_t magic;
  std::uint32_t error;  // 0 when the handler ran, else why the control was refused
  SERVICE_STATUS status;
};

// Why a service whose last reported status is `status` refuses `control`: 0 when it is
// delivered, ERROR_SERVICE_NOT_ACTIVE when it reported STOPPED, ERROR_INVALID_SERVICE_CONTROL
// when its accepted controls leave the control out, ERROR_SERVICE_CANNOT_ACCEPT_CTRL while it
// is stopping. INTERROGATE and the service's own codes (128-255) are always delivered.
DWORD ControlRefusal(const SERVICE_STATUS& status, DWORD control);

// The start protocol on the socket the starter passes as descriptor kStartFd: the starter
// sends kStartGo once the supervisor is on record (the supervisor starts nothing before), then
// the arguments; the service sends kStartReady once its handler is registered; the supervisor
// sends kStartExecFailed and an errno when the program cannot be run.
inline constexpr int kStartFd = 3;
inline constexpr int kLockFd = 4;
inline constexpr char kStartGo = 'G';
inline constexpr char kStartReady = 'R';
inline constexpr char kStartExecFailed = 'X';
inline constexpr const char* kServiceNameVariable = "PLAT_SERVICE_NAME";
inline constexpr const char* kStartFdVariable = "PLAT_SERVICE_FD";

// The platform error for an errno of exec.
DWORD ExecError(int error);

}  // namespace svc

// For the supervisor, which loads libplat only for this: removes the service `name` (UTF-8)
// when it is marked for deletion and no longer runs. 0 when it did, else 1.
extern "C" int PlatRemoveMarkedService(const char* name);
