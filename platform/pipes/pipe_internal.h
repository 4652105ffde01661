// What the client and server halves of the pipes share: names and places, the handshake
// between a connecting client and the owner's acceptor, and the message end both sides read
// and write through.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>

#include "platform/core/handles.h"
#include "platform/core/types.h"

namespace pipes {

// Handshake, one message each way before any data. The client asks with kOpen (followed by its
// access mask, 4 bytes) or kProbe; the acceptor answers kAccepted (followed by the pipe type,
// 4 bytes), kBusy or kDenied to kOpen, and kFree or kWaitBusy (followed by the default time-out,
// 4 bytes, then a later kFree on the same connection when an instance frees) to kProbe.
// Every data message starts with kData, so a message of 0 bytes stays distinct from the end.
inline constexpr char kOpen = 'O', kProbe = 'W';
inline constexpr char kAccepted = 'A', kBusy = 'B', kDenied = 'D', kFree = 'F', kWaitBusy = 'b';
inline constexpr char kData = 'M';

// How long a client waits for the acceptor's answer before it counts the pipe as busy.
inline constexpr int kAnswerTimeoutMs = 5000;

// Where pipe `name` lives. Fills *socketPath ($PLAT_ROOT/run/pipe/<name>) and *key (<name>).
// ERROR_SUCCESS, ERROR_INVALID_NAME (not "\\.\pipe\..." or a malformed NAME),
// ERROR_FILENAME_EXCED_RANGE (the path does not fit a socket address), ERROR_INVALID_PARAMETER
// (null name).
LONG ParsePipeName(LPCWSTR name, std::string* socketPath, std::string* key);

// True when `name` starts with "\\.\pipe\" (any case).
bool IsPipeName(LPCWSTR name);

// $PLAT_ROOT/run/<leaf>, created with the root's directory mode (root.h) when missing, so only
// the root's owner (and its group, for a shared root) creates pipes there; one of ours that
// others may write to is given that mode again. ERROR_ACCESS_DENIED when run/ or the directory
// is another user's, can be written by others, or is no directory (a symbolic link included).
LONG PrepareSharedDirectory(const char* leaf, std::string* dir);

// Writes `data` as one message with `tag` in front. Returns errno or 0.
int SendTagged(int fd, char tag, const void* data, std::size_t size);

// The uid of the peer of a connected Unix socket; false when it cannot be had.
bool PeerUid(int fd, uid_t* uid);

// One end of a connection: a client handle, or a server instance while connected.
class PipeEnd : public HandleObject {
 public:
  ~PipeEnd() override;
  // The socket to read and write, or the error number a read or write must report now.
  virtual LONG Socket(int* fd) = 0;
  virtual bool IsServer() const = 0;

  BOOL Read(void* buffer, DWORD size, DWORD* read);
  // The size of what the next Read would take, without waiting; see PeekNamedPipe.
  BOOL Peek(DWORD* available);
  BOOL Write(const void* buffer, DWORD size, DWORD* written);
  BOOL Flush();

  // Drops what a read left of the last message (the connection ended).
  void DropRest() { restSize_ = 0; }

  bool canRead = false, canWrite = false;
  DWORD readMode = 0;  // PIPE_READMODE_*
  DWORD type = 0;      // PIPE_TYPE_*

 private:
  std::unique_ptr<char[]> rest_;  // the part of a message no read has taken yet
  std::size_t restOffset_ = 0, restSize_ = 0;
};

}  // namespace pipes
