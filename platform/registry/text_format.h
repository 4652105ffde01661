// The registry's text format, for backups of settings and bulk loads (plat reg export and
// import). Pure functions: they turn registry contents into text and text into edits, and do no
// I/O and no registry calls.
//
// A file is UTF-16LE with a byte-order mark and CRLF line ends:
//
//   Windows Registry Editor Version 5.00
//   <blank>
//   [HKEY_LOCAL_MACHINE\SOFTWARE\Example]
//   @="the default value"
//   "Count"=dword:0000002a
//   "Data"=hex:01,02,03,...,\   (a long line goes on in the next)
//     04,05
//   <blank>
//
// Value names and strings are quoted with `\` and `"` escaped by a backslash; `@` is the
// default value. REG_SZ is "text", REG_DWORD dword:%08x, REG_BINARY hex:, every other type
// hex(N): with N in lower-case hexadecimal. Hex lines longer than kLineWidth go on in
// continuation lines (a trailing `\`, then two spaces). Data that the short forms cannot carry
// exactly (a REG_SZ of odd size, with an embedded or missing terminator, or with a line break;
// a REG_DWORD that is not 4 bytes) is written as hex(1): or hex(4): so that it reads back as the
// same bytes.
//
// Reading also takes the files other tools and editors write: the header REGEDIT4, whose
// hex(2) and hex(7) strings are single-byte text; UTF-8 text with or without its byte-order
// mark, and text without one that is not UTF-8 as Windows-1252; blank and comment lines
// (`;` or `#`) before the header and anywhere after it, also between continuation lines; a
// `;` comment after a value's data; blanks after `dword:`; LF and CR line ends. It takes
// `[-KEY]` (delete the key and everything below it) and `"name"=-` (delete the value). Keys
// are named below HKEY_LOCAL_MACHINE (HKLM) or HKEY_CLASSES_ROOT (HKCR), at most kMaxKeyDepth
// levels below their hive; below HKEY_LOCAL_MACHINE the first name must be a hive: SYSTEM,
// SOFTWARE or Cluster.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/types.h"
#include "platform/registry/registry.h"

namespace reg::text {

inline constexpr std::u16string_view kHeader = u"Windows Registry Editor Version 5.00";
inline constexpr std::u16string_view kHeader4 = u"REGEDIT4";  // read only
inline constexpr std::size_t kLineWidth = 80;

// The start of a file: the byte-order mark, the header line and the blank line after it.
std::u16string FileStart();

// "[name]" and its line end. fullName is the key's whole name, root first
// ("HKEY_LOCAL_MACHINE\SOFTWARE\Example"). The caller ends the key's block with EndOfKey().
std::u16string KeyText(std::u16string_view fullName);
std::u16string_view EndOfKey();

// The lines of one value, each with its line end. ("" is the default value.)
std::u16string ValueText(std::u16string_view name, DWORD type, const std::vector<BYTE>& data);

// True when a key or value name can stand in the text: a name holding a line break cannot.
bool Printable(std::u16string_view name);

// Text as the file's bytes: UTF-16LE, unit by unit (unpaired surrogates included).
std::string FileBytes(std::u16string_view text);

// One change a file asks for, with the line it starts on (1 is the header line).
struct Edit {
  std::size_t line = 0;
  RegEdit edit;
};

// What is wrong with a file, and on which line.
struct ParseError {
  std::size_t line = 0;
  std::string what;
};

// Reads a whole file. On success fills *edits (in file order: each key line gives a
// kCreateKey, followed by the edits of its values) and returns true; nothing else is checked
// against the registry. On the first fault returns false with *error naming the line; *edits
// is then unspecified.
bool Parse(std::string_view fileBytes, std::vector<Edit>* edits, ParseError* error);

// The same, giving each edit to `take` as it is read instead of keeping them: a file with a
// fault may have given edits before it.
bool Parse(std::string_view fileBytes, const std::function<void(Edit&&)>& take, ParseError* error);

}  // namespace reg::text
