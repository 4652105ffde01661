/*
 * Implements the RemoteTest objects the tests call and the class object that makes them. The
 * factory loads the registered type library and hands each new object the IRemoteTest type
 * information. The object uses that information to answer IDispatch, so a call by name or id
 * reaches the same IRemoteTest methods as a direct call. Each object holds one server count for
 * its whole life, and LockServer takes and gives back that same count. Meet calls from every
 * object of the process share one waiting room keyed by group name.
 */
#include "platform/com/remote/tests/remote_object.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>

#include "platform/com/comptr.h"
#include "platform/com/errorinfo.h"
#include "platform/com/remote/tests/remote_test.h"
#include "platform/com/safearray.h"
#include "platform/com/typelib.h"
#include "platform/com/unknown_impl.h"
#include "platform/core/text.h"

namespace {

// A null BSTR reads as empty. The length comes from SysStringLen, not a terminator, so zeros
// inside the text are kept.
std::u16string View(BSTR text) { return std::u16string(text == nullptr ? u"" : text, SysStringLen(text)); }

BSTR NewBstr(std::u16string_view text) { return SysAllocStringLen(text.data(), static_cast<UINT>(text.size())); }

// Copies at most 99 characters so the terminator always fits in a 100-element field. For example,
// a 120-character name gives 99 characters and a 0 at index 99.
void CopyText(std::u16string_view text, SHORT* field) {
  const std::size_t n = std::min<std::size_t>(text.size(), 99);
  for (std::size_t i = 0; i < n; ++i) field[i] = static_cast<SHORT>(text[i]);
  field[n] = 0;
}

// Stops at 100 when the field holds no terminator, so it never reads past the field.
std::size_t TextLength(const SHORT* field) {
  std::size_t n = 0;
  while (n < 100 && field[n] != 0) ++n;
  return n;
}

// Calls of Meet waiting for their group to be complete, across all objects of the process.
struct Meeting {
  std::mutex mutex;
  std::condition_variable changed;
  std::map<std::u16string, int> inside;
};

Meeting& TheMeeting() {
  // Allocated once and never freed, so no destructor runs on it while calls may still be waiting
  // in it.
  static Meeting* meeting = new Meeting;
  return *meeting;
}

// One count of the server's, taken for as long as its holder lives.
class ServerReference {
 public:
  ServerReference() { RemoteTestServerAddRef(); }
  ~ServerReference() { RemoteTestServerRelease(); }
  ServerReference(const ServerReference&) = delete;
  ServerReference& operator=(const ServerReference&) = delete;
};

class RemoteTestObject final
    : public com::UnknownImpl<RemoteTestObject, com::Answers<IRemoteTest, IID_IRemoteTest, IID_IDispatch>,
                              com::Answers<ISupportErrorInfo, IID_ISupportErrorInfo>> {
 public:
  explicit RemoteTestObject(ComPtr<ITypeInfo> info) : info_(std::move(info)) {}

  // Error information is promised only for IRemoteTest, the interface Fail is called through.
  HRESULT InterfaceSupportsErrorInfo(REFIID iid) override { return iid == IID_IRemoteTest ? S_OK : S_FALSE; }

  HRESULT GetTypeInfoCount(UINT* count) override {
    if (count == nullptr) return E_INVALIDARG;
    *count = 1;
    return S_OK;
  }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo** info) override {
    if (info == nullptr) return E_POINTER;
    *info = ComPtr<ITypeInfo>(info_).release();
    return S_OK;
  }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override {
    return DispGetIDsOfNames(info_.get(), names, count, ids);
  }
  HRESULT Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO* excepInfo,
                 UINT* argErr) override {
    // The IRemoteTest pointer is passed so that the vtable DispInvoke walks matches the type
    // information.
    return DispInvoke(static_cast<IRemoteTest*>(this), info_.get(), id, flags, params, result, excepInfo, argErr);
  }

  HRESULT Add(LONG a, LONG b, LONG* sum) override {
    *sum = a + b;
    return S_OK;
  }
  HRESULT Echo(BSTR text, BSTR* copy) override {
    *copy = text == nullptr ? nullptr : SysAllocStringByteLen(reinterpret_cast<LPCSTR>(text), SysStringByteLen(text));
    return S_OK;
  }
  HRESULT Append(BSTR suffix, BSTR* text) override {
    // The joined string is built before the caller's string is freed, and a null *text counts as
    // empty.
    BSTR joined = NewBstr(View(*text) + View(suffix));
    SysFreeString(*text);
    *text = joined;
    return S_OK;
  }
  HRESULT MakeLists(LONG count, VARIANT* names, VARIANT* flags) override {
    // Both arrays are owned until the very end, so an early return frees them. Only after every
    // element is stored are they handed to the caller.
    UniqueSafeArray nameArray(SafeArrayCreateVector(VT_VARIANT, 0, static_cast<ULONG>(count)));
    UniqueSafeArray flagArray(SafeArrayCreateVector(VT_VARIANT, 0, static_cast<ULONG>(count)));
    if (!nameArray || !flagArray) return E_OUTOFMEMORY;
    for (LONG i = 0; i < count; ++i) {
      UniqueVariant name, flag;
      name->vt = VT_BSTR;
      name->bstrVal = NewBstr(u"item" + ToUtf16(std::to_string(i)));
      if (i % 3 == 2) {
        flag->vt = VT_BOOL;
        flag->boolVal = VARIANT_TRUE;
      } else {
        flag->vt = VT_I2;
        flag->iVal = static_cast<SHORT>(i % 2);
      }
      // SafeArrayPutElement stores its own copy, so the loop's VARIANTs still free their strings
      // at the end of each pass.
      SafeArrayPutElement(nameArray.get(), &i, name.get());
      SafeArrayPutElement(flagArray.get(), &i, flag.get());
    }
    names->vt = VT_ARRAY | VT_VARIANT;
    names->parray = nameArray.release();
    flags->vt = VT_ARRAY | VT_VARIANT;
    flags->parray = flagArray.release();
    return S_OK;
  }
  HRESULT CountSelected(VARIANT* list, LONG* selected) override {
    if (list == nullptr || list->vt != (VT_ARRAY | VT_VARIANT) || SafeArrayGetDim(list->parray) != 1)
      return E_INVALIDARG;
    // If the bounds cannot be read, high stays below low and nothing is counted. A zero-length
    // array has an upper bound of -1 and gives 0.
    LONG low = 0, high = -1;
    SafeArrayGetLBound(list->parray, 1, &low);
    SafeArrayGetUBound(list->parray, 1, &high);
    *selected = 0;
    for (LONG i = low; i <= high; ++i) {
      UniqueVariant element;
      // Only VT_I2 counts, so a VT_BOOL true is skipped. For MakeLists(5) the flags are 0, 1,
      // true, 1, 0, which gives 2.
      if (SUCCEEDED(SafeArrayGetElement(list->parray, &i, element.get())) && element->vt == VT_I2 && element->iVal != 0)
        ++*selected;
    }
    return S_OK;
  }
  HRESULT FillItem(BSTR name, LONG slot, tagItem* item) override {
    // Slots 0 to 4 are the only indexes arrSlots and bFlags have.
    if (slot < 0 || slot >= 5) return E_INVALIDARG;
    CopyText(View(name), item->szName);
    CopyText(u"slot" + ToUtf16(std::to_string(slot)), item->arrSlots[slot]);
    item->bFlags[slot] = 1;
    return S_OK;
  }
  HRESULT UpdateItem(tagItem* item) override {
    for (SHORT& c : item->szName)
      if (c >= 'a' && c <= 'z') c = static_cast<SHORT>(c - 'a' + 'A');
    // Any value other than zero becomes 0, and 0 becomes 1.
    for (LONG& flag : item->bFlags) flag = !flag;
    return S_OK;
  }
  HRESULT SumItem(tagItem* item, LONG* sum) override {
    *sum = static_cast<LONG>(TextLength(item->szName));
    for (const LONG flag : item->bFlags) *sum += flag;
    return S_OK;
  }
  HRESULT Fail(LONG code, BSTR description) override {
    ComPtr<ICreateErrorInfo> create;
    // The error information goes on the calling thread. The code is returned even when the error
    // information cannot be built.
    if (SUCCEEDED(CreateErrorInfo(create.put()))) {
      create->SetSource(const_cast<LPOLESTR>(u"RemoteTest"));
      create->SetDescription(description);
      ComPtr<IErrorInfo> info;
      if (SUCCEEDED(create.As(IID_IErrorInfo, &info))) SetErrorInfo(0, info.get());
    }
    return code;
  }
  HRESULT ProcessId(LONG* pid) override {
    *pid = static_cast<LONG>(getpid());
    return S_OK;
  }
  HRESULT Meet(BSTR group, LONG parties, LONG* met) override {
    Meeting& meeting = TheMeeting();
    // The mutex guards the counts and is held until the wait releases it.
    std::unique_lock lock(meeting.mutex);
    const std::u16string name = View(group);
    ++meeting.inside[name];
    // Wakes the calls already waiting so they check whether their group is now complete.
    meeting.changed.notify_all();
    *met = meeting.changed.wait_for(lock, std::chrono::seconds(30), [&] { return meeting.inside[name] >= parties; });
    return S_OK;
  }
  HRESULT Block(BSTR fifo) override {
    // The byte tells a reader of the FIFO that the call has entered the server.
    const int fd = open(ToUtf8(View(fifo)).c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return E_FAIL;
    const ssize_t written = write(fd, "b", 1);
    close(fd);
    if (written != 1) return E_FAIL;
    std::mutex mutex;
    std::condition_variable never;
    std::unique_lock lock(mutex);
    // Nothing ever notifies this variable and the predicate is always false, so the call stays
    // busy for the full 60 seconds.
    never.wait_for(lock, std::chrono::seconds(60), [] { return false; });
    return S_OK;
  }
  HRESULT Numbers(SHORT s, DOUBLE d, LONGLONG ll, VARIANT_BOOL b, FLOAT f, DOUBLE* sum) override {
    *sum = s + d + static_cast<DOUBLE>(ll) + f + (b == VARIANT_TRUE ? 1000 : 0);
    return S_OK;
  }
  HRESULT Child(IRemoteTest** child) override {
    *child = new RemoteTestObject(info_);
    return S_OK;
  }
  HRESULT Same(IRemoteTest* other, LONG* same) override {
    ComPtr<IUnknown> mine, theirs;
    // Identity is compared through IUnknown. A null other leaves theirs null, which never equals
    // mine.
    QueryInterface(IID_IUnknown, mine.put_void());
    if (other != nullptr) other->QueryInterface(IID_IUnknown, theirs.put_void());
    *same = mine.get() == theirs.get() ? 1 : 0;
    return S_OK;
  }
  HRESULT Swap(VARIANT* value) override {
    if (value->vt == VT_BSTR) {
      const LONG length = static_cast<LONG>(SysStringLen(value->bstrVal));
      // Frees the old string before the union is reused for the length.
      VariantClear(value);
      value->vt = VT_I4;
      value->lVal = length;
      return S_OK;
    }
    if (value->vt == VT_I4) {
      const LONG number = value->lVal;
      value->vt = VT_BSTR;
      value->bstrVal = NewBstr(ToUtf16(std::to_string(number)));
      return S_OK;
    }
    return DISP_E_TYPEMISMATCH;
  }
  HRESULT Describe(VARIANT value, BSTR* text) override {
    // The variant type comes first as a decimal number, so a BSTR "hey" gives "8:hey" and an empty
    // VARIANT gives "0".
    std::u16string out = ToUtf16(std::to_string(value.vt));
    if (value.vt == VT_BSTR) out += u":" + View(value.bstrVal);
    if (value.vt == VT_I4) out += u":" + ToUtf16(std::to_string(value.lVal));
    *text = NewBstr(out);
    return S_OK;
  }

 private:
  // First, so that the server count is given back after all else the object holds.
  ServerReference server_;
  // The IRemoteTest type information behind every IDispatch method.
  ComPtr<ITypeInfo> info_;
};

class RemoteTestFactory final
    : public com::UnknownImpl<RemoteTestFactory, com::Answers<IClassFactory, IID_IClassFactory>> {
 public:
  HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    ComPtr<ITypeLib> lib;
    ComPtr<ITypeInfo> info;
    // Asks for version 1.0 of the library with locale 0. Any failure here is reported as E_FAIL.
    if (FAILED(LoadRegTypeLib(LIBID_RemoteTest, 1, 0, 0, lib.put()))) return E_FAIL;
    if (const HRESULT hr = lib->GetTypeInfoOfGuid(IID_IRemoteTest, info.put()); FAILED(hr)) return hr;
    auto* created = new RemoteTestObject(std::move(info));
    // The result of QueryInterface is returned as is, including E_NOINTERFACE for an interface the
    // object lacks.
    const HRESULT hr = created->QueryInterface(iid, object);
    // Gives back the reference the object was created with, so the caller keeps only the one
    // QueryInterface added. On failure this frees the object.
    created->Release();
    return hr;
  }
  HRESULT LockServer(BOOL lock) override {
    // A lock is simply one more server count, paired with the same release objects use.
    if (lock) RemoteTestServerAddRef();
    else RemoteTestServerRelease();
    return S_OK;
  }
};

}  // namespace

// Returns a factory with the caller's single reference.
IClassFactory* NewRemoteTestFactory() { return new RemoteTestFactory; }
