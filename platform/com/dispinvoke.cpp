#include <cstring>
#include <vector>

#include "platform/com/comptr.h"
#include "platform/com/errorinfo.h"
#include "platform/com/type_view.h"
#include "platform/com/vartype.h"
#include "platform/com/vtable_call.h"
#include "platform/core/text.h"

namespace com {
namespace {

// Where a parameter's argument lies in rgvarg; no argument for an optional one left out.
struct Source {
  VARIANT* arg = nullptr;
  UINT index = 0;
};

// One argument as the method receives it, and what the call owns for it until it returns.
struct Slot {
  alignas(VARIANT) BYTE value[sizeof(VARIANT)] = {};    // the bytes passed: a number, a pointer or a VARIANT
  alignas(VARIANT) BYTE pointee[sizeof(VARIANT)] = {};  // a converted value an in-only pointer points at
  ffi_type* type = &ffi_type_pointer;
  UniqueVariant temp;        // a converted copy of the argument, or the retval's storage
  ComPtr<IUnknown> queried;  // the interface an argument was queried for

  void SetPointer(const void* p) {
    std::memcpy(value, &p, sizeof p);
    type = &ffi_type_pointer;
  }
};

ffi_type* FfiTypeOf(VARTYPE vt) {
  switch (vt) {
    case VT_I1: return &ffi_type_sint8;
    case VT_UI1: return &ffi_type_uint8;
    case VT_I2:
    case VT_BOOL: return &ffi_type_sint16;
    case VT_UI2: return &ffi_type_uint16;
    case VT_I4:
    case VT_INT:
    case VT_ERROR: return &ffi_type_sint32;
    case VT_UI4:
    case VT_UINT: return &ffi_type_uint32;
    case VT_I8: return &ffi_type_sint64;
    case VT_UI8: return &ffi_type_uint64;
    case VT_R4: return &ffi_type_float;
    case VT_R8: return &ffi_type_double;
    case VT_VARIANT: return FfiVariantType();
    default: return &ffi_type_pointer;  // BSTR and interfaces
  }
}

// One call of a described method through the object's method table.
class Call {
 public:
  Call(const TypeView& view, const tlb::Function& f, void* instance, DISPPARAMS* params, UINT* argErr)
      : view_(view), lib_(*view.library), f_(f), instance_(instance), params_(params), argErr_(argErr) {}

  HRESULT Run(VARIANT* result, EXCEPINFO* excepInfo) {
    std::vector<Source> sources;
    if (const HRESULT hr = Bind(&sources); FAILED(hr)) return hr;
    std::vector<Slot> slots(f_.params.size());
    for (std::size_t k = 0; k < f_.params.size(); ++k) {
      if (f_.params[k].retval) PrepareRetval(f_.params[k], &slots[k]);
      else if (const HRESULT hr = Convert(f_.params[k], sources[k], &slots[k]); FAILED(hr)) return hr;
    }
    std::vector<ffi_type*> types;
    std::vector<void*> values;
    for (auto& s : slots) {
      types.push_back(s.type);
      values.push_back(s.value);
    }
    HRESULT returned;
    if (const HRESULT hr = CallSlot(instance_, f_.slot, types, values, &returned); FAILED(hr)) return hr;
    Slot* retval = HasRetval() ? &slots.back() : nullptr;
    if (retval != nullptr) SettleRetval(f_.params.back(), retval);
    if (FAILED(returned)) {
      if (excepInfo == nullptr) return returned;
      FillException(returned, excepInfo);
      return DISP_E_EXCEPTION;
    }
    if (result != nullptr) {
      VariantInit(result);
      if (retval != nullptr) retval->temp.release(result);
    }
    return returned;
  }

 private:
  bool HasRetval() const { return !f_.params.empty() && f_.params.back().retval; }

  HRESULT ArgError(UINT index, HRESULT hr) {
    if (argErr_ != nullptr) *argErr_ = index;
    return hr;
  }

  // Matches the caller's arguments to parameters: named ones by position, the rest in order
  // from the end of rgvarg.
  HRESULT Bind(std::vector<Source>* sources) {
    const std::size_t callerCount = f_.params.size() - (HasRetval() ? 1 : 0);
    const UINT total = params_->cArgs, named = params_->cNamedArgs;
    if (named > total || (total > 0 && params_->rgvarg == nullptr) ||
        (named > 0 && params_->rgdispidNamedArgs == nullptr))
      return E_INVALIDARG;
    const UINT positional = total - named;
    if (positional > callerCount) return DISP_E_BADPARAMCOUNT;
    sources->assign(callerCount, Source{});
    for (UINT p = 0; p < positional; ++p) (*sources)[p] = {&params_->rgvarg[total - 1 - p], total - 1 - p};
    for (UINT j = 0; j < named; ++j) {
      const DISPID id = params_->rgdispidNamedArgs[j];
      const bool putValue = id == DISPID_PROPERTYPUT && f_.kind == tlb::kPropPut && callerCount > 0;
      const std::size_t k = putValue ? callerCount - 1 : static_cast<std::size_t>(id);
      if ((id < 0 && !putValue) || k >= callerCount || (*sources)[k].arg != nullptr)
        return ArgError(j, DISP_E_PARAMNOTFOUND);
      (*sources)[k] = {&params_->rgvarg[j], j};
    }
    std::size_t required = 0;
    for (std::size_t k = 0; k < callerCount; ++k) required += f_.params[k].optional ? 0 : 1;
    for (std::size_t k = 0; k < callerCount; ++k)
      if ((*sources)[k].arg == nullptr && !f_.params[k].optional)
        return total < required ? DISP_E_BADPARAMCOUNT : DISP_E_PARAMNOTOPTIONAL;
    return S_OK;
  }

  HRESULT Convert(const tlb::Param& p, const Source& s, Slot* slot) {
    if (s.arg == nullptr) {  // an optional VARIANT the caller left out
      VARIANT missing;
      VariantInit(&missing);
      missing.vt = VT_ERROR;
      missing.scode = DISP_E_PARAMNOTFOUND;
      std::memcpy(slot->value, &missing, sizeof missing);
      slot->type = FfiVariantType();
      return S_OK;
    }
    VARIANT* arg = s.arg;
    if (arg->vt == VT_ERROR && arg->scode == DISP_E_PARAMNOTFOUND && !p.optional)
      return ArgError(s.index, DISP_E_PARAMNOTOPTIONAL);
    const VARTYPE vt = VariantTypeOf(lib_, p.type);
    HRESULT hr;
    if (vt == VT_RECORD) hr = ConvertRecord(p, arg, slot);
    else if (p.type.indirection > 0) hr = ConvertPointer(p, arg, slot);
    else if (vt == VT_VARIANT) hr = PassVariant(arg, slot);
    else hr = ConvertValue(p.type, arg, slot);
    return FAILED(hr) ? ArgError(s.index, hr) : S_OK;
  }

  // A VARIANT by value: the argument itself (or the one it refers to), not a copy the method
  // would own.
  static HRESULT PassVariant(VARIANT* arg, Slot* slot) {
    const VARIANT* v = arg->vt == (VT_BYREF | VT_VARIANT) ? arg->pvarVal : arg;
    if (v == nullptr) return DISP_E_TYPEMISMATCH;
    std::memcpy(slot->value, v, sizeof *v);
    slot->type = FfiVariantType();
    return S_OK;
  }

  // A value parameter: the argument converted to its type; the caller's own BSTR or interface
  // when no conversion is needed.
  HRESULT ConvertValue(const tlb::TypeRef& t, VARIANT* arg, Slot* slot) {
    const VARTYPE vt = VariantTypeOf(lib_, t);
    const VARIANT* value = arg;
    if (arg->vt != vt) {
      const HRESULT hr = VariantChangeType(slot->temp.get(), arg, 0, vt);
      if (FAILED(hr)) return hr == DISP_E_OVERFLOW ? hr : DISP_E_TYPEMISMATCH;
      value = slot->temp.get();
    }
    std::memcpy(slot->value, &value->llVal, VarTypeSize(vt));
    slot->type = FfiTypeOf(vt);
    if (t.vt != tlb::kUserDefined) return S_OK;
    // A library interface: the object must answer for it.
    IUnknown* object;
    std::memcpy(&object, slot->value, sizeof object);
    if (object == nullptr) return S_OK;
    const GUID& iid = lib_.types[static_cast<std::size_t>(t.target)].guid;
    if (FAILED(object->QueryInterface(iid, slot->queried.put_void()))) return DISP_E_TYPEMISMATCH;
    slot->SetPointer(slot->queried.get());
    return S_OK;
  }

  // A pointer parameter: the caller's storage for out and in-out ones; for in-only ones also
  // a converted copy of a by-value argument.
  HRESULT ConvertPointer(const tlb::Param& p, VARIANT* arg, Slot* slot) {
    const VARTYPE vt = VariantTypeOf(lib_, p.type);
    if (vt == VT_VARIANT) {
      if (arg->vt == (VT_BYREF | VT_VARIANT)) {
        if (arg->pvarVal == nullptr) return DISP_E_TYPEMISMATCH;
        if (OutOnly(p)) VariantClear(arg->pvarVal);
        slot->SetPointer(arg->pvarVal);
        return S_OK;
      }
      if (p.out) return DISP_E_TYPEMISMATCH;
      slot->SetPointer(arg);
      return S_OK;
    }
    const bool isInterface = vt == VT_UNKNOWN || vt == VT_DISPATCH;
    const bool exact = arg->vt == (VT_BYREF | vt) ||
                       (isInterface && (arg->vt == (VT_BYREF | VT_UNKNOWN) || arg->vt == (VT_BYREF | VT_DISPATCH)));
    if (exact) {
      if (arg->byref == nullptr) return DISP_E_TYPEMISMATCH;
      if (OutOnly(p)) FreeReferenced(vt, arg->byref);
      slot->SetPointer(arg->byref);
      return S_OK;
    }
    if (p.out) return DISP_E_TYPEMISMATCH;
    tlb::TypeRef valueType = p.type;
    valueType.indirection = 0;
    if (const HRESULT hr = ConvertValue(valueType, arg, slot); FAILED(hr)) return hr;
    std::memcpy(slot->pointee, slot->value, sizeof slot->value);
    slot->SetPointer(slot->pointee);
    return S_OK;
  }

  // An out parameter that is not also in: the method writes it without looking at it, so
  // whatever the caller's variable held (a script reusing its variables) is freed here first,
  // as for any out parameter that comes back.
  static bool OutOnly(const tlb::Param& p) { return p.out && !p.in; }

  static void FreeReferenced(VARTYPE vt, void* storage) {
    if (vt == VT_BSTR) {
      auto* text = static_cast<BSTR*>(storage);
      SysFreeString(*text);
      *text = nullptr;
    } else if (vt == VT_UNKNOWN || vt == VT_DISPATCH) {
      auto* object = static_cast<IUnknown**>(storage);
      if (*object != nullptr) (*object)->Release();
      *object = nullptr;
    }
  }

  // A record pointer: the caller's record, which must be of the parameter's record type.
  HRESULT ConvertRecord(const tlb::Param& p, VARIANT* arg, Slot* slot) {
    if ((arg->vt & ~VT_BYREF) != VT_RECORD || arg->pvRecord == nullptr) return DISP_E_TYPEMISMATCH;
    const tlb::TypeEntry& record = lib_.types[static_cast<std::size_t>(p.type.target)];
    if (arg->pRecInfo != nullptr) {
      ULONG size = 0;
      UniqueBstr name;
      if (FAILED(arg->pRecInfo->GetSize(&size)) || size != record.size || FAILED(arg->pRecInfo->GetName(name.put())) ||
          !EqualNoCase(name.view(), record.name))
        return DISP_E_TYPEMISMATCH;
    }
    slot->SetPointer(arg->pvRecord);
    return S_OK;
  }

  // The method writes its result into the temp VARIANT: into its value, or the whole VARIANT.
  void PrepareRetval(const tlb::Param& p, Slot* slot) {
    VARIANT* storage = slot->temp.get();
    if (VariantTypeOf(lib_, p.type) == VT_VARIANT) slot->SetPointer(storage);
    else slot->SetPointer(&storage->llVal);
  }

  // Makes the temp VARIANT own what the method stored, so it is handed out or freed.
  void SettleRetval(const tlb::Param& p, Slot* slot) {
    const VARTYPE vt = VariantTypeOf(lib_, p.type);
    if (vt != VT_VARIANT) slot->temp->vt = vt;
  }

  void FillException(HRESULT failure, EXCEPINFO* e) {
    *e = EXCEPINFO{};
    e->scode = failure;
    ComPtr<ISupportErrorInfo> support;
    auto* object = static_cast<IUnknown*>(instance_);
    if (FAILED(object->QueryInterface(IID_ISupportErrorInfo, support.put_void())) ||
        support->InterfaceSupportsErrorInfo(view_.type().guid) != S_OK)
      return;
    ComPtr<IErrorInfo> info;
    if (GetErrorInfo(0, info.put()) != S_OK) return;
    info->GetSource(&e->bstrSource);
    info->GetDescription(&e->bstrDescription);
    info->GetHelpFile(&e->bstrHelpFile);
    info->GetHelpContext(&e->dwHelpContext);
  }

  const TypeView& view_;
  const tlb::Library& lib_;
  const tlb::Function& f_;
  void* instance_;
  DISPPARAMS* params_;
  UINT* argErr_;
};

}  // namespace

HRESULT InvokeByType(const TypeView& view, void* instance, MEMBERID id, WORD flags, DISPPARAMS* params, VARIANT* result,
                     EXCEPINFO* excepInfo, UINT* argErr) {
  if (instance == nullptr || params == nullptr) return E_INVALIDARG;
  if (view.type().kind != tlb::Kind::kInterface) return TYPE_E_WRONGTYPEKIND;
  const tlb::Function* f = FindFunction(view, id, flags);
  if (f == nullptr) return DISP_E_MEMBERNOTFOUND;
  return Call(view, *f, instance, params, argErr).Run(result, excepInfo);
}

}  // namespace com

HRESULT DispGetIDsOfNames(ITypeInfo* info, LPOLESTR* names, UINT count, DISPID* ids) {
  return info == nullptr ? E_INVALIDARG : info->GetIDsOfNames(names, count, ids);
}

HRESULT DispInvoke(void* instance, ITypeInfo* info, DISPID id, WORD flags, DISPPARAMS* params, VARIANT* result,
                   EXCEPINFO* excepInfo, UINT* argErr) {
  return info == nullptr ? E_INVALIDARG : info->Invoke(instance, id, flags, params, result, excepInfo, argErr);
}
