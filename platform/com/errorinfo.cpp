/*
 * Implements the per-thread error object. CreateErrorInfo makes an ErrorInfo whose setters store
 * copies of the texts, GUID and help context, and whose getters hand out new BSTRs. SetErrorInfo
 * keeps one added reference in a thread_local slot and releases the object it replaces.
 * GetErrorInfo moves that reference out to the caller and empties the slot, so a second call with
 * nothing set in between returns S_FALSE. An object still in the slot is released by the slot's
 * destructor when the thread ends.
 */
#include "platform/com/errorinfo.h"

#include <new>
#include <string>

#include "platform/com/unknown_impl.h"
#include "platform/core/text.h"

namespace {

// An error object: filled through ICreateErrorInfo by the failing method, read through
// IErrorInfo by its caller. Filled before it is published with SetErrorInfo, read-only after.
class ErrorInfo final : public com::UnknownImpl<ErrorInfo, com::Answers<IErrorInfo, IID_IErrorInfo>,
                                                com::Answers<ICreateErrorInfo, IID_ICreateErrorInfo>> {
 public:
  HRESULT GetGUID(GUID* guid) override {
    if (guid == nullptr) return E_INVALIDARG;
    *guid = guid_;
    return S_OK;
  }
  HRESULT GetSource(BSTR* out) override { return Get(source_, out); }
  HRESULT GetDescription(BSTR* out) override { return Get(description_, out); }
  HRESULT GetHelpFile(BSTR* out) override { return Get(helpFile_, out); }
  HRESULT GetHelpContext(DWORD* context) override {
    if (context == nullptr) return E_INVALIDARG;
    *context = helpContext_;
    return S_OK;
  }

  HRESULT SetGUID(REFGUID guid) override {
    guid_ = guid;
    return S_OK;
  }
  HRESULT SetSource(LPOLESTR text) override { return Set(text, &source_); }
  HRESULT SetDescription(LPOLESTR text) override { return Set(text, &description_); }
  HRESULT SetHelpFile(LPOLESTR text) override { return Set(text, &helpFile_); }
  HRESULT SetHelpContext(DWORD context) override {
    helpContext_ = context;
    return S_OK;
  }

 private:
  // A text that was never set reads as nullptr.
  struct Text {
    bool set = false;
    std::u16string value;
  };

  // Allocates a new BSTR on every call, so each caller frees its own copy. An unset text gives
  // S_OK with nullptr, and a failed allocation gives E_OUTOFMEMORY.
  static HRESULT Get(const Text& text, BSTR* out) {
    if (out == nullptr) return E_INVALIDARG;
    *out = nullptr;
    if (!text.set) return S_OK;
    *out = SysAllocStringLen(text.value.data(), static_cast<UINT>(text.value.size()));
    return *out != nullptr ? S_OK : E_OUTOFMEMORY;
  }
  // The text is copied before `set` is touched, so a bad_alloc leaves the mark as it was. After
  // that, `set` follows whether `value` was non-null.
  static HRESULT Set(LPOLESTR value, Text* text) {
    try {
      text->value = WideView(value);
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
    text->set = value != nullptr;
    return S_OK;
  }

  GUID guid_{};
  Text source_, description_, helpFile_;
  DWORD helpContext_ = 0;
};

// The calling thread's error object; released when the thread ends.
struct ThreadError {
  IErrorInfo* info = nullptr;
  ~ThreadError() {
    if (info != nullptr) info->Release();
  }
};

// There is one slot per thread, so an object set on one thread is never returned by GetErrorInfo
// on another.
thread_local ThreadError tError;

}  // namespace

HRESULT CreateErrorInfo(ICreateErrorInfo** info) {
  if (info == nullptr) return E_INVALIDARG;
  // On allocation failure *info becomes nullptr and the result is E_OUTOFMEMORY.
  auto* object = new (std::nothrow) ErrorInfo;
  *info = object;
  return object != nullptr ? S_OK : E_OUTOFMEMORY;
}

HRESULT SetErrorInfo(ULONG reserved, IErrorInfo* info) {
  if (reserved != 0) return E_INVALIDARG;
  // AddRef comes before the old object is released, so setting the object already held never drops
  // its last reference in between.
  if (info != nullptr) info->AddRef();
  IErrorInfo* old = tError.info;
  tError.info = info;
  if (old != nullptr) old->Release();
  return S_OK;
}

HRESULT GetErrorInfo(ULONG reserved, IErrorInfo** info) {
  if (info == nullptr) return E_INVALIDARG;
  *info = nullptr;
  if (reserved != 0) return E_INVALIDARG;
  *info = tError.info;
  // The slot's reference passes to the caller without an AddRef, so the slot is emptied rather
  // than released.
  tError.info = nullptr;
  return *info != nullptr ? S_OK : S_FALSE;
}
