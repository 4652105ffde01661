/*
 * Parses a resource script into a Script. A lexer first splits the text into logical lines of
 * tokens: parentheses let one line run across newlines, and '#' starts a comment. ParseScript then
 * sends each top-level line, by its first word, to a table, typelib, template or icon parser, and
 * all of them advance one shared line index. String tokens keep their escaped body, and DecodeWide
 * or DecodeNarrow decode it later into UTF-16 or 8-bit text through one Decode loop and a
 * per-target sink. Typelib, dialog and menu blocks are checked, then stored as slices of the
 * original text using the byte offsets each Line records. Errors come back as "line N: ..."
 * strings, and parsing stops at the first one.
 */
#include "platform/resources/script.h"

#include <cctype>

#include "platform/core/text.h"
#include "platform/resources/templates.h"
#include "platform/resources/typedesc.h"

namespace res {
namespace {

// Both helpers cast to unsigned char because passing a negative char to isalpha or isalnum is
// undefined.
bool IsIdentStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool IsIdentChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// The tokenizer's state over the whole text; one logical line at a time.
class Lexer {
 public:
  Lexer(std::string_view text, int firstLine) : text_(text), lineNo_(firstLine) {}

  // Lines holding only whitespace or comments have no tokens and are dropped, so every Line handed
  // back has at least one token; the parsers rely on this when they read tokens[0].
  bool Run(std::vector<Line>* lines, std::string* error) {
    while (pos_ < text_.size()) {
      Line line;
      if (!NextLine(&line, error)) return false;
      if (!line.tokens.empty()) lines->push_back(std::move(line));
    }
    return true;
  }

 private:
  // Uses lineNo_ at the moment of failure, which can be past the logical line's first line when
  // parentheses span several lines.
  bool Fail(std::string* error, std::string_view what) {
    *error = "line " + std::to_string(lineNo_) + ": " + std::string(what);
    return false;
  }

  // Reads tokens up to the end of a line with balanced parentheses.
  bool NextLine(Line* line, std::string* error) {
    line->number = lineNo_;
    line->begin = pos_;
    // Counts open parentheses, and a newline ends the line only at depth zero, so "(a,\n b)"
    // becomes one Line numbered at its first physical line.
    int depth = 0;
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c == '\n') {
        ++lineNo_;
        ++pos_;
        if (depth == 0) break;
      } else if (c == '#') {
        while (pos_ < text_.size() && text_[pos_] != '\n') ++pos_;
      } else if (std::isspace(static_cast<unsigned char>(c))) {
        ++pos_;
      } else if (!NextToken(line, &depth, error)) {
        return false;
      }
      // Updated after every token, space or comment but not by the newline that breaks, so
      // begin..end covers the logical line without its final newline.
      line->end = pos_;
    }
    // Reached only when the text ends while a parenthesis is still open.
    if (depth != 0) return Fail(error, "unbalanced parentheses");
    return true;
  }

  bool NextToken(Line* line, int* depth, std::string* error) {
    const char c = text_[pos_];
    const std::size_t start = pos_;
    if (c == '"') return StringToken(line, error);
    if (c == '{') {
      const std::size_t close = text_.find('}', pos_);
      // A brace, 36 characters and a closing brace give close - pos_ == 37 and a 38-character
      // token; the characters inside are not checked here.
      if (close == std::string_view::npos || close - pos_ != 37) return Fail(error, "malformed GUID");
      pos_ = close + 1;
      line->tokens.push_back({Token::kGuid, std::string(text_.substr(start, 38))});
      return true;
    }
    // A token starting with a digit is a number that may also hold letters, underscores and dots,
    // so "0x1F" and "1.5" are single kNumber tokens and ParseNumber judges them later; words
    // cannot contain dots.
    if (IsIdentStart(c) || std::isdigit(static_cast<unsigned char>(c))) {
      const bool number = std::isdigit(static_cast<unsigned char>(c));
      while (pos_ < text_.size() && (IsIdentChar(text_[pos_]) || (number && text_[pos_] == '.'))) ++pos_;
      line->tokens.push_back({number ? Token::kNumber : Token::kWord, std::string(text_.substr(start, pos_ - start))});
      return true;
    }
    if (std::string_view("()[],*:|-").find(c) == std::string_view::npos)
      return Fail(error, std::string("unexpected character '") + c + "'");
    if (c == '(') ++*depth;
    // A ')' with no matching '(' fails at once instead of at the end of the line.
    if (c == ')' && --*depth < 0) return Fail(error, "unbalanced parentheses");
    ++pos_;
    line->tokens.push_back({Token::kPunct, std::string(1, c)});
    return true;
  }

  bool StringToken(Line* line, std::string* error) {
    std::size_t i = pos_ + 1;
    while (i < text_.size() && text_[i] != '"' && text_[i] != '\n') i += text_[i] == '\\' ? 2 : 1;
    if (i >= text_.size() || text_[i] != '"') return Fail(error, "unterminated string");
    // The token holds the text between the quotes with its escapes still encoded.
    line->tokens.push_back({Token::kString, std::string(text_.substr(pos_ + 1, i - pos_ - 1))});
    pos_ = i + 1;
    return true;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  int lineNo_;
};

// Returns -1 for non-hex characters, so callers use it both as a digit test and as the digit
// value; ParseNumber also uses it for decimal input and rejects values at or above the base.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One decoded escape: either a code point (\u, \U, plain characters) or a raw unit (\x and
// octal escapes, which are code units in wide texts and bytes in 8-bit texts).
struct Piece {
  char32_t value;
  // When set, value is appended as a single unit of the target width rather than encoded as a code
  // point.
  bool raw;
};

// Decodes the escape that starts at body[*i] (just after the backslash).
bool DecodeEscape(std::string_view body, std::size_t* i, int maxHex, Piece* out, std::string* error) {
  static constexpr std::string_view kSimple = "abfnrtv\\'\"?";
  // Kept in the same order as kSimple, so the index found in one picks the character from the
  // other, e.g. 'n' at index 3 gives '\n'.
  static constexpr char kValues[] = {'\a', '\b', '\f', '\n', '\r', '\t', '\v', '\\', '\'', '"', '?'};
  const char c = body[*i];
  if (const auto k = kSimple.find(c); k != std::string_view::npos) {
    *out = {static_cast<char32_t>(kValues[k]), false};
    ++*i;
    return true;
  }
  char32_t v = 0;
  int digits = 0;
  if (c >= '0' && c <= '7') {
    // Reads up to three digits starting at the first digit itself, so "\101" gives 65 and "\1019"
    // gives 65 followed by a plain "9"; the largest value is 0777 = 511.
    while (digits < 3 && *i < body.size() && body[*i] >= '0' && body[*i] <= '7') {
      v = v * 8 + static_cast<char32_t>(body[(*i)++] - '0');
      ++digits;
    }
    *out = {v, true};
    return true;
  }
  const int want = c == 'x' ? maxHex : c == 'u' ? 4 : c == 'U' ? 8 : 0;
  if (want == 0) {
    *error = std::string("unknown escape \\") + c;
    return false;
  }
  ++*i;
  while (digits < want && *i < body.size() && HexValue(body[*i]) >= 0) {
    v = v * 16 + static_cast<char32_t>(HexValue(body[(*i)++]));
    ++digits;
  }
  if (digits == 0 || (c != 'x' && digits != want) || (c != 'x' && (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)))) {
    *error = std::string("malformed escape \\") + c;
    return false;
  }
  *out = {v, c == 'x'};
  return true;
}

// Sink must accept a string_view for each unescaped run and a Piece for each escape, and receives
// them in text order.
template <class Sink>
bool Decode(std::string_view body, int maxHex, Sink sink, std::string* error) {
  std::size_t i = 0;
  while (i < body.size()) {
    const std::size_t next = body.find('\\', i);
    const std::size_t stop = next == std::string_view::npos ? body.size() : next;
    if (stop > i) sink(body.substr(i, stop - i));
    if (next == std::string_view::npos) break;
    i = next + 1;
    // A backslash as the last character has nothing to escape.
    if (i >= body.size()) {
      *error = "escape at the end of a string";
      return false;
    }
    Piece piece;
    if (!DecodeEscape(body, &i, maxHex, &piece, error)) return false;
    sink(piece);
  }
  return true;
}

// Builds UTF-16 first and lets ToUtf8 convert it, e.g. 0x1F600 gives 0xF600 after subtracting
// 0x10000, which yields 0xD83D (0xD800 + 0x3D) and 0xDE00 (0xDC00 + 0x200).
std::string EncodeUtf8(char32_t c) {
  std::u16string wide;
  if (c >= 0x10000) {
    wide += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
    wide += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
  } else {
    wide += static_cast<char16_t>(c);
  }
  return ToUtf8(wide);
}

}  // namespace

bool Tokenize(std::string_view text, int firstLine, std::vector<Line>* lines, std::string* error) {
  return Lexer(text, firstLine).Run(lines, error);
}

bool DecodeWide(std::string_view body, std::u16string* out, std::string* error) {
  out->clear();
  struct Sink {
    std::u16string* out;
    void operator()(std::string_view plain) const { *out += ToUtf16(plain); }
    void operator()(Piece p) const {
      // Raw pieces, at most 0xFFFF after four \x digits, and BMP code points go in as one unit;
      // code points above 0xFFFF pass through UTF-8 and ToUtf16.
      if (p.raw || p.value < 0x10000) *out += static_cast<char16_t>(p.value);
      else *out += ToUtf16(EncodeUtf8(p.value));
    }
  };
  return Decode(body, 4, Sink{out}, error);
}

bool DecodeNarrow(std::string_view body, std::string* out, std::string* error) {
  out->clear();
  struct Sink {
    std::string* out;
    void operator()(std::string_view plain) const { *out += plain; }
    void operator()(Piece p) const {
      // Keeps only the low byte, so octal "\777" (511) yields 0xFF.
      if (p.raw) *out += static_cast<char>(p.value & 0xFF);
      else *out += EncodeUtf8(p.value);
    }
  };
  return Decode(body, 2, Sink{out}, error);
}

bool ParseNumber(std::string_view text, std::uint64_t max, std::uint64_t* value) {
  int base = 10;
  // The prefix counts only when a digit can follow, so "0x" stays decimal and fails on 'x'.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  if (text.empty() || text.size() > 20) return false;
  std::uint64_t v = 0;
  for (const char c : text) {
    const int d = HexValue(c);
    if (d < 0 || d >= base) return false;
    // Rejects before multiplying, e.g. with max 65535 "65535" passes (6553 <= 65530/10), but
    // "65536" fails because 6553 > 65529/10 = 6552.
    if (v > (max - static_cast<std::uint64_t>(d)) / static_cast<std::uint64_t>(base)) return false;
    v = v * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
  }
  *value = v;
  return true;
}

std::string LineError(const Line& line, std::string_view what) {
  return "line " + std::to_string(line.number) + ": " + std::string(what);
}

namespace {

// Reads "id text..." entries up to "end"; `decode` turns the joined literals into the stored text.
template <class Map, class DecodeFn>
bool ParseTable(const std::vector<Line>& lines, std::size_t* pos, std::uint64_t maxId, Map* table, DecodeFn decode,
                std::string* error) {
  // On entry *pos is at the "strings" or "messages" line; on success it ends just past "end".
  const Line& head = lines[(*pos)++];
  for (; *pos < lines.size(); ++*pos) {
    const Line& line = lines[*pos];
    const auto& t = line.tokens;
    // "end" counts only when it stands alone on its line.
    if (t[0].kind == Token::kWord && t[0].text == "end" && t.size() == 1) {
      ++*pos;
      return true;
    }
    std::uint64_t id;
    if (t[0].kind != Token::kNumber || !ParseNumber(t[0].text, maxId, &id))
      return *error = LineError(line, "expected an id no greater than " + std::to_string(maxId)), false;
    if (t.size() < 2) return *error = LineError(line, "expected a text"), false;
    std::string body;
    // All literals after the id are joined raw and decoded once, so one text may be written as
    // several adjacent literals on its line.
    for (std::size_t k = 1; k < t.size(); ++k) {
      if (t[k].kind != Token::kString) return *error = LineError(line, "expected a text"), false;
      body += t[k].text;
    }
    typename Map::mapped_type text;
    std::string why;
    if (!decode(body, &text, &why)) return *error = LineError(line, why), false;
    // emplace keeps the first entry for an id and reports the repeat.
    if (!table->emplace(static_cast<typename Map::key_type>(id), std::move(text)).second)
      return *error = LineError(line, "duplicate id " + t[0].text), false;
  }
  *error = LineError(head, "missing end");
  return false;
}

bool ParseTypeLib(std::string_view text, const std::vector<Line>& lines, std::size_t* pos, Script* out,
                  std::string* error) {
  const std::size_t first = *pos;
  tlb::Library lib;
  if (!tlb::ParseLibrary(lines, pos, &lib, error)) return false;
  for (const auto& other : out->typelibs)
    if (other.id == lib.resourceId) return *error = LineError(lines[first], "duplicate typelib id"), false;
  // The stored source runs from the first line's start to the end of the last line the library
  // parser consumed, at *pos - 1.
  const std::size_t begin = lines[first].begin, end = lines[*pos - 1].end;
  out->typelibs.push_back({lib.resourceId, std::string(text.substr(begin, end - begin)), lines[first].number});
  return true;
}

// A dialog or menu block: checked here, kept as its text, parsed again when the window is built.
template <class Template, class ParseFn>
bool ParseTemplate(std::string_view text, const std::vector<Line>& lines, std::size_t* pos,
                   std::vector<TemplateSource>* out, ParseFn parse, std::string* error) {
  const std::size_t first = *pos;
  Template parsed;
  if (!parse(lines, pos, &parsed, error)) return false;
  for (const auto& other : *out)
    if (other.id == parsed.id)
      return *error = LineError(lines[first], "duplicate id " + std::to_string(parsed.id)), false;
  const std::size_t begin = lines[first].begin, end = lines[*pos - 1].end;
  out->push_back({parsed.id, std::string(text.substr(begin, end - begin)), lines[first].number});
  return true;
}

// icon ID "file.png"
bool ParseIcon(const std::vector<Line>& lines, std::size_t* pos, Script* out, std::string* error) {
  const Line& line = lines[(*pos)++];
  const auto& t = line.tokens;
  std::uint64_t id;
  std::string file;
  // Any failure, including a decode error from DecodeNarrow, is replaced by this single usage
  // message; id 0 is rejected.
  if (t.size() != 3 || t[1].kind != Token::kNumber || !ParseNumber(t[1].text, 0xFFFF, &id) || id == 0 ||
      t[2].kind != Token::kString || !DecodeNarrow(t[2].text, &file, error) || file.empty())
    return *error = LineError(line, "expected icon ID \"file.png\""), false;
  if (!out->iconFiles.emplace(static_cast<UINT>(id), file).second)
    return *error = LineError(line, "duplicate icon id " + t[1].text), false;
  return true;
}

}  // namespace

// Adds to out in place without clearing it, so after a failure out may still hold the blocks
// parsed before the error.
bool ParseScript(std::string_view text, Script* out, std::string* error) {
  std::vector<Line> lines;
  if (!Tokenize(text, 1, &lines, error)) return false;
  // Each table may appear once; a second "strings" or "messages" misses its branch and reaches the
  // error below.
  bool haveStrings = false, haveMessages = false;
  std::size_t pos = 0;
  while (pos < lines.size()) {
    const Line& line = lines[pos];
    const auto& t = line.tokens;
    // A first token that is not a word matches no keyword and ends in the error branch.
    const std::string& word = t[0].kind == Token::kWord ? t[0].text : std::string();
    std::uint64_t value;
    // "language" may appear more than once and the last one wins; a malformed one gets the generic
    // error.
    if (word == "language" && t.size() == 2 && t[1].kind == Token::kNumber && ParseNumber(t[1].text, 0xFFFF, &value)) {
      out->language = static_cast<WORD>(value);
      ++pos;
    } else if (word == "strings" && t.size() == 1 && !haveStrings) {
      haveStrings = true;
      if (!ParseTable(lines, &pos, 0xFFFF, &out->strings, DecodeWide, error)) return false;
    } else if (word == "messages" && t.size() == 1 && !haveMessages) {
      haveMessages = true;
      if (!ParseTable(lines, &pos, 0xFFFFFFFF, &out->messages, DecodeNarrow, error)) return false;
    } else if (word == "typelib") {
      if (!ParseTypeLib(text, lines, &pos, out, error)) return false;
    } else if (word == "dialog") {
      if (!ParseTemplate<DialogTemplate>(text, lines, &pos, &out->dialogs, ParseDialog, error)) return false;
    } else if (word == "menu") {
      if (!ParseTemplate<MenuTemplate>(text, lines, &pos, &out->menus, ParseMenu, error)) return false;
    } else if (word == "icon") {
      if (!ParseIcon(lines, &pos, out, error)) return false;
    } else {
      *error = LineError(line, word == "strings" || word == "messages"
                                   ? "second " + word + " table"
                                   : "expected language, strings, messages, typelib, dialog, menu or icon");
      return false;
    }
  }
  return true;
}

}  // namespace res
