/*
 * Implements IRecordInfo for a record type reached through an ITypeInfo. GetRecordInfoFromTypeInfo
 * reads the type info into a TypeView, accepts only the record kind and wraps both. Every
 * operation takes its size, name and GUID from that view's type entry and treats a record as plain
 * bytes: init and clear zero it, copies move its bytes, and created records are CoTaskMemAlloc
 * blocks that RecordDestroy frees. Two record infos match when their size and case-insensitive
 * name agree, the same test ConvertRecord applies to record arguments in dispinvoke.cpp.
 */
#include <cstring>
#include <new>

#include "platform/com/apartment.h"
#include "platform/com/comptr.h"
#include "platform/com/type_view.h"
#include "platform/com/unknown_impl.h"
#include "platform/core/text.h"

namespace {

// A record type of a library made here. Records hold plain data (numbers and fixed arrays of
// them), so they are copied by their bytes and cleared by zeroing them.
class RecordInfoImpl final : public com::UnknownImpl<RecordInfoImpl, com::Answers<IRecordInfo, IID_IRecordInfo>> {
 public:
  RecordInfoImpl(ITypeInfo* info, com::TypeView view) : info_(ComPtr<ITypeInfo>::Share(info)), view_(std::move(view)) {}

  HRESULT RecordInit(PVOID record) override { return Zero(record); }
  HRESULT RecordClear(PVOID record) override { return Zero(record); }
  // memmove gives a correct result even when `existing` and `target` overlap or are the same
  // block.
  HRESULT RecordCopy(PVOID existing, PVOID target) override {
    if (existing == nullptr || target == nullptr) return E_INVALIDARG;
    std::memmove(target, existing, Size());
    return S_OK;
  }
  HRESULT GetGuid(GUID* guid) override {
    if (guid == nullptr) return E_INVALIDARG;
    *guid = view_.type().guid;
    return S_OK;
  }
  HRESULT GetName(BSTR* name) override {
    if (name == nullptr) return E_INVALIDARG;
    const std::u16string& n = view_.type().name;
    *name = SysAllocStringLen(n.data(), static_cast<UINT>(n.size()));
    return *name != nullptr ? S_OK : E_OUTOFMEMORY;
  }
  HRESULT GetSize(ULONG* size) override {
    if (size == nullptr) return E_INVALIDARG;
    *size = Size();
    return S_OK;
  }
  HRESULT GetTypeInfo(ITypeInfo** info) override {
    if (info == nullptr) return E_INVALIDARG;
    *info = ComPtr<ITypeInfo>::Share(info_.get()).release();
    return S_OK;
  }
  // Only size and name are compared, not the GUID, so any record info with the same size and name
  // matches.
  BOOL IsMatchingType(IRecordInfo* other) override {
    ULONG size = 0;
    UniqueBstr name;
    return other != nullptr && SUCCEEDED(other->GetSize(&size)) && size == Size() &&
           SUCCEEDED(other->GetName(name.put())) && EqualNoCase(name.view(), view_.type().name);
  }
  // Returns nullptr on allocation failure. The zeroed block is the same state RecordInit produces.
  PVOID RecordCreate() override {
    void* record = CoTaskMemAlloc(Size());
    if (record != nullptr) std::memset(record, 0, Size());
    return record;
  }
  // Unlike RecordCreate, the new block holds a byte copy of `source`. It needs CoTaskMemFree or
  // RecordDestroy.
  HRESULT RecordCreateCopy(PVOID source, PVOID* target) override {
    if (source == nullptr || target == nullptr) return E_INVALIDARG;
    *target = CoTaskMemAlloc(Size());
    if (*target == nullptr) return E_OUTOFMEMORY;
    std::memcpy(*target, source, Size());
    return S_OK;
  }
  HRESULT RecordDestroy(PVOID record) override {
    CoTaskMemFree(record);
    return S_OK;
  }

 private:
  ULONG Size() const { return view_.type().size; }
  HRESULT Zero(PVOID record) {
    if (record == nullptr) return E_INVALIDARG;
    std::memset(record, 0, Size());
    return S_OK;
  }

  ComPtr<ITypeInfo> info_;
  com::TypeView view_;
};

}  // namespace

HRESULT GetRecordInfoFromTypeInfo(ITypeInfo* info, IRecordInfo** recordInfo) {
  if (recordInfo == nullptr) return E_INVALIDARG;
  *recordInfo = nullptr;
  com::TypeView view;
  // A type info that ViewOf cannot read, or one that is not a record, gives E_INVALIDARG with
  // *recordInfo already null.
  if (!com::ViewOf(info, &view) || view.type().kind != tlb::Kind::kRecord) return E_INVALIDARG;
  *recordInfo = new (std::nothrow) RecordInfoImpl(info, std::move(view));
  return *recordInfo != nullptr ? S_OK : E_OUTOFMEMORY;
}
