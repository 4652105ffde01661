// ReadRequest: the one message of MigPipe.
#include <cstring>

#include "migration_monitor/resource_ids.h"
#include "migration_monitor/shiftwatch_dlg.h"
#include "platform/core/text.h"
#include "platform/pipes/pipes.h"

namespace {

// A text field the writer filled to its last character has no terminator: it is read as its
// first 31 characters, so every later use of it as a string stays inside the field.
void TerminateField(WCHAR (&field)[32]) { field[31] = 0; }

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
