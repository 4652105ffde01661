/*
 * Tests the COM layer from end to end: IUnknown through UnknownImpl, ownership of BSTR, VARIANT
 * and SAFEARRAY, GUID text, per-thread error information, apartment counting, type libraries read
 * from the test executable's resources, IDispatch calls through DispInvoke, and registration in
 * the registry. Widget implements the test interfaces directly and hands IDispatch to the type
 * information of ITestWidget2, so the dispatch tests run argument conversion, references and
 * records through real vtable calls. Args builds DISPPARAMS in the reversed order IDispatch uses,
 * and the helpers make VARIANTs and read arrays back as text.
 */
#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/com/com.h"
#include "platform/com/unknown_impl.h"
#include "platform/core/module.h"
#include "platform/core/text.h"
#include "platform/registry/registry.h"

namespace {

// ---- a small object of the tests' own, described by testdata/com_tests.resources ----

const GUID kLibId = MakeGuid(u"{C6120466-0D67-4A36-9BAD-FF5DAFB51EBB}");
// The tests look these up in the executable's type library, so each must equal the GUID recorded
// there; GetTypeInfoOfGuid(IID_ITestWidget2), for example, must find the interface Widget
// dispatches through.
const IID IID_ITestWidget = MakeGuid(u"{5C4762DB-6696-4931-8E48-0A0946F9D5D9}");
const IID IID_ITestWidget2 = MakeGuid(u"{305E1A2B-6C77-46DB-B7ED-A13FAE661728}");
const CLSID CLSID_TestWidget = MakeGuid(u"{2AF42BB7-0733-4EB5-80A6-409A4229A36A}");

// Mirrors the library's tagSample record, whose layout DispInvoke and IRecordInfo work on: 4 + 20
// * 2 + 3 * 4 = 56 bytes with no padding, which the size check pins.
struct tagSample {
  LONG nNumber;
  SHORT szText[20];
  LONG bFlags[3];
};
static_assert(sizeof(tagSample) == 56);

// DispInvoke calls by vtable slot, so this order must follow the library's function order:
// IDispatch's seven slots first, then these twelve, which matches the (7 + 12) pointers checked in
// the TypeLib test.
struct ITestWidget : IDispatch {
  virtual HRESULT Add(LONG a, LONG b, LONG* sum) = 0;
  virtual HRESULT Echo(BSTR text, BSTR* copy) = 0;
  virtual HRESULT Shout(BSTR* text) = 0;
  virtual HRESULT Inspect(VARIANT* items, VARIANT* kinds) = 0;
  virtual HRESULT Fill(tagSample* source, tagSample* target, tagSample* both) = 0;
  virtual HRESULT Fail(HRESULT code, BSTR description) = 0;
  virtual HRESULT Status(LONG code) = 0;
  virtual HRESULT Flags(VARIANT_BOOL flag, SHORT small, DOUBLE real, VARIANT extra, BSTR* summary) = 0;
  virtual HRESULT get_Name(BSTR* value) = 0;
  virtual HRESULT put_Name(BSTR value) = 0;
  virtual HRESULT Swap(VARIANT* value) = 0;
  virtual HRESULT Other(tagSample* other) = 0;
};

// Extra takes slot 19 (the twentieth), after IDispatch's seven slots and the twelve inherited
// ones, which is why this vtable is (7 + 13) pointers.
struct ITestWidget2 : ITestWidget {
  virtual HRESULT Extra(LONG* value) = 0;
};

// The test executable's own path; its resources carry the type library, and the registration tests
// compare registry values with it.
std::u16string SelfPath() { return ToUtf16(ModulePath(nullptr)); }

// REGKIND_NONE loads the library without writing keys; on failure the expectation records it and
// an empty pointer comes back.
ComPtr<ITypeLib> LoadOwnLibrary() {
  ComPtr<ITypeLib> lib;
  EXPECT_EQ(LoadTypeLibEx(SelfPath().c_str(), REGKIND_NONE, lib.put()), S_OK);
  return lib;
}

// Empty when the library fails to load or when it holds no type with that GUID.
ComPtr<ITypeInfo> InfoOf(const GUID& guid) {
  ComPtr<ITypeInfo> info;
  if (auto lib = LoadOwnLibrary()) {
    EXPECT_EQ(lib->GetTypeInfoOfGuid(guid, info.put()), S_OK);
  }
  return info;
}

// Formats a VARIANT as kind:value for comparisons; a null BSTR reads as empty, and any type not
// listed shows only its numeric vt.
std::u16string Describe(const VARIANT& v) {
  switch (v.vt) {
    case VT_BSTR: return u"BSTR:" + std::u16string(v.bstrVal == nullptr ? u"" : v.bstrVal, SysStringLen(v.bstrVal));
    case VT_I2: return u"I2:" + ToUtf16(std::to_string(v.iVal));
    case VT_BOOL: return u"BOOL:" + ToUtf16(std::to_string(v.boolVal));
    default: return u"VT:" + ToUtf16(std::to_string(v.vt));
  }
}

// Implements the test interfaces directly and IDispatch through the type information, as the
// programs' objects do.
class Widget final
    : public com::UnknownImpl<Widget, com::Answers<ITestWidget2, IID_ITestWidget2, IID_ITestWidget, IID_IDispatch>,
                              com::Answers<ISupportErrorInfo, IID_ISupportErrorInfo>> {
 public:
  // Each object loads its own type information; with supportsErrorInfo false,
  // InterfaceSupportsErrorInfo refuses, and the failure test uses that to show that the exception
  // texts stay empty.
  explicit Widget(bool supportsErrorInfo = true)
      : supportsErrorInfo_(supportsErrorInfo), info_(InfoOf(IID_ITestWidget2)) {}

  HRESULT GetTypeInfoCount(UINT* count) override {
    *count = 1;
    return S_OK;
  }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo** info) override {
    *info = ComPtr<ITypeInfo>::Share(info_.get()).release();
    return S_OK;
  }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override {
    return DispGetIDsOfNames(info_.get(), names, count, ids);
  }
  HRESULT Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO* excepInfo,
                 UINT* argErr) override {
    // The cast gives DispInvoke the ITestWidget2 vtable, which the slot offsets of the type
    // information index into; a pointer to another base would reach the wrong methods.
    return DispInvoke(static_cast<ITestWidget2*>(this), info_.get(), id, flags, params, result, excepInfo, argErr);
  }

  HRESULT Add(LONG a, LONG b, LONG* sum) override {
    *sum = a + b;
    return S_OK;
  }
  HRESULT Echo(BSTR text, BSTR* copy) override {
    *copy = SysAllocStringLen(text, SysStringLen(text));
    return S_OK;
  }
  HRESULT Shout(BSTR* text) override {
    // In-out: reads the caller's string, and SysReAllocStringLen replaces it and frees the old
    // one, so afterwards the caller owns only the upper-case copy.
    const std::u16string upper = FoldUpper({*text, SysStringLen(*text)});
    return SysReAllocStringLen(text, upper.data(), static_cast<UINT>(upper.size())) ? S_OK : E_OUTOFMEMORY;
  }
  HRESULT Inspect(VARIANT* items, VARIANT* kinds) override {
    // Only a VARIANT that holds an array of VARIANTs is accepted; the array test shows that both a
    // direct array and a reference to one arrive here in that form.
    if (items->vt != (VT_ARRAY | VT_VARIANT)) return E_INVALIDARG;
    LONG low = 0, high = -1;
    SafeArrayGetLBound(items->parray, 1, &low);
    SafeArrayGetUBound(items->parray, 1, &high);
    // Same count, but the result always starts at 0: bounds 1..3 give three slots, and slot i -
    // low maps index 1 to 0.
    UniqueSafeArray out(SafeArrayCreateVector(VT_VARIANT, 0, static_cast<ULONG>(high - low + 1)));
    VARIANT* slots = nullptr;
    SafeArrayAccessData(out.get(), reinterpret_cast<void**>(&slots));
    for (LONG i = low; i <= high; ++i) {
      UniqueVariant item;
      // GetElement puts a copy into item, which frees it at the end of the iteration; Describe
      // reads it before then.
      SafeArrayGetElement(items->parray, &i, item.get());
      slots[i - low].vt = VT_BSTR;
      slots[i - low].bstrVal = UniqueBstr::Copy(Describe(*item.get())).release();
    }
    SafeArrayUnaccessData(out.get());
    kinds->vt = VT_ARRAY | VT_VARIANT;
    // The array now belongs to kinds, and the caller frees it through that VARIANT.
    kinds->parray = out.release();
    return S_OK;
  }
  // source is in, target is out by reference, and both is in-out: with source 21 and both 100,
  // target.nNumber becomes 42, both.nNumber becomes 121, and the flags of both are inverted.
  HRESULT Fill(tagSample* source, tagSample* target, tagSample* both) override {
    *target = *source;
    target->nNumber = source->nNumber * 2;
    both->nNumber += source->nNumber;
    for (LONG& flag : both->bFlags) flag = !flag;
    return S_OK;
  }
  // Leaves error information on the thread before returning the failure, so DispInvoke can move
  // the source and description into EXCEPINFO when the object supports error information.
  HRESULT Fail(HRESULT code, BSTR description) override {
    ComPtr<ICreateErrorInfo> create;
    CreateErrorInfo(create.put());
    create->SetSource(const_cast<LPOLESTR>(u"Widget"));
    create->SetDescription(description);
    ComPtr<IErrorInfo> info;
    create.As(IID_IErrorInfo, &info);
    SetErrorInfo(0, info.get());
    return code;
  }
  // Returns its argument as the HRESULT, so the success-code test can check that positive codes
  // pass through unchanged.
  HRESULT Status(LONG code) override { return code; }
  HRESULT Flags(VARIANT_BOOL flag, SHORT small, DOUBLE real, VARIANT extra, BSTR* summary) override {
    // An omitted optional VARIANT arrives as VT_ERROR with DISP_E_PARAMNOTFOUND, and that is how a
    // missing extra is told apart from a given one.
    const bool missing = extra.vt == VT_ERROR && extra.scode == DISP_E_PARAMNOTFOUND;
    // substr(0, 4) cuts the six decimals of to_string: 2.500000 becomes 2.50.
    const std::string text = "flag=" + std::to_string(flag) + " small=" + std::to_string(small) +
                             " real=" + std::to_string(real).substr(0, 4) +
                             " extra=" + (missing ? std::string("missing") : ToUtf8(Describe(extra)));
    *summary = UniqueBstr::Copy(ToUtf16(text)).release();
    return S_OK;
  }
  HRESULT get_Name(BSTR* value) override {
    *value = UniqueBstr::Copy(name_).release();
    return S_OK;
  }
  HRESULT put_Name(BSTR value) override {
    // The length comes from SysStringLen, so embedded zeros are kept; null becomes the empty name.
    name_.assign(value == nullptr ? u"" : value, SysStringLen(value));
    return S_OK;
  }
  HRESULT Swap(VARIANT* value) override {
    // A plain VT_I4 is negated in place; an array is replaced, so the caller's VARIANT ends up
    // owning a different array.
    if (value->vt == VT_I4) {
      value->lVal = -value->lVal;
      return S_OK;
    }
    if (value->vt != (VT_ARRAY | VT_VARIANT)) return E_INVALIDARG;
    // Replaces the array with a new one in reverse order.
    LONG low = 0, high = -1;
    SafeArrayGetLBound(value->parray, 1, &low);
    SafeArrayGetUBound(value->parray, 1, &high);
    UniqueSafeArray reversed(SafeArrayCreateVector(VT_VARIANT, 0, static_cast<ULONG>(high - low + 1)));
    for (LONG i = low; i <= high; ++i) {
      UniqueVariant item;
      SafeArrayGetElement(value->parray, &i, item.get());
      // With bounds 0..2, the elements 0, 1, 2 land at 2, 1, 0.
      const LONG to = high - i;
      SafeArrayPutElement(reversed.get(), &to, item.get());
    }
    // The old array is freed before the new one is stored, so the caller's VARIANT keeps nothing
    // stale.
    VariantClear(value);
    value->vt = VT_ARRAY | VT_VARIANT;
    value->parray = reversed.release();
    return S_OK;
  }
  // In the tests DispInvoke refuses both calls to Other before this body runs: one passes a
  // number, and the other passes a tagSample record where the library declares another record
  // type.
  HRESULT Other(tagSample* other) override {
    other->nNumber = 7;
    return S_OK;
  }
  HRESULT Extra(LONG* value) override {
    *value = 42;
    return S_OK;
  }

  // S_FALSE for an object built without error support or for any other interface; DispInvoke then
  // leaves the EXCEPINFO texts empty.
  HRESULT InterfaceSupportsErrorInfo(REFIID iid) override {
    return supportsErrorInfo_ && (iid == IID_ITestWidget || iid == IID_ITestWidget2) ? S_OK : S_FALSE;
  }

  // Exposes UnknownImpl's count so tests can check that calls gave back every reference they took.
  ULONG refs() const { return RefCount(); }

 private:
  bool supportsErrorInfo_;
  ComPtr<ITypeInfo> info_;
  std::u16string name_;
};

// An object that only counts its references.
class Counted final : public IUnknown {
 public:
  HRESULT QueryInterface(REFIID iid, void** object) override {
    *object = iid == IID_IUnknown ? this : nullptr;
    if (*object == nullptr) return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs; }
  // Never deletes, because Counted lives on the stack; tests read refs to see whether callees
  // released what they took, for example 3 while two VARIANTs hold it and 1 after both are
  // cleared.
  ULONG Release() override { return --refs; }
  ULONG refs = 1;
};

// Builds rgvarg for a call: arguments are given in parameter order and stored reversed.
class Args {
 public:
  Args() = default;
  Args(const Args&) = delete;
  Args& operator=(const Args&) = delete;
  // Only values that Push created are cleared; values added with Raw stay the caller's, so a
  // borrowed array or a record on the stack is not freed here.
  ~Args() {
    for (std::size_t i = 0; i < values_.size(); ++i)
      if (owned_[i]) VariantClear(&values_[i]);
  }
  Args& I4(LONG v) {
    return Push(VT_I4, [&](VARIANT& x) { x.lVal = v; });
  }
  Args& I2(SHORT v) {
    return Push(VT_I2, [&](VARIANT& x) { x.iVal = v; });
  }
  Args& I8(LONGLONG v) {
    return Push(VT_I8, [&](VARIANT& x) { x.llVal = v; });
  }
  Args& Bool(bool v) {
    return Push(VT_BOOL, [&](VARIANT& x) { x.boolVal = v ? VARIANT_TRUE : VARIANT_FALSE; });
  }
  Args& R8(double v) {
    return Push(VT_R8, [&](VARIANT& x) { x.dblVal = v; });
  }
  Args& Str(std::u16string_view s) {
    // The new BSTR belongs to Args, and its destructor frees it.
    return Push(VT_BSTR, [&](VARIANT& x) { x.bstrVal = UniqueBstr::Copy(s).release(); });
  }
  Args& Ref(VARTYPE vt, void* p) {
    // The VARIANT holds only the address; the variable it points to remains the caller's.
    return Push(VT_BYREF | vt, [&](VARIANT& x) { x.byref = p; });
  }
  Args& Missing() {
    // The marker used for an omitted argument; DispInvoke treats it as missing, and it fails when
    // the parameter is required.
    return Push(VT_ERROR, [&](VARIANT& x) { x.scode = DISP_E_PARAMNOTFOUND; });
  }
  // A value the caller keeps owning (a borrowed array, a record on the stack).
  Args& Raw(const VARIANT& v) {
    values_.push_back(v);
    owned_.push_back(false);
    return *this;
  }
  // Named ids refer to the values pushed last, so Named must come after pushing the values it
  // names, and the ids stay in the order of the calls.
  Args& Named(DISPID id) {
    named_.push_back(id);
    return *this;
  }

  // The DISPPARAMS: named arguments (the last Named() count of values) first, then the
  // positional ones reversed.
  DISPPARAMS* params() {
    // For I4(10).I4(5).Named(1): positional = 1, so rgvarg is {5, 10}, the named 5 first and then
    // 10, and rgdispidNamedArgs {1} binds 5 to b.
    const std::size_t named = named_.size(), positional = values_.size() - named;
    ordered_.clear();
    for (std::size_t i = 0; i < named; ++i) ordered_.push_back(values_[positional + i]);
    for (std::size_t i = positional; i-- > 0;) ordered_.push_back(values_[i]);
    // params_ points into ordered_ and named_, so it stays valid only until the next params() call
    // or the next push.
    params_ = {ordered_.data(), named_.data(), static_cast<UINT>(ordered_.size()), static_cast<UINT>(named)};
    return &params_;
  }

 private:
  template <class F>
  Args& Push(VARTYPE vt, F set) {
    VARIANT v;
    VariantInit(&v);
    v.vt = vt;
    set(v);
    values_.push_back(v);
    owned_.push_back(true);
    return *this;
  }

  std::vector<VARIANT> values_, ordered_;
  // owned_ runs parallel to values_ and tells the destructor which entries to clear.
  std::vector<bool> owned_;
  std::vector<DISPID> named_;
  DISPPARAMS params_{};
};

// Records with a record type of the test library; the VARIANTs only borrow them.
VARIANT RecordArg(tagSample* record, IRecordInfo* info, VARTYPE extra = 0) {
  VARIANT v;
  VariantInit(&v);
  // extra adds a flag such as VT_BYREF; the VARIANT only borrows record and info, which is why it
  // goes in through Raw and is never cleared.
  v.vt = static_cast<VARTYPE>(VT_RECORD | extra);
  v.pvRecord = record;
  v.pRecInfo = info;
  return v;
}

ComPtr<IRecordInfo> RecordInfoOf(const char16_t* name) {
  // Searches the library's types by name and returns empty when none matches.
  auto lib = LoadOwnLibrary();
  for (UINT i = 0; i < lib->GetTypeInfoCount(); ++i) {
    ComPtr<ITypeInfo> info;
    BSTR typeName = nullptr;
    lib->GetDocumentation(static_cast<INT>(i), &typeName, nullptr, nullptr, nullptr);
    // Attach frees the name BSTR when the temporary ends.
    const bool match = UniqueBstr::Attach(typeName).view() == name;
    if (!match) continue;
    lib->GetTypeInfo(i, info.put());
    ComPtr<IRecordInfo> record;
    EXPECT_EQ(GetRecordInfoFromTypeInfo(info.get(), record.put()), S_OK);
    return record;
  }
  return {};
}

// An array of copies of `items`, which it then clears.
SAFEARRAY* VariantVector(std::initializer_list<VARIANT> items) {
  SAFEARRAY* a = SafeArrayCreateVector(VT_VARIANT, 0, static_cast<ULONG>(items.size()));
  LONG i = 0;
  for (VARIANT item : items) {
    EXPECT_EQ(SafeArrayPutElement(a, &i, &item), S_OK);
    // item is a shallow copy of the list element, so clearing it frees the BSTR that MakeBstr
    // made, while the array keeps the copy that PutElement made.
    VariantClear(&item);
    ++i;
  }
  return a;
}

VARIANT MakeBstr(std::u16string_view s) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BSTR;
  v.bstrVal = UniqueBstr::Copy(s).release();
  return v;
}

VARIANT MakeI2(SHORT value) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_I2;
  v.iVal = value;
  return v;
}

VARIANT MakeBool(bool value) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BOOL;
  v.boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
  return v;
}

// Reads a one-dimensional array of VARIANTs as Describe texts, starting from the array's own lower
// bound.
std::vector<std::u16string> Texts(SAFEARRAY* a) {
  std::vector<std::u16string> out;
  LONG low = 0, high = -1;
  SafeArrayGetLBound(a, 1, &low);
  SafeArrayGetUBound(a, 1, &high);
  for (LONG i = low; i <= high; ++i) {
    UniqueVariant item;
    SafeArrayGetElement(a, &i, item.get());
    out.push_back(Describe(*item.get()));
  }
  return out;
}

// ---- IUnknown of the objects made here ----

TEST(UnknownImpl, AnswersTheListedInterfacesOnly) {
  // Attach takes over the new object's first reference, so refs() is 1 here and must be back to 1
  // at the end.
  auto widget = ComPtr<Widget>::Attach(new Widget);
  void* primary = static_cast<ITestWidget2*>(widget.get());
  void* errors = static_cast<ISupportErrorInfo*>(widget.get());
  // The first interface sits at the object's own address: its method table is the object's.
  EXPECT_EQ(primary, static_cast<void*>(widget.get()));
  const struct {
    const char* name;
    const IID& iid;
    HRESULT hr;
    void* object;
  } cases[] = {
      {"IUnknown", IID_IUnknown, S_OK, primary},
      {"a base of the first interface", IID_IDispatch, S_OK, primary},
      {"the first interface's base", IID_ITestWidget, S_OK, primary},
      {"the first interface", IID_ITestWidget2, S_OK, primary},
      {"the second interface", IID_ISupportErrorInfo, S_OK, errors},
      {"an interface not listed", IID_ITypeInfo, E_NOINTERFACE, nullptr},
  };
  for (const auto& c : cases) {
    // object points at itself, so a refused query that left it untouched would show up as not
    // null.
    void* object = &object;  // anything but null: a refusal must clear it
    EXPECT_EQ(widget->QueryInterface(c.iid, &object), c.hr) << c.name;
    EXPECT_EQ(object, c.object) << c.name;
    if (object == nullptr) continue;
    // Each successful query adds exactly one reference, and the loop gives it back.
    EXPECT_EQ(widget->refs(), 2u) << c.name;
    static_cast<IUnknown*>(object)->Release();
  }
  EXPECT_EQ(widget->QueryInterface(IID_IUnknown, nullptr), E_POINTER);

  // Every interface gives the same IUnknown.
  void* identity = nullptr;
  // Asking the second interface for IUnknown must return the primary pointer; this is COM's
  // identity rule.
  ASSERT_EQ(static_cast<ISupportErrorInfo*>(errors)->QueryInterface(IID_IUnknown, &identity), S_OK);
  EXPECT_EQ(identity, primary);
  static_cast<IUnknown*>(identity)->Release();
  EXPECT_EQ(widget->refs(), 1u);
}

TEST(UnknownImpl, TheLastReleaseDeletesTheObject) {
  class Probe final : public com::UnknownImpl<Probe, com::Answers<IUnknown>> {
   public:
    explicit Probe(bool* deleted) : deleted_(deleted) {}
    ~Probe() { *deleted_ = true; }

   private:
    bool* deleted_;
  };
  bool deleted = false;
  // The object starts with one reference, and AddRef and Release return the new count.
  IUnknown* probe = new Probe(&deleted);
  EXPECT_EQ(probe->AddRef(), 2u);
  EXPECT_EQ(probe->Release(), 1u);
  EXPECT_FALSE(deleted);
  EXPECT_EQ(probe->Release(), 0u);
  EXPECT_TRUE(deleted);
}

// ---- BSTR ----

TEST(Bstr, LengthsAndEmbeddedZeros) {
  struct Case {
    std::u16string text;
    UINT length;
  } cases[] = {{u"", 0}, {u"abc", 3}, {std::u16string(u"a\0b", 3), 3}, {std::u16string(1000, u'x'), 1000}};
  for (const auto& c : cases) {
    UniqueBstr b = UniqueBstr::Copy(c.text);
    ASSERT_TRUE(b);
    EXPECT_EQ(SysStringLen(b.get()), c.length);
    EXPECT_EQ(SysStringByteLen(b.get()), c.length * 2);
    EXPECT_EQ(b.view(), c.text);
    EXPECT_EQ(b.get()[c.length], 0) << "a BSTR is terminated";
  }
  EXPECT_EQ(SysAllocString(nullptr), nullptr);
  EXPECT_EQ(SysStringLen(nullptr), 0u);
  SysFreeString(nullptr);

  UniqueBstr zeroed = UniqueBstr::Attach(SysAllocStringLen(nullptr, 4));
  EXPECT_EQ(zeroed.view(), std::u16string(4, u'\0'));
  // An odd byte count is kept exactly, and SysStringLen rounds the 3 bytes down to 1 character.
  UniqueBstr odd = UniqueBstr::Attach(SysAllocStringByteLen("abc", 3));
  EXPECT_EQ(SysStringByteLen(odd.get()), 3u);
  EXPECT_EQ(SysStringLen(odd.get()), 1u);

  BSTR grown = SysAllocString(u"short");
  ASSERT_TRUE(SysReAllocString(&grown, u"a longer text"));
  EXPECT_EQ(std::u16string(grown), u"a longer text");
  SysFreeString(grown);
}

// ---- VARIANT ----

TEST(Variant, CopiesOwnTheirValuesAndReferencesDoNot) {
  UniqueVariant text, copy;
  *text.get() = MakeBstr(u"value");
  ASSERT_EQ(VariantCopy(copy.get(), text.get()), S_OK);
  EXPECT_NE(copy->bstrVal, text->bstrVal);
  EXPECT_EQ(std::u16string(copy->bstrVal), u"value");

  Counted object;
  {
    UniqueVariant holder, second;
    holder->vt = VT_UNKNOWN;
    holder->punkVal = &object;
    // This AddRef is holder's reference; the copy adds a third, and both are released when the two
    // variants leave the scope, which brings the count back to 1.
    object.AddRef();
    ASSERT_EQ(VariantCopy(second.get(), holder.get()), S_OK);
    EXPECT_EQ(object.refs, 3u);
  }
  EXPECT_EQ(object.refs, 1u);

  UniqueVariant array, arrayCopy;
  array->vt = VT_ARRAY | VT_VARIANT;
  array->parray = VariantVector({MakeI2(1), MakeI2(2)});
  ASSERT_EQ(VariantCopy(arrayCopy.get(), array.get()), S_OK);
  // Copying a VT_ARRAY duplicates the array, so changing an element of the copy leaves the
  // original's elements as they were.
  ASSERT_NE(arrayCopy->parray, array->parray);
  const LONG first = 0;
  VARIANT changed = MakeI2(9);
  SafeArrayPutElement(arrayCopy->parray, &first, &changed);
  EXPECT_EQ(Texts(array->parray), (std::vector<std::u16string>{u"I2:1", u"I2:2"}));

  LONG number = 5;
  UniqueVariant reference, referenceCopy, dereferenced;
  reference->vt = VT_BYREF | VT_I4;
  reference->plVal = &number;
  ASSERT_EQ(VariantCopy(referenceCopy.get(), reference.get()), S_OK);
  // A copy of a reference shares the pointer, while VariantCopyInd follows it and stores the value
  // itself.
  EXPECT_EQ(referenceCopy->plVal, &number);
  ASSERT_EQ(VariantCopyInd(dereferenced.get(), reference.get()), S_OK);
  EXPECT_EQ(dereferenced->vt, VT_I4);
  EXPECT_EQ(dereferenced->lVal, 5);
}

TEST(Variant, UnknownTypesAndLockedArraysAreRefused) {
  VARIANT bad;
  VariantInit(&bad);
  // Each of these types is refused, and the refusal leaves vt as it was.
  for (const VARTYPE vt : {VARTYPE{0x0FFF}, VARTYPE{VT_VARIANT}, VARTYPE{VT_BYREF | VT_EMPTY}, VARTYPE{0x8003}}) {
    bad.vt = vt;
    EXPECT_EQ(VariantClear(&bad), DISP_E_BADVARTYPE) << vt;
    EXPECT_EQ(bad.vt, vt) << "left unchanged";
  }
  UniqueVariant locked;
  locked->vt = VT_ARRAY | VT_I2;
  locked->parray = SafeArrayCreateVector(VT_I2, 0, 2);
  // While locked, the array cannot be destroyed through VariantClear; unlocking lets the
  // UniqueVariant clear it afterwards.
  SafeArrayLock(locked->parray);
  EXPECT_EQ(VariantClear(locked.get()), DISP_E_ARRAYISLOCKED);
  SafeArrayUnlock(locked->parray);
}

TEST(Variant, ChangeTypeConvertsOrRefuses) {
  // VARIANT_TRUE is -1, so true converts to -1 as a number and also as text unless
  // VARIANT_ALPHABOOL is given; any nonzero number converts to true.
  struct Case {
    VARIANT source;
    VARTYPE to;
    USHORT flags;
    HRESULT result;
    std::u16string text;  // the converted value, as text
  } cases[] = {
      {MakeI2(-5), VT_I4, 0, S_OK, u"-5"},
      {MakeI2(-5), VT_UI1, 0, DISP_E_OVERFLOW, u""},
      {MakeI2(300), VT_UI1, 0, DISP_E_OVERFLOW, u""},
      {MakeBstr(u" 42 "), VT_I2, 0, S_OK, u"42"},
      {MakeBstr(u"2.5"), VT_I4, 0, S_OK, u"2"},  // halves round to even
      {MakeBstr(u"3.5"), VT_I4, 0, S_OK, u"4"},
      {MakeBstr(u"abc"), VT_I4, 0, DISP_E_TYPEMISMATCH, u""},
      {MakeBstr(u"70000"), VT_I2, 0, DISP_E_OVERFLOW, u""},
      {MakeBstr(u"True"), VT_BOOL, 0, S_OK, u"-1"},
      {MakeBool(true), VT_I2, 0, S_OK, u"-1"},
      {MakeBool(true), VT_BSTR, 0, S_OK, u"-1"},
      {MakeBool(false), VT_BSTR, VARIANT_ALPHABOOL, S_OK, u"False"},
      {MakeI2(7), VT_BOOL, 0, S_OK, u"-1"},
      {MakeI2(7), VT_BSTR, 0, S_OK, u"7"},
      {MakeI2(0), VT_EMPTY, 0, S_OK, u""},
      {MakeI2(1), VT_UNKNOWN, 0, DISP_E_TYPEMISMATCH, u""},
  };
  for (auto& c : cases) {
    UniqueVariant source, out;
    *source.get() = c.source;
    EXPECT_EQ(VariantChangeType(out.get(), source.get(), c.flags, c.to), c.result) << ToUtf8(Describe(c.source));
    if (FAILED(c.result)) {
      // A failed conversion must leave the destination empty.
      EXPECT_EQ(out->vt, VT_EMPTY);
      continue;
    }
    EXPECT_EQ(out->vt, c.to);
    UniqueVariant text;
    if (c.to != VT_EMPTY) {
      // Each result is turned into text by a second conversion, so every case compares the same
      // way; VT_EMPTY has no text to give.
      ASSERT_EQ(VariantChangeType(text.get(), out.get(), VARIANT_NOVALUEPROP, VT_BSTR), S_OK);
    }
    EXPECT_EQ(c.to == VT_EMPTY ? u"" : std::u16string(text->bstrVal), c.text) << ToUtf8(Describe(c.source));
  }
  // In place, and through a reference.
  LONG number = 12;
  UniqueVariant v;
  v->vt = VT_BYREF | VT_I4;
  v->plVal = &number;
  // With the same source and destination, the reference is followed and the VARIANT is replaced by
  // a BSTR.
  ASSERT_EQ(VariantChangeType(v.get(), v.get(), 0, VT_BSTR), S_OK);
  EXPECT_EQ(std::u16string(v->bstrVal), u"12");
}

// ---- SAFEARRAY ----

TEST(SafeArray, ElementsAreCopiedInAndOut) {
  // A vector of two BSTRs that starts at index 1, so the valid indices are 1 and 2, and 0 and 3
  // are refused.
  UniqueSafeArray strings(SafeArrayCreateVector(VT_BSTR, 1, 2));
  ASSERT_TRUE(strings);
  LONG bound = 0;
  EXPECT_EQ(SafeArrayGetLBound(strings.get(), 1, &bound), S_OK);
  EXPECT_EQ(bound, 1);
  EXPECT_EQ(SafeArrayGetUBound(strings.get(), 1, &bound), S_OK);
  EXPECT_EQ(bound, 2);
  EXPECT_EQ(SafeArrayGetLBound(strings.get(), 2, &bound), DISP_E_BADINDEX);
  UniqueBstr mine = UniqueBstr::Copy(u"mine");
  const LONG one = 1, three = 3, zero = 0;
  ASSERT_EQ(SafeArrayPutElement(strings.get(), &one, mine.get()), S_OK);
  mine.reset();  // the array kept its own copy
  BSTR out = nullptr;
  ASSERT_EQ(SafeArrayGetElement(strings.get(), &one, &out), S_OK);
  EXPECT_EQ(std::u16string(out), u"mine");
  // GetElement hands out a fresh copy that the caller must free; owned takes it over.
  UniqueBstr owned = UniqueBstr::Attach(out);
  EXPECT_EQ(SafeArrayGetElement(strings.get(), &three, &out), DISP_E_BADINDEX);
  EXPECT_EQ(SafeArrayGetElement(strings.get(), &zero, &out), DISP_E_BADINDEX);

  UniqueSafeArray variants(VariantVector({MakeBstr(u"a"), MakeI2(5), MakeBool(true)}));
  EXPECT_EQ(Texts(variants.get()), (std::vector<std::u16string>{u"BSTR:a", u"I2:5", u"BOOL:-1"}));
  VARTYPE vt = VT_EMPTY;
  EXPECT_EQ(SafeArrayGetVartype(variants.get(), &vt), S_OK);
  EXPECT_EQ(vt, VT_VARIANT);
  EXPECT_EQ(SafeArrayGetElemsize(variants.get()), sizeof(VARIANT));

  Counted object;
  {
    UniqueSafeArray objects(SafeArrayCreateVector(VT_UNKNOWN, 0, 1));
    // Storing an IUnknown adds a reference, and destroying the array at the end of the scope
    // releases it.
    ASSERT_EQ(SafeArrayPutElement(objects.get(), &zero, static_cast<IUnknown*>(&object)), S_OK);
    EXPECT_EQ(object.refs, 2u);
  }
  EXPECT_EQ(object.refs, 1u);
}

TEST(SafeArray, LocksGuardTheArray) {
  UniqueSafeArray a(SafeArrayCreateVector(VT_I2, 0, 3));
  void* data = nullptr;
  // Access locks the array: destroying it fails while the lock is held, and a second Unaccess
  // without a lock gives E_UNEXPECTED.
  ASSERT_EQ(SafeArrayAccessData(a.get(), &data), S_OK);
  static_cast<SHORT*>(data)[2] = 77;
  EXPECT_EQ(SafeArrayDestroy(a.get()), DISP_E_ARRAYISLOCKED);
  EXPECT_EQ(SafeArrayUnaccessData(a.get()), S_OK);
  EXPECT_EQ(SafeArrayUnaccessData(a.get()), E_UNEXPECTED);
  const LONG two = 2;
  SHORT value = 0;
  EXPECT_EQ(SafeArrayGetElement(a.get(), &two, &value), S_OK);
  EXPECT_EQ(value, 77);
  // release gives the pointer up, so UniqueSafeArray does not destroy the array a second time.
  EXPECT_EQ(SafeArrayDestroy(a.release()), S_OK);
  EXPECT_EQ(SafeArrayDestroy(nullptr), S_OK);
}

TEST(SafeArray, DimensionsKeepTheirBoundsAndOrder) {
  const SAFEARRAYBOUND bounds[] = {{2, 10}, {3, -1}};  // first dimension 10..11, second -1..1
  UniqueSafeArray a(SafeArrayCreate(VT_I4, 2, bounds));
  ASSERT_TRUE(a);
  EXPECT_EQ(SafeArrayGetDim(a.get()), 2u);
  struct Expect {
    UINT dim;
    LONG low, high;
  } expects[] = {{1, 10, 11}, {2, -1, 1}};
  for (const auto& e : expects) {
    LONG low = 0, high = 0;
    EXPECT_EQ(SafeArrayGetLBound(a.get(), e.dim, &low), S_OK);
    EXPECT_EQ(SafeArrayGetUBound(a.get(), e.dim, &high), S_OK);
    EXPECT_EQ(low, e.low);
    EXPECT_EQ(high, e.high);
  }
  // rgIndices[0] indexes the last dimension, which varies fastest in memory.
  void* base = nullptr;
  void* next = nullptr;
  void* far = nullptr;
  // Indices go last dimension first: {-1, 10} is the first element, {0, 10} steps the fastest
  // dimension by one 4-byte element, and {-1, 11} steps the first dimension by a row of 3
  // elements, which is 12 bytes.
  const LONG origin[] = {-1, 10}, step[] = {0, 10}, jump[] = {-1, 11};
  ASSERT_EQ(SafeArrayPtrOfIndex(a.get(), origin, &base), S_OK);
  ASSERT_EQ(SafeArrayPtrOfIndex(a.get(), step, &next), S_OK);
  ASSERT_EQ(SafeArrayPtrOfIndex(a.get(), jump, &far), S_OK);
  EXPECT_EQ(static_cast<BYTE*>(next) - static_cast<BYTE*>(base), 4);
  EXPECT_EQ(static_cast<BYTE*>(far) - static_cast<BYTE*>(base), 12);
  // The second dimension runs from -1 to 1, so 2 lies past its end.
  const LONG outside[] = {2, 10};
  EXPECT_EQ(SafeArrayPtrOfIndex(a.get(), outside, &far), DISP_E_BADINDEX);

  // VT_EMPTY is no element type, and zero dimensions make no array; both calls return null.
  EXPECT_EQ(SafeArrayCreateVector(VT_EMPTY, 0, 1), nullptr);
  EXPECT_EQ(SafeArrayCreate(VT_I4, 0, bounds), nullptr);
}

// ---- GUIDs as text ----

TEST(GuidText, FormatsAndParses) {
  WCHAR text[39];
  // 39 is the 38 characters plus the terminator, so a buffer of 38 characters gets nothing.
  EXPECT_EQ(StringFromGUID2(IID_IDispatch, text, 39), 39);
  EXPECT_EQ(std::u16string(text), u"{00020400-0000-0000-C000-000000000046}");
  EXPECT_EQ(StringFromGUID2(IID_IDispatch, text, 38), 0);
  // guid starts as IID_IUnknown, so a refused parse must leave it unchanged; lower-case hex is
  // accepted, but missing braces, a short group and a non-hex digit are not.
  struct Case {
    const char16_t* text;
    HRESULT clsid, iid;
  } cases[] = {
      {u"{5c4762db-6696-4931-8e48-0a0946f9d5d9}", S_OK, S_OK},
      {u"5C4762DB-6696-4931-8E48-0A0946F9D5D9", CO_E_CLASSSTRING, CO_E_IIDSTRING},
      {u"{5C4762DB-6696-4931-8E48-0A0946F9D5D}", CO_E_CLASSSTRING, CO_E_IIDSTRING},
      {u"{5C4762DB-6696-4931-8E48-0A0946F9D5DG}", CO_E_CLASSSTRING, CO_E_IIDSTRING},
  };
  for (const auto& c : cases) {
    GUID guid = IID_IUnknown;
    EXPECT_EQ(CLSIDFromString(c.text, &guid), c.clsid) << ToUtf8(c.text);
    EXPECT_EQ(IIDFromString(c.text, &guid), c.iid) << ToUtf8(c.text);
    EXPECT_EQ(guid, c.clsid == S_OK ? IID_ITestWidget : IID_IUnknown) << ToUtf8(c.text);
  }
  GUID null = IID_IUnknown;
  EXPECT_EQ(CLSIDFromString(nullptr, &null), S_OK);
  EXPECT_EQ(null, GUID_NULL);
  LPOLESTR owned = nullptr;
  ASSERT_EQ(StringFromCLSID(CLSID_TestWidget, &owned), S_OK);
  EXPECT_EQ(std::u16string(owned), u"{2AF42BB7-0733-4EB5-80A6-409A4229A36A}");
  CoTaskMemFree(owned);
}

// ---- error information and apartments ----

TEST(ErrorInfo, BelongsToOneThreadAndIsTakenOnce) {
  ComPtr<ICreateErrorInfo> create;
  ASSERT_EQ(CreateErrorInfo(create.put()), S_OK);
  create->SetDescription(const_cast<LPOLESTR>(u"disk full"));
  create->SetGUID(IID_ITestWidget);
  ComPtr<IErrorInfo> info;
  ASSERT_EQ(create.As(IID_IErrorInfo, &info), S_OK);
  ASSERT_EQ(SetErrorInfo(0, info.get()), S_OK);

  // A second thread finds no error information, because it is kept per thread.
  std::thread([] {
    ComPtr<IErrorInfo> none;
    EXPECT_EQ(GetErrorInfo(0, none.put()), S_FALSE);
    EXPECT_FALSE(none);
  }).join();

  ComPtr<IErrorInfo> taken;
  ASSERT_EQ(GetErrorInfo(0, taken.put()), S_OK);
  EXPECT_EQ(taken.get(), info.get());
  UniqueBstr description, source;
  taken->GetDescription(description.put());
  taken->GetSource(source.put());
  EXPECT_EQ(description.view(), u"disk full");
  EXPECT_FALSE(source) << "never set";
  GUID guid{};
  taken->GetGUID(&guid);
  EXPECT_EQ(guid, IID_ITestWidget);
  // GetErrorInfo takes the object away, so a second read finds nothing.
  EXPECT_EQ(GetErrorInfo(0, taken.put()), S_FALSE);

  SetErrorInfo(0, info.get());
  // Setting null drops the object that was just set.
  SetErrorInfo(0, nullptr);
  EXPECT_EQ(GetErrorInfo(0, taken.put()), S_FALSE);
  // Any first argument other than zero is refused.
  EXPECT_EQ(SetErrorInfo(1, nullptr), E_INVALIDARG);
}

TEST(Apartment, InitialisationsCountPerThreadAndKind) {
  struct Step {
    int op;  // 0: multithreaded, 1: apartment-threaded, 2: uninitialise
    HRESULT result;
  };
  // Each sequence runs on a fresh thread and ends balanced; in the first, MTA gives S_OK, a second
  // MTA gives S_FALSE (count 2), STA is refused without counting, and two uninitialisations bring
  // the count to 0, so STA then starts fresh with S_OK.
  const std::vector<std::vector<Step>> sequences = {
      {{0, S_OK}, {0, S_FALSE}, {1, RPC_E_CHANGED_MODE}, {2, S_OK}, {2, S_OK}, {1, S_OK}, {2, S_OK}},
      {{1, S_OK},
       {1, S_FALSE},
       {0, RPC_E_CHANGED_MODE},
       {2, S_OK},
       {0, RPC_E_CHANGED_MODE},
       {2, S_OK},
       {0, S_OK},
       {2, S_OK}},
      {{2, S_OK}, {0, S_OK}, {2, S_OK}},
  };
  for (const auto& steps : sequences) {
    std::thread([&steps] {
      for (const auto& s : steps) {
        if (s.op == 2) CoUninitialize();
        else EXPECT_EQ(CoInitializeEx(nullptr, s.op == 0 ? COINIT_MULTITHREADED : COINIT_APARTMENTTHREADED), s.result);
      }
      APTTYPE type;
      APTTYPEQUALIFIER qualifier;
      EXPECT_EQ(CoGetApartmentType(&type, &qualifier), CO_E_NOTINITIALIZED) << "balanced";
    }).join();
  }
  // While the main thread is multithreaded, a thread that never initialised reports the implicit
  // MTA.
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  std::thread([] {
    APTTYPE type;
    APTTYPEQUALIFIER qualifier;
    EXPECT_EQ(CoGetApartmentType(&type, &qualifier), S_OK);
    EXPECT_EQ(type, APTTYPE_MTA);
    EXPECT_EQ(qualifier, APTTYPEQUALIFIER_IMPLICIT_MTA);
  }).join();
  // Without this, gMultithreadedThreads would stay raised, and later threads would see an implicit
  // MTA.
  CoUninitialize();
  EXPECT_EQ(CoInitializeEx(reinterpret_cast<LPVOID>(1), COINIT_MULTITHREADED), E_INVALIDARG);
}

// ---- type libraries ----

TEST(TypeLib, LoadedFromTheExecutablesResources) {
  auto lib = LoadOwnLibrary();
  ASSERT_TRUE(lib);
  EXPECT_EQ(lib->GetTypeInfoCount(), 5u);
  TLIBATTR* attr = nullptr;
  ASSERT_EQ(lib->GetLibAttr(&attr), S_OK);
  EXPECT_EQ(attr->guid, kLibId);
  EXPECT_EQ(attr->wMajorVerNum, 1);
  EXPECT_EQ(attr->wMinorVerNum, 2);
  EXPECT_EQ(attr->syskind, SYS_WIN32);
  lib->ReleaseTLibAttr(attr);
  UniqueBstr name, help;
  // Index -1 asks for the library's own documentation rather than a type's.
  ASSERT_EQ(lib->GetDocumentation(-1, name.put(), help.put(), nullptr, nullptr), S_OK);
  EXPECT_EQ(name.view(), u"ComTests");
  EXPECT_EQ(help.view(), u"COM tests library");

  // cbSizeVft counts IDispatch's seven slots plus the interface's functions; ITestWidget2 lists
  // one function, but its vtable also holds the twelve inherited ones.
  struct Expect {
    GUID guid;
    TYPEKIND kind;
    WORD funcs;
    WORD vtableBytes;
    WORD flags;
  } expects[] = {
      {IID_ITestWidget, TKIND_INTERFACE, 12, WORD{(7 + 12) * sizeof(void*)}, TYPEFLAG_FDISPATCHABLE},
      {IID_ITestWidget2, TKIND_INTERFACE, 1, WORD{(7 + 13) * sizeof(void*)}, TYPEFLAG_FDISPATCHABLE | TYPEFLAG_FHIDDEN},
      {CLSID_TestWidget, TKIND_COCLASS, 0, 0, TYPEFLAG_FCANCREATE},
  };
  for (const auto& e : expects) {
    ComPtr<ITypeInfo> info;
    ASSERT_EQ(lib->GetTypeInfoOfGuid(e.guid, info.put()), S_OK);
    TYPEATTR* type = nullptr;
    ASSERT_EQ(info->GetTypeAttr(&type), S_OK);
    EXPECT_EQ(type->typekind, e.kind);
    EXPECT_EQ(type->cFuncs, e.funcs);
    EXPECT_EQ(type->cbSizeVft, e.vtableBytes);
    EXPECT_EQ(type->wTypeFlags, e.flags);
    info->ReleaseTypeAttr(type);
  }
  // The class's default interface comes first.
  ComPtr<ITypeInfo> widgetClass, defaultInterface;
  lib->GetTypeInfoOfGuid(CLSID_TestWidget, widgetClass.put());
  HREFTYPE ref = 0;
  // Implemented type 0 is the coclass's first interface, which is expected to be ITestWidget2.
  ASSERT_EQ(widgetClass->GetRefTypeOfImplType(0, &ref), S_OK);
  ASSERT_EQ(widgetClass->GetRefTypeInfo(ref, defaultInterface.put()), S_OK);
  UniqueBstr defaultName;
  defaultInterface->GetDocumentation(DISPID_UNKNOWN, defaultName.put(), nullptr, nullptr, nullptr);
  EXPECT_EQ(defaultName.view(), u"ITestWidget2");

  ComPtr<ITypeInfo> none;
  // This library does not describe IDispatch, so the lookup fails and leaves the out pointer
  // empty.
  EXPECT_EQ(lib->GetTypeInfoOfGuid(IID_IDispatch, none.put()), TYPE_E_ELEMENTNOTFOUND);
  EXPECT_FALSE(none);
}

TEST(TypeLib, FilesWithoutALibraryAreRefused) {
  Dl_info info;
  // dladdr gives the file of the module that holds LoadTypeLibEx, which serves as an existing file
  // that carries no type library.
  ASSERT_NE(dladdr(reinterpret_cast<void*>(&LoadTypeLibEx), &info), 0);
  struct Case {
    std::u16string file;
    HRESULT result;
  } cases[] = {
      {u"/nonexistent/dir/Server.exe", TYPE_E_CANTLOADLIBRARY},
      {ToUtf16(info.dli_fname), TYPE_E_CANTLOADLIBRARY},  // a module without resources
      {u"", E_INVALIDARG},
  };
  for (const auto& c : cases) {
    ComPtr<ITypeLib> lib;
    EXPECT_EQ(LoadTypeLibEx(c.file.c_str(), REGKIND_NONE, lib.put()), c.result) << ToUtf8(c.file);
    EXPECT_FALSE(lib);
  }
}

TEST(TypeLib, NamesGiveDispatchIdsAndParameterPositions) {
  auto info = InfoOf(IID_ITestWidget2);
  ASSERT_TRUE(info);
  // Names after the first are parameter names and get positions: aDD, B, a gives 1, 1, 0, and
  // matching ignores case; an unknown member makes every name unknown, while an unknown parameter
  // marks only itself.
  struct Case {
    std::vector<const char16_t*> names;
    HRESULT result;
    std::vector<DISPID> ids;
  } cases[] = {
      {{u"Add"}, S_OK, {1}},
      {{u"aDD", u"B", u"a"}, S_OK, {1, 1, 0}},
      {{u"Name"}, S_OK, {9}},
      {{u"Extra"}, S_OK, {20}},  // of the derived interface
      {{u"Nope", u"a"}, DISP_E_UNKNOWNNAME, {DISPID_UNKNOWN, DISPID_UNKNOWN}},
      {{u"Add", u"zzz", u"b"}, DISP_E_UNKNOWNNAME, {1, DISPID_UNKNOWN, 1}},
  };
  for (const auto& c : cases) {
    // The ids start at 1234, so every entry shows that it was written.
    std::vector<DISPID> ids(c.names.size(), 1234);
    auto names = c.names;
    EXPECT_EQ(
        DispGetIDsOfNames(info.get(), const_cast<LPOLESTR*>(names.data()), static_cast<UINT>(names.size()), ids.data()),
        c.result)
        << ToUtf8(c.names[0]);
    EXPECT_EQ(ids, c.ids) << ToUtf8(c.names[0]);
  }
}

// ---- IDispatch through the type information ----

class Dispatch : public ::testing::Test {
 protected:
  // Each test gets a new Widget with one reference, which TearDown releases.
  void SetUp() override { ASSERT_TRUE(widget_->refs() == 1); }
  void TearDown() override { widget_->Release(); }

  HRESULT Call(DISPID id, Args& args, VARIANT* result = nullptr, WORD flags = DISPATCH_METHOD, EXCEPINFO* e = nullptr) {
    // argErr_ is reset to 999, so the tests can see whether Invoke set it.
    argErr_ = 999;
    return widget_->Invoke(id, GUID_NULL, 0, flags, args.params(), result, e, &argErr_);
  }
  DISPID IdOf(const char16_t* name) {
    DISPID id = DISPID_UNKNOWN;
    LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
    EXPECT_EQ(widget_->GetIDsOfNames(GUID_NULL, names, 1, 0, &id), S_OK);
    return id;
  }

  Widget* widget_ = new Widget;
  UINT argErr_ = 999;
};

TEST_F(Dispatch, NumbersConvertAndTheRetvalComesBack) {
  LONG byRef = 30;
  // Arguments convert to LONG: "40" parses to 40, a VT_BYREF I4 is read through its pointer and
  // true is -1 (30 - 1 = 29), and doubles round halves to even, 2.5 to 2 and 3.5 to 4, which gives
  // 6.
  struct Case {
    std::function<void(Args&)> fill;
    LONG sum;
  } cases[] = {
      {[](Args& a) { a.I4(2).I4(3); }, 5},
      {[](Args& a) { a.I2(-4).Str(u"40"); }, 36},
      {[&](Args& a) { a.Ref(VT_I4, &byRef).Bool(true); }, 29},
      {[](Args& a) { a.R8(2.5).R8(3.5); }, 6},
  };
  for (auto& c : cases) {
    Args args;
    c.fill(args);
    UniqueVariant result;
    ASSERT_EQ(Call(IdOf(u"Add"), args, result.get()), S_OK);
    EXPECT_EQ(result->vt, VT_I4);
    EXPECT_EQ(result->lVal, c.sum);
  }
}

TEST_F(Dispatch, StringsGoInOutAndBothWays) {
  const std::u16string withZero(u"a\0b", 3);
  UniqueBstr copy;
  Args echo;
  // DISPID 2 is Echo; the BSTR passed by reference is its out parameter, and the a\0b text checks
  // that embedded zeros cross the call.
  echo.Str(withZero).Ref(VT_BSTR, copy.put());
  ASSERT_EQ(Call(2, echo), S_OK);
  EXPECT_EQ(copy.view(), withZero);

  // The callee replaces the string; the old one is freed by it, the new one is ours.
  BSTR raw = UniqueBstr::Copy(u"quiet").release();
  Args shout;
  shout.Ref(VT_BSTR, &raw);
  ASSERT_EQ(Call(3, shout), S_OK);
  EXPECT_EQ(std::u16string(raw), u"QUIET");
  SysFreeString(raw);

  Args name;
  // A property put names its value with DISPID_PROPERTYPUT; DISPID 9 is Name.
  name.Str(u"gadget").Named(DISPID_PROPERTYPUT);
  ASSERT_EQ(Call(9, name, nullptr, DISPATCH_PROPERTYPUT), S_OK);
  UniqueVariant got;
  Args none;
  // Reading with METHOD|PROPERTYGET works, whereas METHOD alone on 9 is refused, as the bad-call
  // test shows.
  ASSERT_EQ(Call(9, none, got.get(), DISPATCH_METHOD | DISPATCH_PROPERTYGET), S_OK);
  EXPECT_EQ(got->vt, VT_BSTR);
  EXPECT_EQ(std::u16string(got->bstrVal), u"gadget");
}

TEST_F(Dispatch, VariantsCarryArraysInAndOut) {
  UniqueVariant items, kinds;
  items->vt = VT_ARRAY | VT_VARIANT;
  items->parray = VariantVector({MakeBstr(u"a"), MakeI2(5), MakeBool(true)});
  const std::vector<std::u16string> described = {u"BSTR:BSTR:a", u"BSTR:I2:5", u"BSTR:BOOL:-1"};
  // The array VARIANT itself, and a reference to it, both reach the VARIANT* parameter.
  for (const bool byReference : {false, true}) {
    Args args;
    // Raw passes the caller's VARIANT by value and does not take it over; Ref passes its address.
    if (byReference) args.Ref(VT_VARIANT, items.get());
    else args.Raw(*items.get());
    args.Ref(VT_VARIANT, kinds.put());
    ASSERT_EQ(Call(4, args), S_OK);
    ASSERT_EQ(kinds->vt, VT_ARRAY | VT_VARIANT);
    EXPECT_EQ(Texts(kinds->parray), described);
  }

  // In and out: the callee replaces the array with a new one.
  Args swap;
  swap.Ref(VT_VARIANT, items.get());
  ASSERT_EQ(Call(10, swap), S_OK);
  // Swap reverses the three items: a, 5, true become true, 5, a.
  EXPECT_EQ(Texts(items->parray), (std::vector<std::u16string>{u"BOOL:-1", u"I2:5", u"BSTR:a"}));
}

// A caller that reuses its variables for out parameters gets what they held freed, not lost.
TEST_F(Dispatch, OutParametersFreeWhatTheCallersVariableHeld) {
  Counted held;
  UniqueVariant items, kinds;
  items->vt = VT_ARRAY | VT_VARIANT;
  items->parray = VariantVector({MakeI2(5)});
  held.AddRef();
  kinds->vt = VT_UNKNOWN;
  kinds->punkVal = &held;
  Args inspect;
  inspect.Ref(VT_VARIANT, items.get()).Ref(VT_VARIANT, kinds.get());
  ASSERT_EQ(Call(4, inspect), S_OK);
  // Inspect never touches the old value of kinds, so this release shows that DispInvoke cleared
  // the out VARIANT before the call.
  EXPECT_EQ(held.refs, 1u) << "the out VARIANT's old object was not released";
  ASSERT_EQ(kinds->vt, VT_ARRAY | VT_VARIANT);
  // In and out: the method gets the old value and replaces it itself; nothing is freed first.
  Args swap;
  swap.Ref(VT_VARIANT, items.get());
  ASSERT_EQ(Call(10, swap), S_OK);
  // One element reversed is itself; what matters is that the in-out array was not freed before
  // Swap read it.
  EXPECT_EQ(Texts(items->parray), (std::vector<std::u16string>{u"I2:5"}));
  // An out BSTR holding an old string gets the new one (the old one is freed, which the
  // sanitizer's leak check sees).
  BSTR copy = UniqueBstr::Copy(u"old text the caller still held").release();
  Args echo;
  echo.Str(u"new").Ref(VT_BSTR, &copy);
  ASSERT_EQ(Call(2, echo), S_OK);
  EXPECT_EQ(std::u16string(copy), u"new");
  SysFreeString(copy);
}

TEST_F(Dispatch, RecordsArePassedByPointerInOutAndBoth) {
  auto sampleInfo = RecordInfoOf(u"tagSample");
  ASSERT_TRUE(sampleInfo);
  // Runs with and without an IRecordInfo; the record is passed by pointer either way.
  for (IRecordInfo* info : {sampleInfo.get(), static_cast<IRecordInfo*>(nullptr)}) {
    tagSample source{21, {u'h', u'i'}, {1, 0, 1}}, target{}, both{100, {}, {0, 1, 0}};
    Args args;
    // Fill gives target = source with nNumber 21 * 2 = 42, and both gets 100 + 21 = 121, with its
    // flags {0, 1, 0} inverted to {1, 0, 1}.
    args.Raw(RecordArg(&source, info)).Raw(RecordArg(&target, info, VT_BYREF)).Raw(RecordArg(&both, info));
    ASSERT_EQ(Call(5, args), S_OK);
    EXPECT_EQ(target.nNumber, 42);
    EXPECT_EQ(target.szText[1], u'i');
    EXPECT_EQ(both.nNumber, 121);
    EXPECT_EQ(both.bFlags[0], 1);
    EXPECT_EQ(both.bFlags[1], 0);
  }
}

TEST_F(Dispatch, OptionalBooleanShortAndDouble) {
  UniqueVariant summary;
  Args missing;
  missing.Bool(true).I2(7).R8(2.5);
  // With three arguments the optional extra is left out, and 2.5 prints as 2.50 after the trim.
  ASSERT_EQ(Call(8, missing, summary.get()), S_OK);
  EXPECT_EQ(std::u16string(summary->bstrVal), u"flag=-1 small=7 real=2.50 extra=missing");
  Args given;
  // The text "8" converts to SHORT 8, I4 3 converts to DOUBLE 3.00, and false arrives as 0.
  given.Bool(false).Str(u"8").I4(3).Str(u"x");
  ASSERT_EQ(Call(8, given, summary.put()), S_OK);
  EXPECT_EQ(std::u16string(summary->bstrVal), u"flag=0 small=8 real=3.00 extra=BSTR:x");
}

TEST_F(Dispatch, DerivedInterfaceMethodsUseTheirOwnSlots) {
  Args none;
  UniqueVariant value;
  // DISPID 20 is Extra, declared on the derived interface; it must reach the slot after
  // IDispatch's and ITestWidget's.
  ASSERT_EQ(Call(20, none, value.get()), S_OK);
  EXPECT_EQ(value->lVal, 42);
}

TEST_F(Dispatch, SuccessCodesPassUnchanged) {
  // Status returns its argument as the HRESULT; positive codes are successes that reach the caller
  // unchanged, and since there is no retval the result VARIANT is emptied.
  for (const LONG code : {0, 1, 1010}) {
    Args args;
    args.I4(code);
    UniqueVariant result;
    result->vt = VT_I4;
    EXPECT_EQ(Call(7, args, result.get()), code);
    EXPECT_EQ(result->vt, VT_EMPTY) << "no retval";
  }
}

TEST_F(Dispatch, BadCallsAreRefusedBeforeTheMethodRuns) {
  auto sampleInfo = RecordInfoOf(u"tagSample");
  tagSample record{};
  struct Case {
    const char* what;
    DISPID id;
    WORD flags;
    std::function<void(Args&)> fill;
    HRESULT result;
    UINT argErr;  // 999: not set
  } cases[] = {
      {"unknown id", 99, DISPATCH_METHOD, [](Args&) {}, DISP_E_MEMBERNOTFOUND, 999},
      {"property read as method only", 9, DISPATCH_METHOD, [](Args&) {}, DISP_E_MEMBERNOTFOUND, 999},
      {"too few", 1, DISPATCH_METHOD, [](Args& a) { a.I4(1); }, DISP_E_BADPARAMCOUNT, 999},
      {"too many", 1, DISPATCH_METHOD, [](Args& a) { a.I4(1).I4(2).I4(3); }, DISP_E_BADPARAMCOUNT, 999},
      {"text for a number", 1, DISPATCH_METHOD, [](Args& a) { a.I4(1).Str(u"abc"); }, DISP_E_TYPEMISMATCH, 0},
      {"number too big", 1, DISPATCH_METHOD, [](Args& a) { a.I8(1ll << 40).I4(1); }, DISP_E_OVERFLOW, 1},
      {"out string by value", 2, DISPATCH_METHOD, [](Args& a) { a.Str(u"x").Str(u"y"); }, DISP_E_TYPEMISMATCH, 0},
      {"number for a record", 11, DISPATCH_METHOD, [](Args& a) { a.I4(1); }, DISP_E_TYPEMISMATCH, 0},
      {"record of another type", 11, DISPATCH_METHOD, [&](Args& a) { a.Raw(RecordArg(&record, sampleInfo.get())); },
       DISP_E_TYPEMISMATCH, 0},
      {"required left out", 1, DISPATCH_METHOD, [](Args& a) { a.Missing().I4(2); }, DISP_E_PARAMNOTOPTIONAL, 1},
      {"named position past the end", 1, DISPATCH_METHOD, [](Args& a) { a.I4(1).I4(2).Named(5); }, DISP_E_PARAMNOTFOUND,
       0},
      {"named twice", 1, DISPATCH_METHOD, [](Args& a) { a.I4(1).I4(2).Named(0); }, DISP_E_PARAMNOTFOUND, 0},
  };
  // argErr is a position in the reversed rgvarg: in "text for a number" the abc comes last and so
  // is rgvarg[0], the I8 of "number too big" is rgvarg[1], and in "named twice" position 0 (a) is
  // both named and filled positionally.
  for (auto& c : cases) {
    Args args;
    c.fill(args);
    UniqueVariant result;
    EXPECT_EQ(Call(c.id, args, result.get(), c.flags), c.result) << c.what;
    EXPECT_EQ(argErr_, c.argErr) << c.what;
    EXPECT_EQ(result->vt, VT_EMPTY) << c.what;
  }
  // A named argument binds by position: b named, a positional.
  Args named;
  named.I4(10).I4(5).Named(1);
  UniqueVariant sum;
  ASSERT_EQ(Call(1, named, sum.get()), S_OK);
  EXPECT_EQ(sum->lVal, 15);
}

TEST_F(Dispatch, FailuresFillExceptionInfoFromTheErrorObject) {
  const HRESULT failure = static_cast<HRESULT>(0x80040200);
  Args args;
  // A VT_ERROR VARIANT carries the HRESULT argument in its scode.
  args.Raw([&] {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_ERROR;
    v.scode = failure;
    return v;
  }());
  args.Str(u"it broke");
  EXCEPINFO e{};
  // When EXCEPINFO is given, the failure comes back as DISP_E_EXCEPTION and the error object's
  // texts move into it; the caller frees both BSTRs.
  ASSERT_EQ(Call(6, args, nullptr, DISPATCH_METHOD, &e), DISP_E_EXCEPTION);
  EXPECT_EQ(e.scode, failure);
  EXPECT_EQ(std::u16string(e.bstrDescription), u"it broke");
  EXPECT_EQ(std::u16string(e.bstrSource), u"Widget");
  SysFreeString(e.bstrDescription);
  SysFreeString(e.bstrSource);
  ComPtr<IErrorInfo> left;
  EXPECT_EQ(GetErrorInfo(0, left.put()), S_FALSE) << "taken into the exception info";

  // Without exception info the failure itself comes back.
  EXPECT_EQ(Call(6, args), failure);
  // Takes the error information that the second call left on the thread.
  GetErrorInfo(0, left.put());

  // An object that does not support error information leaves the texts empty.
  Widget* plain = new Widget(false);
  EXCEPINFO f{};
  // This Fail still sets error information on the thread, which the SetErrorInfo below drops so
  // later tests start with none.
  EXPECT_EQ(plain->Invoke(6, GUID_NULL, 0, DISPATCH_METHOD, args.params(), nullptr, &f, nullptr), DISP_E_EXCEPTION);
  EXPECT_EQ(f.scode, failure);
  EXPECT_EQ(f.bstrDescription, nullptr);
  plain->Release();
  SetErrorInfo(0, nullptr);
}

// ---- registration ----

// A fresh platform root, so that the registry the test writes is its own.
class Registration : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in pattern, so root_ gets the name of the directory it created.
    char pattern[] = "/tmp/com_tests.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    // Overwrites any PLAT_ROOT already set; TearDown unsets it before removing the directory.
    setenv("PLAT_ROOT", root_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("PLAT_ROOT");
    std::filesystem::remove_all(root_);
  }

  static bool Read(const std::u16string& path, const char16_t* name, std::u16string* value) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    WCHAR data[1024] = {};
    // Two bytes of the zero-filled buffer stay unwritten, so the value read is always terminated.
    DWORD size = sizeof data - 2;
    const LSTATUS status = RegQueryValueExW(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(data), &size);
    RegCloseKey(key);
    *value = data;
    return status == ERROR_SUCCESS;
  }
  static bool Exists(const std::u16string& path) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    RegCloseKey(key);
    return true;
  }

  std::string root_;
};

TEST_F(Registration, KeysAreWrittenReadBackAndRemoved) {
  auto lib = LoadOwnLibrary();
  ASSERT_EQ(RegisterTypeLib(lib.get(), SelfPath().c_str(), nullptr), S_OK);
  const std::u16string libKey = u"TypeLib\\{C6120466-0D67-4A36-9BAD-FF5DAFB51EBB}";
  const std::u16string widgetKey = u"Interface\\{5C4762DB-6696-4931-8E48-0A0946F9D5D9}";
  // The directory part of the executable's path, which is expected as HELPDIR.
  const std::u16string dir = SelfPath().substr(0, SelfPath().rfind(u'/'));
  struct Value {
    std::u16string key;
    const char16_t* name;
    std::u16string value;
  } values[] = {
      {libKey + u"\\1.2", nullptr, u"COM tests library"},
      {libKey + u"\\1.2\\FLAGS", nullptr, u"0"},
      {libKey + u"\\1.2\\HELPDIR", nullptr, dir},
      {libKey + u"\\1.2\\0\\win32", nullptr, SelfPath()},
      {widgetKey, nullptr, u"ITestWidget"},
      {widgetKey + u"\\ProxyStubClsid32", nullptr, u"{00020424-0000-0000-C000-000000000046}"},
      {widgetKey + u"\\TypeLib", nullptr, u"{C6120466-0D67-4A36-9BAD-FF5DAFB51EBB}"},
      {widgetKey + u"\\TypeLib", u"Version", u"1.2"},
      {u"Interface\\{305E1A2B-6C77-46DB-B7ED-A13FAE661728}", nullptr, u"ITestWidget2"},
  };
  for (const auto& v : values) {
    std::u16string read;
    EXPECT_TRUE(Read(v.key, v.name, &read)) << ToUtf8(v.key);
    EXPECT_EQ(read, v.value) << ToUtf8(v.key);
  }

  // A lookup finds the library for an equal major version and a minor no higher than the one
  // registered (1.0 and 1.2 both find 1.2), with either locale tried here; 1.3 and 2.0 find
  // nothing.
  struct Lookup {
    WORD major, minor;
    LCID lcid;
    HRESULT result;
  } lookups[] = {
      {1, 0, 0, S_OK}, {1, 2, 0x409, S_OK}, {1, 3, 0, TYPE_E_LIBNOTREGISTERED}, {2, 0, 0, TYPE_E_LIBNOTREGISTERED}};
  for (const auto& l : lookups) {
    ComPtr<ITypeLib> found;
    EXPECT_EQ(LoadRegTypeLib(kLibId, l.major, l.minor, l.lcid, found.put()), l.result) << l.major << "." << l.minor;
    if (l.result != S_OK) continue;
    ComPtr<ITypeInfo> info;
    EXPECT_EQ(found->GetTypeInfoOfGuid(IID_ITestWidget, info.put()), S_OK);
  }

  // An interface key that another library has taken over since stays.
  HKEY taken = nullptr;
  // Points ITestWidget2's TypeLib value at another library's GUID, so unregistering must leave
  // that interface key in place.
  ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, (u"Interface\\{305E1A2B-6C77-46DB-B7ED-A13FAE661728}\\TypeLib"), 0,
                            nullptr, 0, KEY_ALL_ACCESS, nullptr, &taken, nullptr),
            ERROR_SUCCESS);
  const std::u16string other = u"{00000000-1111-2222-3333-444444444444}";
  RegSetValueExW(taken, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(other.c_str()),
                 static_cast<DWORD>((other.size() + 1) * 2));
  RegCloseKey(taken);

  EXPECT_EQ(UnRegisterTypeLib(kLibId, 1, 2, 0, SYS_WIN32), S_OK);
  EXPECT_FALSE(Exists(libKey));
  EXPECT_FALSE(Exists(widgetKey));
  EXPECT_TRUE(Exists(u"Interface\\{305E1A2B-6C77-46DB-B7ED-A13FAE661728}"));
  // A second unregistration finds no keys and fails.
  EXPECT_EQ(UnRegisterTypeLib(kLibId, 1, 2, 0, SYS_WIN32), TYPE_E_REGISTRYACCESS);
  ComPtr<ITypeLib> gone;
  EXPECT_EQ(LoadRegTypeLib(kLibId, 1, 0, 0, gone.put()), TYPE_E_LIBNOTREGISTERED);
}

TEST_F(Registration, BareNamesRegisterUnderTheDefaultKind) {
  const std::u16string libKey = u"TypeLib\\{C6120466-0D67-4A36-9BAD-FF5DAFB51EBB}";
  // REGKIND_NONE never registers, and REGKIND_REGISTER always does; REGKIND_DEFAULT registers for
  // a bare file name, in any case and with or without an extension, but not for a full path, and
  // the full path is what gets registered.
  struct Case {
    std::u16string file;
    REGKIND kind;
    bool registers;
  } cases[] = {
      {u"com_tests.exe", REGKIND_NONE, false}, {SelfPath(), REGKIND_DEFAULT, false},
      {SelfPath(), REGKIND_REGISTER, true},    {u"com_tests.exe", REGKIND_DEFAULT, true},
      {u"COM_TESTS", REGKIND_DEFAULT, true},
  };
  for (const auto& c : cases) {
    ComPtr<ITypeLib> lib;
    ASSERT_EQ(LoadTypeLibEx(c.file.c_str(), c.kind, lib.put()), S_OK) << ToUtf8(c.file);
    EXPECT_EQ(Exists(libKey), c.registers) << ToUtf8(c.file) << " " << c.kind;
    std::u16string path;
    if (c.registers) {
      EXPECT_TRUE(Read(libKey + u"\\1.2\\0\\win32", nullptr, &path));
      EXPECT_EQ(path, SelfPath()) << "the full path is registered";
    }
    // Unregisters after every case, so the next one starts without the key.
    UnRegisterTypeLib(kLibId, 1, 2, 0, SYS_WIN32);
  }
}

}  // namespace
