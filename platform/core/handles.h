// Handles, events, threads and per-thread message queues.
//
// Every handle names an object in one process-wide table; a closed or never-issued handle is
// refused with ERROR_INVALID_HANDLE, never dereferenced. All functions here are safe from any
// thread.
#pragma once

#include <memory>
#include <mutex>

#include "platform/core/types.h"
#include "platform/core/unique_resource.h"

// An object a handle can name. Other rooms derive their own (tokens, pipes, services...).
class HandleObject {
 public:
  virtual ~HandleObject() = default;
};

// An object that can be waited for. Its state is read and changed only under WaitLock();
// whoever changes it calls WakeWaiters() afterwards.
class Waitable : public HandleObject {
 public:
  virtual bool IsSignaled() const = 0;
  // Called under WaitLock() when a wait is satisfied by this object (auto-reset events reset).
  virtual void Consume() {}
};

std::mutex& WaitLock();
void WakeWaiters();

// Enters `object` into the table and returns its new handle; the table holds a reference
// until CloseHandle.
HANDLE InsertHandle(std::shared_ptr<HandleObject> object);

// The object of a handle, or nullptr for an invalid or closed handle.
std::shared_ptr<HandleObject> LookupHandle(HANDLE handle);
template <class T>
std::shared_ptr<T> LookupHandleAs(HANDLE handle) {
  return std::dynamic_pointer_cast<T>(LookupHandle(handle));
}

// Removes the handle. FALSE with ERROR_INVALID_HANDLE when it is not in the table.
BOOL CloseHandle(HANDLE handle);

inline constexpr DWORD INFINITE = 0xFFFFFFFF;
inline constexpr DWORD WAIT_OBJECT_0 = 0;
inline constexpr DWORD WAIT_FAILED = 0xFFFFFFFF;
inline constexpr DWORD STILL_ACTIVE = 259;

// Waits until the object is signalled or `milliseconds` pass: WAIT_OBJECT_0, WAIT_TIMEOUT
// (258) or WAIT_FAILED (last error ERROR_INVALID_HANDLE for a handle that names nothing
// waitable).
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);

// Waits for one (waitAll FALSE: returns WAIT_OBJECT_0 + index of the first signalled) or all
// of `count` objects (at most 64).
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds);

// Events. A name is shared within the process: creating an existing name returns a new handle
// to the same event with last error ERROR_ALREADY_EXISTS (its flags and state unchanged).
HANDLE CreateEventW(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState, LPCWSTR name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);

// Threads. The handle is signalled when the thread has returned; its exit code is the
// routine's result. The thread runs detached from the handle: closing the handle does not
// stop it.
using LPTHREAD_START_ROUTINE = DWORD (*)(LPVOID);
HANDLE CreateThread(LPSECURITY_ATTRIBUTES attributes, std::size_t stackSize, LPTHREAD_START_ROUTINE start,
                    LPVOID parameter, DWORD flags, DWORD* threadId);
// STILL_ACTIVE while the thread runs.
BOOL GetExitCodeThread(HANDLE thread, DWORD* exitCode);
// A small number unique to the calling thread for the life of the process; never 0.
DWORD GetCurrentThreadId();

void Sleep(DWORD milliseconds);
// Milliseconds of a monotonic clock.
DWORD GetTickCount();
ULONGLONG GetTickCount64();

// Thread message queues. A thread has a queue once it has called GetMessageW or PeekMessageW.
inline constexpr UINT WM_NULL = 0x0000;
inline constexpr UINT WM_QUIT = 0x0012;
inline constexpr UINT WM_TIMER = 0x0113;
inline constexpr UINT WM_USER = 0x0400;
inline constexpr UINT PM_NOREMOVE = 0;
inline constexpr UINT PM_REMOVE = 1;

struct HWND__;
using HWND = HWND__*;

struct MSG {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  DWORD time;
};

// FALSE with ERROR_INVALID_THREAD_ID when the thread has no queue (not started one, or ended).
BOOL PostThreadMessageW(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam);
// Waits for the next message of the calling thread. Returns 0 for WM_QUIT, otherwise nonzero.
// `window`, `filterMin` and `filterMax` must be null and 0: no window filters are kept.
BOOL GetMessageW(MSG* message, HWND window, UINT filterMin, UINT filterMax);
BOOL PeekMessageW(MSG* message, HWND window, UINT filterMin, UINT filterMax, UINT removeFlags);

// Owns a handle and closes it; for handles of this table.
struct HandleTraits {
  using Value = HANDLE;
  static constexpr HANDLE kNone = nullptr;
  static bool Valid(HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }
  static void Close(HANDLE h) { CloseHandle(h); }
};
using UniqueHandle = UniqueResource<HandleTraits>;
