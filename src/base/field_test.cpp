/*
 * Runs a table of header values, accepted and refused, through the check.
 */
#include "base/field.h"

#include <gtest/gtest.h>

#include <string>

namespace lumbrel {
namespace {

TEST(SendableFieldValueTest, Cases) {
  struct Case {
    // A std::string with an explicit length keeps the embedded NUL case at three bytes; a C string
    // would end at "a".
    std::string value;
    bool ok;
  } cases[] = {
      {"", true},
      {"\"v1\"", true},
      {"Tue, 15 Dec 2026 10:00:00 GMT", true},
      {"a\tb", true},
      {"\"caf\xc3\xa9\"", true},
      {"\"\x80\xff\"", true},
      {"\"a\x01"
       "b\"",
       false},
      {"a\rb", false},
      {"a\nb", false},
      {std::string("a\0b", 3), false},
      {"a\x7f", false},
      {"\x1b[2J", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sendableFieldValue(c.value), c.ok) << c.value;
  }
}

}  // namespace
}  // namespace lumbrel
