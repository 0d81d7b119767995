#include "term/text.h"

#include <gtest/gtest.h>

namespace lumbrel::term {
namespace {

TEST(TextTest, Columns) {
  struct Case {
    const char* text;
    size_t want;
  } cases[] = {
      {"", 0},
      {"jq", 2},
      {"gr\xc3\xbc\xc3\x9f", 4},        // narrow letters: one each
      {"\xe6\x97\xa5\xe6\x9c\xac", 4},  // CJK: two each
      {"\xef\xbc\xa1", 2},              // fullwidth A
      {"\xf0\x9f\x98\x80", 2},          // emoji
      {"a\xff\x85", 3},                 // stray bytes: one each
      {"\xe2\x94\x80", 1},              // box drawing
  };
  for (const Case& c : cases) {
    EXPECT_EQ(textColumns(c.text), c.want) << c.text;
  }
}

TEST(TextTest, Shorten) {
  const std::string wide = "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e";  // 6 cols
  EXPECT_EQ(shortenEnd("abcdefgh", 8), "abcdefgh");
  EXPECT_EQ(shortenEnd("abcdefgh", 7), "abcd...");
  EXPECT_EQ(shortenEnd("abcdefgh", 2), "ab");
  EXPECT_EQ(shortenMiddle("abcdefghij", 7), "ab...ij");
  // A wide character is never cut in two, nor let past the limit.
  EXPECT_EQ(shortenEnd(wide, 5), "\xe6\x97\xa5...");
  EXPECT_EQ(shortenEnd(wide, 2), "\xe6\x97\xa5");
  EXPECT_EQ(tailColumns(wide, 3), "\xe8\xaa\x9e");
  EXPECT_EQ(headColumns(wide, 1), "");
  EXPECT_EQ(padLeft("\xe6\x97\xa5", 4), "  \xe6\x97\xa5");
  EXPECT_EQ(sanitize("a\x1b\xc2\x85\xff\xc3\xa9"), "a???\xc3\xa9");
}

}  // namespace
}  // namespace lumbrel::term
