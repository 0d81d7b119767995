/*
 * Covers quoting, the choice between plain and quoted display, and the search for control
 * characters, including C1 controls and bytes that are not UTF-8.
 */
#include "base/quote.h"

#include <gtest/gtest.h>

namespace lumbrel {
namespace {

TEST(QuoteTest, Cases) {
  // The raw strings show the escapes as they are printed. The input that starts with a NUL byte is
  // built with an explicit length, because a plain literal would end there.
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},
      {"\xc2\x85", R"("\u0085")"},
      {"\xff\xc3", R"("\xff\xc3")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // a surrogate is not UTF-8
      {"...", R"("...")"},
  };
  for (const Case& c : cases) EXPECT_EQ(quoteText(c.in), c.want) << c.want;
}

TEST(DisplayText, EscapesOnlyWhatNeedsIt) {
  EXPECT_EQ(displayText("jq"), "jq");
  EXPECT_EQ(displayText("with space"), "with space");
  EXPECT_EQ(displayText("gr\xc3\xbc\xc3\x9f"), "gr\xc3\xbc\xc3\x9f");
  EXPECT_EQ(displayText("a\tb"), "\"a\\tb\"");
  // The escape byte forces the quoted form, so the colour sequence shows as text instead of
  // reaching a terminal.
  EXPECT_EQ(displayText("\x1b[31mred"), "\"\\x1b[31mred\"");
  EXPECT_EQ(displayText("bad\xff"), "\"bad\\xff\"");
  EXPECT_EQ(displayText("q\"uote"), "\"q\\\"uote\"");
}

TEST(HasControlCharacter, Cases) {
  struct Case {
    std::string in;
    bool want;
  } cases[] = {
      {"", false},
      {"plain text ~", false},
      {"caf\xc3\xa9 \xc2\xa0", false},  // U+00A0 is the first after C1
      {"q\"uote\\", false},
      {"\xff\xc3", false},  // not UTF-8, but no control either
      {std::string("a\0b", 3), true},
      {"tab\t", true},
      {"\x1b]0;title\a", true},
      {"cr\r", true},
      {"\x7f", true},
      {"\xc2\x80", true},
      {"\xc2\x9f", true},
      {"\xff\x1f", true},
  };
  for (const Case& c : cases) {
    // The input is quoted in the failure message so that its control characters stay readable.
    EXPECT_EQ(hasControlCharacter(c.in), c.want) << quoteText(c.in);
  }
}

}  // namespace
}  // namespace lumbrel
