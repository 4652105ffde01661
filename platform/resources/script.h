// The resource file of a program: its string table, message table and type libraries, written
// as text and compiled into the executable by plat_rescomp (see Resources.cmake).
//
//   # a comment runs to the end of the line
//   language 1033                      language of every resource of the file (default 0)
//
//   strings                            string table: id (0..65535) and UTF-16 text
//       1   "Line one\nLine two"
//       2   "Adjacent " "literals join"
//   end
//
//   messages                           message table: 32-bit id and 8-bit (UTF-8) text
//       0xC0000011 "Mail Error : %1\r\n"
//   end
//
//   typelib 1 Server                   a type library, resource TYPELIB 1 (typedesc.h)
//       ...
//   end
//
//   dialog 102  0, 0, 241, 238          a dialog template, resource type 5 (templates.h)
//       ...
//   end
//
//   menu 129                           a menu, resource type 4 (templates.h)
//       ...
//   end
//
//   icon 128 "app.png"                 an icon, resource type 14: the bytes of a PNG file, named
//                                      relative to the resource file
//
// Texts are double-quoted with C escapes: \a \b \f \n \r \t \v \\ \' \" \? , octal \ooo,
// \xHH (up to 4 hex digits in wide texts, a code unit; up to 2 in 8-bit texts, a byte),
// \uXXXX and \UXXXXXXXX (a code point). Numbers are decimal or 0x hexadecimal. A line whose
// parentheses are still open continues on the next line.
//
// The parser is used by the build tool and, for type libraries, by the loader at run time.
// Everything here is pure computation: safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/types.h"

namespace res {

struct Token {
  enum Kind { kWord, kNumber, kString, kGuid, kPunct };
  Kind kind;
  std::string text;  // a string token holds its body between the quotes, escapes undecoded
};

// One logical line: its tokens, where it starts in the file (1-based line number) and the
// byte range of its text.
struct Line {
  int number = 0;
  std::size_t begin = 0, end = 0;
  std::vector<Token> tokens;
};

// Splits `text` into logical lines of tokens, dropping comments and empty lines. `firstLine`
// numbers the first line (for messages about text cut out of a larger file). On failure
// returns false with "line N: what" in *error.
bool Tokenize(std::string_view text, int firstLine, std::vector<Line>* lines, std::string* error);

// Decodes the body of a string token into UTF-16 code units or into bytes. False with a
// description in *error for a malformed escape.
bool DecodeWide(std::string_view body, std::u16string* out, std::string* error);
bool DecodeNarrow(std::string_view body, std::string* out, std::string* error);

// Parses a decimal or 0x hexadecimal number no greater than `max`.
bool ParseNumber(std::string_view text, std::uint64_t max, std::uint64_t* value);

// Formats "line N: what" for parsers built on Tokenize.
std::string LineError(const Line& line, std::string_view what);

struct TypeLibSource {
  UINT id = 0;
  std::string text;  // the block from its "typelib" line to its "end", as written
  int firstLine = 0;
};

// A dialog or menu block as written.
struct TemplateSource {
  UINT id = 0;
  std::string text;
  int firstLine = 0;
};

struct Script {
  WORD language = 0;
  std::map<UINT, std::u16string> strings;
  std::map<DWORD, std::string> messages;
  std::vector<TypeLibSource> typelibs;
  std::vector<TemplateSource> dialogs;
  std::vector<TemplateSource> menus;
  std::map<UINT, std::string> iconFiles;    // as named in the file
  std::map<UINT, std::vector<BYTE>> icons;  // their bytes, read by the build tool
};

// Parses a resource file, type library, dialog and menu blocks included (they are checked with
// tlb::ParseLibrary, ParseDialog, ParseMenu). Icon files are named, not read. On failure returns false with "line N:
// what" in *error.
bool ParseScript(std::string_view text, Script* out, std::string* error);

}  // namespace res
