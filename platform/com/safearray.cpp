/*
 * Implements SAFEARRAY creation, element access, locking and copying on calloc'd storage. Each
 * descriptor lives inside an ArrayBlock, so the element type sits just before the SAFEARRAY, and
 * BlockOf recovers it from the array pointer. The elements are a separate block in pvData.
 * ElementIndex turns an index vector into one flat index using the bounds in stored order, and
 * ElementAt scales that index by cbElements. CopyElement and ReleaseElement apply the ownership
 * rules for BSTR, VARIANT and interface elements in get, put, copy and destroy. The lock count
 * changes only through atomic_ref.
 */
#include "platform/com/safearray.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "platform/com/dispatch.h"
#include "platform/com/vartype.h"

namespace {

// The descriptor with what is kept in front of it: the element type, which SAFEARRAY itself
// does not hold.
struct ArrayBlock {
  // Read by SafeArrayGetVartype; it also decides how elements are copied and released.
  VARTYPE vt;
  // Must stay last: the extra bounds that Allocate reserves extend past the end of this member.
  SAFEARRAY array;  // followed by cDims - 1 further bounds
};

// Upper bound on the element count and on the total data bytes.
constexpr std::uint64_t kMaxDataBytes = 0x7FFFFFFF;

ArrayBlock* BlockOf(SAFEARRAY* a) {
  // Valid only for arrays made by Allocate; steps back from the array member to its enclosing
  // block.
  return reinterpret_cast<ArrayBlock*>(reinterpret_cast<BYTE*>(a) - offsetof(ArrayBlock, array));
}

// The bounds as stored (last dimension first); through a pointer, as there are cDims of them.
SAFEARRAYBOUND* Bounds(SAFEARRAY* a) { return a->rgsabound; }

VARTYPE TypeOf(SAFEARRAY* a) { return BlockOf(a)->vt; }

std::uint64_t ElementCount(SAFEARRAY* a) {
  std::uint64_t count = 1;
  // The product of all dimensions; any zero-length dimension gives zero elements.
  for (USHORT i = 0; i < a->cDims; ++i) count *= Bounds(a)[i].cElements;
  return count;
}

BYTE* ElementAt(SAFEARRAY* a, std::uint64_t index) { return static_cast<BYTE*>(a->pvData) + index * a->cbElements; }

// Feature bits for the element types that own resources.
USHORT FeatureOf(VARTYPE vt) {
  switch (vt) {
    case VT_BSTR: return FADF_BSTR;
    case VT_VARIANT: return FADF_VARIANT;
    case VT_UNKNOWN: return FADF_UNKNOWN;
    case VT_DISPATCH: return FADF_DISPATCH;
    default: return 0;
  }
}

void ReleaseElement(VARTYPE vt, BYTE* element) {
  if (vt == VT_BSTR) {
    BSTR text;
    std::memcpy(&text, element, sizeof text);
    SysFreeString(text);
  } else if (vt == VT_VARIANT) {
    VariantClear(reinterpret_cast<VARIANT*>(element));
  } else if (vt == VT_UNKNOWN || vt == VT_DISPATCH) {
    IUnknown* object;
    std::memcpy(&object, element, sizeof object);
    if (object != nullptr) object->Release();
  }
  // Zeroes the slot afterwards, so a later release sees a null BSTR, a null pointer or a VARIANT
  // of type 0.
  std::memset(element, 0, com::VarTypeSize(vt));
}

// Copies one element from `from` into zeroed storage `to`, duplicating what it owns.
HRESULT CopyElement(VARTYPE vt, const BYTE* from, BYTE* to) {
  if (vt == VT_BSTR) {
    BSTR text;
    std::memcpy(&text, from, sizeof text);
    // Copied by byte length, so embedded nulls and odd lengths survive. A null BSTR stays null
    // without allocating.
    BSTR copy =
        text == nullptr ? nullptr : SysAllocStringByteLen(reinterpret_cast<LPCSTR>(text), SysStringByteLen(text));
    if (text != nullptr && copy == nullptr) return E_OUTOFMEMORY;
    std::memcpy(to, &copy, sizeof copy);
    return S_OK;
  }
  if (vt == VT_VARIANT) {
    auto* target = reinterpret_cast<VARIANT*>(to);
    VariantInit(target);
    return VariantCopy(target, reinterpret_cast<const VARIANT*>(from));
  }
  // Plain types are copied by bytes. Interface pointers are copied the same way and then given
  // their own reference.
  std::memcpy(to, from, com::VarTypeSize(vt));
  if (vt == VT_UNKNOWN || vt == VT_DISPATCH) {
    IUnknown* object;
    std::memcpy(&object, to, sizeof object);
    if (object != nullptr) object->AddRef();
  }
  return S_OK;
}

HRESULT ElementIndex(SAFEARRAY* a, const LONG* indices, std::uint64_t* index) {
  if (a == nullptr || indices == nullptr) return E_INVALIDARG;
  std::uint64_t at = 0, stride = 1;
  for (USHORT i = 0; i < a->cDims; ++i) {
    const SAFEARRAYBOUND& b = Bounds(a)[i];
    // Worked in 64 bits, so subtracting a negative lower bound cannot overflow. Bounds {cElements
    // 3, lLbound -1} accept indices -1 to 1; index 2 gives offset 3, which is DISP_E_BADINDEX.
    const std::int64_t offset = static_cast<std::int64_t>(indices[i]) - b.lLbound;
    if (offset < 0 || offset >= static_cast<std::int64_t>(b.cElements)) return DISP_E_BADINDEX;
    // Stored dimension 0 has stride 1, so indices[0] varies fastest. With stored cElements {4, 3}
    // and offsets {2, 1}, the flat index is 2 + 1*4 = 6.
    at += static_cast<std::uint64_t>(offset) * stride;
    stride *= b.cElements;
  }
  *index = at;
  return S_OK;
}

SAFEARRAY* Allocate(VARTYPE vt, UINT dims, std::uint64_t count) {
  const std::size_t size = com::VarTypeSize(vt);
  // Types with no size, VT_EMPTY and VT_NULL are refused, as is any data larger than
  // kMaxDataBytes.
  if (size == 0 || vt == VT_EMPTY || vt == VT_NULL || count * size > kMaxDataBytes) return nullptr;
  // Room for the type word, the descriptor, and dims - 1 bounds beyond the one that SAFEARRAY
  // declares.
  const std::size_t descriptor = offsetof(ArrayBlock, array) + sizeof(SAFEARRAY) + (dims - 1) * sizeof(SAFEARRAYBOUND);
  // calloc zeroes cLocks, the features and the bounds. A zero-element array gets no data block,
  // and pvData stays null.
  auto* block = static_cast<ArrayBlock*>(std::calloc(1, descriptor));
  void* data = count == 0 ? nullptr : std::calloc(static_cast<std::size_t>(count), size);
  // On a partial failure both blocks are freed; free(nullptr) does nothing.
  if (block == nullptr || (count != 0 && data == nullptr)) {
    std::free(block);
    std::free(data);
    return nullptr;
  }
  block->vt = vt;
  SAFEARRAY* a = &block->array;
  a->cDims = static_cast<USHORT>(dims);
  a->fFeatures = static_cast<USHORT>(FADF_HAVEVARTYPE | FeatureOf(vt));
  a->cbElements = static_cast<ULONG>(size);
  a->pvData = data;
  return a;
}

}  // namespace

SAFEARRAY* SafeArrayCreate(VARTYPE vt, UINT dims, const SAFEARRAYBOUND* bounds) {
  // More than 0xFFFF dimensions would not fit in cDims.
  if (dims == 0 || dims > 0xFFFF || bounds == nullptr) return nullptr;
  std::uint64_t count = 1;
  for (UINT i = 0; i < dims; ++i) {
    count *= bounds[i].cElements;
    // Checked after each multiplication, so the running product cannot wrap however many
    // dimensions there are.
    if (count > kMaxDataBytes) return nullptr;
  }
  SAFEARRAY* a = Allocate(vt, dims, count);
  if (a == nullptr) return nullptr;
  // Reverses the caller's order: creating {2}, {5} stores {5}, {2}.
  for (UINT i = 0; i < dims; ++i) Bounds(a)[i] = bounds[dims - 1 - i];
  return a;
}

SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lowerBound, ULONG count) {
  const SAFEARRAYBOUND bound{count, lowerBound};
  return SafeArrayCreate(vt, 1, &bound);
}

HRESULT SafeArrayDestroy(SAFEARRAY* a) {
  if (a == nullptr) return S_OK;
  // Refused while locked, leaving everything intact. The count is read atomically because lock and
  // unlock change it.
  if (std::atomic_ref<ULONG>(a->cLocks).load() != 0) return DISP_E_ARRAYISLOCKED;
  // A zero-element array has no data and nothing to release.
  const std::uint64_t count = a->pvData == nullptr ? 0 : ElementCount(a);
  for (std::uint64_t i = 0; i < count; ++i) ReleaseElement(TypeOf(a), ElementAt(a, i));
  std::free(a->pvData);
  std::free(BlockOf(a));
  return S_OK;
}

HRESULT SafeArrayLock(SAFEARRAY* a) {
  if (a == nullptr) return E_INVALIDARG;
  std::atomic_ref<ULONG> locks(a->cLocks);
  ULONG now = locks.load();
  do {
    // The test is inside the loop because a failed compare_exchange reloads `now`. The count never
    // exceeds 0xFFFF.
    if (now >= 0xFFFF) return E_UNEXPECTED;
  } while (!locks.compare_exchange_weak(now, now + 1));
  return S_OK;
}

HRESULT SafeArrayUnlock(SAFEARRAY* a) {
  if (a == nullptr) return E_INVALIDARG;
  std::atomic_ref<ULONG> locks(a->cLocks);
  ULONG now = locks.load();
  do {
    // Re-tested after each reload, so concurrent unlocks never take the count below zero.
    if (now == 0) return E_UNEXPECTED;
  } while (!locks.compare_exchange_weak(now, now - 1));
  return S_OK;
}

HRESULT SafeArrayAccessData(SAFEARRAY* a, void** data) {
  if (a == nullptr || data == nullptr) return E_INVALIDARG;
  // Access counts as a lock, so the array cannot be destroyed until SafeArrayUnaccessData.
  if (const HRESULT hr = SafeArrayLock(a); FAILED(hr)) return hr;
  *data = a->pvData;
  return S_OK;
}

HRESULT SafeArrayUnaccessData(SAFEARRAY* a) { return SafeArrayUnlock(a); }

HRESULT SafeArrayPtrOfIndex(SAFEARRAY* a, const LONG* indices, void** element) {
  std::uint64_t index;
  if (element == nullptr) return E_INVALIDARG;
  if (const HRESULT hr = ElementIndex(a, indices, &index); FAILED(hr)) return hr;
  *element = ElementAt(a, index);
  return S_OK;
}

HRESULT SafeArrayGetElement(SAFEARRAY* a, const LONG* indices, void* value) {
  std::uint64_t index;
  if (value == nullptr) return E_INVALIDARG;
  if (const HRESULT hr = ElementIndex(a, indices, &index); FAILED(hr)) return hr;
  // Zeroed over cbElements because CopyElement expects zeroed storage. A VARIANT held in *value is
  // overwritten, not cleared.
  std::memset(value, 0, a->cbElements);
  return CopyElement(TypeOf(a), ElementAt(a, index), static_cast<BYTE*>(value));
}

HRESULT SafeArrayPutElement(SAFEARRAY* a, const LONG* indices, void* value) {
  std::uint64_t index;
  if (const HRESULT hr = ElementIndex(a, indices, &index); FAILED(hr)) return hr;
  const VARTYPE vt = TypeOf(a);
  // BSTRs and interfaces are passed as the pointer itself, everything else by address.
  const bool byPointer = vt == VT_BSTR || vt == VT_UNKNOWN || vt == VT_DISPATCH;
  if (value == nullptr && !byPointer) return E_INVALIDARG;
  // Checked before anything is copied, so a bad VARIANT leaves the element unchanged.
  if (vt == VT_VARIANT && !com::IsValidVariantType(static_cast<const VARIANT*>(value)->vt)) return DISP_E_BADVARTYPE;
  // The copy is built in zeroed scratch first. Only after it succeeds is the old element released
  // and replaced, so a failed copy leaves the array as it was.
  alignas(VARIANT) BYTE fresh[sizeof(VARIANT)] = {};
  if (const HRESULT hr =
          CopyElement(vt, byPointer ? reinterpret_cast<const BYTE*>(&value) : static_cast<const BYTE*>(value), fresh);
      FAILED(hr))
    return hr;
  ReleaseElement(vt, ElementAt(a, index));
  std::memcpy(ElementAt(a, index), fresh, a->cbElements);
  return S_OK;
}

HRESULT SafeArrayGetLBound(SAFEARRAY* a, UINT dim, LONG* bound) {
  if (a == nullptr || bound == nullptr) return E_INVALIDARG;
  if (dim < 1 || dim > a->cDims) return DISP_E_BADINDEX;
  *bound = Bounds(a)[a->cDims - dim].lLbound;
  return S_OK;
}

HRESULT SafeArrayGetUBound(SAFEARRAY* a, UINT dim, LONG* bound) {
  if (a == nullptr || bound == nullptr) return E_INVALIDARG;
  if (dim < 1 || dim > a->cDims) return DISP_E_BADINDEX;
  const SAFEARRAYBOUND& b = Bounds(a)[a->cDims - dim];
  *bound = static_cast<LONG>(static_cast<std::int64_t>(b.lLbound) + b.cElements - 1);
  return S_OK;
}

UINT SafeArrayGetDim(SAFEARRAY* a) { return a == nullptr ? 0 : a->cDims; }

UINT SafeArrayGetElemsize(SAFEARRAY* a) { return a == nullptr ? 0 : a->cbElements; }

HRESULT SafeArrayGetVartype(SAFEARRAY* a, VARTYPE* vt) {
  // Allocate sets FADF_HAVEVARTYPE on each array it makes.
  if (a == nullptr || vt == nullptr || (a->fFeatures & FADF_HAVEVARTYPE) == 0) return E_INVALIDARG;
  *vt = TypeOf(a);
  return S_OK;
}

HRESULT SafeArrayCopy(SAFEARRAY* source, SAFEARRAY** copy) {
  if (copy == nullptr) return E_INVALIDARG;
  *copy = nullptr;
  if (source == nullptr) return S_OK;
  const std::uint64_t count = ElementCount(source);
  SAFEARRAY* a = Allocate(TypeOf(source), source->cDims, count);
  if (a == nullptr) return E_OUTOFMEMORY;
  // The bounds are already in stored order, so they are copied as they are.
  for (USHORT i = 0; i < source->cDims; ++i) Bounds(a)[i] = Bounds(source)[i];
  for (std::uint64_t i = 0; i < count; ++i) {
    if (const HRESULT hr = CopyElement(TypeOf(a), ElementAt(source, i), ElementAt(a, i)); FAILED(hr)) {
      // Destroy releases the elements copied so far. The rest are still zeroed from calloc.
      SafeArrayDestroy(a);
      return hr;
    }
  }
  *copy = a;
  return S_OK;
}
