/*
 * Checks that LimitReader passes a stream that fits, fails with the given error on one that is
 * longer, and leaves the source's own errors alone, with readUpTo driving the reads.
 */
#include "base/io.h"

#include <gtest/gtest.h>

#include <string>

#include "fakes.h"

namespace lumbrel {
namespace {

TEST(LimitReaderTest, PassesAtMostTheLimit) {
  const Error over = makeError("too large");
  struct Case {
    std::string data;
    size_t limit;
    bool fits;
  };
  const Case cases[] = {
      {"", 0, true},
      {"x", 0, false},
      {"hello", 5, true},
      {"hello", 6, true},
      {"hello!", 5, false},
      {std::string(100000, 'y'), 100000, true},
      {std::string(100001, 'y'), 100000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.data.size()) + " bytes, limit " +
                 std::to_string(c.limit));
    PieceReader src(c.data, 7);
    LimitReader limited(src, c.limit, over);
    std::string got;
    // The bound lies 10 above the data size, so readUpTo never stops first and the outcome is
    // LimitReader's. For "hello!" with limit 5, `got` holds "hello" when the probe finds "!" and
    // the read fails.
    auto fits = readUpTo(limited, c.data.size() + 10, got);
    if (c.fits) {
      ASSERT_TRUE(fits) << fits.error().message();
      EXPECT_EQ(got, c.data);
    } else {
      ASSERT_FALSE(fits);
      EXPECT_EQ(fits.error(), over);
      EXPECT_EQ(got, c.data.substr(0, c.limit));
    }
  }
}

TEST(LimitReaderTest, ReadFailuresPassUnchanged) {
  const Error failure = makeError("connection reset");
  PieceReader src("abc", 2, failure);
  // Both bounds exceed the three bytes of data, so neither can cause the failure.
  LimitReader limited(src, 10, makeError("too large"));
  std::string got;
  auto r = readUpTo(limited, 100, got);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), failure);
}

}  // namespace
}  // namespace lumbrel
