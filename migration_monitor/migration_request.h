// The migration request: the one message the storage product writes into MigPipe for the
// monitor. A fixed 204-byte little-endian record; text fields are UTF-16 and end at their first
// NUL inside their 32 characters.
#pragma once

#include <cstddef>

#include "platform/core/types.h"

inline constexpr int kMaxTasks = 12;

struct MigrationRequest {
  WCHAR szServerName[32];      // empty: the computer the monitor runs on
  WCHAR szPoolName[32];
  LONG nTaskCount;             // 1 to 12
  LONG anSourceDisk[kMaxTasks];
  LONG nTargetDisk;
  LONG nStartOption;           // passed to the storage object unread
  LONG bRemoveSource;
  LONG bRemoveEmptyTarget;
  ULONG nStatusTotalKB;        // status-request mode: total of the running migration
  LONG bStatusRequested;       // a migration of anSourceDisk[0] already runs: only watch it
};

static_assert(sizeof(MigrationRequest) == 204);
static_assert(offsetof(MigrationRequest, nTaskCount) == 128);
static_assert(offsetof(MigrationRequest, anSourceDisk) == 132);
static_assert(offsetof(MigrationRequest, nTargetDisk) == 180);
static_assert(offsetof(MigrationRequest, bStatusRequested) == 200);

// The name the storage product gives its pipe.
inline constexpr const WCHAR* kMigPipeName = u"\\\\.\\pipe\\MigPipe";
