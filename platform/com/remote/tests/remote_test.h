// The tests' own interface, as its type library (remote_test.resources) describes it, and the
// identifiers the tests register it under.
#pragma once

#include "platform/com/dispatch.h"
#include "platform/core/guid.h"

inline const CLSID CLSID_RemoteTest = MakeGuid(u"{7A14DF16-F58E-4C61-A088-450B27F04A1F}");
inline const IID IID_IRemoteTest = MakeGuid(u"{ED589EEA-4067-4298-92E4-8DE097C354D8}");
inline const GUID LIBID_RemoteTest = MakeGuid(u"{919E5809-8C20-4ECE-96ED-83C8B0C217F5}");
inline constexpr const char16_t* kRemoteTestProgId = u"RemoteTest.Object";
inline constexpr const char16_t* kRemoteTestProgIdVersioned = u"RemoteTest.Object.1";

// The record layout the alert server's profiles have: names, five slots of text, five flags.
struct tagItem {
  SHORT szName[100];
  SHORT arrSlots[5][100];
  LONG bFlags[5];
};
static_assert(sizeof(tagItem) == 1220);

struct IRemoteTest : IDispatch {
  virtual HRESULT Add(LONG a, LONG b, LONG* sum) = 0;
  // *copy: a new BSTR with the text (null for null).
  virtual HRESULT Echo(BSTR text, BSTR* copy) = 0;
  // *text := *text + suffix, replacing the caller's BSTR.
  virtual HRESULT Append(BSTR suffix, BSTR* text) = 0;
  // Two arrays of `count` VARIANTs: names "item<i>" (VT_BSTR); flags VT_I2 i % 2, except every
  // third element (i % 3 == 2), which is VT_BOOL true.
  virtual HRESULT MakeLists(LONG count, VARIANT* names, VARIANT* flags) = 0;
  // Counts the VT_I2 elements that are not 0 of an array of VARIANTs; E_INVALIDARG for no array.
  virtual HRESULT CountSelected(VARIANT* list, LONG* selected) = 0;
  // Sets the name and slot `slot` ("slot<slot>", flag 1); leaves the other fields alone.
  virtual HRESULT FillItem(BSTR name, LONG slot, tagItem* item) = 0;
  // Upper-cases the name and inverts every flag.
  virtual HRESULT UpdateItem(tagItem* item) = 0;
  // The name's length plus the flags.
  virtual HRESULT SumItem(tagItem* item, LONG* sum) = 0;
  // Returns `code` with error information whose description is `description`.
  virtual HRESULT Fail(LONG code, BSTR description) = 0;
  virtual HRESULT ProcessId(LONG* pid) = 0;
  // Waits (at most 30 s) until `parties` calls of `group` are inside at once; *met 1 when they
  // were, 0 when the wait ran out.
  virtual HRESULT Meet(BSTR group, LONG parties, LONG* met) = 0;
  // Writes a byte into the FIFO `fifo`, then waits (at most 60 s) for nothing.
  virtual HRESULT Block(BSTR fifo) = 0;
  // s + d + ll + f, plus 1000 when b is VARIANT_TRUE.
  virtual HRESULT Numbers(SHORT s, DOUBLE d, LONGLONG ll, VARIANT_BOOL b, FLOAT f, DOUBLE* sum) = 0;
  // A new object of the class.
  virtual HRESULT Child(IRemoteTest** child) = 0;
  // 1 when `other` is this object, else 0.
  virtual HRESULT Same(IRemoteTest* other, LONG* same) = 0;
  // A VT_BSTR becomes VT_I4 of its length; a VT_I4 the VT_BSTR of its decimal text;
  // DISP_E_TYPEMISMATCH for others.
  virtual HRESULT Swap(VARIANT* value) = 0;
  // "<vt>:<value>" for VT_BSTR and VT_I4, "<vt>" for others.
  virtual HRESULT Describe(VARIANT value, BSTR* text) = 0;
};
