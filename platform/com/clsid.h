// GUIDs as text: "{01234567-89AB-CDEF-0123-456789ABCDEF}" (38 characters, braces, upper case).
// All functions are safe from any thread.
#pragma once

#include "platform/com/unknown.h"

// Writes the text of `guid` with a terminator into `buffer` of `capacity` characters; returns
// 39 (the characters written with the terminator), or 0 when the buffer is too small.
int StringFromGUID2(REFGUID guid, LPOLESTR buffer, int capacity);

// A new CoTaskMemAlloc'd string holding the text of the GUID, freed with CoTaskMemFree.
// E_OUTOFMEMORY.
HRESULT StringFromCLSID(REFCLSID clsid, LPOLESTR* text);

// Parses the braced text of a GUID (hex digits of either case). A null text gives GUID_NULL.
// CO_E_CLASSSTRING (CLSIDFromString) or CO_E_IIDSTRING (IIDFromString) for anything else, with
// *guid unchanged.
HRESULT CLSIDFromString(LPCOLESTR text, CLSID* clsid);
HRESULT IIDFromString(LPCOLESTR text, IID* iid);
