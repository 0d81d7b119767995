// Times in UTC on the proleptic Gregorian calendar, in whole seconds since
// 1970-01-01T00:00:00Z.
#pragma once

#include <stdint.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace lumbrel {

// The instant of a date and a time of day in UTC; none when the date does
// not exist (month 0 or 13, April 31, February 29 of a common year) or
// lies beyond the years -32767 to 32767. The
// time of day is not checked: each format bounds it itself.
std::optional<std::chrono::sys_seconds> utcInstant(int year, unsigned month,
                                                   unsigned day, int hours,
                                                   int minutes, int seconds);

// The text of a time: 2026-12-15T19:44:33Z.
std::string formatUtcTime(int64_t seconds);
// Parses exactly that form (years 1970 to 9999); nothing else.
std::optional<int64_t> parseUtcTime(std::string_view text);

}  // namespace lumbrel
