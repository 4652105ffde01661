// The storage product's object "UlmetSnap.Tesk": its class, its four interfaces, the migration
// block it reads and writes in place, and its codes.
//
// Every interface begins with IUnknown's three and IDispatch's four methods; the methods below
// follow in declaration order, so their table positions (counted from 1 over the whole table)
// are fixed: IStorageServer Connect 8, GetPoolList 10; IPoolList GetPool 10; IPool GetUnits 17,
// StartMigration 25, ControlMigration 26, QueryMigration 27; IPoolUnits RemoveUnit 13. The
// positions in between belong to methods of the product that this object does not offer
// (E_NOTIMPL). IDispatch is not offered either: GetTypeInfoCount answers 0, the others
// E_NOTIMPL. Every failure of these interfaces sets the thread's error information with a
// description.
#pragma once

#include <cstddef>

#include "platform/com/bstr.h"
#include "platform/com/dispatch.h"
#include "platform/com/unknown.h"
#include "platform/com/variant.h"

inline constexpr CLSID CLSID_UlmetSnapTesk = {
    0xA476A1E9, 0xD91B, 0x47BA, {0xAD, 0x9F, 0x5D, 0x95, 0x3A, 0xC9, 0x46, 0x17}};
inline constexpr IID IID_IStorageServer = {
    0x7361C9A3, 0x61A9, 0x4C03, {0xB1, 0xB1, 0x17, 0x9E, 0xE1, 0x1D, 0x41, 0xCE}};
inline constexpr IID IID_IPoolList = {0x2BF34867, 0x7F8B, 0x4BF6, {0x95, 0x99, 0x3D, 0x13, 0x31, 0x1B, 0xEA, 0x84}};
inline constexpr IID IID_IPool = {0x48343422, 0x740C, 0x4643, {0xA5, 0x2E, 0x94, 0x8C, 0x38, 0xAB, 0x60, 0xF2}};
inline constexpr IID IID_IPoolUnits = {0x340B89A3, 0x3102, 0x47C5, {0xA4, 0x29, 0xBA, 0xFE, 0xF9, 0x6A, 0x95, 0x0B}};

inline constexpr const char16_t* kStorageProgId = u"UlmetSnap.Tesk";

// Block operations.
inline constexpr LONG MIG_OP_START = 0;
inline constexpr LONG MIG_OP_QUERY_SIZE = 8;
inline constexpr LONG MIG_OP_QUERY_STATUS = 22;

// ControlMigration actions.
inline constexpr LONG MIG_ACTION_CANCEL = 1;
inline constexpr LONG MIG_ACTION_PAUSE = 2;
inline constexpr LONG MIG_ACTION_RESUME = 4;

// Pool states of a status query. Any other value is a failed migration; this object reports
// MIG_STATE_FAILED.
inline constexpr LONG MIG_STATE_IDLE = 5;
inline constexpr LONG MIG_STATE_RUNNING = 0x101;
inline constexpr LONG MIG_STATE_PAUSED = 0x102;
inline constexpr LONG MIG_STATE_FAILED = 0x103;

// The product's own failure codes (FACILITY_ITF).
inline constexpr HRESULT STG_E_NOT_CONNECTED = static_cast<HRESULT>(0x80040201);
inline constexpr HRESULT STG_E_SERVER_UNREACHABLE = static_cast<HRESULT>(0x80040202);
inline constexpr HRESULT STG_E_NO_SUCH_POOL = static_cast<HRESULT>(0x80040203);
inline constexpr HRESULT STG_E_NO_SUCH_DISK = static_cast<HRESULT>(0x80040204);
inline constexpr HRESULT STG_E_MIGRATION_ACTIVE = static_cast<HRESULT>(0x80040205);
inline constexpr HRESULT STG_E_NO_MIGRATION = static_cast<HRESULT>(0x80040206);
inline constexpr HRESULT STG_E_WRONG_STATE = static_cast<HRESULT>(0x80040207);
inline constexpr HRESULT STG_E_DISK_NOT_EMPTY = static_cast<HRESULT>(0x80040208);
inline constexpr HRESULT STG_E_SERVICE = static_cast<HRESULT>(0x80040209);
inline constexpr HRESULT STG_E_REFUSED = static_cast<HRESULT>(0x8004020A);  // an injected failure

// The block of StartMigration and QueryMigration, passed as VT_BYREF | VT_I4 pointing at it.
// 92 bytes, little-endian.
struct MigrationBlock {
  WCHAR szPoolName[32];
  LONG nDisk;
  LONG nTargetDisk;
  LONG nOperation;
  DWORD nSizeKB;
  LONG nStartOption;
  DWORD nRemainingKB;
  LONG nState;
};
static_assert(sizeof(MigrationBlock) == 92);
static_assert(offsetof(MigrationBlock, nDisk) == 64 && offsetof(MigrationBlock, nTargetDisk) == 68 &&
              offsetof(MigrationBlock, nOperation) == 72 && offsetof(MigrationBlock, nSizeKB) == 76 &&
              offsetof(MigrationBlock, nStartOption) == 80 && offsetof(MigrationBlock, nRemainingKB) == 84 &&
              offsetof(MigrationBlock, nState) == 88);

// The request the product writes into the pipe "\\.\pipe\MigPipe" as one message for the
// migration monitor it starts. 204 bytes, little-endian; texts are NUL-terminated UTF-16.
struct MigrationRequest {
  WCHAR szServerName[32];  // empty: this computer
  WCHAR szPoolName[32];
  LONG nTaskCount;  // 1 to 12
  LONG anSourceDisk[12];
  LONG nTargetDisk;
  LONG nStartOption;
  LONG bRemoveSource;
  LONG bRemoveEmptyTarget;
  DWORD nStatusTotalKB;
  LONG bStatusRequested;
};
static_assert(sizeof(MigrationRequest) == 204);
static_assert(offsetof(MigrationRequest, szPoolName) == 64 && offsetof(MigrationRequest, nTaskCount) == 128 &&
              offsetof(MigrationRequest, anSourceDisk) == 132 && offsetof(MigrationRequest, nTargetDisk) == 180 &&
              offsetof(MigrationRequest, nStartOption) == 184 && offsetof(MigrationRequest, bRemoveSource) == 188 &&
              offsetof(MigrationRequest, bRemoveEmptyTarget) == 192 &&
              offsetof(MigrationRequest, nStatusTotalKB) == 196 && offsetof(MigrationRequest, bStatusRequested) == 200);

struct IPoolList;
struct IPoolUnits;

struct IStorageServer : IDispatch {
  // 8: binds the object to the storage service of computer `serverName` (this computer's name,
  // "localhost" or "."; any case). STG_E_SERVER_UNREACHABLE for another computer,
  // E_INVALIDARG for an empty name, STG_E_SERVICE when the service's state cannot be read.
  virtual HRESULT Connect(BSTR serverName) = 0;
  virtual HRESULT Disconnect() = 0;  // 9
  // 10: the pool collection (the caller's reference). STG_E_NOT_CONNECTED before Connect.
  virtual HRESULT GetPoolList(IPoolList** pools) = 0;
};

struct IPoolList : IDispatch {
  virtual HRESULT GetCount(LONG* count) = 0;            // 8
  virtual HRESULT GetEnumerator(IUnknown** items) = 0;  // 9
  // 10: *pool := VT_DISPATCH holding the IPool of the pool named by `name` (VT_BSTR, any
  // case). STG_E_NO_SUCH_POOL, E_INVALIDARG (not a non-empty BSTR), E_POINTER.
  virtual HRESULT GetPool(VARIANT* name, VARIANT* pool) = 0;
};

struct IPool : IDispatch {
  virtual HRESULT GetName(BSTR* name) = 0;                 // 8
  virtual HRESULT GetState(LONG* state) = 0;               // 9
  virtual HRESULT GetCapacity(DWORD* kb) = 0;              // 10
  virtual HRESULT GetFreeSpace(DWORD* kb) = 0;             // 11
  virtual HRESULT GetUnitCount(LONG* count) = 0;           // 12
  virtual HRESULT GetVirtualDisks(IUnknown** disks) = 0;   // 13
  virtual HRESULT GetSnapshots(IUnknown** snapshots) = 0;  // 14
  virtual HRESULT Rename(BSTR name) = 0;                   // 15
  virtual HRESULT Refresh() = 0;                           // 16
  // 17: the pool's unit collection (the caller's reference).
  virtual HRESULT GetUnits(IPoolUnits** units) = 0;
  virtual HRESULT AddUnit(VARIANT* unit) = 0;                  // 18
  virtual HRESULT CreateVirtualDisk(VARIANT* params) = 0;      // 19
  virtual HRESULT DeleteVirtualDisk(VARIANT* disk) = 0;        // 20
  virtual HRESULT CreateSnapshot(VARIANT* params) = 0;         // 21
  virtual HRESULT DeleteSnapshot(VARIANT* snapshot) = 0;       // 22
  virtual HRESULT GetProperty(BSTR name, VARIANT* value) = 0;  // 23
  virtual HRESULT SetProperty(BSTR name, VARIANT* value) = 0;  // 24
  // 25: starts moving the data of block.nDisk onto block.nTargetDisk (block.nOperation
  // MIG_OP_START, block.szPoolName this pool's name). S_OK once it runs; STG_E_NO_SUCH_DISK,
  // STG_E_MIGRATION_ACTIVE (a migration of the pool is running or paused), E_INVALIDARG.
  virtual HRESULT StartMigration(VARIANT* block) = 0;
  // 26: MIG_ACTION_CANCEL (running or paused), MIG_ACTION_PAUSE (running), MIG_ACTION_RESUME
  // (paused) on the pool's migration. STG_E_NO_MIGRATION, STG_E_WRONG_STATE, E_INVALIDARG.
  virtual HRESULT ControlMigration(LONG action) = 0;
  // 27: MIG_OP_QUERY_SIZE fills nSizeKB: the data on nDisk (nTargetDisk 0), or the data a
  // migration from nDisk to nTargetDisk moves. MIG_OP_QUERY_STATUS fills nState and
  // nRemainingKB (0 when idle). A failed migration answers MIG_STATE_FAILED and sets the
  // failure's description as error information (the result stays S_OK). Refusals leave the
  // answer fields as they were.
  virtual HRESULT QueryMigration(VARIANT* block) = 0;
};

struct IPoolUnits : IDispatch {
  virtual HRESULT GetCount(LONG* count) = 0;                   // 8
  virtual HRESULT GetItem(VARIANT* index, VARIANT* unit) = 0;  // 9
  virtual HRESULT GetEnumerator(IUnknown** items) = 0;         // 10
  virtual HRESULT AddUnit(VARIANT* unit) = 0;                  // 11
  virtual HRESULT Refresh() = 0;                               // 12
  // 13: removes the disk named "Disk%d" (VT_BSTR) from the pool. STG_E_NO_SUCH_DISK,
  // STG_E_DISK_NOT_EMPTY (it holds data), STG_E_MIGRATION_ACTIVE (an active migration uses it),
  // E_INVALIDARG.
  virtual HRESULT RemoveUnit(VARIANT* unit) = 0;
};
