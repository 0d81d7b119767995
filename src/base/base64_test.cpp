/*
 * Checks base64 both ways on inputs of zero to six bytes, covering each padding length.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lumbrel {
namespace {

TEST(Base64, RoundTripsAndRejectsNonCanonicalText) {
  for (const std::string& bytes :
       std::vector<std::string>{"", "f", "fo", "foo", "foob", "fooba", "foobar",
                                std::string("\0\xff\x10", 3)}) {
    auto decoded = base64Decode(base64Encode(bytes));
    ASSERT_TRUE(decoded) << bytes;
    EXPECT_EQ(*decoded, bytes);
  }
  EXPECT_EQ(base64Encode("foobar"), "Zm9vYmFy");
  EXPECT_EQ(base64Encode("fo"), "Zm8=");
  // These have a wrong length, leftover bits, misplaced padding or foreign characters; in "Zg=a"
  // the padding is followed by a letter.
  for (const char* bad :
       {"Zm8", "Zm9=", "Z===", "Zm=8", "Zm8!", "Zm 8", "Zg=a"}) {
    EXPECT_FALSE(base64Decode(bad)) << bad;
  }
}

}  // namespace
}  // namespace lumbrel
