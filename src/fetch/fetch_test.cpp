/*
 * Checks three helpers of the fetch code with fixed inputs, each test independent of the others
 * and without a cache or a host list.
 */
#include "fetch/fetch.h"

#include <gtest/gtest.h>

#include <optional>

namespace lumbrel {
namespace {

using namespace std::chrono_literals;

TEST(FetchTest, ParseTimeout) {
  struct Case {
    const char* text;
    std::optional<std::chrono::nanoseconds> want;
  } cases[] = {
      {"1500ms", 1500ms}, {"30s", 30s}, {"90", 90s},
      {"2m", 2min},       {"1h", 1h},   {"8784h", 8784h},
      {"8785h", {}},      {"0s", {}},   {"0", {}},
      {"", {}},           {"s", {}},    {"-1s", {}},
      {"1.5s", {}},       {"10 s", {}}, {" 10s", {}},
      {"1m30s", {}},      {"1d", 24h},  {"366d", 366 * 24h},
      {"367d", {}},       {"1S", {}},   {"99999999999999999999s", {}},
  };
  // The upper bound is inclusive: 8784h is 366 times 24 hours and passes, while 8785h is one hour
  // over and gives nullopt, as zero does.
  for (const Case& c : cases) {
    EXPECT_EQ(parseTimeout(c.text), c.want) << c.text;
  }
}

TEST(FetchTest, TrimBaseURL) {
  EXPECT_EQ(trimBaseURL("https://h"), "https://h");
  EXPECT_EQ(trimBaseURL("https://h/"), "https://h");
  EXPECT_EQ(trimBaseURL("https://h/p//"), "https://h/p");
  EXPECT_EQ(trimBaseURL(""), "");
}

// A failure unrelated to the base URL comes back equal, and no error stays no error.
TEST(FetchTest, ExplainBaseURLLeavesOtherErrorsAlone) {
  Error err = makeError("GET u failed: 404 Not Found");
  EXPECT_TRUE(explainBaseURL(err, true) == err);
  EXPECT_FALSE(explainBaseURL(Error(), false));
}

}  // namespace
}  // namespace lumbrel
