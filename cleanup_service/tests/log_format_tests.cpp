// The log's date and time fields and its 8-bit text, whatever the hour, day and characters.
#include <gtest/gtest.h>

#include "cleanup_service/log.h"
#include "platform/core/text.h"

namespace {

struct TimeCase {
  SYSTEMTIME time;  // year, month, day of week, day, hour, minute, second, ms
  const char* date;
  const char* clock;
};

const TimeCase kTimes[] = {
    {{2004, 6, 2, 15, 6, 40, 57, 0}, "Tue, Jun 15 04", "06:40:57 AM"},
    {{2026, 12, 0, 6, 0, 0, 0, 0}, "Sun, Dec 06 26", "12:00:00 AM"},
    {{2000, 1, 6, 1, 12, 5, 9, 999}, "Sat, Jan 01 00", "12:05:09 PM"},
    {{2099, 2, 1, 28, 23, 59, 59, 0}, "Mon, Feb 28 99", "11:59:59 PM"},
    {{2010, 9, 3, 29, 13, 1, 2, 0}, "Wed, Sep 29 10", "01:01:02 PM"},
};

TEST(LogFormat, DateAndTimeInEnglishWithTwelveHourClock) {
  for (const TimeCase& c : kTimes) {
    EXPECT_EQ(ToUtf8(LogDate(c.time)), c.date);
    EXPECT_EQ(ToUtf8(LogTime(c.time)), c.clock);
  }
}

TEST(LogFormat, LineFeedsBecomeCrLfAndWideCharactersQuestionMarks) {
  const struct {
    std::u16string text;
    std::string bytes;
  } cases[] = {
      {u"\nApplication: Hivekeep\n", "\r\nApplication: Hivekeep\r\n"},
      {u"100% caf\u00e9", "100% caf?"},
      {u"\U0001F4BE!", "?!"},                       // a surrogate pair is one character
      {std::u16string(1, u'\xD800') + u"x", "?x"},  // a lone surrogate as well
      {u"tab\tstays", "tab\tstays"},
  };
  for (const auto& c : cases) EXPECT_EQ(LogBytes(c.text), c.bytes);
}

}  // namespace
