/*
 * Converts between UTF-16 and UTF-8, measures and copies terminated wide strings, and folds case
 * for comparisons that ignore it. Each malformed unit becomes U+FFFD, so conversion never fails.
 * Case folding maps ASCII directly and the rest of the basic plane through a private locale built
 * once.
 */
#include "platform/core/text.h"

#include <locale.h>
#include <wctype.h>

std::string ToUtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    // A high surrogate followed by a low one makes a single code point: D83D DE00 gives 0x10000 +
    // (0x3D << 10) + 0x200 = 0x1F600.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::u16string ToUtf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    char32_t c;
    std::size_t extra;
    if (b < 0x80) {
      c = b;
      extra = 0;
    } else if ((b & 0xE0) == 0xC0) {
      c = b & 0x1F;
      extra = 1;
    } else if ((b & 0xF0) == 0xE0) {
      c = b & 0x0F;
      extra = 2;
    } else if ((b & 0xF8) == 0xF0) {
      c = b & 0x07;
      extra = 3;
    } else {
      // A continuation byte or a byte of 0xF8 or above cannot start a sequence; each one is
      // replaced and skipped a byte at a time.
      out += u'\uFFFD';
      ++i;
      continue;
    }
    bool ok = true;
    for (std::size_t k = 1; k <= extra; ++k) {
      // A sequence cut short by the end of the text or by a non-continuation byte fails, and only
      // its lead byte is consumed.
      if (i + k >= text.size() || (static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) {
        ok = false;
        break;
      }
      c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    }
    // Overlong forms are refused: C0 80 decodes to 0, below the two-byte minimum of 0x80.
    static constexpr char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (!ok || c < kMin[extra] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
      out += u'\uFFFD';
      ++i;
      continue;
    }
    i += extra + 1;
    if (c >= 0x10000) {
      c -= 0x10000;
      // U+1F600 minus 0x10000 is 0xF600, giving D800 + 0x3D = D83D and DC00 + 0x200 = DE00.
      out += static_cast<char16_t>(0xD800 + (c >> 10));
      out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
  }
  return out;
}

std::size_t WideLength(const WCHAR* text) {
  if (text == nullptr) return 0;
  std::size_t n = 0;
  while (text[n] != 0) ++n;
  return n;
}

std::u16string_view WideView(const WCHAR* text) { return {text ? text : u"", WideLength(text)}; }

std::size_t CopyWide(std::u16string_view text, WCHAR* buffer, std::size_t capacity) {
  if (buffer == nullptr || capacity == 0) return 0;
  // The text is cut to capacity - 1 so that the terminator always fits; the number of characters
  // written is returned.
  const std::size_t n = text.size() < capacity ? text.size() : capacity - 1;
  for (std::size_t i = 0; i < n; ++i) buffer[i] = text[i];
  buffer[n] = 0;
  return n;
}

namespace {
// A UTF-8 locale object of our own, so folding does not depend on setlocale() of the process.
locale_t FoldLocale() {
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return l ? l : newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(0));
  }();
  return loc;
}
}  // namespace

char16_t FoldUpper(char16_t c) {
  if (c < 0x80) return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c;
  // Surrogate halves are returned unchanged, since they are not characters on their own.
  if (c >= 0xD800 && c <= 0xDFFF) return c;
  const wint_t up = towupper_l(static_cast<wint_t>(c), FoldLocale());
  // Keep the one-to-one mapping inside the basic plane.
  return up <= 0xFFFF ? static_cast<char16_t>(up) : c;
}

std::u16string FoldUpper(std::u16string_view text) {
  std::u16string out(text);
  for (auto& c : out) c = FoldUpper(c);
  return out;
}

bool EqualNoCase(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  // Equal units skip folding; otherwise both are folded, so the comparison goes unit by unit and
  // the lengths must match exactly.
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i] && FoldUpper(a[i]) != FoldUpper(b[i])) return false;
  return true;
}
