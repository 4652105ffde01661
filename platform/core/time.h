// Wall-clock time in the platform's forms.
#pragma once

#include "platform/core/types.h"

struct SYSTEMTIME {
  WORD wYear;
  WORD wMonth;
  WORD wDayOfWeek;  // 0 = Sunday
  WORD wDay;
  WORD wHour;
  WORD wMinute;
  WORD wSecond;
  WORD wMilliseconds;
};

// The current time in the local time zone (TZ).
void GetLocalTime(SYSTEMTIME* time);

// The current UTC time as 100-nanosecond intervals since 1601-01-01.
ULONGLONG FileTimeNow();
