// Fuzz target for the header field values the HTTP client interprets:
// HTTP dates, Retry-After, Content-Range, Content-Encoding lists and the
// validators kept for a later request. The input is up to four values, one
// a line; each parser states what it found in a form that reads back the
// same.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/field.h"
#include "fetch/index_validator.h"
#include "http/decode.h"
#include "http/http_date.h"
#include "http/http_status.h"
#include "http/message.h"
#include "http/resume.h"
#include "property.h"

namespace {

using namespace lumbrel;
using std::chrono::sys_seconds;

// `t` in the three forms of an HTTP-date; the obsolete two-digit one only
// for the years it can name.
std::vector<std::string> httpDates(sys_seconds t) {
  static constexpr const char* kDays[] = {"Sunday",    "Monday",   "Tuesday",
                                          "Wednesday", "Thursday", "Friday",
                                          "Saturday"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr",
                                            "May", "Jun", "Jul", "Aug",
                                            "Sep", "Oct", "Nov", "Dec"};
  auto days = std::chrono::floor<std::chrono::days>(t);
  std::chrono::year_month_day date(days);
  std::chrono::hh_mm_ss time(t - days);
  const std::string day = kDays[std::chrono::weekday(days).c_encoding()];
  const int year = int(date.year());
  const unsigned month = unsigned(date.month()), mday = unsigned(date.day());
  const char* mon = kMonths[month - 1];
  const int h = int(time.hours().count()), m = int(time.minutes().count()),
            s = int(time.seconds().count());
  char buf[3][64];
  snprintf(buf[0], sizeof buf[0], "%.3s, %02u %s %04d %02d:%02d:%02d GMT",
           day.c_str(), mday, mon, year, h, m, s);
  snprintf(buf[1], sizeof buf[1], "%.3s %s %2u %02d:%02d:%02d %04d",
           day.c_str(), mon, mday, h, m, s, year);
  snprintf(buf[2], sizeof buf[2], "%s, %02u-%s-%02d %02d:%02d:%02d GMT",
           day.c_str(), mday, mon, year % 100, h, m, s);
  // A leap second at the end of 9999 is the first second of a year that
  // no form writes.
  if (year > 9999) return {};
  std::vector<std::string> forms{buf[0], buf[1]};
  if (year >= 1970 && year < 2070) forms.push_back(buf[2]);
  return forms;
}

void checkDate(std::string_view v) {
  auto t = parseHTTPDate(v);
  if (!t) return;
  for (const std::string& form : httpDates(*t))
    PROPERTY(parseHTTPDate(form) == t);
}

void checkRetryAfter(std::string_view v) {
  // About 30 years: the longest wait a server can ask for.
  constexpr std::chrono::seconds kMaxWait{1'000'000'000};
  // 2026-12-15T20:00:00Z
  const std::chrono::system_clock::time_point now{
      std::chrono::seconds(1797364800)};
  auto wait = parseRetryAfter(v, now);
  PROPERTY(wait == parseRetryAfter(" \t" + std::string(v) + "\t ", now));
  if (!wait) return;
  PROPERTY(*wait >= std::chrono::seconds(0) && *wait <= kMaxWait);
  if (auto t = parseHTTPDate(v)) {
    PROPERTY(*wait ==
             std::clamp(*t - std::chrono::floor<std::chrono::seconds>(now),
                        std::chrono::seconds(0), kMaxWait));
  }
}

void checkContentRange(std::string_view v) {
  auto range = parseContentRange(v);
  if (!range) return;
  PROPERTY(range->first >= 0 && range->first <= range->last &&
           (!range->complete || *range->complete > range->last));
  std::string text = "bytes " + std::to_string(range->first) + "-" +
                     std::to_string(range->last) + "/" +
                     (range->complete ? std::to_string(*range->complete) : "*");
  PROPERTY(parseContentRange(text) == range);
  // A range that does not reach the end never continues a download.
  const Validator tag{Validator::Kind::kETag, "\"x\""};
  HttpHeaders headers{{"Content-Range", std::string(v)}, {"ETag", tag.value}};
  PROPERTY(continuesAt(headers, range->first, tag) ==
           (!range->complete || range->last == *range->complete - 1));
  if (range->first < range->last) {
    PROPERTY(!continuesAt(headers, range->first + 1, tag));
  }
}

void checkCodings(std::string_view a, std::string_view b) {
  HttpHeaders headers{{"Content-Encoding", std::string(a)},
                      {"content-encoding", std::string(b)}};
  PROPERTY(isEncoded(contentEncoding(headers)) ==
           (isEncoded(a) || isEncoded(b)));
}

void checkValidators(std::string_view etag, std::string_view modified,
                     std::string_view third) {
  HttpHeaders headers{{"ETag", std::string(etag)},
                      {"Last-Modified", std::string(modified)},
                      {"Content-Encoding", std::string(third)}};
  auto v = resumeValidator(headers);
  if (v) {
    PROPERTY(!isEncoded(third));
    // If-Range can carry it back.
    PROPERTY(sendableFieldValue(v->value));
    if (v->kind == Validator::Kind::kETag) {
      PROPERTY(v->value == etag && etag.size() >= 2 && etag.front() == '"' &&
               etag.back() == '"');
    } else {
      PROPERTY(v->value == modified && !modified.empty());
    }
    HttpHeaders range = rangeFields(12, *v);
    PROPERTY(range.size() == 2 && range[0].second == "bytes=12-" &&
             range[1].second == v->value);
    headers.emplace_back("Content-Range", "bytes 12-19/20");
    PROPERTY(continuesAt(headers, 12, *v));
    PROPERTY(!continuesAt(headers, 11, *v));
  }

  auto kept = keptIndexValidator(etag, modified, third);
  if (!kept) return;
  PROPERTY(sendableIndexValidator(*kept));
  if (kept->lastModified.empty()) {
    PROPERTY(modified.empty() && kept->etag == etag && !etag.empty() &&
             !etag.starts_with("W/"));
  } else {
    auto m = parseHTTPDate(modified), d = parseHTTPDate(third);
    PROPERTY(kept->etag == etag && kept->lastModified == modified && m && d &&
             *d - *m >= kValidatorSettleTime);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string_view v[4];
  for (std::string_view& value : v) {
    size_t end = text.find('\n');
    value = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  checkDate(v[0]);
  checkRetryAfter(v[0]);
  checkContentRange(v[0]);
  checkCodings(v[0], v[1]);
  checkValidators(v[1], v[2], v[3]);
  return 0;
}
