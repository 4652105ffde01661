// The storage product's object "UlmetSnap.Tesk" as the monitor reaches it: four dispatch
// interfaces called through their method tables, and the 92-byte block exchanged with the
// migration methods.
//
// The object belongs to the storage product. Only the methods the monitor calls are named;
// the other slots of each table are placeholders that keep the named methods at the positions
// the product's object has them (counting from 1 over the whole table, after the three
// IUnknown and four IDispatch methods). The placeholders are never called.
#pragma once

#include <cstddef>

#include "platform/com/com.h"

inline constexpr const OLECHAR* kStorageProgId = u"UlmetSnap.Tesk";

inline constexpr IID IID_IStorageServer = {
    0x7361C9A3, 0x61A9, 0x4C03, {0xB1, 0xB1, 0x17, 0x9E, 0xE1, 0x1D, 0x41, 0xCE}};
inline constexpr IID IID_IPoolList = {0x2BF34867, 0x7F8B, 0x4BF6, {0x95, 0x99, 0x3D, 0x13, 0x31, 0x1B, 0xEA, 0x84}};
inline constexpr IID IID_IPool = {0x48343422, 0x740C, 0x4643, {0xA5, 0x2E, 0x94, 0x8C, 0x38, 0xAB, 0x60, 0xF2}};
inline constexpr IID IID_IPoolUnits = {0x340B89A3, 0x3102, 0x47C5, {0xA4, 0x29, 0xBA, 0xFE, 0xF9, 0x6A, 0x95, 0x0B}};

struct IPool;
struct IPoolList;
struct IPoolUnits;

struct IStorageServer : IDispatch {
  // 8: binds the object to the storage service of computer `serverName`; 0 on success.
  virtual HRESULT Connect(BSTR serverName) = 0;
  virtual HRESULT Unused9() = 0;
  // 10: the pool collection (the caller's reference) and 0.
  virtual HRESULT GetPoolList(IPoolList** poolList) = 0;
};

struct IPoolList : IDispatch {
  virtual HRESULT Unused8() = 0;
  virtual HRESULT Unused9() = 0;
  // 10: `name` is a VT_BSTR pool name; on 0, *pool holds an object (its pointer member) that
  // answers for IPool. The caller clears *pool.
  virtual HRESULT GetPool(VARIANT* name, VARIANT* pool) = 0;
};

struct IPool : IDispatch {
  virtual HRESULT Unused8() = 0;
  virtual HRESULT Unused9() = 0;
  virtual HRESULT Unused10() = 0;
  virtual HRESULT Unused11() = 0;
  virtual HRESULT Unused12() = 0;
  virtual HRESULT Unused13() = 0;
  virtual HRESULT Unused14() = 0;
  virtual HRESULT Unused15() = 0;
  virtual HRESULT Unused16() = 0;
  // 17: the pool's unit collection (the caller's reference) and 0.
  virtual HRESULT GetUnits(IPoolUnits** units) = 0;
  virtual HRESULT Unused18() = 0;
  virtual HRESULT Unused19() = 0;
  virtual HRESULT Unused20() = 0;
  virtual HRESULT Unused21() = 0;
  virtual HRESULT Unused22() = 0;
  virtual HRESULT Unused23() = 0;
  virtual HRESULT Unused24() = 0;
  // 25: `block` is VT_BYREF | VT_I4 pointing at a MigrationBlock with MIG_OP_START; 0 when
  // the migration has started.
  virtual HRESULT StartMigration(VARIANT* block) = 0;
  // 26: MIG_ACTION_CANCEL, _PAUSE or _RESUME on the pool's current migration; 0 on success.
  virtual HRESULT ControlMigration(LONG action) = 0;
  // 27: as StartMigration, with MIG_OP_QUERY_SIZE or MIG_OP_QUERY_STATUS; fills the answer
  // fields of the block in place.
  virtual HRESULT QueryMigration(VARIANT* block) = 0;
};

struct IPoolUnits : IDispatch {
  virtual HRESULT Unused8() = 0;
  virtual HRESULT Unused9() = 0;
  virtual HRESULT Unused10() = 0;
  virtual HRESULT Unused11() = 0;
  virtual HRESULT Unused12() = 0;
  // 13: `name` is a VT_BSTR unit name "Disk%d"; 0 when the disk has left the pool.
  virtual HRESULT RemoveUnit(VARIANT* name) = 0;
};

// The block of StartMigration and QueryMigration. The object reads and writes it in place.
struct MigrationBlock {
  WCHAR szPoolName[32];
  LONG nDisk;
  LONG nTargetDisk;
  LONG nOperation;
  ULONG nSizeKB;  // answer to MIG_OP_QUERY_SIZE
  LONG nStartOption;
  ULONG nRemainingKB;  // answer to MIG_OP_QUERY_STATUS
  LONG nState;         // answer to MIG_OP_QUERY_STATUS
};
static_assert(sizeof(MigrationBlock) == 92);
static_assert(offsetof(MigrationBlock, nSizeKB) == 76);
static_assert(offsetof(MigrationBlock, nState) == 88);

inline constexpr LONG MIG_OP_START = 0;
inline constexpr LONG MIG_OP_QUERY_SIZE = 8;
inline constexpr LONG MIG_OP_QUERY_STATUS = 22;

inline constexpr LONG MIG_STATE_IDLE = 5;
inline constexpr LONG MIG_STATE_RUNNING = 0x101;
inline constexpr LONG MIG_STATE_PAUSED = 0x102;

inline constexpr LONG MIG_ACTION_CANCEL = 1;
inline constexpr LONG MIG_ACTION_PAUSE = 2;
inline constexpr LONG MIG_ACTION_RESUME = 4;
