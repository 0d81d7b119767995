#include "cachetool/format.h"

#include <gtest/gtest.h>

namespace lumbrel {
namespace {

constexpr int64_t kS = 1000000000;

TEST(FormatAge, WholeLargestUnit) {
  EXPECT_EQ(formatAge(-5 * kS), "0s");
  EXPECT_EQ(formatAge(59 * kS + kS - 1), "59s");
  EXPECT_EQ(formatAge(60 * kS), "1m");
  EXPECT_EQ(formatAge(3599 * kS), "59m");
  EXPECT_EQ(formatAge(7200 * kS), "2h");
  EXPECT_EQ(formatAge(86400 * 3 * kS), "3d");
}

TEST(ValidUtf8, ReplacesBadBytes) {
  EXPECT_EQ(validUtf8("ok \xc3\xa9"), "ok \xc3\xa9");
  EXPECT_EQ(validUtf8("a\xff"
                      "b"),
            "a\xef\xbf\xbd"
            "b");
  EXPECT_EQ(validUtf8("\xc3"), "\xef\xbf\xbd");                  // cut short
  EXPECT_EQ(validUtf8("\xc0\xaf"), "\xef\xbf\xbd\xef\xbf\xbd");  // overlong
  EXPECT_EQ(validUtf8("\xed\xa0\x80"),                           // surrogate
            "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");
}

}  // namespace
}  // namespace lumbrel
