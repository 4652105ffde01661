// The hand-carried slots of proxies: IClassFactory and IDispatch.
#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/com/comptr.h"
#include "platform/com/remote/no_throw.h"
#include "platform/com/remote/proxy.h"
#include "platform/com/remote/proxy_object.h"
#include "platform/com/typelib.h"
#include "platform/core/text.h"

namespace com::remote {

namespace {

// Arguments are written in rgvarg order. A by-value argument is a 0 byte and its variant. A
// by-reference one is a 1 byte, its base type and the value it points at. The first failure stops
// encoding and is returned.
HRESULT EncodeInvokeArgs(Writer& w, const DISPPARAMS& params, ObjectCodec& codec) {
  for (UINT i = 0; i < params.cArgs; ++i) {
    const VARIANT& arg = params.rgvarg[i];
    if (!(arg.vt & VT_BYREF)) {
      w.U8(0);
      if (const HRESULT hr = EncodeVariant(w, arg, codec); FAILED(hr)) return hr;
      continue;
    }
    const VARTYPE base = arg.vt & ~VT_BYREF;
    // A null target is refused before anything of this argument is written. VT_EMPTY and VT_NULL
    // by reference, and types CanCarry refuses, give DISP_E_BADVARTYPE; VT_BYREF|VT_VARIANT
    // carries the whole variant pointed at.
    if (arg.byref == nullptr) return E_INVALIDARG;
    if (base != VT_VARIANT && (!CanCarry(base) || base == VT_EMPTY || base == VT_NULL)) return DISP_E_BADVARTYPE;
    w.U8(1);
    w.U16(base);
    const HRESULT hr =
        base == VT_VARIANT ? EncodeVariant(w, *arg.pvarVal, codec) : EncodeTyped(w, base, arg.byref, codec);
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

// What an Invoke reply brings back, held until the whole reply has decoded.
struct InvokeResults {
  // One holder for every argument, by-value ones too, so byRef[i] always lines up with
  // params.rgvarg[i].
  explicit InvokeResults(UINT count) : byRef(count) {
    for (auto& value : byRef) value = std::make_unique<UniqueVariant>();
  }
  // These strings are freed here only while they are still held: once ProxyInvoke has swapped them
  // out to the caller, excep is all zeros.
  ~InvokeResults() {
    SysFreeString(excep.bstrSource);
    SysFreeString(excep.bstrDescription);
    SysFreeString(excep.bstrHelpFile);
  }
  UniqueVariant result;
  EXCEPINFO excep{};
  bool haveExcep = false;
  std::uint32_t argErr = 0;
  std::vector<std::unique_ptr<UniqueVariant>> byRef;  // holders of the new by-reference values
};

// The reply's parts come in a fixed order: result, exception flag and fields, argument error, then
// each by-reference value in argument order. Which of the first three are present follows `wants`,
// the flags the request sent. An exception flag above 1 fails the reader.
bool DecodeInvokeReply(Reader& r, const DISPPARAMS& params, std::uint8_t wants, ObjectCodec& codec,
                       InvokeResults* out) {
  if ((wants & kInvokeResult) && !DecodeVariant(r, out->result.get(), codec)) return false;
  if (wants & kInvokeExcepInfo) {
    const auto have = r.Take<std::uint8_t>();
    if (!r.ok() || have > 1) return r.Fail();
    out->haveExcep = have == 1;
    if (out->haveExcep &&
        !(r.Get(&out->excep.wCode) && r.Get(&out->excep.scode) && r.Bstr(&out->excep.bstrSource) &&
          r.Bstr(&out->excep.bstrDescription) && r.Bstr(&out->excep.bstrHelpFile) && r.Get(&out->excep.dwHelpContext)))
      return false;
  }
  if ((wants & kInvokeArgErr) && !r.Get(&out->argErr)) return false;
  for (UINT i = 0; i < params.cArgs; ++i) {
    const VARTYPE vt = params.rgvarg[i].vt;
    if (!(vt & VT_BYREF)) continue;
    VARIANT* holder = out->byRef[i]->get();
    const VARTYPE base = vt & ~VT_BYREF;
    if (base == VT_VARIANT) {
      if (!DecodeVariant(r, holder, codec)) return false;
    } else {
      // The raw value goes into llVal, and vt is set only after it has decoded, so a holder never
      // claims a type whose value failed to arrive.
      if (!DecodeTyped(r, base, &holder->llVal, codec)) return false;
      holder->vt = base;
    }
  }
  return true;
}

// Stores the new by-reference values where the caller's arguments point, releasing the old
// ones as the callee would have in process.
void CommitByRef(const DISPPARAMS& params, InvokeResults* results) {
  for (UINT i = 0; i < params.cArgs; ++i) {
    VARIANT& arg = params.rgvarg[i];
    if (!(arg.vt & VT_BYREF)) continue;
    VARIANT* holder = results->byRef[i]->get();
    const VARTYPE base = arg.vt & ~VT_BYREF;
    // For a variant target, the caller's old variant is cleared and the holder's variant is moved
    // into it.
    if (base == VT_VARIANT) {
      VariantClear(arg.pvarVal);
      results->byRef[i]->release(arg.pvarVal);
      continue;
    }
    // The old bytes go into `old` with their type, so its destruction at the end of the iteration
    // frees what they owned. The holder's llVal is zeroed after its bytes are copied, so the
    // holder does not free what the caller now owns.
    const std::size_t size = TypedSize(base);
    UniqueVariant old;
    std::memcpy(&old.get()->llVal, arg.byref, size);
    old.get()->vt = base;
    std::memcpy(arg.byref, &holder->llVal, size);
    std::memset(&holder->llVal, 0, sizeof holder->llVal);
  }
}

}  // namespace

// ---- IClassFactory ----

HRESULT ProxyCreateInstance(void* self, IUnknown* outer, REFIID iid, void** object) {
  // Slot 3 is CreateInstance's place after the three IUnknown methods, as 4 is LockServer's.
  // Aggregation is not carried, so an outer object is refused before anything is sent.
  return NoThrow([&] {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    Proxy& proxy = *ProxyOf(self);
    Writer w = CallRequest(proxy, 3);
    w.Guid(iid);
    Exchange exchange;
    if (const HRESULT hr = proxy.link->Transact(w, &exchange); FAILED(hr)) return hr;
    Reader& r = exchange.reply();
    const auto hr = r.Take<HRESULT>();
    LinkCodec codec(proxy.link);
    ErrorInfoData info;
    // The object is decoded only on success. If the rest of the reply fails after that, the new
    // reference is released, *object is reset to null, and the link is broken.
    if (!r.ok() || (SUCCEEDED(hr) && !codec.DecodeObject(r, iid, object)) || !FinishReply(r, &info)) {
      if (*object != nullptr) static_cast<IUnknown*>(std::exchange(*object, nullptr))->Release();
      return Malformed(proxy);
    }
    ApplyErrorInfo(info, hr);
    return hr;
  });
}

HRESULT ProxyLockServer(void* self, BOOL lock) {
  return NoThrow([&] {
    Proxy& proxy = *ProxyOf(self);
    Writer w = CallRequest(proxy, 4);
    // BOOL travels as a 32-bit integer.
    w.I32(lock);
    Exchange exchange;
    if (const HRESULT hr = proxy.link->Transact(w, &exchange); FAILED(hr)) return hr;
    Reader& r = exchange.reply();
    const auto hr = r.Take<HRESULT>();
    ErrorInfoData info;
    if (!FinishReply(r, &info)) return Malformed(proxy);
    ApplyErrorInfo(info, hr);
    return hr;
  });
}

// ---- IDispatch ----

HRESULT ProxyGetTypeInfoCount(void* self, UINT* count) {
  return NoThrow([&] {
    if (count == nullptr) return E_INVALIDARG;
    Proxy& proxy = *ProxyOf(self);
    Writer w = CallRequest(proxy, 3);
    Exchange exchange;
    if (const HRESULT hr = proxy.link->Transact(w, &exchange); FAILED(hr)) return hr;
    Reader& r = exchange.reply();
    const auto hr = r.Take<HRESULT>();
    // The count is read even after a failed hr. It reaches the caller only once FinishReply has
    // accepted the whole reply.
    const auto received = r.Take<std::uint32_t>();
    ErrorInfoData info;
    if (!FinishReply(r, &info)) return Malformed(proxy);
    *count = received;
    ApplyErrorInfo(info, hr);
    return hr;
  });
}

// The server names the library and type it describes itself with; the same description is
// loaded here from the registered library.
HRESULT ProxyGetTypeInfo(void* self, UINT index, LCID lcid, ITypeInfo** result) {
  // The exchange lives in the inner scope, so its reply is finished before the library is loaded.
  // The library fields are in the reply only when hr succeeded.
  return NoThrow([&] {
    if (result == nullptr) return E_POINTER;
    *result = nullptr;
    Proxy& proxy = *ProxyOf(self);
    Writer w = CallRequest(proxy, 4);
    w.U32(index);
    w.U32(lcid);
    GUID libId{}, typeId{};
    std::uint16_t major = 0, minor = 0;
    std::uint32_t libLcid = 0;
    HRESULT hr;
    ErrorInfoData info;
    {
      Exchange exchange;
      if (const HRESULT sent = proxy.link->Transact(w, &exchange); FAILED(sent)) return sent;
      Reader& r = exchange.reply();
      hr = r.Take<HRESULT>();
      if (r.ok() && SUCCEEDED(hr)) {
        r.Get(&libId);
        r.Get(&major);
        r.Get(&minor);
        r.Get(&libLcid);
        r.Get(&typeId);
      }
      if (!FinishReply(r, &info)) return Malformed(proxy);
    }
    if (FAILED(hr)) {
      ApplyErrorInfo(info, hr);
      return hr;
    }
    ComPtr<ITypeLib> lib;
    // This needs the library registered on the client's side too. It is loaded with the server's
    // version and LCID, and the type is looked up by the GUID the server named.
    if (hr = LoadRegTypeLib(libId, major, minor, libLcid, lib.put()); FAILED(hr)) return hr;
    return lib->GetTypeInfoOfGuid(typeId, result);
  });
}

HRESULT ProxyGetIDsOfNames(void* self, REFIID iid, LPOLESTR* names, UINT count, LCID lcid, DISPID* ids) {
  return NoThrow([&] {
    // At most kMaxDispatchArgs names are accepted, which bounds the reply vector. A null name
    // stops the call while encoding, before anything is sent.
    if (names == nullptr || ids == nullptr || count == 0 || count > kMaxDispatchArgs) return E_INVALIDARG;
    Proxy& proxy = *ProxyOf(self);
    Writer w = CallRequest(proxy, 5);
    w.Guid(iid);
    w.U32(count);
    for (UINT i = 0; i < count; ++i) {
      if (names[i] == nullptr) return E_INVALIDARG;
      w.Wide(WideView(names[i]));
    }
    w.U32(lcid);
    Exchange exchange;
    if (const HRESULT hr = proxy.link->Transact(w, &exchange); FAILED(hr)) return hr;
    Reader& r = exchange.reply();
    const auto hr = r.Take<HRESULT>();
    std::vector<DISPID> received(count);
    // The reply holds count ids whatever hr is. They are copied to the caller only after the reply
    // has checked out.
    for (DISPID& id : received) r.Get(&id);
    ErrorInfoData info;
    if (!FinishReply(r, &info)) return Malformed(proxy);
    std::copy(received.begin(), received.end(), ids);
    ApplyErrorInfo(info, hr);
    return hr;
  });
}

HRESULT ProxyInvoke(void* self, DISPID id, REFIID iid, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
                    EXCEPINFO* excepInfo, UINT* argErr) {
  return NoThrow([&] {
    if (params == nullptr || params->cArgs > kMaxDispatchArgs || params->cNamedArgs > params->cArgs ||
        (params->cArgs > 0 && params->rgvarg == nullptr) ||
        (params->cNamedArgs > 0 && params->rgdispidNamedArgs == nullptr))
      return E_INVALIDARG;
    Proxy& proxy = *ProxyOf(self);
    LinkCodec codec(proxy.link);
    Writer w = CallRequest(proxy, 6);
    w.I32(id);
    w.Guid(iid);
    w.U32(lcid);
    w.U16(flags);
    w.U32(params->cArgs);
    w.U32(params->cNamedArgs);
    for (UINT i = 0; i < params->cNamedArgs; ++i) w.I32(params->rgdispidNamedArgs[i]);
    if (const HRESULT hr = EncodeInvokeArgs(w, *params, codec); FAILED(hr)) return hr;
    // `wants` tells the server which out-parameters the caller passed, so the reply carries only
    // those. For example, a null excepInfo and argErr with a result give just kInvokeResult.
    const std::uint8_t wants =
        (result ? kInvokeResult : 0) | (excepInfo ? kInvokeExcepInfo : 0) | (argErr ? kInvokeArgErr : 0);
    w.U8(wants);

    InvokeResults results(params->cArgs);
    ErrorInfoData info;
    HRESULT hr;
    std::uint8_t present = 0;  // 0: the call failed before its results; the caller's values stay
    {
      Exchange exchange;
      if (const HRESULT sent = proxy.link->Transact(w, &exchange); FAILED(sent)) return sent;
      Reader& r = exchange.reply();
      hr = r.Take<HRESULT>();
      present = r.Take<std::uint8_t>();
      // With present 0, only hr and the error information follow. With present 1,
      // DecodeInvokeReply reads the rest before FinishReply checks that the reply ends.
      if (!r.ok() || present > 1 || (present == 1 && !DecodeInvokeReply(r, *params, wants, codec, &results)) ||
          !FinishReply(r, &info))
        return Malformed(proxy);
    }
    // When present is 0, nothing was decoded into results.result.
    if (result) results.result.release(result);
    if (excepInfo) {
      *excepInfo = EXCEPINFO{};
      if (results.haveExcep) std::swap(*excepInfo, results.excep);
    }
    if (argErr && present == 1) *argErr = results.argErr;
    // By-reference arguments are changed only when the server ran the call and sent its results.
    if (present == 1) CommitByRef(*params, &results);
    ApplyErrorInfo(info, hr);
    return hr;
  });
}

}  // namespace com::remote
