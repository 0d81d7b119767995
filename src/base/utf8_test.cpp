/*
 * Runs the validator over whole texts, valid and not, including ones whose first non-ASCII byte
 * follows a skipped block.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace lumbrel {
namespace {

TEST(Utf8Test, IsValid) {
  struct Case {
    std::string text;
    bool valid;
  };
  // "eight by" fills exactly one block of eight and "sixteen bytes..." two, so the sequence after
  // each is the first thing decoded singly.
  const Case cases[] = {
      {"", true},
      {"plain", true},
      {"\xc3\xa9", true},
      {"\xf0\x9f\x98\x80", true},
      {"\xf4\x8f\xbf\xbf", true},   // U+10FFFF
      {"\xc0\xaf", false},          // overlong "/"
      {"\xed\xa0\x80", false},      // surrogate
      {"\xe2\x82", false},          // cut short
      {"\xf4\x90\x80\x80", false},  // beyond U+10FFFF
      {"ok\xff", false},
      {"\x80", false},
      {"eight by\xc3\xa9 and more", true},  // past the ASCII fast path
      {"sixteen bytes...\xe2\x82", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isValidUtf8(c.text), c.valid) << testing::PrintToString(c.text);
  }
}

}  // namespace
}  // namespace lumbrel
