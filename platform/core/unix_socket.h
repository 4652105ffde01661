// Unix stream sockets between the platform's processes, at paths of any length. Both ends
// check the other's user: only the same user or root is served or trusted.
#pragma once

#include <string>

#include "platform/core/fd.h"

// Connects to the socket at `path` (any length) and checks that the listener belongs to this
// user or to root. An invalid fd with errno set on failure (EPERM for a foreign listener).
UniqueFd ConnectSocket(const std::string& path);

// Creates a listening socket at `path`, which must not exist, readable and writable by its
// owner only. An invalid fd with errno set on failure.
UniqueFd ListenSocket(const std::string& path);

// True when the peer of a connected socket runs as this process's user or as root.
bool PeerAllowed(int fd);
