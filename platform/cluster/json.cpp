/*
 * Parses the etcd gateway's JSON replies with a recursive-descent Parser that walks a string_view
 * with one cursor, pos_, shared by all its methods. Parse picks Object, Array, String, Word or
 * Number from the first non-space character, and passes a depth one higher into each nested value,
 * so a value inside 65 containers is refused. Document then accepts only white space after the
 * value. Find and AsInt read the finished tree; Find scans members in order, so with duplicate
 * names the first one wins.
 */
#include "platform/cluster/json.h"

#include <charconv>

namespace cluster::json {

Value::Value() = default;

namespace {

constexpr int kMaxDepth = 64;

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  bool Document(Value* out) {
    if (!Parse(out, 0)) return false;
    SkipSpace();
    return pos_ == text_.size();
  }

 private:
  bool Parse(Value* out, int depth) {
    if (depth > kMaxDepth) return false;
    SkipSpace();
    if (pos_ >= text_.size()) return false;
    switch (text_[pos_]) {
      case '{': return Object(out, depth);
      case '[': return Array(out, depth);
      case '"': out->kind = Value::Kind::kString; return String(&out->text);
      case 't':
        out->kind = Value::Kind::kBool;
        out->boolean = true;
        return Word("true");
      case 'f':
        out->kind = Value::Kind::kBool;
        out->boolean = false;
        return Word("false");
      case 'n': out->kind = Value::Kind::kNull; return Word("null");
      // Anything else is tried as a number; a ']' after a trailing comma in an array also lands
      // here and fails, since it is no number character.
      default: return Number(out);
    }
  }

  bool Object(Value* out, int depth) {
    out->kind = Value::Kind::kObject;
    ++pos_;
    SkipSpace();
    if (Eat('}')) return true;
    do {
      SkipSpace();
      std::pair<std::string, Value> member;
      // After a comma the next member must open with '"', so a trailing comma before '}' is
      // refused.
      if (pos_ >= text_.size() || text_[pos_] != '"' || !String(&member.first)) return false;
      SkipSpace();
      if (!Eat(':') || !Parse(&member.second, depth + 1)) return false;
      out->members.push_back(std::move(member));
      SkipSpace();
    } while (Eat(','));
    return Eat('}');
  }

  bool Array(Value* out, int depth) {
    out->kind = Value::Kind::kArray;
    ++pos_;
    SkipSpace();
    if (Eat(']')) return true;
    do {
      Value item;
      if (!Parse(&item, depth + 1)) return false;
      out->items.push_back(std::move(item));
      SkipSpace();
    } while (Eat(','));
    return Eat(']');
  }

  // Takes the longest run of number characters without checking number grammar; AsInt judges the
  // text later. An empty run fails.
  bool Number(Value* out) {
    const std::size_t start = pos_;
    while (pos_ < text_.size() && std::string_view("+-0123456789.eE").find(text_[pos_]) != std::string_view::npos)
      ++pos_;
    if (pos_ == start) return false;
    out->kind = Value::Kind::kNumber;
    out->text.assign(text_.substr(start, pos_ - start));
    return true;
  }

  // Entered on the opening quote and leaves pos_ past the closing one. Raw bytes below 0x20 fail;
  // bytes from 0x80 up are copied unchanged, so UTF-8 input stays UTF-8.
  bool String(std::string* out) {
    ++pos_;  // the opening quote
    while (pos_ < text_.size()) {
      const char c = text_[pos_++];
      if (c == '"') return true;
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        *out += c;
        continue;
      }
      if (pos_ >= text_.size()) return false;
      const char e = text_[pos_++];
      switch (e) {
        case '"':
        case '\\':
        case '/': *out += e; break;
        case 'b': *out += '\b'; break;
        case 'f': *out += '\f'; break;
        case 'n': *out += '\n'; break;
        case 'r': *out += '\r'; break;
        case 't': *out += '\t'; break;
        case 'u':
          if (!Escape(out)) return false;
          break;
        default: return false;
      }
    }
    return false;
  }

  // \uXXXX, with a following low surrogate when the first is a high one.
  bool Escape(std::string* out) {
    unsigned unit = 0;
    if (!Hex4(&unit)) return false;
    char32_t c = unit;
    if (unit >= 0xD800 && unit <= 0xDBFF && text_.substr(pos_, 2) == "\\u") {
      pos_ += 2;
      unsigned low = 0;
      if (!Hex4(&low)) return false;
      if (low >= 0xDC00 && low <= 0xDFFF) {
        c = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
      } else {
        AppendUtf8(out, 0xFFFD);
        c = low;
      }
    }
    if (c >= 0xD800 && c <= 0xDFFF) c = 0xFFFD;
    AppendUtf8(out, c);
    return true;
  }

  bool Hex4(unsigned* out) {
    if (pos_ + 4 > text_.size()) return false;
    // from_chars must stop exactly after the fourth character, so "12G4" fails.
    const auto r = std::from_chars(text_.data() + pos_, text_.data() + pos_ + 4, *out, 16);
    if (r.ptr != text_.data() + pos_ + 4) return false;
    pos_ += 4;
    return true;
  }

  // One to four bytes by range; for example U+00E9 gives 0xC3 0xA9.
  static void AppendUtf8(std::string* out, char32_t c) {
    if (c < 0x80) {
      *out += static_cast<char>(c);
    } else if (c < 0x800) {
      *out += static_cast<char>(0xC0 | (c >> 6));
      *out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      *out += static_cast<char>(0xE0 | (c >> 12));
      *out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      *out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      *out += static_cast<char>(0xF0 | (c >> 18));
      *out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      *out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      *out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }

  bool Word(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  bool Eat(char c) {
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  void SkipSpace() {
    while (pos_ < text_.size() &&
           (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' || text_[pos_] == '\r'))
      ++pos_;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

const Value* Value::Find(std::string_view name) const {
  if (kind != Kind::kObject) return nullptr;
  for (const auto& [key, value] : members)
    if (key == name) return &value;
  return nullptr;
}

std::int64_t Value::AsInt() const {
  if (kind != Kind::kNumber && kind != Kind::kString) return 0;
  std::int64_t n = 0;
  // Base 10, whole text consumed, no overflow: "123" gives 123, while "1.5", "1e3" or a value
  // beyond int64 gives 0.
  const auto r = std::from_chars(text.data(), text.data() + text.size(), n);
  return r.ec == std::errc() && r.ptr == text.data() + text.size() ? n : 0;
}

bool Parse(std::string_view text, Value* out) {
  *out = Value();
  return Parser(text).Document(out);
}

}  // namespace cluster::json
