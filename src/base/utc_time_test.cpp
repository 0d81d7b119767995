/*
 * Checks the UTC text form in both directions: each listed instant must format to its text and
 * parse back to the same number, and malformed or impossible texts must be refused.
 */
#include "base/utc_time.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lumbrel {
namespace {

TEST(UtcTime, FormatsAndParsesStrictly) {
  struct {
    int64_t seconds;
    const char* text;
  } cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {951782400, "2000-02-29T00:00:00Z"},
      {1781552673, "2026-06-15T19:44:33Z"},
      {4107542399, "2100-02-28T23:59:59Z"},
      {253402300799, "9999-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatUtcTime(c.seconds), c.text);
    EXPECT_EQ(parseUtcTime(c.text), c.seconds) << c.text;
  }
  // The year 2100 is no leap year, as a century not divisible by 400, and the sign in "+026" keeps
  // the length at 20 yet is no digit.
  for (const char* bad :
       {"", "2026-06-15T19:44:33", "2026-06-15 19:44:33Z",
        "2026-06-15T19:44:33+00:00", "2026-6-15T19:44:33Z",
        "1969-12-31T23:59:59Z", "2026-13-01T00:00:00Z", "2026-02-29T00:00:00Z",
        "2100-02-29T00:00:00Z", "2026-04-31T00:00:00Z", "2026-06-15T24:00:00Z",
        "2026-06-15T19:60:00Z", "2026-06-15T19:44:60Z", "+026-06-15T19:44:33Z",
        "2026-06-15T19:44:33z"}) {
    EXPECT_FALSE(parseUtcTime(bad)) << bad;
  }
}

}  // namespace
}  // namespace lumbrel
