// A request of a client's session as a local server receives it, after the connection's first
// request: the input is the frame's body (kind, object id, slot, arguments). The session holds
// what a client of RemoteTest would: its class object (id 1), an object as IRemoteTest (2),
// as IDispatch (3) and as IUnknown (4). Ids are taken modulo 5, so that mutations keep
// reaching the objects.
#include <atomic>
#include <cstring>
#include <vector>

#include "fuzz/com_remote.h"
#include "platform/com/comptr.h"
#include "platform/com/remote/server.h"
#include "platform/com/remote/session.h"

namespace {

// The test class's object, in front of which pointer arguments are checked: its methods
// trust their callers, while a client may send any pointer as absent (null). What the
// target looks for is the decoding, not the test object's own care.
class Checked final : public IRemoteTest {
 public:
  explicit Checked(ComPtr<IRemoteTest> inner) : inner_(std::move(inner)) {}

  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = iid == IID_IUnknown || iid == IID_IDispatch || iid == IID_IRemoteTest ? this : nullptr;
    if (*object == nullptr) return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT GetTypeInfoCount(UINT* count) override { return inner_->GetTypeInfoCount(count); }
  HRESULT GetTypeInfo(UINT index, LCID lcid, ITypeInfo** info) override {
    return inner_->GetTypeInfo(index, lcid, info);
  }
  HRESULT GetIDsOfNames(REFIID iid, LPOLESTR* names, UINT count, LCID lcid, DISPID* ids) override {
    return inner_->GetIDsOfNames(iid, names, count, lcid, ids);
  }
  HRESULT Invoke(DISPID id, REFIID iid, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO* excep,
                 UINT* argErr) override {
    return inner_->Invoke(id, iid, lcid, flags, params, result, excep, argErr);
  }

  HRESULT Add(LONG a, LONG b, LONG* sum) override { return sum ? inner_->Add(a, b, sum) : E_POINTER; }
  HRESULT Echo(BSTR text, BSTR* copy) override { return copy ? inner_->Echo(text, copy) : E_POINTER; }
  HRESULT Append(BSTR suffix, BSTR* text) override { return text ? inner_->Append(suffix, text) : E_POINTER; }
  HRESULT MakeLists(LONG, VARIANT*, VARIANT*) override { return E_NOTIMPL; }
  HRESULT CountSelected(VARIANT* list, LONG* selected) override {
    return list && selected ? inner_->CountSelected(list, selected) : E_POINTER;
  }
  HRESULT FillItem(BSTR name, LONG slot, tagItem* item) override {
    return item ? inner_->FillItem(name, slot, item) : E_POINTER;
  }
  HRESULT UpdateItem(tagItem* item) override { return item ? inner_->UpdateItem(item) : E_POINTER; }
  HRESULT SumItem(tagItem* item, LONG* sum) override { return item && sum ? inner_->SumItem(item, sum) : E_POINTER; }
  HRESULT Fail(LONG code, BSTR description) override { return inner_->Fail(code, description); }
  HRESULT ProcessId(LONG* pid) override { return pid ? inner_->ProcessId(pid) : E_POINTER; }
  HRESULT Meet(BSTR, LONG, LONG*) override { return E_NOTIMPL; }
  HRESULT Block(BSTR) override { return E_NOTIMPL; }
  HRESULT Numbers(SHORT s, DOUBLE d, LONGLONG ll, VARIANT_BOOL b, FLOAT f, DOUBLE* sum) override {
    return sum ? inner_->Numbers(s, d, ll, b, f, sum) : E_POINTER;
  }
  HRESULT Child(IRemoteTest** child) override { return child ? inner_->Child(child) : E_POINTER; }
  HRESULT Same(IRemoteTest* other, LONG* same) override {
    if (same == nullptr) return E_POINTER;
    *same = other == this ? 1 : 0;
    return S_OK;
  }
  HRESULT Swap(VARIANT* value) override { return value ? inner_->Swap(value) : E_POINTER; }
  HRESULT Describe(VARIANT value, BSTR* text) override { return text ? inner_->Describe(value, text) : E_POINTER; }

 private:
  ComPtr<IRemoteTest> inner_;
  std::atomic<ULONG> refs_{1};
};

ComPtr<IClassFactory> gFactory;
ComPtr<IUnknown> gObject;

// Invoke goes to the test object itself, past the checks: its methods that wait (Meet, Block)
// or allocate what the caller asks for (MakeLists) are left out by dispatch id.
bool LeftOut(const std::vector<std::uint8_t>& frame) {
  std::uint32_t kind = 0, slot = 0;
  std::int32_t id = 0;
  if (frame.size() < 20) return false;
  std::memcpy(&kind, frame.data(), 4);
  std::memcpy(&slot, frame.data() + 12, 4);
  std::memcpy(&id, frame.data() + 16, 4);
  return kind == static_cast<std::uint32_t>(com::remote::Request::kCall) && slot == 6 &&
         (id == 4 || id == 11 || id == 12);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::RegisterRemoteTest();
  gFactory = ComPtr<IClassFactory>::Attach(NewRemoteTestFactory());
  ComPtr<IRemoteTest> inner;
  if (FAILED(gFactory->CreateInstance(nullptr, IID_IRemoteTest, inner.put_void()))) std::abort();
  gObject = ComPtr<IUnknown>::Attach(new Checked(std::move(inner)));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> frame(data, data + size);
  if (frame.size() >= 12) {
    std::uint64_t id;
    std::memcpy(&id, frame.data() + 4, 8);
    id %= 5;
    std::memcpy(frame.data() + 4, &id, 8);
  }
  if (LeftOut(frame)) return 0;

  com::remote::Session session(1);
  std::uint64_t id = 0;
  if (FAILED(session.Export(gFactory.get(), IID_IClassFactory, &id)) ||
      FAILED(session.Export(gObject.get(), IID_IRemoteTest, &id)) ||
      FAILED(session.Export(gObject.get(), IID_IDispatch, &id)) ||
      FAILED(session.Export(gObject.get(), IID_IUnknown, &id)))
    std::abort();

  com::remote::Reader request(frame.data(), frame.size());
  const auto kind = request.Take<std::uint32_t>();
  com::remote::Writer reply;
  if (request.ok()) com::remote::HandleRequest(session, static_cast<com::remote::Request>(kind), request, &reply);
  session.End();
  return 0;
}
