// COM and OLE Automation as the programs use them. Each header holds one part:
//   unknown.h    IUnknown, IClassFactory, interface identifiers      hresults.h  result codes
//   apartment.h  CoInitializeEx, CoUninitialize, task memory         clsid.h     GUIDs as text
//   bstr.h       BSTR                                                variant.h   VARIANT
//   safearray.h  SAFEARRAY                                           errorinfo.h error information
//   dispatch.h   IDispatch, DispGetIDsOfNames, DispInvoke            typelib.h   type libraries
//   comptr.h     ComPtr
#pragma once

#include "platform/com/apartment.h"
#include "platform/com/bstr.h"
#include "platform/com/clsid.h"
#include "platform/com/comptr.h"
#include "platform/com/dispatch.h"
#include "platform/com/errorinfo.h"
#include "platform/com/hresults.h"
#include "platform/com/safearray.h"
#include "platform/com/typelib.h"
#include "platform/com/unknown.h"
#include "platform/com/variant.h"
