/*
 * Reads durations through the parser in lite and writes them in three styles. The writers all
 * start from wholeSeconds(), so they share its rounding and its treatment of negative values, and
 * differ just in the units they pick.
 */
#include "base/duration.h"

#include <stdint.h>
#include <stdio.h>

#include "warm/duration.h"

namespace lumbrel {
namespace {

// `d` in whole seconds, negative durations as zero.
int64_t wholeSeconds(std::chrono::nanoseconds d) {
  // The cast truncates towards zero, so -500ms is already 0 before the check.
  const int64_t s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return s < 0 ? 0 : s;
}

}  // namespace

std::optional<std::chrono::nanoseconds> parseDuration(std::string_view text) {
  int64_t ns = 0;
  if (!lite::parseDuration(lite::Str(text.data(), text.size()), &ns)) {
    return std::nullopt;
  }
  return std::chrono::nanoseconds(ns);
}

std::string formatDuration(std::chrono::nanoseconds d) {
  const int64_t s = wholeSeconds(d);
  // Zero is divisible by everything, so without the s > 0 tests it would come out as "0d". 5400
  // seconds is no whole number of hours and gives "90m".
  if (s > 0 && s % 86400 == 0) return std::to_string(s / 86400) + "d";
  if (s > 0 && s % 3600 == 0) return std::to_string(s / 3600) + "h";
  if (s > 0 && s % 60 == 0) return std::to_string(s / 60) + "m";
  return std::to_string(s) + "s";
}

std::string formatElapsed(std::chrono::nanoseconds d) {
  const int64_t s = wholeSeconds(d);
  char buf[48];
  if (s < 60) {
    snprintf(buf, sizeof buf, "%llds", static_cast<long long>(s));
  } else if (s < 3600) {
    snprintf(buf, sizeof buf, "%lldm%02llds", static_cast<long long>(s / 60),
             static_cast<long long>(s % 60));
  } else {
    // 3725 seconds is 62 minutes, so this gives "1h02m" and drops the 5 seconds.
    snprintf(buf, sizeof buf, "%lldh%02lldm", static_cast<long long>(s / 3600),
             static_cast<long long>(s / 60 % 60));
  }
  return buf;
}

std::string formatAge(std::chrono::nanoseconds d) {
  const int64_t s = wholeSeconds(d);
  if (s < 60) return std::to_string(s) + "s";
  if (s < 3600) return std::to_string(s / 60) + "m";
  if (s < 86400) return std::to_string(s / 3600) + "h";
  return std::to_string(s / 86400) + "d";
}

}  // namespace lumbrel
