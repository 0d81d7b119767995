/*
 * Checks that validUtf8 keeps well-formed text and replaces bad bytes one for one.
 */
#include "cachetool/format.h"

#include <gtest/gtest.h>

namespace lumbrel {
namespace {

TEST(ValidUtf8, ReplacesBadBytes) {
  EXPECT_EQ(validUtf8("ok \xc3\xa9"), "ok \xc3\xa9");
  // The literal is split because the hex escape would otherwise take the b as a further digit.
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
