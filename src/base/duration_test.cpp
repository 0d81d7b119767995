#include "base/duration.h"

#include <gtest/gtest.h>

namespace lumbrel {
namespace {

using namespace std::chrono_literals;

TEST(ParseDuration, AcceptsNumbersWithOneUnit) {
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

}  // namespace
}  // namespace lumbrel
