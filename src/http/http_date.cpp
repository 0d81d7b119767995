#include "http/http_date.h"

#include "base/digits.h"
#include "base/utc_time.h"

namespace lumbrel {
namespace {

// The number written with exactly the digits of `s` (at most four); nullopt
// when `s` is empty or holds anything else.
std::optional<int> digitsValue(std::string_view s) {
  auto n = parseDecimal(s, 9999);
  if (!n) return std::nullopt;
  return static_cast<int>(*n);
}

// 1 for "Jan" ... 12 for "Dec"; 0 for anything else.
unsigned monthNumber(std::string_view name) {
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr",
                                                 "May", "Jun", "Jul", "Aug",
                                                 "Sep", "Oct", "Nov", "Dec"};
  for (unsigned i = 0; i < 12; ++i) {
    if (name == kMonths[i]) return i + 1;
  }
  return 0;
}

bool isDayName(std::string_view name, bool full) {
  static constexpr std::string_view kDays[] = {
      "Monday", "Tuesday",  "Wednesday", "Thursday",
      "Friday", "Saturday", "Sunday"};
  for (std::string_view day : kDays) {
    if (full ? name == day : name == day.substr(0, 3)) return true;
  }
  return false;
}

// The instant of a date and a time of day "HH:MM:SS" in UTC.
std::optional<std::chrono::sys_seconds> instant(int year, unsigned month,
                                                std::optional<int> day,
                                                std::string_view time) {
  if (!day || time.size() != 8 || time[2] != ':' || time[5] != ':') {
    return std::nullopt;
  }
  auto h = digitsValue(time.substr(0, 2)), m = digitsValue(time.substr(3, 2)),
       sec = digitsValue(time.substr(6, 2));
  if (!h || !m || !sec || *h > 23 || *m > 59 || *sec > 60) return std::nullopt;
  return utcInstant(year, month, unsigned(*day), *h, *m, *sec);
}

}  // namespace

// The three forms of an HTTP-date:
//   Sun, 06 Nov 1994 08:49:37 GMT     (the preferred one)
//   Sunday, 06-Nov-94 08:49:37 GMT    (obsolete, two-digit year)
//   Sun Nov  6 08:49:37 1994          (obsolete, as C's asctime writes)
std::optional<std::chrono::sys_seconds> parseHTTPDate(std::string_view v) {
  size_t comma = v.find(',');
  if (comma == std::string_view::npos) {
    if (v.size() != 24 || v[3] != ' ' || v[7] != ' ' || v[10] != ' ' ||
        v[19] != ' ' || !isDayName(v.substr(0, 3), false)) {
      return std::nullopt;
    }
    std::string_view day = v.substr(8, 2);
    if (day[0] == ' ') day.remove_prefix(1);
    auto year = digitsValue(v.substr(20, 4));
    if (!year) return std::nullopt;
    return instant(*year, monthNumber(v.substr(4, 3)), digitsValue(day),
                   v.substr(11, 8));
  }
  std::string_view rest = v.substr(comma + 1);
  if (rest.size() == 25 && isDayName(v.substr(0, comma), false) &&
      rest[0] == ' ' && rest[3] == ' ' && rest[7] == ' ' && rest[12] == ' ' &&
      rest.substr(21) == " GMT") {
    auto year = digitsValue(rest.substr(8, 4));
    if (!year) return std::nullopt;
    return instant(*year, monthNumber(rest.substr(4, 3)),
                   digitsValue(rest.substr(1, 2)), rest.substr(13, 8));
  }
  if (rest.size() == 23 && isDayName(v.substr(0, comma), true) &&
      rest[0] == ' ' && rest[3] == '-' && rest[7] == '-' && rest[10] == ' ' &&
      rest.substr(19) == " GMT") {
    auto yy = digitsValue(rest.substr(8, 2));
    if (!yy) return std::nullopt;
    return instant(*yy < 70 ? 2000 + *yy : 1900 + *yy,
                   monthNumber(rest.substr(4, 3)),
                   digitsValue(rest.substr(1, 2)), rest.substr(11, 8));
  }
  return std::nullopt;
}

}  // namespace lumbrel
