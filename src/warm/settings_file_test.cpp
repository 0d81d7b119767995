/*
 * Checks the settings-file rules against tables of inputs and expected results: single lines,
 * whole texts, owner and mode bits, and the choice of the user's directory. Parsed lines are
 * flattened into short strings, so that one comparison covers the kind, the name, the value and
 * the problem. Texts, status records and environments are built in memory, so the results do not
 * depend on the machine's own files or variables.
 */
#include "warm/settings_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lumbrel::lite {
namespace {

// Copies by size, since a Str is a view that need not end in NUL.
std::string str(Str s) { return std::string(s.data, s.size); }

// What a line reads as: "-" ignored, "NAME=[VALUE]" a setting, "!PROBLEM"
// malformed.
std::string shown(const SettingsLine& l) {
  switch (l.kind) {
    case SettingsLine::kIgnored:
      return "-";
    case SettingsLine::kSetting:
      return str(l.name) + "=[" + str(l.value) + "]";
    case SettingsLine::kMalformed:
      return std::string("!") + l.problem;
  }
  // Each enumerator returns above; this serves a `kind` outside them.
  return "?";
}

TEST(SettingsLineTest, ReadsTheFormat) {
  // "A=" and 4096 bytes of value make 4098, over the limit of 4096, which is tested before the
  // content is looked at.
  const std::string longLine = "A=" + std::string(kMaxSettingsLine, 'x');
  const struct {
    std::string line;
    std::string want;
  } cases[] = {
      {"", "-"},
      {"   \t ", "-"},
      {"# a comment", "-"},
      {"   # indented comment = x", "-"},
      {"\r", "-"},
      {"LUMBREL_BIN_HOST=https://h", "LUMBREL_BIN_HOST=[https://h]"},
      {"LUMBREL_BIN_HOST = https://h", "LUMBREL_BIN_HOST=[https://h]"},
      {"\t LUMBREL_MAX_AGE\t=\t1h \t", "LUMBREL_MAX_AGE=[1h]"},
      // The value stands as it is between its outer blanks: "=" and "#"
      // inside it are its own.
      {"K = a = b # c", "K=[a = b # c]"},
      {"K = https://h/#frag", "K=[https://h/#frag]"},
      {"K = \"quoted\"", "K=[\"quoted\"]"},
      {"K =", "K=[]"},
      {"K=   ", "K=[]"},
      {"K = v\r", "K=[v]"},
      {"K = v \r", "K=[v]"},
      {"lower_case9 = v", "lower_case9=[v]"},
      {"K = v\xc3\xa9", "K=[v\xc3\xa9]"},
      {"LUMBREL_BIN_HOST", "!expected NAME = value"},
      {"  just words  ", "!expected NAME = value"},
      {"= value", "!no name before \"=\""},
      {"  = value", "!no name before \"=\""},
      {"TWO WORDS = v", "!not a setting's name (letters, digits and \"_\")"},
      {"9LIVES = v", "!not a setting's name (letters, digits and \"_\")"},
      {"export K = v", "!not a setting's name (letters, digits and \"_\")"},
      {"K-1 = v", "!not a setting's name (letters, digits and \"_\")"},
      {std::string("K = a\0b", 7), "!a control character in the line"},
      {"K = a\x1b[31m", "!a control character in the line"},
      {"K = a\rb", "!a control character in the line"},
      {"K = a\x7f", "!a control character in the line"},
      {longLine, "!the line is longer than 4096 bytes"},
  };
  for (const auto& c : cases) {
    // The explicit size carries the NUL inside "K = a\0b" to the parser; a Str made from the
    // pointer alone would end at "K = a" and read as a valid setting.
    EXPECT_EQ(shown(parseSettingsLine(Str(c.line.data(), c.line.size()))),
              c.want)
        << c.line;
  }
}

TEST(SettingsLineTest, ReadsAWholeText) {
  const struct {
    std::string text;
    std::vector<std::string> want;  // "LINE:NAME=VALUE" visited
    size_t bad;
    std::string problem;
  } cases[] = {
      {"", {}, 0, ""},
      {"# only\n\n", {}, 0, ""},
      // CRLF lines; no newline at the end.
      {"A = 1\r\n# c\r\nB = 2", {"1:A=1", "3:B=2"}, 0, ""},
      // A name given twice is visited twice, in order: the later wins.
      {"A = 1\nA = 2\n", {"1:A=1", "2:A=2"}, 0, ""},
      // Unknown names are the caller's business: visited like any.
      {"NOT_KNOWN = x\n", {"1:NOT_KNOWN=x"}, 0, ""},
      // The first malformed line stops the reading.
      {"A = 1\nbroken\nB = 2\n", {"1:A=1"}, 2, "expected NAME = value"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    // Stays null when the text reads, as only a malformed line sets it; the last comparison turns
    // null into the empty text.
    const char* problem = nullptr;
    size_t bad = readSettingsText(
        Str(c.text.data(), c.text.size()),
        [&](size_t line, const SettingsLine& l) {
          got.push_back(std::to_string(line) + ":" + str(l.name) + "=" +
                        str(l.value));
        },
        &problem);
    EXPECT_EQ(got, c.want) << c.text;
    EXPECT_EQ(bad, c.bad) << c.text;
    EXPECT_EQ(problem ? problem : "", c.problem) << c.text;
  }
}

// The reader is user 1000. Mode 0664 fails by the group's write bit and 0646 by the others';
// root's ownership does not excuse either, so 01777 and 0775 fail too.
TEST(SettingsLineTest, TrustsRootAndTheUserAlone) {
  const struct {
    unsigned owner;
    unsigned mode;
    bool want;
  } cases[] = {
      {1000, 0644, true},  {0, 0644, true},     {0, 0755, true},
      {1000, 0600, true},  {1001, 0644, false}, {1000, 0664, false},
      {1000, 0646, false}, {0, 01777, false},   {0, 0775, false},
  };
  for (const auto& c : cases) {
    struct stat st = {};
    st.st_uid = c.owner;
    st.st_mode = c.mode;
    EXPECT_EQ(isTrustedSettingsStatus(st, 1000), c.want)
        << c.owner << " " << std::oct << c.mode;
  }
}

TEST(SettingsLineTest, FindsTheUsersDirectory) {
  const struct {
    std::vector<const char*> env;
    std::string want;
  } cases[] = {
      {{"HOME=/home/u"}, "/home/u/.config/lumbrel"},
      {{"HOME=/home/u/", "XDG_CONFIG_HOME=/cfg"}, "/cfg/lumbrel"},
      // Empty or relative: as unset.
      {{"HOME=/home/u", "XDG_CONFIG_HOME="}, "/home/u/.config/lumbrel"},
      {{"HOME=/home/u", "XDG_CONFIG_HOME=rel/cfg"}, "/home/u/.config/lumbrel"},
      {{"XDG_CONFIG_HOME=/x//y/"}, "/x/y/lumbrel"},
      {{"HOME=relative"}, ""},
      {{}, ""},
  };
  for (const auto& c : cases) {
    std::vector<char*> envp;
    for (const char* e : c.env) envp.push_back(const_cast<char*>(e));
    // The lookup takes no count, so the null pointer has to end the array; the row without
    // variables consists of it alone.
    envp.push_back(nullptr);
    char buf[64];
    size_t len = userSettingsDir(envp.data(), buf, sizeof buf);
    // kNone is the largest size_t and must not be used as a length.
    EXPECT_EQ(std::string(buf, len == kNone ? 0 : len), c.want);
  }
  char* envp[] = {const_cast<char*>("HOME=/a/very/long/home/directory"),
                  nullptr};
  // The full path takes 43 bytes and a terminator, far more than the 16 here.
  char small[16];
  EXPECT_EQ(userSettingsDir(envp, small, sizeof small), kNone);
}

}  // namespace
}  // namespace lumbrel::lite
