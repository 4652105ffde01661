// The descriptions behind the type library and type information objects this room makes, for
// code that walks calls by their types: DispInvoke here, and the marshaler that carries calls
// between processes. Descriptions are immutable and shared; a view keeps its library alive.
#pragma once

#include <memory>
#include <vector>

#include "platform/com/typelib.h"
#include "platform/resources/typedesc.h"

namespace com {

struct TypeView {
  std::shared_ptr<const tlb::Library> library;
  int index = -1;

  const tlb::TypeEntry& type() const { return library->types[static_cast<std::size_t>(index)]; }
};

// True, with the view filled, when `info` (or `lib`) was made by this room; false for any
// other implementation or nullptr.
bool ViewOf(ITypeInfo* info, TypeView* view);
bool ViewOf(ITypeLib* lib, std::shared_ptr<const tlb::Library>* library);

// A new type information object for type `index` of `library`, holding a reference to its
// library object `owner`.
HRESULT MakeTypeInfo(ITypeLib* owner, std::shared_ptr<const tlb::Library> library, int index, ITypeInfo** info);

// The function of an interface (or of its bases in the library, nearest first) that matches.
const tlb::Function* FindFunction(const TypeView& view, MEMBERID id, WORD flags);
const tlb::Function* FindFunction(const TypeView& view, std::u16string_view name);

// The VARIANT type that carries a value of `type` (ignoring its indirection): the type's own
// code, and for the library's interfaces VT_DISPATCH or VT_UNKNOWN as they derive.
VARTYPE VariantTypeOf(const tlb::Library& library, const tlb::TypeRef& type);

// The bodies of ITypeInfo::GetIDsOfNames and ::Invoke for type information made here.
HRESULT IdsOfNames(const TypeView& view, LPOLESTR* names, UINT count, MEMBERID* ids);
HRESULT InvokeByType(const TypeView& view, void* instance, MEMBERID id, WORD flags, DISPPARAMS* params, VARIANT* result,
                     EXCEPINFO* excepInfo, UINT* argErr);

}  // namespace com
