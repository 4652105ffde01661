/*
 * Reads the system clock and turns it into the platform's two wall-clock forms: a broken-down
 * local time through localtime_r, and a count of 100-nanosecond ticks since 1601 UTC.
 */
#include "platform/core/time.h"

#include <sys/time.h>

#include <ctime>

namespace {

// Seconds between 1601-01-01 and 1970-01-01.
constexpr ULONGLONG kEpochDelta = 11644473600ULL;

void Fill(const std::tm& tm, long micros, SYSTEMTIME* out) {
  out->wYear = static_cast<WORD>(tm.tm_year + 1900);
  out->wMonth = static_cast<WORD>(tm.tm_mon + 1);
  out->wDayOfWeek = static_cast<WORD>(tm.tm_wday);
  out->wDay = static_cast<WORD>(tm.tm_mday);
  out->wHour = static_cast<WORD>(tm.tm_hour);
  out->wMinute = static_cast<WORD>(tm.tm_min);
  out->wSecond = static_cast<WORD>(tm.tm_sec);
  out->wMilliseconds = static_cast<WORD>(micros / 1000);
}

}  // namespace

void GetLocalTime(SYSTEMTIME* time) {
  timeval tv;
  gettimeofday(&tv, nullptr);
  std::tm tm;
  localtime_r(&tv.tv_sec, &tm);
  Fill(tm, tv.tv_usec, time);
}

ULONGLONG FileTimeNow() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  // At the Unix epoch (0 s, 0 ns) this yields 11644473600 × 10000000 = 116444736000000000;
  // nanoseconds are cut down to whole 100-ns units.
  return (static_cast<ULONGLONG>(ts.tv_sec) + kEpochDelta) * 10000000ULL + static_cast<ULONGLONG>(ts.tv_nsec) / 100;
}
