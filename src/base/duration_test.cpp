/*
 * Checks the duration parser and the three formatters with tables of values, mostly at the edges
 * where a unit changes, a value is rounded or the range ends.
 */
#include "base/duration.h"

#include <gtest/gtest.h>

namespace lumbrel {
namespace {

using namespace std::chrono_literals;

TEST(ParseDuration, AcceptsNumbersWithOneUnit) {
  // The last two are the largest whole seconds and days that fit in 64-bit nanoseconds: 106751
  // days are 9223286400 seconds, below the limit of 9223372036. One more of either is refused in
  // the next test.
  const struct {
    const char* text;
    std::chrono::nanoseconds want;
  } cases[] = {
      {"0", 0s},
      {"90", 90s},
      {"1500ms", 1500ms},
      {"30s", 30s},
      {"15m", 15min},
      {"1h", 1h},
      {"2d", 48h},
      {"007s", 7s},
      {"9223372036s", 9223372036s},
      {"106751d", 106751 * 24h},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseDuration(c.text), c.want) << c.text;
  }
}

TEST(ParseDuration, RefusesEverythingElse) {
  for (const char* text :
       {"", "s", "ms", "-1", "+1", "1.5h", "1w", "1 h", " 1", "1h30m", "1H",
        "1MS", "h1", "9223372037s", "106752d", "99999999999999999999"}) {
    EXPECT_EQ(parseDuration(text), std::nullopt) << text;
  }
}

TEST(FormatDuration, LargestUnitThatDivides) {
  // 90 seconds stay in seconds because a minute does not divide them; 1500ms loses its half
  // second, so it would not read back as the same duration.
  const struct {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {
      {0s, "0s"},  {90s, "90s"},   {3600s, "1h"},
      {48h, "2d"}, {1500ms, "1s"}, {-5s, "0s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatDuration(c.d), c.want) << c.d.count();
  }
}

TEST(FormatElapsed, TwoUnitsRoundedDown) {
  // Hours are the largest unit here, so 360000 seconds stay "100h00m" and do not turn into days.
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {
      {-5s, "0s"},      {999ms, "0s"},    {59s, "59s"},
      {60s, "1m00s"},   {65s, "1m05s"},   {3599s, "59m59s"},
      {3600s, "1h00m"}, {3725s, "1h02m"}, {360000s, "100h00m"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(formatElapsed(c.d), c.want) << c.d.count();
  }
}

constexpr int64_t kS = 1000000000;
using ns = std::chrono::nanoseconds;

TEST(FormatAge, WholeLargestUnit) {
  EXPECT_EQ(formatAge(ns(-5 * kS)), "0s");
  // One nanosecond short of a minute, which must not round up to "1m".
  EXPECT_EQ(formatAge(ns(59 * kS + kS - 1)), "59s");
  EXPECT_EQ(formatAge(ns(60 * kS)), "1m");
  EXPECT_EQ(formatAge(ns(3599 * kS)), "59m");
  EXPECT_EQ(formatAge(ns(7200 * kS)), "2h");
  EXPECT_EQ(formatAge(ns(86400 * 3 * kS)), "3d");
}

}  // namespace
}  // namespace lumbrel
