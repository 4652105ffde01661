// The storage service's state, shared by every process of the product: pools and their disks,
// the data each disk holds, the migration of each pool, the migration rate and the failures
// injected for tests and demonstrations. One SQLite database, $PLAT_ROOT/storage/storage.db;
// every operation is one transaction (BEGIN IMMEDIATE), so concurrent processes see one
// consistent service.
//
// Migrations need no process to run them: a migration records its rate, the amount moved up
// to its last change and when it last started running, and every operation computes how far
// it has come from the clock. A migration whose data has all moved is completed by the next
// operation that looks at its pool: the data leaves the source disk for the target disk and the
// pool is idle again. A cancelled migration moves nothing.
//
// All functions are safe from any thread and any process. Names are compared without regard to
// ASCII case. Every refusal comes with an HRESULT and an English description.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/core/types.h"

namespace storage {

struct Result {
  HRESULT hr = 0;
  std::string description;  // UTF-8; empty on success
  bool ok() const { return hr >= 0; }
};

struct Disk {
  LONG number = 0;
  DWORD dataKB = 0;
};

struct Migration {
  LONG source = 0, target = 0;
  LONG state = 0;  // MIG_STATE_RUNNING, MIG_STATE_PAUSED or MIG_STATE_FAILED
  DWORD totalKB = 0, remainingKB = 0;
  LONG startOption = 0;
  std::string message;  // why it failed
};

struct Pool {
  std::string name;
  std::vector<Disk> disks;  // by number
  bool migrating = false;   // `migration` holds the active (or failed) migration
  Migration migration;
};

// Whether the service's state can be opened: STG_E_SERVICE when not.
Result CheckService();

// Operations a failure can be injected into: the next call of that kind concerning `disk`
// (the source disk of the migration it acts on; the disk removed from its pool) fails with the
// message.
enum class FailPoint { kStart, kPause, kResume, kCancel, kStatus, kRemove };
// "start", "pause", "resume", "cancel", "status", "remove"; false for anything else.
bool ParseFailPoint(const std::string& text, FailPoint* point);

// Disk numbers are 1 to kMaxDiskNumber; pool names 1 to 31 characters without control
// characters (they must fit the blocks' 32 wide characters).
inline constexpr LONG kMaxDiskNumber = 999999;
bool ValidPoolName(const std::u16string& name);

// A new pool with its disks (each in no other pool, numbers unique). STG_E_REFUSED for a pool
// that exists, a disk in use or repeated, E_INVALIDARG for names and numbers out of range.
Result CreatePool(const std::u16string& name, const std::vector<Disk>& disks);

// The pool's state now. STG_E_NO_SUCH_POOL. *pool->name is the stored spelling.
Result ShowPool(const std::u16string& name, Pool* pool);

// The rate of migrations started from now on and of those running (KB per second, > 0).
Result SetRate(DWORD kbPerSecond);
// The rate set last, or the default (10240 KB/s); the default also when the state cannot be read.
DWORD Rate();

Result InjectFailure(FailPoint point, LONG disk, const std::string& message);
Result ClearFailures();

// Starts moving the data of `source` to `target` in pool `name`. A failed migration of the
// pool is replaced. STG_E_NO_SUCH_POOL, STG_E_NO_SUCH_DISK, STG_E_MIGRATION_ACTIVE,
// E_INVALIDARG (source = target), STG_E_REFUSED (an injected failure).
Result StartMigration(const std::u16string& name, LONG source, LONG target, LONG startOption);

// MIG_ACTION_CANCEL, MIG_ACTION_PAUSE or MIG_ACTION_RESUME on the pool's migration.
Result ControlMigration(const std::u16string& name, LONG action);

// The data on `disk` (target 0) or to move from `disk` to `target`: both disks of the pool.
Result QuerySize(const std::u16string& name, LONG disk, LONG target, DWORD* kb);

// MIG_STATE_IDLE with 0, MIG_STATE_RUNNING or MIG_STATE_PAUSED with the KB left, or
// MIG_STATE_FAILED with the failure in *failure (an injected status failure makes the
// migration fail here). STG_E_NO_SUCH_POOL.
Result QueryStatus(const std::u16string& name, LONG* state, DWORD* remainingKB, std::string* failure);

// Removes a disk from the pool. STG_E_NO_SUCH_DISK, STG_E_DISK_NOT_EMPTY, STG_E_MIGRATION_ACTIVE,
// STG_E_REFUSED (an injected failure).
Result RemoveDisk(const std::u16string& name, LONG disk);

// The product's virtual disks and snapshots by device instance id: recorded when the product
// creates one, forgotten when it deletes one; its device enumerator reports the recorded ones
// at every system start. Recording twice and forgetting what is not recorded are no errors.
Result RecordVirtualDevice(const std::u16string& instanceId);
Result ForgetVirtualDevice(const std::u16string& instanceId);
// The recorded instance ids, in case-insensitive order.
Result VirtualDevices(std::vector<std::u16string>* instanceIds);

// The number in a unit name "Disk%d" (the digits only, as the product writes them); false for
// anything else.
bool ParseUnitName(const std::u16string& unit, LONG* disk);

}  // namespace storage
