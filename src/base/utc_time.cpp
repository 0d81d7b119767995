#include "base/utc_time.h"

#include <stdio.h>

#include <charconv>

namespace lumbrel {
namespace {

using std::chrono::days;
using std::chrono::sys_days;
using std::chrono::sys_seconds;

// The days of 400 years of the calendar, which repeats after them.
constexpr int64_t kEraDays = 146097;
constexpr int64_t kDay = 24 * 3600;

// The number of `width` decimal digits at `text`[at], or -1.
int64_t digitsAt(std::string_view text, size_t at, size_t width) {
  const char* first = text.data() + at;
  const char* last = first + width;
  uint32_t value = 0;
  auto [end, ec] = std::from_chars(first, last, value);
  if (ec != std::errc() || end != last) return -1;
  return value;
}

}  // namespace

std::optional<sys_seconds> utcInstant(int year, unsigned month, unsigned day,
                                      int hours, int minutes, int seconds) {
  // The calendar's types keep only so many bits: larger numbers would wrap.
  if (year < -32767 || year > 32767 || month > 12 || day > 31) {
    return std::nullopt;
  }
  const std::chrono::year_month_day date{std::chrono::year(year),
                                         std::chrono::month(month),
                                         std::chrono::day(day)};
  if (!date.ok()) return std::nullopt;
  return sys_days(date) + std::chrono::hours(hours) +
         std::chrono::minutes(minutes) + std::chrono::seconds(seconds);
}

std::string formatUtcTime(int64_t seconds) {
  int64_t count = seconds / kDay;
  int64_t rest = seconds % kDay;
  if (rest < 0) {
    rest += kDay;
    --count;
  }
  // The calendar's own years reach only so far: the date comes from the
  // day within its 400-year era, and the era adds its years.
  int64_t era = count / kEraDays;
  int64_t inEra = count % kEraDays;
  if (inEra < 0) {
    inEra += kEraDays;
    --era;
  }
  const std::chrono::year_month_day date{sys_days(days(inEra))};
  const int64_t y = static_cast<int>(date.year()) + era * 400;
  char out[64];
  snprintf(out, sizeof out, "%04lld-%02u-%02uT%02lld:%02lld:%02lldZ",
           static_cast<long long>(y), static_cast<unsigned>(date.month()),
           static_cast<unsigned>(date.day()),
           static_cast<long long>(rest / 3600),
           static_cast<long long>(rest / 60 % 60),
           static_cast<long long>(rest % 60));
  return out;
}

std::optional<int64_t> parseUtcTime(std::string_view text) {
  // 2026-12-15T19:44:33Z
  if (text.size() != 20 || text[4] != '-' || text[7] != '-' ||
      text[10] != 'T' || text[13] != ':' || text[16] != ':' ||
      text[19] != 'Z') {
    return std::nullopt;
  }
  const int64_t y = digitsAt(text, 0, 4), m = digitsAt(text, 5, 2),
                d = digitsAt(text, 8, 2), h = digitsAt(text, 11, 2),
                min = digitsAt(text, 14, 2), s = digitsAt(text, 17, 2);
  if (y < 1970 || m < 1 || d < 1 || h < 0 || h > 23 || min < 0 || min > 59 ||
      s < 0 || s > 59) {
    return std::nullopt;
  }
  auto at = utcInstant(static_cast<int>(y), static_cast<unsigned>(m),
                       static_cast<unsigned>(d), static_cast<int>(h),
                       static_cast<int>(min), static_cast<int>(s));
  if (!at) return std::nullopt;
  return at->time_since_epoch().count();
}

}  // namespace lumbrel
