// ReadRequest: the one message of MigPipe.
#include <cstring>

#include "migration_monitor/resource_ids.h"
#include "migration_monitor/shiftwatch_dlg.h"
#include "platform/core/text.h"
#include "platform/core/timer.h"
#include "platform/pipes/pipes.h"

namespace {

// A text field the writer filled to its last character has no terminator: it is read as its
// first 31 characters, so every later use of it as a string stays inside the field.
void TerminateField(WCHAR (&field)[32]) { field[31] = 0; }

// How long the writer has to send the request once the pipe is open.
constexpr DWORD kRequestWaitMs = 30000;

// Waits until a message (or the writer's end) is there to read. FALSE when nothing came
// within the bound: a writer that opens the pipe and never writes must not hold the monitor,
// whose dialog is not even shown yet, for ever. An empty message looks like no message and
// waits out the bound; it is refused either way.
bool RequestArrives(HANDLE pipe) {
  const ULONGLONG deadline = GetTickCount64() + ScaledMilliseconds(kRequestWaitMs);
  for (;;) {
    DWORD available = 0;
    if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr) || available > 0) return true;
    if (GetTickCount64() >= deadline) return false;
    Sleep(20);
  }
}

}  // namespace

bool CheckRequest(MigrationRequest* request, std::size_t bytesRead) {
  TerminateField(request->szServerName);
  TerminateField(request->szPoolName);
  return bytesRead > 0 && request->nTaskCount >= 1 && request->nTaskCount <= kMaxTasks;
}

bool QueryNamesRequest(const MigrationRequest& request, const void* data, std::size_t size) {
  // The query holds the first 128 bytes of a request: the two names. Anything shorter
  // cannot name a pool.
  if (data == nullptr || size < offsetof(MigrationRequest, nTaskCount)) return false;
  WCHAR server[32];
  WCHAR pool[32];
  std::memcpy(server, data, sizeof server);
  std::memcpy(pool, static_cast<const BYTE*>(data) + sizeof server, sizeof pool);
  TerminateField(server);
  TerminateField(pool);
  return WideView(pool) == WideView(request.szPoolName) && WideView(server) == WideView(request.szServerName);
}

BOOL CShiftwatchDlg::ReadRequest() {
  m_pRequest = std::make_unique<MigrationRequest>();
  std::memset(m_pRequest.get(), 0, sizeof(MigrationRequest));

  WCHAR szPipeName[32] = {};
  std::memcpy(szPipeName, kMigPipeName, (std::char_traits<WCHAR>::length(kMigPipeName) + 1) * sizeof(WCHAR));

  WaitNamedPipeW(szPipeName, 20000);
  DWORD bytesRead = 0;
  UniqueHandle pipe(CreateFileW(szPipeName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  if (pipe) {
    DWORD mode = PIPE_READMODE_MESSAGE;
    SetNamedPipeHandleState(pipe.get(), &mode, nullptr, nullptr);
    // A longer message fails with ERROR_MORE_DATA after filling the record: the record is
    // what counts, the rest goes with the handle.
    if (RequestArrives(pipe.get()))
      ReadFile(pipe.get(), m_pRequest.get(), sizeof(MigrationRequest), &bytesRead, nullptr);
  }
  pipe.reset();

  // The record has room for 12 tasks only; any other count is refused as if nothing had come,
  // but the record stays for the identification query.
  if (!CheckRequest(m_pRequest.get(), bytesRead)) {
    AppendLogLine(IDS_START_ERROR, FALSE);
    return FALSE;
  }
  return TRUE;
}
