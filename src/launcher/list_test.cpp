/*
 * Pins down the width taken from a COLUMNS value and the exact bytes of the formatted listing. The
 * indexes are built in memory and handed straight to formatList, so neither the cache nor the
 * network takes part.
 */
#include "launcher/list.h"

#include <gtest/gtest.h>

namespace lumbrel {
namespace {

// The whole text has to be a decimal number with an optional sign, so blanks or trailing letters
// give 80. Zero gives 80 too, but negative widths are kept. The last rows sit on both sides of the
// int64_t limits: one step beyond either limit falls back to 80 instead of being clamped.
TEST(ListTest, Width) {
  struct Case {
    const char* in;
    int64_t want;
  } cases[] = {
      {nullptr, 80},
      {"", 80},
      {"abc", 80},
      {" 40", 80},
      {"40 ", 80},
      {"0", 80},
      {"+0", 80},
      {"-0", 80},
      {"+", 80},
      {"-", 80},
      {"4x", 80},
      {"+40", 40},
      {"40", 40},
      {"-5", -5},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", 80},
      {"-9223372036854775808", INT64_MIN},
      {"-9223372036854775809", 80},
      {"00012", 12},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(listWidth(c.in), c.want) << (c.in ? c.in : "(absent)");
  }
}

// Of entries with the same name or key the last one wins, since each is assigned through
// operator[].
Index makeIndex(
    std::initializer_list<std::pair<std::string, Program>> progs,
    std::initializer_list<std::pair<std::string, std::string>> sections = {}) {
  Index index;
  for (auto& [name, p] : progs) index.Programs[name] = p;
  for (auto& [key, title] : sections) index.Sections[key] = title;
  return index;
}

// String literals, so that they join with the neighbouring text in the table. They have to match
// the colour codes that formatList writes.
#define BLUE "\x1b[34m"
#define RESET "\x1b[0m"

TEST(ListTest, Format) {
  // The worked example: names of 5, 4 and 5 bytes.
  Index three = makeIndex({{"aaaaa", {"", "s", false}},
                           {"bbbb", {"", "s", false}},
                           {"ccccc", {"", "s", false}}},
                          {{"s", "Tools"}});
  // Sections sort by key, not by title: "", "Z" (0x5a), "a" (0x61), then the key starting with
  // 0xc3. That last key has no title, so its heading is a bare colon.
  Index order = makeIndex({{"b", {}},
                           {"B", {}},
                           {"1", {}},
                           {"\xc3\xa9t\xc3\xa9", {}},
                           {"x", {"", "Z", false}},
                           {"y", {"", "a", false}},
                           {"z", {"", "\xc3\xa9", false}}},
                          {{"", "Misc"}, {"a", "Small"}, {"Z", "Capital"}});
  // Names and titles that would drive the terminal; the escaped names are
  // 10, 5 and 1 bytes wide, where the raw ones are 4, 2 and 1.
  Index hostile = makeIndex({{"a\x1b[2J", {"", "s", false}},
                             {"b\a", {"", "s", false}},
                             {"c", {"", "s", false}},
                             {"d\r", {"", "\x1b", false}}},
                            {{"s", "T\x1b]0;owned\a"}, {"\x1b", "\r\xc2\x9b"}});
  // Names measured in terminal columns: 5 and 4 columns (10 and 4 bytes),
  // and a wide one of 4 columns.
  Index wide =
      makeIndex({{"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", {"", "s", false}},
                 {"bbbb", {"", "s", false}},
                 {"\xe6\x97\xa5\xe6\x9c\xac", {"", "s", false}}},
                {{"s", "Tools"}});
  // The section "unused" has a title but no tools, and must not appear in the output.
  Index boring =
      makeIndex({{"dull", {"", "s", true}}, {"fun", {"", "s", false}}},
                {{"s", "S"}, {"unused", "Unused"}});
  // A name takes its columns plus one for the blank before it. At width 11, "aaaaa" uses 6 and
  // "bbbb" brings the line to 11, which still fits; at width 10 it wraps. At width 5 even the
  // first name needs 6, so a line break precedes it and an empty line follows the heading. In the
  // "columns" case the accented name fits after "bbbb" (5 + 5 + 1 = 11), which its 10 bytes would
  // not.
  struct Case {
    const char* what;
    const Index* index;
    int64_t width;
    bool boring;
    std::string want;
  } cases[] = {
      {"width 11", &three, 11, false,
       BLUE "Tools:" RESET "\n aaaaa bbbb\n ccccc\n"},
      {"width 10", &three, 10, false,
       BLUE "Tools:" RESET "\n aaaaa\n bbbb\n ccccc\n"},
      {"negative width", &three, -1, false,
       BLUE "Tools:" RESET "\n\n aaaaa\n bbbb\n ccccc\n"},
      {"name longer than the width", &three, 5, false,
       BLUE "Tools:" RESET "\n\n aaaaa\n bbbb\n ccccc\n"},
      {"byte order", &order, 80, false,
       BLUE "Misc:" RESET "\n 1 B b \xc3\xa9t\xc3\xa9\n" BLUE "Capital:" RESET
            "\n x\n" BLUE "Small:" RESET "\n y\n" BLUE ":" RESET "\n z\n"},
      {"escaped", &hostile, 16, false,
       BLUE "\"\\r\\u009b\":" RESET "\n \"d\\r\"\n" BLUE
            "\"T\\x1b]0;owned\\a\":" RESET "\n \"a\\x1b[2J\"\n \"b\\a\" c\n"},
      {"columns", &wide, 11, false,
       BLUE "Tools:" RESET "\n bbbb \xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\n"
            " \xe6\x97\xa5\xe6\x9c\xac\n"},
      {"boring hidden", &boring, 80, false, BLUE "S:" RESET "\n fun\n"},
      {"boring shown", &boring, 80, true, BLUE "S:" RESET "\n dull fun\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(formatList(*c.index, c.width, c.boring), c.want) << c.what;
  }
  // Without a tool to show there is no heading either: a section whose only tool is boring is left
  // out entirely.
  EXPECT_EQ(formatList(Index{}, 80, false), "");
  EXPECT_EQ(formatList(makeIndex({{"d", {"", "", true}}}), 80, false), "");
}

}  // namespace
}  // namespace lumbrel
