// Removal of residual device entries: devices of the product's virtual disk and snapshot class
// and of the volume class whose device node no longer exists, with their partition, volume
// and storage-port interfaces.
#pragma once

#include <atomic>

#include "platform/devices/devices.h"

// Product devices removed since the count was last reported (volumes are not counted).
extern std::atomic<DWORD> invalidEntryCount;

// One pass over both classes; returns 0. When the device list of a class cannot be obtained
// the process ends at once with exit code 1. REQUIRES: passes do not overlap (cycles hold the
// cycle guard).
DWORD RemoveInvalidDevices();

// Examines device `index` of `list`: false past the end, true otherwise (removed or not). A
// device whose node is missing (CR_NO_SUCH_DEVNODE, CR_NO_SUCH_VALUE) loses its interfaces and
// its entry, and counts when `list` is the product class's list.
bool RemoveDeviceEntry(HDEVINFO list, DWORD index);
