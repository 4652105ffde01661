#include "platform/registry/text_format.h"

#include <algorithm>
#include <cstring>

#include "platform/core/text.h"

namespace reg::text {
namespace {

constexpr std::u16string_view kCrLf = u"\r\n";

void AppendHexByte(std::u16string* out, BYTE b) {
  static constexpr char16_t kDigits[] = u"0123456789abcdef";
  *out += kDigits[b >> 4];
  *out += kDigits[b & 0xF];
}

// `text` quoted, with `\` and `"` escaped.
std::u16string Quoted(std::u16string_view text) {
  std::u16string out = u"\"";
  for (char16_t c : text) {
    if (c == u'\\' || c == u'"') out += u'\\';
    out += c;
  }
  return out + u'"';
}

// The text of a REG_SZ that reads back as exactly these bytes: even size, one terminator at
// the end and none before, and no line break, which would end the line.
bool CleanString(const std::vector<BYTE>& data, std::u16string* text) {
  if (data.size() < 2 || data.size() % 2 != 0) return false;
  text->assign(data.size() / 2 - 1, u'\0');
  std::memcpy(text->data(), data.data(), text->size() * 2);
  if (data[data.size() - 2] != 0 || data[data.size() - 1] != 0) return false;
  return text->find_first_of(std::u16string_view(u"\0\r\n", 3)) == std::u16string::npos;
}

// "prefix" followed by the bytes as aa,bb,..., wrapped so that no line is wider than
// kLineWidth (the first line excepted when the prefix alone is that wide).
void AppendHex(std::u16string* out, std::u16string line, const std::vector<BYTE>& data) {
  for (std::size_t i = 0; i < data.size(); ++i) {
    // Room for "aa," and a final `\` in case the line has to go on.
    if (i > 0 && line.size() + 4 > kLineWidth) {
      *out += line + u"\\" + std::u16string(kCrLf);
      line = u"  ";
    }
    AppendHexByte(&line, data[i]);
    if (i + 1 < data.size()) line += u',';
  }
  *out += line + std::u16string(kCrLf);
}

std::u16string HexType(DWORD type) {
  if (type == REG_BINARY) return u"hex:";
  std::u16string digits;
  do {
    digits.insert(digits.begin(), u"0123456789abcdef"[type & 0xF]);
    type >>= 4;
  } while (type != 0);
  return u"hex(" + digits + u"):";
}

// ---- reading ----

bool IsSpace(char16_t c) { return c == u' ' || c == u'\t'; }

std::u16string_view TrimLeft(std::u16string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  return s;
}

std::u16string_view TrimRight(std::u16string_view s) {
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

bool IsComment(std::u16string_view trimmed) {
  return !trimmed.empty() && (trimmed.front() == u';' || trimmed.front() == u'#');
}

// True when nothing but blanks and perhaps a comment follow the data of a value.
bool EndsData(std::u16string_view rest) {
  rest = TrimLeft(rest);
  return rest.empty() || rest.front() == u';';
}

int HexDigit(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

std::string Shown(std::u16string_view text) {
  constexpr std::size_t kMax = 40;
  return "\"" + ToUtf8(text.substr(0, kMax)) + (text.size() > kMax ? "...\"" : "\"");
}

// How a file's text is stored.
enum class Encoding { kUtf16, kUtf8, kSingleByte };

// Windows-1252 for bytes 0x80 to 0x9F; the five it leaves out stand for themselves, as
// 0xA0 to 0xFF do.
constexpr char16_t kWindows1252[32] = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                       0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                                       0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                       0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

char16_t FromSingleByte(BYTE b) { return b >= 0x80 && b < 0xA0 ? kWindows1252[b - 0x80] : char16_t{b}; }

// The end of the line of single-byte or UTF-8 text that starts at `at` (CR LF, LF or CR end a
// line; in UTF-8 neither byte is ever part of another character); *next is where the next
// line starts.
std::size_t LineEnd(std::string_view bytes, std::size_t at, std::size_t* next) {
  const std::size_t end = std::min(bytes.find_first_of("\r\n", at), bytes.size());
  *next = end + (bytes.substr(end, 2) == "\r\n" ? 2 : 1);
  return end;
}

// The number of the first line of `bytes` that is not UTF-8, or 0 when every line is.
std::size_t FirstLineNotUtf8(std::string_view bytes) {
  std::size_t number = 1;
  for (std::size_t at = 0, next = 0; at < bytes.size(); at = next, ++number) {
    const std::string_view line = bytes.substr(at, LineEnd(bytes, at, &next) - at);
    const bool plain = std::all_of(line.begin(), line.end(), [](char c) { return static_cast<BYTE>(c) < 0x80; });
    if (!plain && ToUtf8(ToUtf16(line)) != line) return number;
  }
  return 0;
}

// The lines of a file's text, decoded one at a time, so that reading a file takes no more
// memory than the file and its longest line.
class Lines {
 public:
  // `bytes`: the file's text after its byte-order mark.
  Lines(std::string_view bytes, Encoding encoding) : bytes_(bytes), encoding_(encoding) {}

  // The next line without its line end (CR LF, LF or CR); false past the last line.
  bool Next(std::u16string* line) {
    if (at_ >= bytes_.size()) return false;
    line->clear();
    ++number_;
    if (encoding_ != Encoding::kUtf16) {
      std::size_t next = 0;
      const std::string_view raw = bytes_.substr(at_, LineEnd(bytes_, at_, &next) - at_);
      if (encoding_ == Encoding::kUtf8) {
        *line = ToUtf16(raw);
      } else {
        for (char c : raw) *line += FromSingleByte(static_cast<BYTE>(c));
      }
      at_ = next;
      return true;
    }
    bool ended = false;
    while (!ended && at_ + 1 < bytes_.size()) {
      const char16_t unit = Unit(at_);
      at_ += 2;
      ended = unit == u'\n' || unit == u'\r';
      if (unit == u'\r' && at_ + 1 < bytes_.size() && Unit(at_) == u'\n') at_ += 2;
      if (!ended) *line += unit;
    }
    if (!ended) at_ = bytes_.size();  // the last line; half a unit after it is the caller's to refuse
    return true;
  }

  // The number of the line Next gave last (1 is the first).
  std::size_t number() const { return number_; }

 private:
  char16_t Unit(std::size_t at) const {
    return static_cast<char16_t>(static_cast<BYTE>(bytes_[at]) | (static_cast<BYTE>(bytes_[at + 1]) << 8));
  }

  std::string_view bytes_;
  Encoding encoding_;
  std::size_t at_ = 0;
  std::size_t number_ = 0;
};

bool StartsWith(std::string_view bytes, std::string_view prefix) { return bytes.substr(0, prefix.size()) == prefix; }

class Parser {
 public:
  Parser(const std::function<void(Edit&&)>& take, ParseError* error) : take_(take), error_(error) {}

  // UTF-16LE and UTF-8 text start with their byte-order marks; text without one is UTF-8 when
  // every line of it is, and otherwise single-byte text (Windows-1252), as older files are.
  bool Run(std::string_view bytes) {
    Encoding encoding = Encoding::kUtf8;
    if (StartsWith(bytes, "\xFF\xFE")) {
      encoding = Encoding::kUtf16;
      bytes.remove_prefix(2);
    } else if (StartsWith(bytes, "\xEF\xBB\xBF")) {
      bytes.remove_prefix(3);
      if (const std::size_t bad = FirstLineNotUtf8(bytes); bad != 0)
        return Fail(bad, "the file starts with the UTF-8 byte-order mark, but this line is not UTF-8");
    } else if (bytes.find('\0') != std::string_view::npos) {
      return Fail(1, "UTF-16 text must start with its byte-order mark (FF FE)");
    } else if (FirstLineNotUtf8(bytes) != 0) {
      encoding = Encoding::kSingleByte;
    }
    lines_ = Lines(bytes, encoding);
    if (encoding == Encoding::kUtf16 && bytes.size() % 2 != 0) {
      std::size_t last = 0;
      for (std::u16string line; lines_.Next(&line);) last = lines_.number();
      return Fail(last, "the file ends in the middle of a UTF-16 character");
    }
    return Header() && Body();
  }

 private:
  // The first line that is neither blank nor a comment names the format: REGEDIT4 files hold
  // hex(2) and hex(7) strings in single-byte text.
  bool Header() {
    while (lines_.Next(&line_)) {
      const std::u16string_view header = TrimRight(TrimLeft(line_));
      if (header.empty() || IsComment(header)) continue;
      singleByteStrings_ = header == kHeader4;
      if (header == kHeader || singleByteStrings_) return true;
      break;
    }
    return Fail(lines_.number(), "the first line is not \"" + ToUtf8(kHeader) + "\" or \"" + ToUtf8(kHeader4) + "\"");
  }

  bool Body() {
    while (lines_.Next(&line_))
      if (!Line()) return false;
    return true;
  }

  bool Fail(std::size_t line, std::string what) {
    error_->line = line == 0 ? 1 : line;
    error_->what = std::move(what);
    return false;
  }

  // One logical line starting at line_; reads on past its continuation lines.
  bool Line() {
    const std::size_t number = lines_.number();
    const std::u16string_view line = TrimRight(TrimLeft(line_));
    if (line.empty() || IsComment(line)) return true;
    if (line.front() == u'[') return KeyLine(number, line);
    if (line.front() == u'"' || line.front() == u'@') return ValueLine(number, line);
    return Fail(number, "not a key, a value or a comment: " + Shown(line));
  }

  bool KeyLine(std::size_t number, std::u16string_view line) {
    if (line.back() != u']') return Fail(number, "a key line must end with ']'");
    std::u16string_view name = line.substr(1, line.size() - 2);
    const bool remove = !name.empty() && name.front() == u'-';
    if (remove) name.remove_prefix(1);
    RegEdit edit;
    edit.kind = remove ? RegEdit::Kind::kDeleteTree : RegEdit::Kind::kCreateKey;
    if (!KeyName(number, name, remove, &edit)) return false;
    haveKey_ = !remove;
    // HKEY_LOCAL_MACHINE itself holds hives, not values.
    machineItself_ = edit.root == HKEY_LOCAL_MACHINE && edit.subKey.empty();
    if (haveKey_) {
      keyRoot_ = edit.root;
      keyPath_ = edit.subKey;
    }
    take_(Edit{number, std::move(edit)});
    return true;
  }

  bool KeyName(std::size_t number, std::u16string_view name, bool remove, RegEdit* edit) {
    const std::size_t slash = name.find(u'\\');
    const std::u16string_view root = name.substr(0, slash);
    const std::u16string_view path = slash == std::u16string_view::npos ? u"" : name.substr(slash + 1);
    const bool machine = EqualNoCase(root, u"HKEY_LOCAL_MACHINE") || EqualNoCase(root, u"HKLM");
    const bool classes = EqualNoCase(root, u"HKEY_CLASSES_ROOT") || EqualNoCase(root, u"HKCR");
    if (!machine && !classes)
      return Fail(number, "unknown root " + Shown(root) + " (HKEY_LOCAL_MACHINE or HKEY_CLASSES_ROOT)");
    edit->root = machine ? HKEY_LOCAL_MACHINE : HKEY_CLASSES_ROOT;
    edit->subKey = std::u16string(path);
    if (slash != std::u16string_view::npos && (path.empty() || path.back() == u'\\'))
      return Fail(number, "the key name ends with '\\'");
    std::size_t start = 0, parts = 0;
    while (start < path.size()) {
      std::size_t end = path.find(u'\\', start);
      if (end == std::u16string_view::npos) end = path.size();
      const std::u16string_view part = path.substr(start, end - start);
      if (part.empty()) return Fail(number, "the key name has an empty part ('\\\\')");
      if (part.size() > kMaxKeyNameLength)
        return Fail(number, "a key name is longer than " + std::to_string(kMaxKeyNameLength) + " characters");
      if (machine && parts == 0 && !EqualNoCase(part, u"SYSTEM") && !EqualNoCase(part, u"SOFTWARE") &&
          !EqualNoCase(part, u"Cluster"))
        return Fail(number, "HKEY_LOCAL_MACHINE\\" + ToUtf8(part) + " is not a hive (SYSTEM, SOFTWARE, Cluster)");
      ++parts;
      start = end + 1;
    }
    if (remove && (classes ? parts == 0 : parts <= 1)) return Fail(number, "a hive or root cannot be deleted");
    // HKEY_CLASSES_ROOT is SOFTWARE\Classes; below HKEY_LOCAL_MACHINE the first name is the hive.
    const std::size_t levels = classes ? parts + 1 : parts - std::min<std::size_t>(parts, 1);
    if (!remove && levels > kMaxKeyDepth)
      return Fail(number, "the key lies " + std::to_string(levels) + " levels below its hive; keys lie at most " +
                              std::to_string(kMaxKeyDepth) + " levels below it");
    return true;
  }

  // A quoted string starting at s[0] == '"': *out gets its text, *rest what follows it.
  bool QuotedText(std::size_t number, std::u16string_view s, std::u16string* out, std::u16string_view* rest) {
    out->clear();
    for (std::size_t k = 1; k < s.size(); ++k) {
      const char16_t c = s[k];
      if (c == u'"') {
        *rest = s.substr(k + 1);
        return true;
      }
      if (c == u'\\') {
        if (k + 1 >= s.size() || (s[k + 1] != u'\\' && s[k + 1] != u'"'))
          return Fail(number, "a backslash in quotes must be followed by '\\' or '\"'");
        ++k;
      }
      *out += s[k];
    }
    return Fail(number, "a quoted name or string has no closing '\"'");
  }

  bool ValueLine(std::size_t number, std::u16string_view line) {
    if (!haveKey_) return Fail(number, "a value must follow a [KEY] line");
    if (machineItself_) return Fail(number, "HKEY_LOCAL_MACHINE itself holds no values");
    RegEdit edit;
    edit.root = keyRoot_;
    edit.subKey = keyPath_;
    std::u16string_view rest;
    if (line.front() == u'@') {
      rest = line.substr(1);
    } else if (!QuotedText(number, line, &edit.valueName, &rest)) {
      return false;
    }
    if (edit.valueName.size() > kMaxValueNameLength)
      return Fail(number, "the value name is longer than " + std::to_string(kMaxValueNameLength) + " characters");
    rest = TrimLeft(rest);
    if (rest.empty() || rest.front() != u'=') return Fail(number, "'=' expected after the value name");
    rest = TrimLeft(rest.substr(1));
    if (!ValueData(number, rest, &edit)) return false;
    take_(Edit{number, std::move(edit)});
    return true;
  }

  bool ValueData(std::size_t number, std::u16string_view data, RegEdit* edit) {
    edit->kind = RegEdit::Kind::kSetValue;
    if (!data.empty() && data.front() == u'-' && EndsData(data.substr(1))) {
      edit->kind = RegEdit::Kind::kDeleteValue;
      return true;
    }
    if (!data.empty() && data.front() == u'"') {
      std::u16string text;
      std::u16string_view after;
      if (!QuotedText(number, data, &text, &after)) return false;
      if (!EndsData(after)) return Fail(number, "unexpected text after the string: " + Shown(after));
      edit->type = REG_SZ;
      edit->data.resize((text.size() + 1) * 2);
      std::memcpy(edit->data.data(), text.c_str(), edit->data.size());
      return true;
    }
    if (data.substr(0, 6) == u"dword:") return Dword(number, data.substr(6), edit);
    if (data.substr(0, 3) == u"hex") return Hex(number, data.substr(3), edit);
    return Fail(number, "unknown value data: " + Shown(data) + " (\"text\", dword:, hex:, hex(N):, -)");
  }

  // 1 to 8 hexadecimal digits, blanks before them allowed, a comment after them.
  bool Dword(std::size_t number, std::u16string_view text, RegEdit* edit) {
    text = TrimLeft(text);
    std::size_t count = 0;
    std::uint32_t v = 0;
    for (; count < text.size() && HexDigit(text[count]) >= 0; ++count)
      v = v * 16 + static_cast<std::uint32_t>(HexDigit(text[count]));
    if (!EndsData(text.substr(count))) return Fail(number, "dword: needs hexadecimal digits, not " + Shown(text));
    if (count == 0 || count > 8) return Fail(number, "dword: needs 1 to 8 hexadecimal digits, not " + Shown(text));
    edit->type = REG_DWORD;
    const auto v32 = v;
    edit->data.resize(4);
    std::memcpy(edit->data.data(), &v32, 4);
    return true;
  }

  // After "hex": either ":" (REG_BINARY) or "(N):"; then bytes, possibly over several lines.
  bool Hex(std::size_t number, std::u16string_view s, RegEdit* edit) {
    edit->type = REG_BINARY;
    if (!s.empty() && s.front() == u'(') {
      const std::size_t close = s.find(u')');
      if (close == std::u16string_view::npos || close == 1 || close > 9)
        return Fail(number, "hex(N): needs a type of 1 to 8 hexadecimal digits");
      DWORD type = 0;
      for (char16_t c : s.substr(1, close - 1)) {
        const int d = HexDigit(c);
        if (d < 0) return Fail(number, "hex(N): needs a type of 1 to 8 hexadecimal digits");
        type = type * 16 + static_cast<DWORD>(d);
      }
      edit->type = type;
      s.remove_prefix(close + 1);
    }
    if (s.empty() || s.front() != u':') return Fail(number, "':' expected after hex or hex(N)");
    s.remove_prefix(1);
    // Byte by byte, line by line: a line ending in '\' (before any comment) goes on in the
    // next line that is neither blank nor a comment.
    std::size_t line = number;
    for (;;) {
      s = TrimRight(s.substr(0, s.find(u';')));
      const bool more = !s.empty() && s.back() == u'\\';
      if (more) s.remove_suffix(1);
      if (!HexBytes(line, s, !more, &edit->data)) return false;
      if (!more) return FinishHex(edit);
      const std::size_t continued = line;
      do {
        if (!lines_.Next(&line_)) return Fail(continued, "the file ends after a continuation '\\'");
        s = TrimLeft(line_);
      } while (TrimRight(s).empty() || IsComment(s));
      line = lines_.number();
    }
  }

  // A REGEDIT4 file holds the strings of hex(2) and hex(7) as single-byte text, one byte a
  // character; the registry holds them in UTF-16.
  bool FinishHex(RegEdit* edit) {
    if (!singleByteStrings_ || (edit->type != REG_EXPAND_SZ && edit->type != REG_MULTI_SZ)) return true;
    std::vector<BYTE> wide;
    wide.reserve(edit->data.size() * 2);
    for (BYTE b : edit->data) {
      const char16_t c = FromSingleByte(b);
      wide.push_back(static_cast<BYTE>(c & 0xFF));
      wide.push_back(static_cast<BYTE>(c >> 8));
    }
    edit->data = std::move(wide);
    return true;
  }

  // Bytes "aa,bb,..." of one line; a line that goes on ends with a comma.
  bool HexBytes(std::size_t number, std::u16string_view s, bool last, std::vector<BYTE>* out) {
    std::size_t k = 0;
    auto skip = [&] {
      while (k < s.size() && IsSpace(s[k])) ++k;
    };
    skip();
    while (k < s.size()) {
      const int hi = HexDigit(s[k]);
      const int lo = k + 1 < s.size() ? HexDigit(s[k + 1]) : -1;
      if (hi < 0 || lo < 0)
        return Fail(number, "hex data needs two hexadecimal digits per byte at " + Shown(s.substr(k)));
      out->push_back(static_cast<BYTE>(hi * 16 + lo));
      k += 2;
      skip();
      if (k == s.size()) break;
      if (s[k] != u',') return Fail(number, "',' expected between hex bytes at " + Shown(s.substr(k)));
      ++k;
      skip();
      if (k == s.size() && last) return Fail(number, "the hex data ends with ','");
    }
    if (!last && !s.empty() && TrimRight(s).back() != u',')
      return Fail(number, "a continued hex line must end with ',\\'");
    return true;
  }

  const std::function<void(Edit&&)>& take_;
  ParseError* error_;
  Lines lines_{"", Encoding::kUtf16};
  bool singleByteStrings_ = false;  // hex(2) and hex(7) data is single-byte text
  std::u16string line_;             // the line being read
  bool haveKey_ = false;
  bool machineItself_ = false;
  HKEY keyRoot_ = nullptr;
  std::u16string keyPath_;
};

}  // namespace

std::u16string FileStart() { return u"\uFEFF" + std::u16string(kHeader) + u"\r\n\r\n"; }

std::u16string KeyText(std::u16string_view fullName) { return u"[" + std::u16string(fullName) + u"]\r\n"; }

std::u16string_view EndOfKey() { return kCrLf; }

bool Printable(std::u16string_view name) { return name.find_first_of(u"\r\n") == std::u16string_view::npos; }

std::u16string ValueText(std::u16string_view name, DWORD type, const std::vector<BYTE>& data) {
  std::u16string out = (name.empty() ? std::u16string(u"@") : Quoted(name)) + u"=";
  std::u16string text;
  if (type == REG_SZ && CleanString(data, &text)) return out + Quoted(text) + std::u16string(kCrLf);
  if (type == REG_DWORD && data.size() == 4) {
    std::uint32_t v;
    std::memcpy(&v, data.data(), 4);
    out += u"dword:";
    for (int shift = 24; shift >= 0; shift -= 8) AppendHexByte(&out, static_cast<BYTE>(v >> shift));
    return out + std::u16string(kCrLf);
  }
  std::u16string result;
  AppendHex(&result, out + HexType(type), data);
  return result;
}

std::string FileBytes(std::u16string_view text) {
  std::string out(text.size() * 2, '\0');
  for (std::size_t i = 0; i < text.size(); ++i) {
    out[2 * i] = static_cast<char>(text[i] & 0xFF);
    out[2 * i + 1] = static_cast<char>(text[i] >> 8);
  }
  return out;
}

bool Parse(std::string_view fileBytes, const std::function<void(Edit&&)>& take, ParseError* error) {
  return Parser(take, error).Run(fileBytes);
}

bool Parse(std::string_view fileBytes, std::vector<Edit>* edits, ParseError* error) {
  edits->clear();
  return Parse(
      fileBytes, [&](Edit&& e) { edits->push_back(std::move(e)); }, error);
}

}  // namespace reg::text
