// The System hive's compacted copy, its replacement at the next start, and the registration of
// the storage product's Winlogon package Hiveswap.
//
// Copies live in the backup directory (backup_directory.h): "System" (mode 0600), and the names
// of the replacement request, "System.old" and "System.log". The save needs SeBackupPrivilege,
// the request SeRestorePrivilege; without them nothing is written, not even a log line.
#pragma once

#include "platform/core/types.h"

// Deletes the copy "System" and saves HKEY_LOCAL_MACHINE\System anew into it: line 108 or 107
// under "SaveSystemHive.". Called by every cleanup cycle (which holds the cycle lock).
void SaveSystemHive();

// At shutdown: waits for a cycle under way, saves a fresh copy as SaveSystemHive does and asks
// for it to become the live hive at the next start (the current one going to "System.old"):
// lines 108/107 and 109/110 under "SaveAndReplace.". No cleanup cycle runs after it in this
// process, so the copy the request names stays the one just made. The request is made only
// for a copy this call wrote.
void SaveAndReplace();

// Writes the five values of Winlogon\Notify\Hiveswap when Hiveswap.dll lies in the system
// directory. True when every value was written; nothing is logged.
bool RegisterWinlogonHook();

// Deletes Winlogon\Notify\Hiveswap. True when the Notify key could be opened.
bool UnregisterWinlogonHook();
