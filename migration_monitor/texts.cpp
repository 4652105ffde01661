/*
 * Loads UTF-16 strings from the executable's string table, fills their numeric placeholders, and
 * builds the English date-and-time suffix of log lines. The three functions share no state.
 * FormatText and TimeSuffix build their text in narrow characters and convert it with ToUtf16.
 */
#include "migration_monitor/texts.h"

#include <cstdio>

#include "platform/core/text.h"
#include "platform/resources/resources.h"

std::u16string LoadText(UINT id) {
  const WCHAR* text = nullptr;
  // With a buffer size of 0, LoadStringW stores a pointer to the resource text itself, and the
  // result is its length. The text need not be terminated, so exactly `length` characters are
  // copied.
  const int length = LoadStringW(nullptr, id, reinterpret_cast<LPWSTR>(&text), 0);
  if (length <= 0 || text == nullptr) return {};
  return std::u16string(text, static_cast<std::size_t>(length));
}

std::u16string FormatText(std::u16string_view format, std::initializer_list<long long> args) {
  std::u16string out;
  auto next = args.begin();
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] != u'%') {
      out += format[i];
      continue;
    }
    const std::u16string_view rest = format.substr(i + 1);
    if (rest.starts_with(u"%")) {
      out += u'%';
      i += 1;
      continue;
    }
    std::size_t skip = 0;
    if (rest.starts_with(u"d")) skip = 1;
    if (rest.starts_with(u"ld")) skip = 2;
    // Only the '%' is emitted here. The next character is copied on the following iteration, so
    // "%x" stays "%x", and "%d" with no numbers left stays "%d". FormatText(u"%d of %ld", {3, 7})
    // gives "3 of 7".
    if (skip == 0 || next == args.end()) {
      out += u'%';
      continue;
    }
    out += ToUtf16(std::to_string(*next++));
    i += skip;
  }
  return out;
}

std::u16string TimeSuffix(const SYSTEMTIME& t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const char* day = t.wDayOfWeek < 7 ? kDays[t.wDayOfWeek] : "???";
  const char* month = t.wMonth >= 1 && t.wMonth <= 12 ? kMonths[t.wMonth - 1] : "???";
  char text[64];
  std::snprintf(text, sizeof text, " on %s, %s %02u, %04u at %02u:%02u:%02u", day, month, unsigned{t.wDay},
                unsigned{t.wYear}, unsigned{t.wHour}, unsigned{t.wMinute}, unsigned{t.wSecond});
  return ToUtf16(text);
}
