// GUIDs and their registry form: 38 characters, braces, upper-case hex
// ("{01234567-89AB-CDEF-0123-456789ABCDEF}").
#pragma once

#include <string>
#include <string_view>

#include "platform/core/types.h"

struct GUID {
  DWORD Data1;
  WORD Data2;
  WORD Data3;
  BYTE Data4[8];
};
using IID = GUID;
using CLSID = GUID;
using REFGUID = const GUID&;
using REFIID = const IID&;
using REFCLSID = const CLSID&;

inline constexpr GUID GUID_NULL{};

bool operator==(const GUID& a, const GUID& b);

// The registry form of `guid`, always 38 characters.
std::u16string GuidToString(const GUID& guid);

// Parses the registry form (braces required, hex digits of either case). Returns false and
// leaves *guid unchanged for anything else.
bool GuidFromString(std::u16string_view text, GUID* guid);

// For the GUIDs the programs fix in their source: aborts on a malformed literal.
GUID MakeGuid(std::u16string_view registryForm);
