// What the registry says about classes and interfaces, below HKEY_CLASSES_ROOT:
//   CLSID\{clsid}\InprocServer32      default: the shared object of an in-process server
//   CLSID\{clsid}\LocalServer32       default: the command line of a local server
//   CLSID\{clsid}\ProgID              default: the class's ProgID
//   <ProgID>\CLSID, <ProgID>\CurVer   default: the class, or the current versioned ProgID
//   Interface\{iid}\TypeLib           default: the library describing the interface; Version
// All functions are safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "platform/core/guid.h"
#include "platform/core/types.h"

namespace com::remote {

// Reads a string value (nullptr: the default value) of HKEY_CLASSES_ROOT\<path> without its
// terminating zeros. ERROR_FILE_NOT_FOUND when the key or the value is missing,
// ERROR_INVALID_DATA when the value is not a string.
LONG ReadClassesString(std::u16string_view path, const WCHAR* valueName, std::u16string* value);

// HKEY_CLASSES_ROOT\CLSID\{clsid}\<server>, e.g. "InprocServer32".
LONG ReadClassServer(const GUID& clsid, std::u16string_view server, std::u16string* value);

// The library registered for an interface: its identifier and version ("Version", two
// hexadecimal numbers "major.minor"). False when the interface names no (well-formed) library.
bool ReadInterfaceTypeLib(const GUID& iid, GUID* libId, WORD* major, WORD* minor);

}  // namespace com::remote
