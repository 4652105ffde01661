// The MigPipe request as the monitor receives it: the input is the one message the storage
// product writes into \\.\pipe\MigPipe (a pipe of a temporary platform root), read as the
// monitor reads it (message mode, into the 204-byte record), checked, and used as the monitor
// uses it: its texts for every task, and the identification query. The bytes past the record,
// when there are more than 128 of them, are the query's data.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fuzz/temp_root.h"
#include "migration_monitor/migration_request.h"
#include "migration_monitor/resource_ids.h"
#include "migration_monitor/texts.h"
#include "platform/com/bstr.h"
#include "platform/core/errors.h"
#include "platform/core/text.h"
#include "platform/pipes/pipes.h"

namespace {

// Sends `data` as one message through a new instance of the pipe and reads it as ReadRequest
// does. False when the pipe itself failed, which is no finding of the decoder's.
bool ThroughPipe(const std::uint8_t* data, std::size_t size, MigrationRequest* request, DWORD* bytesRead) {
  UniqueHandle server(CreateNamedPipeW(kMigPipeName, PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, 1,
                                       4096, 4096, 0, nullptr));
  if (!server) return false;
  UniqueHandle client(CreateFileW(kMigPipeName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  if (!client) return false;
  if (!ConnectNamedPipe(server.get(), nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) return false;
  DWORD written = 0;
  if (!WriteFile(server.get(), data, static_cast<DWORD>(size), &written, nullptr)) return false;
  DWORD mode = PIPE_READMODE_MESSAGE;
  SetNamedPipeHandleState(client.get(), &mode, nullptr, nullptr);
  *bytesRead = 0;
  const BOOL read = ReadFile(client.get(), request, sizeof *request, bytesRead, nullptr);
  if (!read && GetLastError() != ERROR_MORE_DATA) return false;
  if (*bytesRead != (size < sizeof *request ? size : sizeof *request)) std::abort();  // a message is read whole
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::UseTempRoot();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > PIPE_MAX_MESSAGE) return 0;  // the writer sends at least a byte, at most a message
  MigrationRequest request;
  std::memset(&request, 0, sizeof request);
  DWORD bytesRead = 0;
  if (!ThroughPipe(data, size, &request, &bytesRead)) {
    std::fprintf(stderr, "the pipe failed: error %u\n", GetLastError());
    std::abort();
  }
  // The monitor keeps the record, usable or not, for the identification query.
  const bool usable = CheckRequest(&request, bytesRead);
  if (size > sizeof request) QueryNamesRequest(request, data + sizeof request, size - sizeof request);
  if (!usable) return 0;

  // What the dialog shows and sends: the pool's name as a BSTR, the server's name, the texts
  // of every task.
  UniqueBstr pool = UniqueBstr::Copy(WideView(request.szPoolName));
  UniqueBstr server = UniqueBstr::Copy(WideView(request.szServerName));
  std::u16string text = FormatText(LoadText(IDS_TARGET_DISK), {request.nTargetDisk});
  for (LONG i = 0; i < request.nTaskCount; ++i) {
    text = FormatText(LoadText(IDS_TASK_HEADER), {request.anSourceDisk[i], request.nTargetDisk});
    text = FormatText(LoadText(IDS_TIP_PROGRESS), {request.anSourceDisk[i], request.nTargetDisk, 0});
  }
  if (!QueryNamesRequest(request, &request, sizeof request)) std::abort();  // a request names itself
  return 0;
}
