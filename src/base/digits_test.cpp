/*
 * Checks parseDecimal against a table of texts, limits and expected values.
 */
#include "base/digits.h"

#include <gtest/gtest.h>

namespace lumbrel {
namespace {

// The limit itself is accepted and one more is refused; 18446744073709551616 is one past what 64
// bits hold, so it fails in the conversion.
TEST(ParseDecimalTest, Cases) {
  const std::optional<uint64_t> none;
  struct Case {
    std::string text;
    uint64_t max;
    std::optional<uint64_t> want;
  } cases[] = {
      {"0", 10, 0},
      {"007", 10, 7},
      {"10", 10, 10},
      {"11", 10, none},
      {"18446744073709551615", UINT64_MAX, UINT64_MAX},
      {"18446744073709551616", UINT64_MAX, none},
      {"", 10, none},
      {"+1", 10, none},
      {"-1", 10, none},
      {" 1", 10, none},
      {"1 ", 10, none},
      {"1a", 10, none},
      {"0x1", 10, none},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseDecimal(c.text, c.max), c.want) << c.text;
  }
}

}  // namespace
}  // namespace lumbrel
