// The migration request: the one message the storage product writes into MigPipe for the
// monitor. A fixed 204-byte little-endian record; text fields are UTF-16 and end at their first
// NUL inside their 32 characters.
#pragma once

#include <cstddef>

#include "platform/core/types.h"

inline constexpr int kMaxTasks = 12;

struct MigrationRequest {
  WCHAR szServerName[32];  // empty: the computer the monitor runs on
  WCHAR szPoolName[32];
  LONG nTaskCount;  // 1 to 12
  LONG anSourceDisk[kMaxTasks];
  LONG nTargetDisk;
  LONG nStartOption;  // passed to the storage object unread
  LONG bRemoveSource;
  LONG bRemoveEmptyTarget;
  ULONG nStatusTotalKB;   // status-request mode: total of the running migration
  LONG bStatusRequested;  // a migration of anSourceDisk[0] already runs: only watch it
};

static_assert(sizeof(MigrationRequest) == 204);
static_assert(offsetof(MigrationRequest, nTaskCount) == 128);
static_assert(offsetof(MigrationRequest, anSourceDisk) == 132);
static_assert(offsetof(MigrationRequest, nTargetDisk) == 180);
static_assert(offsetof(MigrationRequest, bStatusRequested) == 200);

// Makes what arrived of a request (`bytesRead` bytes copied over a zero-filled record) safe to
// use: a name that fills its field to the last character is read as its first 31 characters,
// so every later use of it as a string stays inside the field. True when the request is
// usable: a byte arrived and the task count lies within 1 to 12.
bool CheckRequest(MigrationRequest* request, std::size_t bytesRead);

// Whether the identification query's data (`size` bytes: the first 128 bytes of a request,
// the server and pool names, each read as the request's own fields are) names the request's
// server and pool. Shorter data names nothing.
bool QueryNamesRequest(const MigrationRequest& request, const void* data, std::size_t size);

// The name the storage product gives its pipe.
inline constexpr const WCHAR* kMigPipeName = u"\\\\.\\pipe\\MigPipe";
