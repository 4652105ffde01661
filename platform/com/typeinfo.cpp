/*
 * Implements ITypeInfo over one entry of a shared, immutable library description. Each object
 * holds a TypeView (the description plus a type index) and its own reference to the ITypeLib it
 * came from, which GetContainingTypeLib hands back and GetRefTypeInfo passes on to the objects it
 * makes. Member lookups start at the viewed type and follow baseIndex links, so an interface also
 * finds the methods of its bases in the library, nearest first. ViewOf recovers the view from an
 * ITypeInfo by querying a private identifier that only these objects answer.
 */
#include <new>

#include "platform/com/comptr.h"
#include "platform/com/type_view.h"
#include "platform/com/unknown_impl.h"
#include "platform/core/text.h"

namespace com {
namespace {

// Private: answers QueryInterface on type information made here, so that ViewOf can tell it.
constexpr IID kIidTypeInfoImpl = {0x5103988A, 0x5218, 0x40F6, {0x9D, 0x9C, 0xE3, 0xA9, 0xBD, 0xAD, 0xCD, 0x26}};

// SysAllocStringLen copies exactly text.size() characters, so the view needs no terminator.
BSTR NewBstr(std::u16string_view text) { return SysAllocStringLen(text.data(), static_cast<UINT>(text.size())); }

// Besides ITypeInfo it answers the private identifier, which is what lets ViewOf cast an ITypeInfo
// back to this class.
class TypeInfoImpl final : public UnknownImpl<TypeInfoImpl, Answers<ITypeInfo, IID_ITypeInfo, kIidTypeInfoImpl>> {
 public:
  // Share adds a reference to `owner`, so the library object outlives every type information
  // object it gave out.
  TypeInfoImpl(ITypeLib* owner, TypeView view) : owner_(ComPtr<ITypeLib>::Share(owner)), view_(std::move(view)) {}

  // The block comes from nothrow new and must be freed with ReleaseTypeAttr, which deletes it.
  HRESULT GetTypeAttr(TYPEATTR** attr) override {
    if (attr == nullptr) return E_INVALIDARG;
    const tlb::TypeEntry& t = view_.type();
    const tlb::Library& lib = *view_.library;
    *attr = new (std::nothrow) TYPEATTR{};
    if (*attr == nullptr) return E_OUTOFMEMORY;
    TYPEATTR& a = **attr;
    a.guid = t.guid;
    a.lcid = lib.lcid;
    a.typekind = t.kind == tlb::Kind::kInterface ? TKIND_INTERFACE
                 : t.kind == tlb::Kind::kRecord  ? TKIND_RECORD
                                                 : TKIND_COCLASS;
    // Records report their layout size; interfaces and classes report one pointer.
    a.cbSizeInstance = t.kind == tlb::Kind::kRecord ? t.size : sizeof(void*);
    a.cFuncs = static_cast<WORD>(t.functions.size());
    a.cVars = static_cast<WORD>(t.fields.size());
    // An interface reports one implemented type even when baseIndex is negative, in which case
    // GetRefTypeOfImplType(0) then finds none.
    a.cImplTypes = static_cast<WORD>(t.kind == tlb::Kind::kInterface ? 1 : t.interfaces.size());
    // Counts the slots before the interface's own methods: with firstSlot 7 and 3 functions, a
    // 64-bit build reports 10 * 8 = 80 bytes.
    a.cbSizeVft =
        static_cast<WORD>(t.kind == tlb::Kind::kInterface ? (t.firstSlot + t.functions.size()) * sizeof(void*) : 0);
    a.cbAlignment = static_cast<WORD>(t.kind == tlb::Kind::kRecord ? t.alignment : sizeof(void*));
    a.wTypeFlags = t.flags;
    a.wMajorVerNum = lib.major;
    a.wMinorVerNum = lib.minor;
    return S_OK;
  }

  HRESULT GetNames(MEMBERID id, BSTR* names, UINT maxNames, UINT* count) override {
    if (names == nullptr || count == nullptr) return E_INVALIDARG;
    *count = 0;
    // Any of the three kinds matches, so when a property has both a get and a put, the first one
    // found supplies the names.
    const tlb::Function* f = FindFunction(view_, id, DISPATCH_METHOD | DISPATCH_PROPERTYGET | DISPATCH_PROPERTYPUT);
    if (f == nullptr) return TYPE_E_ELEMENTNOTFOUND;
    // Slot 0 is the member name and slot i the name of parameter i - 1; with 2 parameters and
    // maxNames 2, the result is the member name plus the first parameter, with count 2.
    for (std::size_t i = 0; i <= f->params.size() && *count < maxNames; ++i)
      names[(*count)++] = NewBstr(i == 0 ? f->name : f->params[i - 1].name);
    return S_OK;
  }

  HRESULT GetRefTypeOfImplType(UINT index, HREFTYPE* ref) override {
    if (ref == nullptr) return E_INVALIDARG;
    const tlb::TypeEntry& t = view_.type();
    int target = -1;
    // An HREFTYPE here is just a library index, which is what GetRefTypeInfo expects; a class's
    // interface that Find cannot place in this library gives a negative target.
    if (t.kind == tlb::Kind::kInterface && index == 0) target = t.baseIndex;
    if (t.kind == tlb::Kind::kClass && index < t.interfaces.size()) target = view_.library->Find(t.interfaces[index]);
    if (target < 0) return TYPE_E_ELEMENTNOTFOUND;
    *ref = static_cast<HREFTYPE>(target);
    return S_OK;
  }

  HRESULT GetIDsOfNames(LPOLESTR* names, UINT count, MEMBERID* ids) override {
    return IdsOfNames(view_, names, count, ids);
  }

  HRESULT Invoke(PVOID instance, MEMBERID id, WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO* excepInfo,
                 UINT* argErr) override {
    return InvokeByType(view_, instance, id, flags, params, result, excepInfo, argErr);
  }

  HRESULT GetDocumentation(MEMBERID id, BSTR* name, BSTR* doc, DWORD* helpContext, BSTR* helpFile) override {
    const tlb::TypeEntry& t = view_.type();
    std::u16string_view found = t.name, help = t.help;
    // DISPID_UNKNOWN asks about the type itself; a member has no help text of its own, so its doc
    // comes back as nullptr.
    if (id != DISPID_UNKNOWN) {
      const tlb::Function* f = FindFunction(view_, id, DISPATCH_METHOD | DISPATCH_PROPERTYGET | DISPATCH_PROPERTYPUT);
      if (f == nullptr) return TYPE_E_ELEMENTNOTFOUND;
      found = f->name;
      help = {};
    }
    if (name != nullptr) *name = NewBstr(found);
    if (doc != nullptr) *doc = help.empty() ? nullptr : NewBstr(help);
    if (helpContext != nullptr) *helpContext = 0;
    if (helpFile != nullptr) *helpFile = nullptr;
    return S_OK;
  }

  HRESULT GetRefTypeInfo(HREFTYPE ref, ITypeInfo** info) override {
    if (info == nullptr) return E_INVALIDARG;
    *info = nullptr;
    // Any in-range index is accepted, not only the ones GetRefTypeOfImplType produced.
    if (ref >= view_.library->types.size()) return TYPE_E_ELEMENTNOTFOUND;
    return MakeTypeInfo(owner_.get(), view_.library, static_cast<int>(ref), info);
  }

  HRESULT GetContainingTypeLib(ITypeLib** lib, UINT* index) override {
    if (lib == nullptr) return E_INVALIDARG;
    *lib = ComPtr<ITypeLib>::Share(owner_.get()).release();
    if (index != nullptr) *index = static_cast<UINT>(view_.index);
    return S_OK;
  }

  void ReleaseTypeAttr(TYPEATTR* attr) override { delete attr; }

  const TypeView& view() const { return view_; }

 private:
  ComPtr<ITypeLib> owner_;
  TypeView view_;
};

}  // namespace

HRESULT MakeTypeInfo(ITypeLib* owner, std::shared_ptr<const tlb::Library> library, int index, ITypeInfo** info) {
  *info = new (std::nothrow) TypeInfoImpl(owner, TypeView{std::move(library), index});
  return *info != nullptr ? S_OK : E_OUTOFMEMORY;
}

bool ViewOf(ITypeInfo* info, TypeView* view) {
  void* impl = nullptr;
  if (info == nullptr || FAILED(info->QueryInterface(kIidTypeInfoImpl, &impl))) return false;
  // The private identifier yields the ITypeInfo base pointer, so the two static casts recover the
  // object; the reference added by QueryInterface is dropped after the view has been copied.
  auto* own = static_cast<TypeInfoImpl*>(static_cast<ITypeInfo*>(impl));
  *view = own->view();
  own->Release();
  return true;
}

const tlb::Function* FindFunction(const TypeView& view, MEMBERID id, WORD flags) {
  const tlb::Library& lib = *view.library;
  // Walks from the viewed type until baseIndex is negative, so a type's own functions shadow
  // inherited ones that have the same id.
  for (int i = view.index; i >= 0; i = lib.types[static_cast<std::size_t>(i)].baseIndex)
    for (const auto& f : lib.types[static_cast<std::size_t>(i)].functions)
      if (f.id == id && (f.kind & flags) != 0) return &f;
  return nullptr;
}

const tlb::Function* FindFunction(const TypeView& view, std::u16string_view name) {
  const tlb::Library& lib = *view.library;
  for (int i = view.index; i >= 0; i = lib.types[static_cast<std::size_t>(i)].baseIndex)
    for (const auto& f : lib.types[static_cast<std::size_t>(i)].functions)
      if (EqualNoCase(f.name, name)) return &f;
  return nullptr;
}

VARTYPE VariantTypeOf(const tlb::Library& library, const tlb::TypeRef& type) {
  // Only user-defined references index the library, so type.target must be a valid index there.
  if (type.vt != tlb::kUserDefined) return type.vt;
  const tlb::TypeEntry& target = library.types[static_cast<std::size_t>(type.target)];
  if (target.kind == tlb::Kind::kRecord) return VT_RECORD;
  // An interface flagged dispatchable maps to VT_DISPATCH; any other interface or class maps to
  // VT_UNKNOWN.
  return (target.flags & tlb::kDispatchable) ? VT_DISPATCH : VT_UNKNOWN;
}

HRESULT IdsOfNames(const TypeView& view, LPOLESTR* names, UINT count, MEMBERID* ids) {
  if (names == nullptr || ids == nullptr || count == 0) return E_INVALIDARG;
  // Every slot starts as DISPID_UNKNOWN, so unmatched names report that value even when the member
  // itself is found.
  for (UINT i = 0; i < count; ++i) ids[i] = DISPID_UNKNOWN;
  // Only interfaces have named members; records and classes fail at once.
  const tlb::Function* f = view.type().kind == tlb::Kind::kInterface ? FindFunction(view, WideView(names[0])) : nullptr;
  if (f == nullptr) return DISP_E_UNKNOWNNAME;
  ids[0] = f->id;
  HRESULT hr = S_OK;
  for (UINT i = 1; i < count; ++i) {
    // Parameter names map to zero-based positions: names {Move, y} against Move(x, y) give {Move's
    // id, 1}. An unmatched name sets the failure code, but the remaining names are still resolved.
    for (std::size_t p = 0; p < f->params.size(); ++p)
      if (EqualNoCase(f->params[p].name, WideView(names[i]))) ids[i] = static_cast<MEMBERID>(p);
    if (ids[i] == DISPID_UNKNOWN) hr = DISP_E_UNKNOWNNAME;
  }
  return hr;
}

}  // namespace com
