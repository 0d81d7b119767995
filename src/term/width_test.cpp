/*
 * Runs tables of inputs through the COLUMNS parser and through the choice between window width,
 * COLUMNS and the default of 80.
 */
#include "term/width.h"

#include <gtest/gtest.h>

namespace lumbrel::term {
namespace {

// The last value is one past the largest int64_t, so from_chars reports it out of range.
TEST(WidthTest, ColumnsSetting) {
  struct Case {
    const char* in;
    std::optional<int64_t> want;
  } cases[] = {
      {nullptr, std::nullopt},
      {"", std::nullopt},
      {"abc", std::nullopt},
      {" 40", std::nullopt},
      {"40 ", std::nullopt},
      {"0", std::nullopt},
      {"+0", std::nullopt},
      {"+-4", std::nullopt},
      {"4x", std::nullopt},
      {"+40", 40},
      {"40", 40},
      {"-5", -5},
      {"00012", 12},
      {"9223372036854775808", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(columnsSetting(c.in), c.want) << (c.in ? c.in : "(absent)");
  }
}

// A negative setting parses but is refused here: "-40" gives 80, as does 100001, one past the
// limit.
TEST(WidthTest, TerminalColumns) {
  struct Case {
    int window;
    const char* columns;
    int want;
  } cases[] = {
      {120, "40", 120}, {0, "40", 40},         {0, nullptr, 80},
      {0, "", 80},      {0, "0", 80},          {0, "-40", 80},
      {0, "40x", 80},   {0, " 40", 80},        {0, "999999999999", 80},
      {0, "+40", 40},   {0, "100000", 100000}, {0, "100001", 80},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(terminalColumns(c.window, c.columns), c.want)
        << c.window << " " << (c.columns ? c.columns : "(unset)");
  }
}

}  // namespace
}  // namespace lumbrel::term
