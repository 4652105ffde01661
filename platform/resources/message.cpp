/*
 * Implements FormatMessageW and FormatMessageA: a template is taken from a caller string, a
 * module's message table or the system error text, its escapes and %n inserts are expanded into
 * UTF-16, and the result is stored in a caller buffer or one from LocalAlloc. Expansion makes two
 * passes: the first parses every insert in text order, so arguments can be fetched by number with
 * the kind the first insert of that number asks for; the second copies text, escapes and formatted
 * inserts, taking the parsed inserts in the same order. The W and A forms differ only in how
 * string templates and %s arguments are read and in converting the result to UTF-8.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/core/errors.h"
#include "platform/core/text.h"
#include "platform/resources/image.h"
#include "platform/resources/resources.h"

namespace {

constexpr DWORD kSourceFlags = FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_FROM_SYSTEM;

std::uint32_t Read32(const BYTE* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

std::uint16_t Read16(const BYTE* p) {
  std::uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}

}  // namespace

namespace res {

// Finds the block whose range holds id, then walks its entries from low, each length leading to
// the next, until it reaches id: for a block 5 to 9 and id 7 it steps over entries 5 and 6. Each
// step checks the entry header and length against size before reading.
LONG TableMessage(const BYTE* data, DWORD size, DWORD id, std::u16string* out) {
  if (size < 4) return ERROR_MR_MID_NOT_FOUND;
  const std::uint32_t blocks = Read32(data);
  // Keeps every 12-byte block header inside the table.
  if (blocks > (size - 4) / 12) return ERROR_MR_MID_NOT_FOUND;
  for (std::uint32_t b = 0; b < blocks; ++b) {
    const BYTE* block = data + 4 + 12 * b;
    const std::uint32_t low = Read32(block), high = Read32(block + 4);
    if (id < low || id > high) continue;
    std::size_t at = Read32(block + 8);
    for (std::uint32_t k = low;; ++k) {
      if (at + 4 > size) return ERROR_MR_MID_NOT_FOUND;
      const std::uint16_t length = Read16(data + at), flags = Read16(data + at + 2);
      // A length below 4 would not move past the header, so it is refused.
      if (length < 4 || at + length > size) return ERROR_MR_MID_NOT_FOUND;
      if (k == id) {
        const BYTE* text = data + at + 4;
        const std::size_t bytes = length - 4u;
        // Flag bit 1 marks UTF-16 text; otherwise the text is 8-bit, converted by ToUtf16. Either
        // way it ends at its first terminator.
        if (flags & 1) {
          std::u16string wide(bytes / 2, u'\0');
          std::memcpy(wide.data(), text, wide.size() * 2);
          *out = wide.substr(0, wide.find(u'\0'));
        } else {
          const std::string narrow(reinterpret_cast<const char*>(text), bytes);
          *out = ToUtf16(narrow.substr(0, narrow.find('\0')));
        }
        return ERROR_SUCCESS;
      }
      at += length;
    }
  }
  return ERROR_MR_MID_NOT_FOUND;
}

}  // namespace res

namespace {

LONG ModuleMessage(HMODULE module, DWORD id, DWORD language, std::u16string* out) {
  // The table is looked up as RT_MESSAGETABLE, name 1, where BuildImage stores the single table.
  const HRSRC table = FindResourceExW(module, RT_MESSAGETABLE, MAKEINTRESOURCEW(1), static_cast<WORD>(language));
  if (table == nullptr) {
    const auto error = static_cast<LONG>(GetLastError());
    // A missing language or module keeps its own code; any other failure to find the table reads
    // as a missing resource type.
    return error == ERROR_RESOURCE_LANG_NOT_FOUND || error == ERROR_MOD_NOT_FOUND ? error
                                                                                  : ERROR_RESOURCE_TYPE_NOT_FOUND;
  }
  const auto* data = static_cast<const BYTE*>(LockResource(LoadResource(module, table)));
  return res::TableMessage(data, SizeofResource(module, table), id, out);
}

LONG SystemMessage(DWORD id, std::u16string* out) {
  const std::string text = ErrorText(static_cast<LONG>(id));
  // Text beginning "Unknown error" is taken as no message for that id.
  if (text.rfind("Unknown error", 0) == 0) return ERROR_MR_MID_NOT_FOUND;
  *out = ToUtf16(text) + u"\r\n";
  return ERROR_SUCCESS;
}

// One %n!format! insert: its number and printf conversion, split into parts.
struct Insert {
  int number = 0;
  std::string flags, width, precision;
  std::string size;  // "", "h", "l", "ll", "I64", "I32", "I", "w"
  char conversion = 's';
  std::size_t length = 0;  // characters of the insert in the text, from the %
};

// Parses the text between the two '!' as flags, width, an optional .precision, an optional size
// prefix and one conversion character, with nothing after it: "-8.3s" gives flags "-", width "8",
// precision ".3", conversion 's'.
bool ParseConversion(std::u16string_view format, Insert* insert) {
  std::size_t i = 0;
  auto take = [&](std::string_view allowed, std::string* into) {
    while (i < format.size() && format[i] < 0x80 &&
           allowed.find(static_cast<char>(format[i])) != std::string_view::npos)
      *into += static_cast<char>(format[i++]);
  };
  take("-+ #0", &insert->flags);
  take("0123456789", &insert->width);
  if (i < format.size() && format[i] == u'.') {
    ++i;
    // The precision keeps its '.', so the size limit of 4 below allows three digits.
    insert->precision = ".";
    take("0123456789", &insert->precision);
  }
  // Three digits at most: a larger width or precision would have one insert allocate, or printf
  // pad, without bound, and the message file may be any program's.
  if (insert->width.size() > 3 || insert->precision.size() > 4) return false;
  // Longer prefixes come first, so "I64" and "ll" are not taken as "I" and "l".
  for (const char* size : {"I64", "I32", "ll", "h", "l", "w", "I"}) {
    const std::u16string wide = ToUtf16(size);
    if (format.substr(i, wide.size()) == wide) {
      insert->size = size;
      i += wide.size();
      break;
    }
  }
  // The conversion must be the last character and ASCII.
  if (i + 1 != format.size() || format[i] >= 0x80) return false;
  insert->conversion = static_cast<char>(format[i]);
  return std::string_view("sScCdiuxXopeEfgGaA").find(insert->conversion) != std::string_view::npos;
}

// Reads the insert starting at text[at] == '%' followed by a digit.
bool ParseInsert(std::u16string_view text, std::size_t at, Insert* insert) {
  std::size_t i = at + 1;
  // The caller has checked that text[at + 1] is a digit 1 to 9. A number is one or two digits:
  // "%12" is insert 12, "%123" insert 12 followed by a literal 3.
  insert->number = text[i++] - u'0';
  if (i < text.size() && text[i] >= u'0' && text[i] <= u'9') insert->number = insert->number * 10 + (text[i++] - u'0');
  // Without a !format! the conversion stays 's'.
  if (i < text.size() && text[i] == u'!') {
    const std::size_t close = text.find(u'!', i + 1);
    if (close == std::u16string_view::npos || !ParseConversion(text.substr(i + 1, close - i - 1), insert)) return false;
    i = close + 1;
  }
  // Counted from the '%': "%2!d!" has length 5.
  insert->length = i - at;
  return true;
}

enum class ArgKind { kPointer, kInt32, kInt64, kReal };

// 'c', 'C' and integer conversions without a 64-bit prefix are fetched as 32-bit ints; 'h' values
// are narrowed only when printed.
ArgKind KindOf(const Insert& insert) {
  if (std::string_view("eEfgGaA").find(insert.conversion) != std::string_view::npos) return ArgKind::kReal;
  if (std::string_view("sSp").find(insert.conversion) != std::string_view::npos) return ArgKind::kPointer;
  if (insert.size == "ll" || insert.size == "I64" || insert.size == "I") return ArgKind::kInt64;
  return ArgKind::kInt32;
}

struct Arg {
  std::uint64_t bits = 0;
  double real = 0;
};

// Fetches arguments 1..max: from the DWORD_PTR array, or in order from the va_list with the
// kind the first insert of each number asks for.
std::vector<Arg> FetchArgs(const std::vector<Insert>& inserts, bool isArray, va_list* arguments) {
  // Slots run from 1 to the highest insert number. va_list values are read in number order, not
  // text order, so "%2 %1" reads argument 1 first; a number no insert uses is still read, as a
  // pointer, so later arguments keep their places.
  int max = 0;
  for (const auto& insert : inserts) max = std::max(max, insert.number);
  std::vector<Arg> args(static_cast<std::size_t>(max));
  for (int n = 1; n <= max; ++n) {
    ArgKind kind = ArgKind::kPointer;
    for (const auto& insert : inserts)
      if (insert.number == n) {
        kind = KindOf(insert);
        break;
      }
    Arg& arg = args[static_cast<std::size_t>(n - 1)];
    if (isArray) {
      // With FORMAT_MESSAGE_ARGUMENT_ARRAY `arguments` is read as an array of DWORD_PTR, slot n -
      // 1; a real is taken from the same bits.
      arg.bits = reinterpret_cast<const DWORD_PTR*>(arguments)[n - 1];
      std::memcpy(&arg.real, &arg.bits, sizeof arg.real);
    } else if (kind == ArgKind::kReal) {
      arg.real = va_arg(*arguments, double);
    } else if (kind == ArgKind::kInt32) {
      // A 32-bit int is sign-extended into the 64 bits.
      arg.bits = static_cast<std::uint64_t>(static_cast<std::int64_t>(va_arg(*arguments, int)));
    } else if (kind == ArgKind::kInt64) {
      arg.bits = static_cast<std::uint64_t>(va_arg(*arguments, long long));
    } else {
      arg.bits = reinterpret_cast<std::uintptr_t>(va_arg(*arguments, void*));
    }
  }
  return args;
}

// Applies a string insert's precision as a maximum length and its width as a minimum, padding with
// spaces on the left, or on the right with the '-' flag. Numbers get these from printf instead.
std::u16string Pad(std::u16string text, const Insert& insert) {
  if (insert.precision.size() > 1) text = text.substr(0, std::strtoul(insert.precision.c_str() + 1, nullptr, 10));
  const std::size_t width = insert.width.empty() ? 0 : std::strtoul(insert.width.c_str(), nullptr, 10);
  if (text.size() < width) {
    const std::u16string fill(width - text.size(), u' ');
    text = insert.flags.find('-') != std::string::npos ? text + fill : fill + text;
  }
  return text;
}

std::u16string FormatInsert(const Insert& insert, const Arg& arg, bool wideCaller) {
  const char c = insert.conversion;
  if (c == 's' || c == 'S') {
    // The caller's own width unless the insert names the other one.
    bool wide = wideCaller != (c == 'S');
    // An 'h' size forces 8-bit text and 'l' or 'w' forces UTF-16, whatever the conversion letter.
    if (insert.size == "h") wide = false;
    if (insert.size == "l" || insert.size == "w") wide = true;
    const void* p = reinterpret_cast<const void*>(static_cast<std::uintptr_t>(arg.bits));
    // A null pointer prints as "(null)", still padded.
    if (p == nullptr) return Pad(u"(null)", insert);
    return Pad(wide ? std::u16string(static_cast<const char16_t*>(p)) : ToUtf16(static_cast<const char*>(p)), insert);
  }
  // A character insert keeps the low 16 bits of the argument.
  if (c == 'c' || c == 'C') return Pad(std::u16string(1, static_cast<char16_t>(arg.bits & 0xFFFF)), insert);
  // The size prefix stays out of the printf format; the branches below choose the argument type
  // instead, adding "ll" for 64-bit values.
  std::string format = "%" + insert.flags + insert.width + insert.precision;
  char out[2048];  // the widest number: 999 digits of precision after 309 before the point
  if (KindOf(insert) == ArgKind::kReal) {
    std::snprintf(out, sizeof out, (format + c).c_str(), arg.real);
  } else if (c == 'p') {
    // 'p' always prints 16 upper-case hex digits and ignores flags, width and precision.
    std::snprintf(out, sizeof out, "%016llX", static_cast<unsigned long long>(arg.bits));
  } else if (KindOf(insert) == ArgKind::kInt64) {
    std::snprintf(out, sizeof out, (format + "ll" + c).c_str(), static_cast<long long>(arg.bits));
  } else if (insert.size == "h") {
    const bool isSigned = c == 'd' || c == 'i';
    // An 'h' value is narrowed to 16 bits, sign-extended for d and i, then passed as int.
    const int v = isSigned ? static_cast<std::int16_t>(arg.bits) : static_cast<std::uint16_t>(arg.bits);
    std::snprintf(out, sizeof out, (format + c).c_str(), v);
  } else {
    const bool isSigned = c == 'd' || c == 'i';
    if (isSigned) std::snprintf(out, sizeof out, (format + c).c_str(), static_cast<std::int32_t>(arg.bits));
    else std::snprintf(out, sizeof out, (format + c).c_str(), static_cast<std::uint32_t>(arg.bits));
  }
  return ToUtf16(out);
}

// Expands the escapes and inserts of `text`. False for a malformed insert or missing arguments.
bool Expand(std::u16string_view text, DWORD flags, va_list* arguments, bool wideCaller, std::u16string* out) {
  const bool ignoreInserts = flags & FORMAT_MESSAGE_IGNORE_INSERTS;
  std::vector<Insert> inserts;
  // Any other character after '%' is skipped along with it, so "%%1" is an escaped '%' and a
  // literal 1, not an insert; the second pass skips the same way, keeping `next` in step with
  // `inserts`.
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] != u'%') continue;
    if (text[i + 1] >= u'1' && text[i + 1] <= u'9') {
      Insert insert;
      if (!ParseInsert(text, i, &insert)) return false;
      inserts.push_back(insert);
      i += insert.length - 1;
    } else {
      ++i;
    }
  }
  // Inserts with no argument list fail, unless inserts are ignored.
  if (!ignoreInserts && !inserts.empty() && arguments == nullptr) return false;
  const std::vector<Arg> args = ignoreInserts || inserts.empty()
                                    ? std::vector<Arg>()
                                    : FetchArgs(inserts, flags & FORMAT_MESSAGE_ARGUMENT_ARRAY, arguments);
  // Any maximum-width setting joins lines: each CR or LF becomes a space, and a CRLF pair becomes
  // one space.
  const bool joinLines = (flags & FORMAT_MESSAGE_MAX_WIDTH_MASK) != 0;
  std::size_t next = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    if (joinLines && (c == u'\r' || c == u'\n')) {
      if (!(c == u'\n' && i > 0 && text[i - 1] == u'\r')) *out += u' ';
      continue;
    }
    if (c != u'%' || i + 1 == text.size()) {
      *out += c;
      continue;
    }
    const char16_t e = text[++i];
    if (e >= u'1' && e <= u'9') {
      const Insert& insert = inserts[next++];
      // With inserts ignored, the insert is copied exactly as written.
      if (ignoreInserts) *out += text.substr(i - 1, insert.length);
      else *out += FormatInsert(insert, args[static_cast<std::size_t>(insert.number - 1)], wideCaller);
      // Skips the rest of the insert; the 2 covers the '%' and the digit already passed.
      i += insert.length - 2;
    } else if (e == u'0') {
      // %0 ends the message at once, so nothing after it, such as a trailing line break, is
      // output.
      return true;
    } else {
      *out += e == u'n' ? std::u16string(u"\r\n") : e == u'r' ? u"\r" : e == u't' ? u"\t" : std::u16string(1, e);
    }
  }
  return true;
}

LONG LoadTemplate(DWORD flags, LPCVOID source, DWORD id, DWORD language, bool wideCaller, std::u16string* text) {
  // A string template takes precedence; W callers pass UTF-16, A callers 8-bit text converted by
  // ToUtf16.
  if (flags & FORMAT_MESSAGE_FROM_STRING) {
    if (source == nullptr) return ERROR_INVALID_PARAMETER;
    *text =
        wideCaller ? std::u16string(static_cast<const char16_t*>(source)) : ToUtf16(static_cast<const char*>(source));
    return ERROR_SUCCESS;
  }
  LONG status = ERROR_MR_MID_NOT_FOUND;
  if (flags & FORMAT_MESSAGE_FROM_HMODULE)
    status = ModuleMessage(static_cast<HMODULE>(const_cast<void*>(source)), id, language, text);
  // The system text is tried when the module gave no message, or when FROM_SYSTEM was set without
  // FROM_HMODULE.
  if (status != ERROR_SUCCESS && (flags & FORMAT_MESSAGE_FROM_SYSTEM)) status = SystemMessage(id, text);
  return status;
}

// Formats into UTF-16; the caller converts and stores.
LONG Format(DWORD flags, LPCVOID source, DWORD id, DWORD language, va_list* arguments, bool wideCaller,
            std::u16string* out) {
  const DWORD from = flags & kSourceFlags;
  // A source is required; a string source may not be combined with the module or system sources,
  // which may be combined with each other.
  if (from == 0 || ((from & FORMAT_MESSAGE_FROM_STRING) && from != FORMAT_MESSAGE_FROM_STRING))
    return ERROR_INVALID_PARAMETER;
  std::u16string text;
  if (const LONG status = LoadTemplate(flags, source, id, language, wideCaller, &text); status != ERROR_SUCCESS)
    return status;
  return Expand(text, flags, arguments, wideCaller, out) ? ERROR_SUCCESS : ERROR_INVALID_PARAMETER;
}

template <class Char>
DWORD Store(DWORD flags, const std::basic_string<Char>& text, Char* buffer, DWORD size) {
  if (buffer == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  Char* target = buffer;
  if (flags & FORMAT_MESSAGE_ALLOCATE_BUFFER && text.empty()) {
    // An empty message returns 0, as a failure does: with nothing allocated, a caller that
    // takes 0 for a failure leaks nothing.
    Char* none = nullptr;
    // With ALLOCATE_BUFFER, `buffer` is really the address of the caller's pointer, written with
    // memcpy.
    std::memcpy(static_cast<void*>(buffer), &none, sizeof none);
    SetLastError(ERROR_SUCCESS);
    return 0;
  }
  if (flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
    // `size` is then the least number of characters to allocate; text plus terminator is allocated
    // when larger.
    const std::size_t count = std::max<std::size_t>(text.size() + 1, size);
    target = static_cast<Char*>(LocalAlloc(LMEM_FIXED, count * sizeof(Char)));
    // LocalAlloc has already set ERROR_NOT_ENOUGH_MEMORY.
    if (target == nullptr) return 0;
    std::memcpy(static_cast<void*>(buffer), &target, sizeof target);
  } else if (text.size() + 1 > size) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::memcpy(target, text.c_str(), (text.size() + 1) * sizeof(Char));
  SetLastError(ERROR_SUCCESS);
  // The count leaves out the terminator; for FormatMessageA it counts UTF-8 bytes.
  return static_cast<DWORD>(text.size());
}

}  // namespace

DWORD FormatMessageW(DWORD flags, LPCVOID source, DWORD messageId, DWORD languageId, LPWSTR buffer, DWORD size,
                     va_list* arguments) {
  std::u16string text;
  if (const LONG status = Format(flags, source, messageId, languageId, arguments, true, &text);
      status != ERROR_SUCCESS) {
    SetLastError(static_cast<DWORD>(status));
    return 0;
  }
  return Store(flags, text, buffer, size);
}

DWORD FormatMessageA(DWORD flags, LPCVOID source, DWORD messageId, DWORD languageId, LPSTR buffer, DWORD size,
                     va_list* arguments) {
  std::u16string text;
  if (const LONG status = Format(flags, source, messageId, languageId, arguments, false, &text);
      status != ERROR_SUCCESS) {
    SetLastError(static_cast<DWORD>(status));
    return 0;
  }
  // The UTF-8 conversion comes before Store, so size limits apply to the converted bytes.
  return Store(flags, ToUtf8(text), buffer, size);
}

HLOCAL LocalAlloc(UINT flags, std::size_t bytes) {
  // A request for 0 bytes allocates 1, so success gives a non-null pointer that LocalFree can
  // release.
  void* memory = (flags & LMEM_ZEROINIT) ? std::calloc(1, bytes == 0 ? 1 : bytes) : std::malloc(bytes == 0 ? 1 : bytes);
  if (memory == nullptr) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return memory;
}

HLOCAL LocalFree(HLOCAL memory) {
  // Always returns nullptr, the success result.
  std::free(memory);
  return nullptr;
}
