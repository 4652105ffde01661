// Named pipes in message mode, local only.
//
// "\\.\pipe\NAME" is a SOCK_SEQPACKET Unix socket at $PLAT_ROOT/run/pipe/<name>, where <name> is
// NAME with ASCII letters folded to lower case (pipe names are case-insensitive) in UTF-8. The
// process that creates the first instance of a name owns it: it listens on the socket and an
// acceptor thread of its own hands each arriving client to a free instance, answers "busy" when
// every instance is connected, and tells waiting clients when an instance becomes free. One
// WriteFile is one message on the wire; a ReadFile takes one message (or the rest of one).
//
// Only the creator's user and root can connect: the socket file is 0600 and the acceptor checks
// each client's SO_PEERCRED. A client, root's too, accepts only a server of its own user, and
// only the root's owner creates pipes (run/pipe is not writable by others), so another user
// cannot stand in for a pipe by planting a socket. Names are checked:
// NAME is 1 to 240 characters without '\', '/', control characters, "." or "..".
//
// Handles are handles of the core table (platform/core/handles.h) and are closed with
// CloseHandle. All functions are safe from any thread; one handle must not be read (or written)
// by two threads at once, and DisconnectNamedPipe or CloseHandle must not race a read or write
// of the same handle.
#pragma once

#include "platform/core/handles.h"
#include "platform/core/types.h"

inline constexpr DWORD GENERIC_READ = 0x80000000;
inline constexpr DWORD GENERIC_WRITE = 0x40000000;
inline constexpr DWORD OPEN_EXISTING = 3;

inline constexpr DWORD PIPE_ACCESS_INBOUND = 0x1;
inline constexpr DWORD PIPE_ACCESS_OUTBOUND = 0x2;
inline constexpr DWORD PIPE_ACCESS_DUPLEX = 0x3;
inline constexpr DWORD PIPE_TYPE_BYTE = 0x0;
inline constexpr DWORD PIPE_TYPE_MESSAGE = 0x4;
inline constexpr DWORD PIPE_READMODE_BYTE = 0x0;
inline constexpr DWORD PIPE_READMODE_MESSAGE = 0x2;
inline constexpr DWORD PIPE_WAIT = 0x0;
inline constexpr DWORD PIPE_NOWAIT = 0x1;
inline constexpr DWORD PIPE_UNLIMITED_INSTANCES = 255;

inline constexpr DWORD NMPWAIT_USE_DEFAULT_WAIT = 0x0;
inline constexpr DWORD NMPWAIT_NOWAIT = 0x1;
inline constexpr DWORD NMPWAIT_WAIT_FOREVER = 0xFFFFFFFF;

// The longest message one WriteFile sends; the socket's own limit lies a little above.
inline constexpr DWORD PIPE_MAX_MESSAGE = 128 * 1024;

// Asynchronous I/O is not offered: every OVERLAPPED argument must be null.
struct OVERLAPPED;
using LPOVERLAPPED = OVERLAPPED*;

// ---- client side ----

// Waits until an instance of pipe `name` is free (not connected to a client), without
// connecting. TRUE at once when one is free. FALSE with:
//   ERROR_FILE_NOT_FOUND  no pipe of that name exists (at once), or it went away while waiting;
//   ERROR_SEM_TIMEOUT     every instance stayed busy for `timeout` ms;
//   ERROR_ACCESS_DENIED   the pipe belongs to another user;
//   ERROR_INVALID_NAME    a malformed name.
// `timeout`: milliseconds, NMPWAIT_USE_DEFAULT_WAIT (the server's default time-out given to
// CreateNamedPipeW, 50 ms when that was 0), or NMPWAIT_WAIT_FOREVER (as long as the pipe
// exists). A free instance may be taken by another client before the caller opens it.
BOOL WaitNamedPipeW(LPCWSTR name, DWORD timeout);

// Opens the client end of a pipe: `name` "\\.\pipe\NAME", `access` GENERIC_READ and/or
// GENERIC_WRITE, `creation` OPEN_EXISTING; share mode, attributes, flags and template are
// ignored. Returns the handle (read mode PIPE_READMODE_BYTE), or INVALID_HANDLE_VALUE with:
//   ERROR_FILE_NOT_FOUND  no pipe of that name;
//   ERROR_PIPE_BUSY       every instance is connected (also when the server does not answer
//                         within a few seconds);
//   ERROR_ACCESS_DENIED   another user's pipe, or an access the pipe does not allow (writing
//                         to an outbound pipe, reading from an inbound one);
//   ERROR_INVALID_NAME    a malformed pipe name;
//   ERROR_NOT_SUPPORTED   a name that is no pipe name (files are not opened here);
//   ERROR_INVALID_PARAMETER  no access asked or a creation other than OPEN_EXISTING.
HANDLE CreateFileW(LPCWSTR name, DWORD access, DWORD shareMode, LPSECURITY_ATTRIBUTES attributes, DWORD creation,
                   DWORD flags, HANDLE templateFile);

// Sets the read mode of a pipe handle: *mode is PIPE_READMODE_BYTE or PIPE_READMODE_MESSAGE,
// with PIPE_WAIT (a null `mode` changes nothing). The collection arguments belong to remote
// pipes and must be null. ERROR_INVALID_PARAMETER (message mode on a byte pipe, PIPE_NOWAIT,
// unknown bits, collection arguments), ERROR_INVALID_HANDLE.
BOOL SetNamedPipeHandleState(HANDLE pipe, LPDWORD mode, LPDWORD maxCollectionCount, LPDWORD collectDataTimeout);

// ---- both ends ----

// Reads the next message, or the rest of a message a former read left, into `buffer` of
// `size` bytes; blocks until one arrives. *read (required) is the number of bytes stored.
// A message that does not fit fills the buffer and its rest stays for the next read: in
// message read mode the read returns FALSE with ERROR_MORE_DATA, in byte read mode TRUE.
// A message of 0 bytes is read as TRUE with *read = 0. Other failures (*read = 0):
//   ERROR_BROKEN_PIPE       the other end has closed and every message has been read;
//   ERROR_PIPE_LISTENING    a server instance that no client has connected to yet;
//   ERROR_PIPE_NOT_CONNECTED  a server instance after DisconnectNamedPipe;
//   ERROR_ACCESS_DENIED     a handle without read access; ERROR_INVALID_HANDLE;
//   ERROR_INVALID_PARAMETER a null `read`, a null buffer with size > 0, or an OVERLAPPED.
BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD size, LPDWORD read, LPOVERLAPPED overlapped);

// Looks at the pipe without blocking: *totalAvailable (may be null) is the number of bytes
// of the next message, or of the rest of one a former read left, and 0 when nothing has
// arrived (or the next message is empty). Copying is not offered: `buffer` must be null and
// `size` 0; *bytesRead and *bytesLeftThisMessage (may be null) are set to 0 and to the same
// number as *totalAvailable. ERROR_BROKEN_PIPE when the other end has closed and every message
// has been read; ERROR_PIPE_LISTENING, ERROR_PIPE_NOT_CONNECTED, ERROR_ACCESS_DENIED (no read
// access), ERROR_INVALID_PARAMETER (a buffer), ERROR_INVALID_HANDLE.
BOOL PeekNamedPipe(HANDLE pipe, LPVOID buffer, DWORD size, LPDWORD bytesRead, LPDWORD totalAvailable,
                   LPDWORD bytesLeftThisMessage);

// Sends `size` bytes as one message (blocks while the reader's queue is full). *written (may
// be null) is `size` on success, 0 otherwise. ERROR_NO_DATA (the other end has closed),
// ERROR_PIPE_LISTENING, ERROR_PIPE_NOT_CONNECTED, ERROR_ACCESS_DENIED (no write access),
// ERROR_INVALID_PARAMETER (more than PIPE_MAX_MESSAGE bytes, an OVERLAPPED), ERROR_INVALID_HANDLE.
BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD size, LPDWORD written, LPOVERLAPPED overlapped);

// Waits until the other end has read every message written through this handle, or has
// closed. ERROR_PIPE_LISTENING, ERROR_PIPE_NOT_CONNECTED, ERROR_INVALID_HANDLE.
BOOL FlushFileBuffers(HANDLE file);

// ---- server side ----

// Creates an instance of pipe `name`. The first instance of a name creates the pipe (and fixes
// its maximum of instances, 1 to PIPE_UNLIMITED_INSTANCES, its type and its default time-out);
// further instances of the same name are created by the same process. `openMode`:
// PIPE_ACCESS_INBOUND, PIPE_ACCESS_OUTBOUND or PIPE_ACCESS_DUPLEX as the server sees it;
// `pipeMode`: PIPE_TYPE_BYTE or PIPE_TYPE_MESSAGE, with PIPE_READMODE_* for the server's own
// reads and PIPE_WAIT. Buffer sizes and attributes are ignored. A new instance is free at once:
// a client can connect before ConnectNamedPipe is called. The pipe goes away when its last
// instance is closed. INVALID_HANDLE_VALUE with:
//   ERROR_PIPE_BUSY         the maximum of instances exists already;
//   ERROR_ACCESS_DENIED     another process (or user) holds the name, or the pipe directory is
//                           another user's or writable by others;
//   ERROR_INVALID_NAME, ERROR_NOT_SUPPORTED (names as CreateFileW);
//   ERROR_INVALID_PARAMETER other modes, a maximum of 0 or over 255, or a maximum, type or
//                           access that differs from the first instance's.
HANDLE CreateNamedPipeW(LPCWSTR name, DWORD openMode, DWORD pipeMode, DWORD maxInstances, DWORD outBufferSize,
                        DWORD inBufferSize, DWORD defaultTimeout, LPSECURITY_ATTRIBUTES attributes);

// Waits until a client has connected to the instance. TRUE when one connected during the
// call; FALSE with ERROR_PIPE_CONNECTED when one had connected before the call (the instance
// is connected all the same, as on the platform). After DisconnectNamedPipe it makes the
// instance free again and waits. ERROR_INVALID_HANDLE (also for a client handle),
// ERROR_INVALID_PARAMETER for an OVERLAPPED. Blocks without bound.
BOOL ConnectNamedPipe(HANDLE pipe, LPOVERLAPPED overlapped);

// Ends the instance's connection (unread messages are dropped; the client's next read gets
// ERROR_BROKEN_PIPE). The instance stays busy until ConnectNamedPipe. A free instance is left
// as it is (TRUE). ERROR_INVALID_HANDLE (also for a client handle).
BOOL DisconnectNamedPipe(HANDLE pipe);
