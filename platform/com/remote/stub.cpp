/*
 * Runs one decoded call on the server's real object and writes its reply. RunCall picks the path
 * from the interface description and slot: IClassFactory's CreateInstance or LockServer, one of
 * IDispatch's four methods, or a described method called through libffi at its table slot. Each
 * path reads its arguments, treats leftover or malformed bytes as a bad request before the method
 * is called, clears the thread's error information, calls, and writes the HRESULT, the results and
 * the error information. Interface pointers cross through a SessionCodec, so returned objects are
 * exported into the session and passed-back ones are looked up there. A reply whose results cannot
 * be encoded, or are too large, is rewritten to carry only that failure.
 */
#include "platform/com/remote/stub.h"

#include <memory>
#include <string>
#include <vector>

#include "platform/com/dispatch.h"
#include "platform/com/errorinfo.h"
#include "platform/com/remote/marshal.h"
#include "platform/com/typelib.h"

namespace com::remote {

namespace {

// Replaces a reply whose results could not be encoded by that failure alone.
void FailReply(HRESULT hr, Writer* reply) {
  *reply = Writer();
  reply->I32(hr);
  reply->U8(0);  // no error information
}

// The same for the reply of a method or of Invoke, whose results (out values) follow a byte
// that says whether they are there: here they are not, and the caller's values stay.
void FailCallReply(HRESULT hr, Writer* reply) {
  *reply = Writer();
  reply->I32(hr);
  reply->U8(0);  // no results
  reply->U8(0);  // no error information
}

// Results the client could not take (over kMaxMessage it would close the connection, as for
// a server gone) are replaced by that failure alone; the session goes on.
void LimitCallReply(Writer* reply) {
  if (reply->Size() - 4 > kMaxMessage) FailCallReply(RPC_E_REPLY_TOO_LARGE, reply);
}

// A method described by the type library, called through its table slot.
bool RunMethod(SessionCodec& codec, IUnknown* object, const Method& method, Reader& r, Writer* reply) {
  const std::size_t count = method.params.size();
  // Each parameter's value lives in its own cell. A pointer parameter also gets an entry in
  // `pointers`, and the address of that entry is what the callee receives, so an absent one
  // arrives as null. args[0] holds the address of `self`, the object pointer libffi passes first.
  std::vector<std::unique_ptr<ValueCell>> cells(count);
  std::vector<void*> pointers(count, nullptr);
  std::vector<void*> args(count + 1);
  void* self = object;
  args[0] = &self;
  for (std::size_t i = 0; i < count; ++i) {
    const ParamPlan& param = method.params[i];
    cells[i] = std::make_unique<ValueCell>(param.value);
    if (!param.pointer) {
      if (!DecodeValue(r, param.value, cells[i]->data(), codec)) return false;
      args[i + 1] = cells[i]->data();
      continue;
    }
    // A pointer parameter is preceded by a presence byte: 0 passes null, 1 points at the cell, and
    // any other value makes the request malformed.
    const auto present = r.Take<std::uint8_t>();
    if (!r.ok() || present > 1) return r.Fail();
    if (present == 1) {
      pointers[i] = cells[i]->data();
      // Plain data travels in also for out-only parameters, so that what the method leaves
      // untouched comes back as the caller had it, as in process.
      if ((param.in || IsPlainData(param.value)) && !DecodeValue(r, param.value, pointers[i], codec)) return false;
    }
    args[i + 1] = &pointers[i];
  }
  // Bytes left after the last parameter make the request malformed, so nothing is called with
  // arguments read out of step with the client.
  if (!r.AtEnd()) return false;

  // Cleared so that error information left by an earlier call on this thread is not sent with this
  // one.
  SetErrorInfo(0, nullptr);
  // The object's first word points at its table of functions. Slot 3 is the first method after
  // IUnknown's three.
  void* const* table = *reinterpret_cast<void* const* const*>(object);
  ffi_arg result = 0;
  ffi_call(const_cast<ffi_cif*>(&method.cif), FFI_FN(table[method.function->slot]), &result, args.data());
  // The return value arrives widened to ffi_arg. Taking its low 32 bits as signed gives back a
  // negative HRESULT such as E_FAIL.
  const auto hr = static_cast<HRESULT>(static_cast<std::int32_t>(result));

  reply->I32(hr);
  reply->U8(1);  // results follow
  for (std::size_t i = 0; i < count; ++i) {
    const ParamPlan& param = method.params[i];
    // Only out pointer parameters the client sent as present are written back, in parameter order.
    if (!param.pointer || !param.out || pointers[i] == nullptr) continue;
    if (const HRESULT failed = EncodeValue(*reply, param.value, pointers[i], codec); FAILED(failed)) {
      FailCallReply(failed, reply);
      // The request itself was well formed, so the failure goes to the client and the connection
      // stays open.
      return true;
    }
  }
  EncodeErrorInfo(*reply, hr);
  LimitCallReply(reply);
  return true;
}

bool RunClassFactory(Session& session, SessionCodec& codec, IUnknown* object, std::uint32_t slot, Reader& r,
                     Writer* reply) {
  auto* factory = static_cast<IClassFactory*>(object);
  SetErrorInfo(0, nullptr);
  // RunCall routes only slots 3 and 4 here, so anything other than 3 is LockServer. CreateInstance
  // never gets an outer object.
  if (slot == 3) {
    const auto iid = r.Take<GUID>();
    if (!r.AtEnd()) return false;
    ComPtr<IUnknown> created;
    const HRESULT hr = factory->CreateInstance(nullptr, iid, created.put_void());
    reply->I32(hr);
    if (SUCCEEDED(hr)) {
      // Exporting gives the session its own reference. The ComPtr's reference goes at the end of
      // this scope.
      if (const HRESULT failed = codec.EncodeObject(*reply, created.get(), iid); FAILED(failed)) {
        FailReply(failed, reply);
        return true;
      }
    }
    EncodeErrorInfo(*reply, hr);
    return true;
  }
  const auto lock = r.Take<std::int32_t>();
  if (!r.AtEnd()) return false;
  HRESULT hr = S_OK;
  // Any nonzero value locks. Unlocking goes through the session, so a client cannot give back more
  // locks than it took. A lock is noted only when LockServer succeeded.
  if (lock == 0) {
    hr = session.Unlock(factory);
  } else {
    hr = factory->LockServer(TRUE);
    if (SUCCEEDED(hr)) session.NoteLock(factory);
  }
  reply->I32(hr);
  EncodeErrorInfo(*reply, hr);
  return true;
}

// GetTypeInfo: the type information itself stays in the server; the client loads the same
// description from the registered library, so the reply names it.
void RunGetTypeInfo(IDispatch* dispatch, UINT index, LCID lcid, Writer* reply) {
  ComPtr<ITypeInfo> info;
  HRESULT hr = dispatch->GetTypeInfo(index, lcid, info.put());
  ComPtr<ITypeLib> lib;
  UINT position = 0;
  if (SUCCEEDED(hr)) hr = info ? info->GetContainingTypeLib(lib.put(), &position) : E_POINTER;
  TLIBATTR* libAttr = nullptr;
  TYPEATTR* typeAttr = nullptr;
  if (SUCCEEDED(hr)) hr = lib->GetLibAttr(&libAttr);
  if (SUCCEEDED(hr)) hr = info->GetTypeAttr(&typeAttr);
  reply->I32(hr);
  if (SUCCEEDED(hr)) {
    // The library is named by GUID, version and locale, and the type by GUID: enough for the
    // client to load the same description.
    reply->Guid(libAttr->guid);
    reply->U16(libAttr->wMajorVerNum);
    reply->U16(libAttr->wMinorVerNum);
    reply->U32(libAttr->lcid);
    reply->Guid(typeAttr->guid);
  }
  // Both attribute blocks are released whenever they were obtained, also when a later step failed.
  if (typeAttr != nullptr) info->ReleaseTypeAttr(typeAttr);
  if (libAttr != nullptr) lib->ReleaseTLibAttr(libAttr);
  EncodeErrorInfo(*reply, hr);
}

void RunGetIDsOfNames(IDispatch* dispatch, Reader& r, Writer* reply, bool* ok) {
  const auto iid = r.Take<GUID>();
  const auto count = r.Take<std::uint32_t>();
  // The name count is bounded before any vector is sized by it.
  if (!r.ok() || count > kMaxDispatchArgs) return void(*ok = r.Fail());
  std::vector<std::u16string> names(count);
  std::vector<LPOLESTR> pointers(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    if (!r.Wide(&names[i])) return void(*ok = false);
    // `names` owns the strings and `pointers` points into them; neither vector changes size after
    // this.
    pointers[i] = names[i].data();
  }
  const auto lcid = r.Take<std::uint32_t>();
  if (!r.AtEnd()) return void(*ok = false);
  // Every id is sent whatever GetIDsOfNames returns, so the reply's length depends only on
  // `count`.
  std::vector<DISPID> ids(count, DISPID_UNKNOWN);
  const HRESULT hr = dispatch->GetIDsOfNames(iid, pointers.data(), count, lcid, ids.data());
  reply->I32(hr);
  for (const DISPID id : ids) reply->I32(id);
  EncodeErrorInfo(*reply, hr);
}

// The arguments of one Invoke: by-value ones own their values; a by-reference one points at
// a holder that owns the value the callee may replace.
class InvokeArgs {
 public:
  explicit InvokeArgs(std::uint32_t count)
      : count_(count), args_(std::make_unique<VARIANT[]>(count)), holders_(std::make_unique<VARIANT[]>(count)) {
    for (std::uint32_t i = 0; i < count; ++i) {
      VariantInit(&args_[i]);
      VariantInit(&holders_[i]);
    }
  }
  ~InvokeArgs() {
    for (std::uint32_t i = 0; i < count_; ++i) {
      VariantClear(&args_[i]);
      VariantClear(&holders_[i]);
    }
  }
  InvokeArgs(const InvokeArgs&) = delete;
  InvokeArgs& operator=(const InvokeArgs&) = delete;

  bool Decode(Reader& r, ObjectCodec& codec) {
    for (std::uint32_t i = 0; i < count_; ++i) {
      const auto byRef = r.Take<std::uint8_t>();
      if (!r.ok() || byRef > 1) return r.Fail();
      if (byRef == 0) {
        if (!DecodeVariant(r, &args_[i], codec)) return false;
        continue;
      }
      const auto base = r.Take<VARTYPE>();
      if (!r.ok()) return false;
      if (base == VT_VARIANT) {
        if (!DecodeVariant(r, &holders_[i], codec)) return false;
        // A by-reference VARIANT points at the whole holder. Any other type points at the holder's
        // value, and the holder's vt is set so the destructor's VariantClear frees what it owns,
        // such as a BSTR.
        args_[i].pvarVal = &holders_[i];
      } else {
        // A by-reference type that CanCarry rejects makes the request malformed.
        if (!CanCarry(base) || !DecodeTyped(r, base, &holders_[i].llVal, codec)) return r.Fail();
        holders_[i].vt = base;
        args_[i].byref = &holders_[i].llVal;
      }
      // The entries in args_ only point at holders; clearing a VT_BYREF variant frees nothing.
      args_[i].vt = VT_BYREF | base;
    }
    return true;
  }

  // The by-reference values as the callee left them, in argument order.
  HRESULT EncodeByRef(Writer& w, ObjectCodec& codec) const {
    for (std::uint32_t i = 0; i < count_; ++i) {
      if (!(args_[i].vt & VT_BYREF)) continue;
      // For VT_BYREF | VT_BSTR, for example, the base is VT_BSTR and the value is encoded from the
      // holder.
      const VARTYPE base = args_[i].vt & ~VT_BYREF;
      const HRESULT hr =
          base == VT_VARIANT ? EncodeVariant(w, holders_[i], codec) : EncodeTyped(w, base, &holders_[i].llVal, codec);
      if (FAILED(hr)) return hr;
    }
    return S_OK;
  }

  VARIANT* get() { return args_.get(); }

 private:
  std::uint32_t count_;
  std::unique_ptr<VARIANT[]> args_;
  std::unique_ptr<VARIANT[]> holders_;
};

void EncodeExcepInfo(Writer& w, HRESULT hr, EXCEPINFO* info) {
  if (hr != DISP_E_EXCEPTION) {
    w.U8(0);
    return;
  }
  // The deferred fill-in runs before any field is read, so the fields it fills are sent too.
  if (info->pfnDeferredFillIn != nullptr) info->pfnDeferredFillIn(info);
  w.U8(1);
  w.U16(info->wCode);
  w.I32(info->scode);
  w.Bstr(info->bstrSource);
  w.Bstr(info->bstrDescription);
  w.Bstr(info->bstrHelpFile);
  w.U32(info->dwHelpContext);
}

void RunInvoke(SessionCodec& codec, IDispatch* dispatch, Reader& r, Writer* reply, bool* ok) {
  const auto id = r.Take<DISPID>();
  const auto iid = r.Take<GUID>();
  const auto lcid = r.Take<std::uint32_t>();
  const auto flags = r.Take<WORD>();
  const auto count = r.Take<std::uint32_t>();
  const auto named = r.Take<std::uint32_t>();
  // The named ids name some of the arguments, so there cannot be more of them than arguments.
  if (!r.ok() || count > kMaxDispatchArgs || named > count) return void(*ok = r.Fail());
  std::vector<DISPID> namedIds(named);
  for (DISPID& namedId : namedIds) r.Get(&namedId);
  InvokeArgs args(count);
  if (!args.Decode(r, codec)) return void(*ok = false);
  // Each bit of `wants` decides whether Invoke gets the result, exception or argument-error
  // pointer. The reply carries exactly those, in that order, followed by the by-reference values.
  const auto wants = r.Take<std::uint8_t>();
  if (!r.AtEnd()) return void(*ok = false);

  UniqueVariant result;
  EXCEPINFO excep{};
  UINT argErr = 0;
  DISPPARAMS params{args.get(), namedIds.data(), count, named};
  const HRESULT hr =
      dispatch->Invoke(id, iid, lcid, flags, &params, (wants & kInvokeResult) ? result.get() : nullptr,
                       (wants & kInvokeExcepInfo) ? &excep : nullptr, (wants & kInvokeArgErr) ? &argErr : nullptr);
  reply->I32(hr);
  reply->U8(1);  // results follow
  HRESULT failed = S_OK;
  if (wants & kInvokeResult) failed = EncodeVariant(*reply, *result.get(), codec);
  if (wants & kInvokeExcepInfo) EncodeExcepInfo(*reply, hr, &excep);
  if (wants & kInvokeArgErr) reply->U32(argErr);
  if (SUCCEEDED(failed)) failed = args.EncodeByRef(*reply, codec);
  // The exception strings are freed whether or not they were sent; unset ones are null, which
  // SysFreeString accepts.
  SysFreeString(excep.bstrSource);
  SysFreeString(excep.bstrDescription);
  SysFreeString(excep.bstrHelpFile);
  if (FAILED(failed)) return FailCallReply(failed, reply);
  EncodeErrorInfo(*reply, hr);
  LimitCallReply(reply);
}

bool RunDispatch(SessionCodec& codec, IUnknown* object, std::uint32_t slot, Reader& r, Writer* reply) {
  auto* dispatch = static_cast<IDispatch*>(object);
  SetErrorInfo(0, nullptr);
  bool ok = true;
  switch (slot) {
    case 3: {
      if (!r.AtEnd()) return false;
      UINT count = 0;
      const HRESULT hr = dispatch->GetTypeInfoCount(&count);
      reply->I32(hr);
      reply->U32(count);
      EncodeErrorInfo(*reply, hr);
      return true;
    }
    case 4: {
      const auto index = r.Take<std::uint32_t>();
      const auto lcid = r.Take<std::uint32_t>();
      if (!r.AtEnd()) return false;
      RunGetTypeInfo(dispatch, index, lcid, reply);
      return true;
    }
    case 5: RunGetIDsOfNames(dispatch, r, reply, &ok); return ok;
    // Slot 6, Invoke; RunCall sends only slots 3 to 6 here.
    default: RunInvoke(codec, dispatch, r, reply, &ok); return ok;
  }
}

}  // namespace

bool RunCall(Session& session, IUnknown* object, const Interface& desc, std::uint32_t slot, Reader& request,
             Writer* reply) {
  SessionCodec codec(session);
  // The class factory is checked before IDispatch, and only its own two slots go to it.
  if (desc.classFactory && (slot == 3 || slot == 4))
    return RunClassFactory(session, codec, object, slot, request, reply);
  if (desc.dispatch && slot >= 3 && slot <= 6) return RunDispatch(codec, object, slot, request, reply);
  // Any other slot must be a described method; an undescribed one makes the request malformed.
  const Method* method = desc.MethodAt(static_cast<int>(slot));
  if (method == nullptr) return request.Fail();
  return RunMethod(codec, object, *method, request, reply);
}

}  // namespace com::remote
