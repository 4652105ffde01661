// The calls the COM targets make through proxies, by a selector byte: the reply target makes
// one per input, and the seed generator makes each against the real object to record the
// frames that travel.
#pragma once

#include <cstdint>

#include "platform/com/comptr.h"
#include "platform/com/remote/proxy.h"
#include "platform/com/remote/tests/remote_test.h"
#include "platform/com/safearray.h"

namespace fuzz {

// Each Text call makes a new owned copy that lives until the end of the full expression, so
// passing its get() straight into a method call stays valid for that call.
inline UniqueBstr Text(std::u16string_view text) { return UniqueBstr::Copy(text); }

// The value modulo 12 picks the method. For example, 13 gives 1, which is Echo. Results and
// HRESULTs are dropped, because only the frames each call sends matter.
inline void CallDescribed(IRemoteTest* test, std::uint8_t call) {
  switch (call % 12) {
    case 0: {
      LONG sum = 0;
      test->Add(1, 2, &sum);
      break;
    }
    case 1: {
      UniqueBstr copy;
      test->Echo(Text(u"text").get(), copy.put());
      break;
    }
    case 2: {
      // Append reads and replaces this string through its pointer, so it is allocated here and
      // whatever it holds after the call is freed.
      BSTR text = SysAllocString(u"head");
      test->Append(Text(u"tail").get(), &text);
      SysFreeString(text);
      break;
    }
    case 3: {
      UniqueVariant names, flags;
      test->MakeLists(2, names.get(), flags.get());
      break;
    }
    case 4: {
      UniqueVariant list;
      list->vt = VT_ARRAY | VT_VARIANT;
      // A vector of two empty VARIANTs with lower bound 0 gives CountSelected an array to marshal.
      list->parray = SafeArrayCreateVector(VT_VARIANT, 0, 2);
      LONG selected = 0;
      test->CountSelected(list.get(), &selected);
      break;
    }
    case 5: {
      tagItem item{};
      test->FillItem(Text(u"name").get(), 1, &item);
      test->UpdateItem(&item);
      break;
    }
    case 6: {
      DOUBLE sum = 0;
      test->Numbers(1, 2.5, 3, VARIANT_TRUE, 4.5f, &sum);
      break;
    }
    case 7: {
      ComPtr<IRemoteTest> child;
      test->Child(child.put());
      break;
    }
    case 8: {
      LONG same = 0;
      // The proxy itself goes in as the other object, so an interface pointer argument travels
      // back to its own owner.
      test->Same(test, &same);
      break;
    }
    case 9: {
      UniqueVariant value;
      value->vt = VT_BSTR;
      value->bstrVal = SysAllocString(u"swap");
      test->Swap(value.get());
      break;
    }
    case 10: {
      UniqueVariant value;
      value->vt = VT_I4;
      value->lVal = 7;
      UniqueBstr text;
      // Describe takes its VARIANT by value, hence the dereference.
      test->Describe(*value.get(), text.put());
      break;
    }
    default: {
      LONG pid = 0;
      test->ProcessId(&pid);
      break;
    }
  }
}

inline void CallDispatch(IDispatch* dispatch, std::uint8_t call) {
  switch (call % 4) {
    case 0: {
      // By value, by reference (a number, a text, a VARIANT); all three out places asked for.
      LONG number = 5;
      BSTR text = SysAllocString(u"in");
      UniqueVariant inner;
      inner->vt = VT_I2;
      inner->iVal = 3;
      // DISPPARAMS lists arguments last first, so args[0] is the method's final parameter.
      VARIANT args[4];
      for (auto& a : args) VariantInit(&a);
      args[0].vt = VT_I4;
      args[0].lVal = 1;
      args[1].vt = VT_BYREF | VT_I4;
      args[1].plVal = &number;
      args[2].vt = VT_BYREF | VT_BSTR;
      args[2].pbstrVal = &text;
      args[3].vt = VT_BYREF | VT_VARIANT;
      args[3].pvarVal = inner.get();
      DISPPARAMS params{args, nullptr, 4, 0};
      UniqueVariant result;
      EXCEPINFO excep{};
      UINT argErr = 0;
      // Dispatch id 1, with a result, an EXCEPINFO and an argument-error slot all given, so every
      // out place is asked for.
      dispatch->Invoke(1, GUID_NULL, 0, DISPATCH_METHOD, &params, result.get(), &excep, &argErr);
      // The server may fill these strings on failure; SysFreeString ignores null, so the untouched
      // ones cost nothing.
      SysFreeString(excep.bstrSource);
      SysFreeString(excep.bstrDescription);
      SysFreeString(excep.bstrHelpFile);
      SysFreeString(text);
      break;
    }
    case 1: {
      // The names are only read, so the const_cast is needed for the LPOLESTR signature alone; one
      // method name and one parameter name are looked up.
      LPOLESTR names[] = {const_cast<LPOLESTR>(u"Add"), const_cast<LPOLESTR>(u"a")};
      DISPID ids[2];
      dispatch->GetIDsOfNames(GUID_NULL, names, 2, 0, ids);
      break;
    }
    case 2: {
      UINT count = 0;
      dispatch->GetTypeInfoCount(&count);
      break;
    }
    default: {
      ComPtr<ITypeInfo> info;
      dispatch->GetTypeInfo(0, 0, info.put());
      break;
    }
  }
}

inline void CallFactory(IClassFactory* factory, std::uint8_t call) {
  // Even values create an instance, and odd values lock the server.
  if (call % 2 == 0) {
    ComPtr<IRemoteTest> created;
    factory->CreateInstance(nullptr, IID_IRemoteTest, created.put_void());
  } else {
    factory->LockServer(TRUE);
  }
}

// Makes the call `selector` chooses: a method of `test` (IRemoteTest), of `dispatch`, of
// `factory`, or a QueryInterface of `dispatch`.
inline void MakeCall(std::uint8_t selector, IRemoteTest* test, IDispatch* dispatch, IClassFactory* factory) {
  // Two of the four residues go to IRemoteTest, so it gets half the selectors. For example, 43
  // gives residue 3, 43/4=10 is even, and 43/8=5 is odd, so LockServer runs.
  switch (selector % 4) {
    case 0:
    case 1: CallDescribed(test, selector / 4); break;
    case 2: CallDispatch(dispatch, selector / 4); break;
    default:
      if (selector / 4 % 2 == 0) {
        CallFactory(factory, selector / 8);
      } else {
        ComPtr<IRemoteTest> queried;
        dispatch->QueryInterface(IID_IRemoteTest, queried.put_void());
      }
      break;
  }
}

}  // namespace fuzz
