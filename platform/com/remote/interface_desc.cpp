/*
 * Builds and caches the descriptions used to marshal calls. IUnknown, IClassFactory and IDispatch
 * get a built-in shape. Any other interface is read from its registered type library, with each
 * method's parameters planned and a libffi call interface prepared. Descriptions are built outside
 * the cache lock and inserted under it, and they are never removed, so pointers to them stay
 * valid.
 */
#include "platform/com/remote/interface_desc.h"

#include <map>
#include <mutex>

#include "platform/com/comptr.h"
#include "platform/com/remote/registration.h"
#include "platform/com/type_view.h"
#include "platform/com/typelib.h"
#include "platform/com/vtable_call.h"
#include "platform/core/text.h"

namespace com::remote {

namespace {

// Length-prefixed UTF-8, e.g. "IDispatch" (9 bytes) gives "9IDispatch"; the count is bytes, not
// characters.
std::string MangledName(std::u16string_view name) {
  const std::string utf8 = ToUtf8(name);
  return std::to_string(utf8.size()) + utf8;
}

// Only these scalar types can travel as numbers; nullptr makes PlanParam refuse the parameter.
// VARIANT_BOOL is 16 bits wide, hence kBool sits with kI2.
ffi_type* NumberFfiType(std::uint16_t vt) {
  switch (vt) {
    case tlb::kI1: return &ffi_type_sint8;
    case tlb::kUI1: return &ffi_type_uint8;
    case tlb::kI2:
    case tlb::kBool: return &ffi_type_sint16;
    case tlb::kUI2: return &ffi_type_uint16;
    case tlb::kI4:
    case tlb::kInt:
    case tlb::kError: return &ffi_type_sint32;
    case tlb::kUI4:
    case tlb::kUInt: return &ffi_type_uint32;
    case tlb::kI8: return &ffi_type_sint64;
    case tlb::kUI8: return &ffi_type_uint64;
    case tlb::kR4: return &ffi_type_float;
    case tlb::kR8: return &ffi_type_double;
    default: return nullptr;
  }
}

// How one parameter is passed, and its libffi type. False for a type this marshaler cannot
// carry.
bool PlanParam(const tlb::Library& lib, const tlb::Param& param, ParamPlan* plan, ffi_type** ffi) {
  const tlb::TypeRef& type = param.type;
  plan->in = param.in;
  plan->out = param.out;
  plan->pointer = type.indirection == 1;
  ValueType& value = plan->value;
  if (tlb::IsInterfaceType(lib, type)) {
    value.kind = ValueType::kInterface;
    value.size = sizeof(void*);
    value.iid = type.vt == tlb::kUnknown    ? IID_IUnknown
                : type.vt == tlb::kDispatch ? IID_IDispatch
                                            : lib.types[type.target].guid;
  } else if (type.vt == tlb::kUserDefined) {
    value.kind = ValueType::kRecord;
    value.size = lib.types[type.target].size;
  } else if (type.vt == tlb::kBstr) {
    value.kind = ValueType::kBstr;
    value.size = sizeof(BSTR);
  } else if (type.vt == tlb::kVariant) {
    value.kind = ValueType::kVariant;
    value.size = sizeof(VARIANT);
  } else {
    value.kind = ValueType::kNumber;
    value.size = tlb::SizeOf(lib, type);
    if (NumberFfiType(type.vt) == nullptr) return false;
  }
  // Pointer arguments, BSTRs, interfaces and by-value records all reach libffi as pointers. Only
  // numbers and VARIANTs pass by value with their own types.
  if (plan->pointer) *ffi = &ffi_type_pointer;
  else if (value.kind == ValueType::kNumber) *ffi = NumberFfiType(type.vt);
  else if (value.kind == ValueType::kVariant) *ffi = FfiVariantType();
  else *ffi = &ffi_type_pointer;
  return true;
}

bool PlanMethod(const tlb::Library& lib, const tlb::Function& function, Method* method) {
  method->function = &function;
  // The interface pointer itself comes first, so argTypes holds one more entry than params.
  method->argTypes.push_back(&ffi_type_pointer);
  for (const tlb::Param& param : function.params) {
    ParamPlan plan;
    ffi_type* ffi = nullptr;
    if (!PlanParam(lib, param, &plan, &ffi)) return false;
    method->params.push_back(plan);
    method->argTypes.push_back(ffi);
  }
  // Every method returns a 32-bit HRESULT. The cif keeps a pointer into argTypes, so that vector
  // must not grow after this call.
  return ffi_prep_cif(&method->cif, FFI_DEFAULT_ABI, static_cast<unsigned>(method->argTypes.size()), &ffi_type_sint32,
                      method->argTypes.data()) == FFI_OK;
}

std::unique_ptr<Interface> BuiltIn(REFIID iid) {
  auto desc = std::make_unique<Interface>();
  desc->iid = iid;
  if (iid == IID_IClassFactory) {
    desc->typeNames = {"13IClassFactory"};
    // Three IUnknown slots plus CreateInstance and LockServer. No Method is made, so MethodAt
    // yields nullptr for every slot.
    desc->slotCount = 5;
    desc->classFactory = true;
  } else if (iid == IID_IDispatch) {
    desc->typeNames = {"9IDispatch"};
    // Three IUnknown slots plus IDispatch's four.
    desc->slotCount = 7;
    desc->dispatch = true;
  } else if (iid != IID_IUnknown) {
    return nullptr;
  }
  desc->typeNames.push_back("8IUnknown");
  return desc;
}

// The description of the library registered for the interface.
HRESULT LoadRegisteredLibrary(REFIID iid, std::shared_ptr<const tlb::Library>* out) {
  GUID libId;
  WORD major, minor;
  if (!ReadInterfaceTypeLib(iid, &libId, &major, &minor)) return E_NOINTERFACE;
  ComPtr<ITypeLib> lib;
  if (FAILED(LoadRegTypeLib(libId, major, minor, 0, lib.put())) || !ViewOf(lib.get(), out)) return E_NOINTERFACE;
  return S_OK;
}

std::unique_ptr<Interface> Described(REFIID iid, std::shared_ptr<const tlb::Library> lib) {
  const int index = lib->Find(iid);
  if (index < 0 || lib->types[index].kind != tlb::Kind::kInterface) return nullptr;
  auto desc = std::make_unique<Interface>();
  desc->iid = iid;
  const tlb::TypeEntry& type = lib->types[index];
  // Bases occupy the lower slots, so the most derived type's first slot plus its own function
  // count bounds the table.
  desc->slotCount = type.firstSlot + static_cast<int>(type.functions.size());
  desc->methods.resize(desc->slotCount);
  const tlb::TypeEntry* entry = &type;
  // Walks from the interface down its base chain, filling each function's slot. Slots below the
  // root's first slot stay null. One unplannable method drops the whole description.
  for (;;) {
    desc->typeNames.push_back(MangledName(entry->name));
    for (const tlb::Function& function : entry->functions) {
      auto method = std::make_unique<Method>();
      if (!PlanMethod(*lib, function, method.get())) return nullptr;
      desc->methods[function.slot] = std::move(method);
    }
    if (entry->baseIndex < 0) break;
    entry = &lib->types[entry->baseIndex];
  }
  // The loop ends at the root described type, whose base name decides whether IDispatch's slots
  // precede it.
  desc->dispatch = entry->base == u"IDispatch";
  if (desc->dispatch) desc->typeNames.push_back("9IDispatch");
  desc->typeNames.push_back("8IUnknown");
  // Each Method points at a function inside this library, so the description keeps the library
  // alive.
  desc->library = std::move(lib);
  return desc;
}

// Descriptions made so far, keyed by the registry form of the IID. Never destroyed: proxies
// and stubs keep pointers into it until the process ends.
struct Cache {
  std::mutex mutex;
  std::map<std::u16string, std::unique_ptr<Interface>> byIid;
};

Cache& TheCache() {
  static Cache* cache = new Cache;
  return *cache;
}

}  // namespace

HRESULT FindInterface(REFIID iid, const Interface** out) {
  *out = nullptr;
  const std::u16string key = GuidToString(iid);
  Cache& cache = TheCache();
  {
    std::lock_guard lock(cache.mutex);
    if (const auto it = cache.byIid.find(key); it != cache.byIid.end()) {
      *out = it->second.get();
      return S_OK;
    }
  }
  // Built outside the lock, so loading a type library does not hold up lookups of other
  // interfaces.
  std::unique_ptr<Interface> desc = BuiltIn(iid);
  if (desc == nullptr) {
    std::shared_ptr<const tlb::Library> lib;
    if (const HRESULT hr = LoadRegisteredLibrary(iid, &lib); FAILED(hr)) return hr;
    desc = Described(iid, std::move(lib));
    if (desc == nullptr) return E_NOINTERFACE;
  }
  std::lock_guard lock(cache.mutex);
  // operator[] makes an empty slot on first insertion. A description built by a slower thread is
  // discarded, so pointers already handed out keep their target.
  auto& slot = cache.byIid[key];
  if (slot == nullptr) slot = std::move(desc);  // another thread may have been first
  *out = slot.get();
  return S_OK;
}

}  // namespace com::remote
