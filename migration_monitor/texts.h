// The monitor's texts: string-table entries, their "%d"/"%ld" formatting and the time suffix
// of the log lines. Pure computation apart from LoadText; safe from any thread.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "platform/core/time.h"
#include "platform/core/types.h"

// String `id` of the executable's string table; empty when it has none.
std::u16string LoadText(UINT id);

// Replaces, in order, each "%d" and "%ld" of `format` with the next number of `args` in
// decimal, and "%%" with "%". A conversion without a number left, or any other conversion, is
// copied as it stands: the texts are ours, but a mistake in one must not read past the
// arguments.
std::u16string FormatText(std::u16string_view format, std::initializer_list<long long> args);

// " on Tue, Dec 15, 2026 at 01:12:20": the suffix of the timed log lines, in English whatever
// the locale, 24-hour clock.
std::u16string TimeSuffix(const SYSTEMTIME& time);
