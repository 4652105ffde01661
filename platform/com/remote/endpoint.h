// Where local servers listen; the Unix sockets between them and their clients are those of
// platform/core/unix_socket.h.
//
// Everything lives in $PLAT_ROOT/run/com, a directory only its owner can enter:
//   p-<pid>-<n>     the listening socket of one server process (sessions join here)
//   {CLSID}         a symbolic link to the socket of the process that serves that class
//   {CLSID}.lock    held by the client that is starting a server for that class
//   {CLSID}.log     standard error of the servers started on demand
// Both ends check the other's user: only the same user or root is served or trusted.
#pragma once

#include <string>

#include "platform/core/guid.h"
#include "platform/core/unix_socket.h"

namespace com::remote {

// $PLAT_ROOT/run/com, created (mode 0700) when missing. Empty when it cannot be created, or
// when the root, run/ or run/com belongs to another user or is writable by others (then
// *untrusted, when given, is set): whoever owns them could answer for any class.
std::string RunDirectory(bool* untrusted = nullptr);

// The name of a class's link in the run directory: its registry form.
std::string ClassEndpointName(const GUID& clsid);

}  // namespace com::remote
