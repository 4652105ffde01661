// The server's lifetime: each live object and each LockServer lock holds one reference on the
// process's server count; when the last is given back the server stops.
#pragma once

#include "platform/core/types.h"

// Takes one server reference.
void ServerLock();
// Gives one back; when none remain, signals the stop event set with SetStopEvent.
void ServerUnlock();
// The event ServerUnlock signals. Set once, before any object can exist.
void SetStopEvent(HANDLE event);
