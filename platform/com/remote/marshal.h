// Values on the wire: numbers, records, BSTRs, VARIANTs (with SAFEARRAYs and interfaces), and
// the error information of a failed call. The same code runs in the client's proxies and the
// server's stubs; only the handling of interface pointers differs (ObjectCodec).
//
// Encodings:
//   number, record   its bytes
//   BSTR             u32 byte length (0xFFFFFFFF: null), then the bytes
//   VARIANT          u16 vt (never VT_BYREF: references travel as the value they point at),
//                    then the value as its type says; VT_ARRAY: an array
//   array            u8 present; u16 element vt, u16 dimensions, per dimension in creation
//                    order u32 count and i32 lower bound; the elements in storage order
//   interface        u8 0 (null); 1 u64 id, IID (an object the server exported); 2 u64 id
//                    (an object of the server, passed back to it)
// Decoders never trust a length: every count is checked against the bytes left, nesting is
// limited, and a malformed value leaves nothing allocated.
#pragma once

#include <memory>

#include "platform/com/errorinfo.h"
#include "platform/com/remote/interface_desc.h"
#include "platform/com/remote/wire.h"
#include "platform/com/variant.h"

namespace com::remote {

inline constexpr std::uint8_t kObjectNull = 0;
inline constexpr std::uint8_t kObjectExported = 1;  // server -> client
inline constexpr std::uint8_t kObjectReturned = 2;  // client -> server

// Turns interface pointers into references on the wire and back; each end of a connection has
// its own.
class ObjectCodec {
 public:
  // Writes a reference to `object` (may be null), an interface pointer of type `iid`. Never
  // takes over the caller's reference. A failure code when the object cannot be passed.
  virtual HRESULT EncodeObject(Writer& writer, IUnknown* object, REFIID iid) = 0;
  // Reads a reference and stores a new reference of type `iid` (or nullptr) in *object. False
  // when the reference is malformed.
  virtual bool DecodeObject(Reader& reader, REFIID iid, void** object) = 0;

 protected:
  ~ObjectCodec() = default;
};

// A value of `type` stored at `value`. EncodeValue leaves it as it is; DecodeValue expects
// `value` to hold nothing and, on failure, leaves nothing there; ClearValue releases what it
// owns and leaves it empty (all bytes zero).
HRESULT EncodeValue(Writer& writer, const ValueType& type, const void* value, ObjectCodec& objects);
bool DecodeValue(Reader& reader, const ValueType& type, void* value, ObjectCodec& objects);
void ClearValue(const ValueType& type, void* value);

// A VARIANT: DISP_E_BADVARTYPE for a type that cannot travel (records, arrays of records or
// interfaces); E_NOTIMPL for an object that cannot be passed.
HRESULT EncodeVariant(Writer& writer, const VARIANT& value, ObjectCodec& objects);
bool DecodeVariant(Reader& reader, VARIANT* value, ObjectCodec& objects);

// A value of VARIANT type `vt` (without VT_BYREF) stored at `value`, as VARIANTs hold them
// behind VT_BYREF (for VT_VARIANT: a VARIANT). Used for the by-reference arguments of IDispatch::Invoke.
HRESULT EncodeTyped(Writer& writer, VARTYPE vt, const void* value, ObjectCodec& objects);
bool DecodeTyped(Reader& reader, VARTYPE vt, void* value, ObjectCodec& objects);
// True for the types EncodeTyped and DecodeTyped carry.
bool CanCarry(VARTYPE vt);
// Bytes a value of such a type takes where a VARIANT's VT_BYREF points.
std::size_t TypedSize(VARTYPE vt);

// Storage for one value of a ValueType that releases what it holds. Addresses are stable: the
// cell is neither copied nor moved.
class ValueCell {
 public:
  explicit ValueCell(const ValueType& type);
  ~ValueCell() { ClearValue(type_, data()); }
  ValueCell(const ValueCell&) = delete;
  ValueCell& operator=(const ValueCell&) = delete;

  void* data() { return type_.kind == ValueType::kRecord ? static_cast<void*>(record_.get()) : inline_; }
  // Moves the value's bytes to `target` (ownership with them) and leaves the cell empty.
  void MoveTo(void* target);

 private:
  ValueType type_;
  alignas(16) unsigned char inline_[sizeof(VARIANT)] = {};
  std::unique_ptr<std::uint64_t[]> record_;
};

// The error information of a failed call travels after the call's results:
//   u8 present; GUID, source, description, help file (BSTRs), u32 help context.
// On the server after the call: takes the calling thread's error object when `hr` failed.
void EncodeErrorInfo(Writer& writer, HRESULT hr);

struct ErrorInfoData {
  bool present = false;
  GUID guid{};
  UniqueBstr source, description, helpFile;
  DWORD helpContext = 0;
};
// On the client: reads what EncodeErrorInfo wrote. False when malformed.
bool ReadErrorInfo(Reader& reader, ErrorInfoData* info);
// Makes a new error object with `info` the calling thread's; when a failed call brought none,
// clears the thread's, so no stale description is mistaken for this failure's.
void ApplyErrorInfo(const ErrorInfoData& info, HRESULT hr);

}  // namespace com::remote
