/*
 * Keeps every handle in one mutex-guarded table of shared objects and builds events, threads and
 * thread message queues on it. All waits share one lock, WaitLock, and one condition variable:
 * each change to an event's or thread's signalled state is made under that lock, and then
 * WakeWaiters wakes every waiter to recheck its objects. Named events sit in a separate map of
 * weak references, so a name outlives its event only as an empty slot. A message queue is created
 * by the thread that reads it and registered under its thread id for posters.
 */
#include "platform/core/handles.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/core/errors.h"
#include "platform/core/text.h"

namespace {

struct HandleTable {
  std::mutex mutex;
  std::unordered_map<std::uintptr_t, std::shared_ptr<HandleObject>> objects;
  // Handle values are never reused, so a stale handle cannot name a newer object.
  std::uintptr_t next = 0x100;
};

HandleTable& Table() {
  static auto* table = new HandleTable;  // outlives every static destructor that may close handles
  return *table;
}

std::condition_variable& WaitCondition() {
  static auto* cv = new std::condition_variable;
  return *cv;
}

class Event : public Waitable {
 public:
  Event(bool manual, bool state) : manual_(manual), signaled_(state) {}
  bool IsSignaled() const override { return signaled_; }
  void Consume() override {
    // An auto-reset event is cleared by the wait it satisfies, so one signal releases one waiter;
    // a manual-reset event stays set until ResetEvent.
    if (!manual_) signaled_ = false;
  }
  void Set(bool state) { signaled_ = state; }

 private:
  const bool manual_;
  bool signaled_;
};

std::mutex g_namesMutex;
auto* g_namedEvents = new std::map<std::u16string, std::weak_ptr<Event>>;

class Thread : public Waitable {
 public:
  bool IsSignaled() const override { return finished_; }
  void Finish(DWORD code) {
    exitCode_ = code;
    finished_ = true;
  }
  DWORD ExitCode() const { return finished_ ? exitCode_ : STILL_ACTIVE; }

 private:
  bool finished_ = false;
  DWORD exitCode_ = 0;
};

DWORD WaitFor(const std::vector<std::shared_ptr<Waitable>>& objects, bool waitAll, DWORD milliseconds) {
  std::unique_lock lock(WaitLock());
  // Runs under WaitLock. With waitAll, nothing is consumed unless every object is signalled;
  // otherwise the lowest signalled index wins, e.g. objects 1 and 2 both set gives WAIT_OBJECT_0 +
  // 1.
  auto ready = [&]() -> DWORD {
    if (waitAll) {
      for (const auto& o : objects)
        if (!o->IsSignaled()) return WAIT_TIMEOUT;
      for (const auto& o : objects) o->Consume();
      return WAIT_OBJECT_0;
    }
    for (std::size_t i = 0; i < objects.size(); ++i)
      if (objects[i]->IsSignaled()) {
        objects[i]->Consume();
        return WAIT_OBJECT_0 + static_cast<DWORD>(i);
      }
    return WAIT_TIMEOUT;
  };
  DWORD result = ready();
  if (result != static_cast<DWORD>(WAIT_TIMEOUT) || milliseconds == 0) return result;
  if (milliseconds == INFINITE) {
    // The predicate reruns after each notify_all and after spurious wake-ups; on timeout, wait_for
    // leaves result at the last WAIT_TIMEOUT from ready().
    WaitCondition().wait(lock, [&] { return (result = ready()) != static_cast<DWORD>(WAIT_TIMEOUT); });
  } else {
    WaitCondition().wait_for(lock, std::chrono::milliseconds(milliseconds),
                             [&] { return (result = ready()) != static_cast<DWORD>(WAIT_TIMEOUT); });
  }
  return result;
}

}  // namespace

std::mutex& WaitLock() {
  static auto* mutex = new std::mutex;
  return *mutex;
}

void WakeWaiters() { WaitCondition().notify_all(); }

HANDLE InsertHandle(std::shared_ptr<HandleObject> object) {
  auto& t = Table();
  std::lock_guard lock(t.mutex);
  const std::uintptr_t value = t.next;
  // Values step by 4 from 0x100 (0x100, 0x104, ...), so none is null.
  t.next += 4;
  t.objects.emplace(value, std::move(object));
  return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<HandleObject> LookupHandle(HANDLE handle) {
  auto& t = Table();
  std::lock_guard lock(t.mutex);
  const auto it = t.objects.find(reinterpret_cast<std::uintptr_t>(handle));
  return it == t.objects.end() ? nullptr : it->second;
}

BOOL CloseHandle(HANDLE handle) {
  // Moving the reference out lets the object's destructor run after the table's non-recursive
  // mutex is released, so a destructor that closes or inserts handles does not deadlock.
  std::shared_ptr<HandleObject> object;  // released outside the table's lock
  {
    auto& t = Table();
    std::lock_guard lock(t.mutex);
    const auto it = t.objects.find(reinterpret_cast<std::uintptr_t>(handle));
    if (it == t.objects.end()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    object = std::move(it->second);
    t.objects.erase(it);
  }
  return TRUE;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  return WaitForMultipleObjects(1, &handle, FALSE, milliseconds);
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds) {
  if (count == 0 || count > 64 || handles == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  std::vector<std::shared_ptr<Waitable>> objects;
  for (DWORD i = 0; i < count; ++i) {
    // Every handle must name a Waitable; one bad handle fails the whole call before anything is
    // consumed.
    auto object = LookupHandleAs<Waitable>(handles[i]);
    if (!object) {
      SetLastError(ERROR_INVALID_HANDLE);
      return WAIT_FAILED;
    }
    objects.push_back(std::move(object));
  }
  return WaitFor(objects, waitAll != FALSE, milliseconds);
}

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCWSTR name) {
  const std::u16string key(WideView(name));
  std::shared_ptr<Event> event;
  DWORD lastError = ERROR_SUCCESS;
  if (!key.empty()) {
    std::lock_guard lock(g_namesMutex);
    // operator[] adds an empty slot for a new name; lock() is also null when every handle to an
    // earlier event of that name has been closed, so a fresh event with the new flags takes the
    // name.
    auto& slot = (*g_namedEvents)[key];
    event = slot.lock();
    if (event) {
      lastError = ERROR_ALREADY_EXISTS;
    } else {
      event = std::make_shared<Event>(manualReset != FALSE, initialState != FALSE);
      slot = event;
    }
  } else {
    event = std::make_shared<Event>(manualReset != FALSE, initialState != FALSE);
  }
  HANDLE handle = InsertHandle(event);
  // Set after InsertHandle, so the caller sees ERROR_ALREADY_EXISTS or ERROR_SUCCESS as the final
  // last error.
  SetLastError(lastError);
  return handle;
}

namespace {
BOOL ChangeEvent(HANDLE handle, bool state) {
  auto event = LookupHandleAs<Event>(handle);
  if (!event) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  {
    // Follows the Waitable rule of changing state under WaitLock and then waking; only setting can
    // satisfy a wait, so a reset wakes nobody.
    std::lock_guard lock(WaitLock());
    event->Set(state);
  }
  if (state) WakeWaiters();
  return TRUE;
}

// Starts at 1 so no thread gets id 0, which CreateThread uses to mean the id is not yet known.
std::atomic<DWORD> g_nextThreadId{1};

struct MessageQueue {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<MSG> messages;
};
std::mutex g_queuesMutex;
// Never destroyed: a thread that ends while the process exits still removes its queue.
auto* g_queues = new std::unordered_map<DWORD, std::shared_ptr<MessageQueue>>;

// Removes the thread's queue when the thread ends, so later posts to it fail.
struct QueueOwner {
  DWORD id = 0;
  std::shared_ptr<MessageQueue> queue;
  // Runs when the owning thread exits; a thread that never read messages has no queue and skips
  // the erase.
  ~QueueOwner() {
    if (!queue) return;
    std::lock_guard lock(g_queuesMutex);
    g_queues->erase(id);
  }
};
thread_local QueueOwner t_queue;

// The queue is made on the thread's first GetMessageW or PeekMessageW, so posts to the thread
// before then fail.
MessageQueue& OwnQueue() {
  if (!t_queue.queue) {
    t_queue.id = GetCurrentThreadId();
    t_queue.queue = std::make_shared<MessageQueue>();
    std::lock_guard lock(g_queuesMutex);
    (*g_queues)[t_queue.id] = t_queue.queue;
  }
  return *t_queue.queue;
}
}  // namespace

BOOL SetEvent(HANDLE event) { return ChangeEvent(event, true); }
BOOL ResetEvent(HANDLE event) { return ChangeEvent(event, false); }

DWORD GetCurrentThreadId() {
  thread_local DWORD id = g_nextThreadId++;
  return id;
}

HANDLE CreateThread(LPSECURITY_ATTRIBUTES, std::size_t, LPTHREAD_START_ROUTINE start, LPVOID parameter, DWORD,
                    DWORD* threadId) {
  if (start == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto thread = std::make_shared<Thread>();
  std::mutex idMutex;
  std::condition_variable idReady;
  DWORD id = 0;
  // The new thread publishes its id through the creator's locals, then runs the routine and marks
  // the Thread finished under WaitLock before waking waiters.
  std::thread([thread, start, parameter, &idMutex, &idReady, &id] {
    {
      std::lock_guard lock(idMutex);
      id = GetCurrentThreadId();
    }
    idReady.notify_one();
    const DWORD code = start(parameter);
    {
      std::lock_guard lock(WaitLock());
      thread->Finish(code);
    }
    WakeWaiters();
  }).detach();
  {
    std::unique_lock lock(idMutex);
    // The creator blocks until the id is stored, so *threadId is filled before return; the routine
    // may already have finished when the handle is inserted, which then names a signalled object.
    idReady.wait(lock, [&] { return id != 0; });
  }
  if (threadId) *threadId = id;
  return InsertHandle(thread);
}

BOOL GetExitCodeThread(HANDLE handle, DWORD* exitCode) {
  auto thread = LookupHandleAs<Thread>(handle);
  if (!thread || exitCode == nullptr) {
    SetLastError(thread ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // finished_ and exitCode_ are written under WaitLock, so they are read under it as well.
  std::lock_guard lock(WaitLock());
  *exitCode = thread->ExitCode();
  return TRUE;
}

void Sleep(DWORD milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }

ULONGLONG GetTickCount64() {
  return static_cast<ULONGLONG>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// Keeps the low 32 bits, so the value wraps to 0 after 2^32 ms, about 49.7 days.
DWORD GetTickCount() { return static_cast<DWORD>(GetTickCount64()); }

BOOL PostThreadMessageW(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam) {
  std::shared_ptr<MessageQueue> queue;
  {
    // The queue is copied out under the map's lock, so it stays alive while the message is pushed
    // even if its thread ends at that moment.
    std::lock_guard lock(g_queuesMutex);
    const auto it = g_queues->find(threadId);
    if (it != g_queues->end()) queue = it->second;
  }
  if (!queue) {
    SetLastError(ERROR_INVALID_THREAD_ID);
    return FALSE;
  }
  {
    std::lock_guard lock(queue->mutex);
    queue->messages.push_back(MSG{nullptr, message, wParam, lParam, GetTickCount()});
  }
  queue->cv.notify_one();
  return TRUE;
}

BOOL GetMessageW(MSG* message, HWND, UINT, UINT) {
  if (message == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  auto& queue = OwnQueue();
  std::unique_lock lock(queue.mutex);
  queue.cv.wait(lock, [&] { return !queue.messages.empty(); });
  *message = queue.messages.front();
  queue.messages.pop_front();
  return message->message == WM_QUIT ? FALSE : TRUE;
}

BOOL PeekMessageW(MSG* message, HWND, UINT, UINT, UINT removeFlags) {
  auto& queue = OwnQueue();
  std::lock_guard lock(queue.mutex);
  if (queue.messages.empty()) return FALSE;
  // A null message only tests whether one is queued; without PM_REMOVE the message stays at the
  // front.
  if (message) *message = queue.messages.front();
  if (removeFlags & PM_REMOVE) queue.messages.pop_front();
  return TRUE;
}
