/*
 * Exercises the rules for tool names and texts, and what an existing entry keeps when its tool is
 * published again, purely in memory: the file names and digests are made-up text. Each test walks
 * a table of cases and puts the case or the message into the failure output, so that one failing
 * row can be told from the others.
 */
#include "publish/changes.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace lumbrel {
namespace {

TEST(CheckToolNameTest, AcceptsWhatTheLauncherCanRun) {
  // The byte escapes are UTF-8: c3 a9 is an accented e and c2 a0 a no-break space, so neither is
  // taken for a control character.
  for (const char* name : {"a", "x-", "...", "a.b", "with blank", "caf\xc3\xa9",
                           "lumbrel-zsh", "q\"uote\\", "\xc2\xa0nbsp"}) {
    EXPECT_FALSE(checkToolName(name)) << name;
  }
  // 7f is DEL, and c2 80 is a control character that takes two bytes in UTF-8: looking for single
  // bytes below 20 hex would miss both.
  for (const char* name :
       {"\t", "a\nb", "\x7f", "\xc2\x80", "end\x1b", "-x", "--help"}) {
    EXPECT_TRUE(checkToolName(name)) << name;
  }
}

TEST(CheckChangesTest, VersionAndDescriptionBounds) {
  struct Case {
    std::optional<std::string> version, description;
    const char* problem;  // part of the message; null: accepted
  };
  // Lengths sit on both sides of each bound: 64 and 65 bytes for a version, 200 and 201 for a
  // description.
  const Case cases[] = {
      {"1.7.1", "JSON processor", nullptr},
      {"", "", nullptr},
      {std::string(64, '1'), std::string(200, 'd'), nullptr},
      {std::string(65, '1'), {}, "version \"1111"},
      {"1 2", {}, "it contains a blank"},
      {"1\n2", {}, "it contains a control character"},
      {"v\xc3\xa9", {}, "other than printable ASCII"},
      {{}, std::string(201, 'd'), "it is longer than 200 bytes"},
      {{}, "two\nlines", "it must be one line"},
      {{}, "bad \xff", "not valid UTF-8"},
  };
  for (const Case& c : cases) {
    Changes changes;
    ToolChange tool;
    tool.name = "jq";
    tool.file = "f";
    tool.version = c.version;
    tool.description = c.description;
    changes.tools.push_back(tool);
    Error err = checkChanges(changes);
    if (c.problem == nullptr) {
      EXPECT_FALSE(err) << err.message();
    } else {
      // Ends the test when no error came, since the checks below read its message.
      ASSERT_TRUE(err) << c.problem;
      EXPECT_NE(err.message().find(c.problem), std::string::npos)
          << err.message();
      EXPECT_NE(err.message().find("for tool \"jq\""), std::string::npos)
          << err.message();
    }
  }
}

// A version describes content: replacing the content without one drops
// it; the description stays until changed.
TEST(ApplyChangesTest, VersionFollowsTheContent) {
  Index old;
  old.Programs["jq"] = {"d1", "", false, "1.7.0", "JSON processor"};
  struct Case {
    const char* name;
    std::string digest;
    std::optional<std::string> version, description;
    std::string wantVersion, wantDescription;
  };
  const Case cases[] = {
      {"same content keeps both", "d1", {}, {}, "1.7.0", "JSON processor"},
      {"new content drops the version", "d2", {}, {}, "", "JSON processor"},
      {"new content, new version",
       "d2",
       "1.7.1",
       {},
       "1.7.1",
       "JSON processor"},
      {"cleared", "d1", "", "", "", ""},
      {"new description", "d1", {}, "jq", "1.7.0", "jq"},
  };
  for (const Case& c : cases) {
    Changes changes;
    ToolChange tool;
    tool.name = "jq";
    tool.version = c.version;
    tool.description = c.description;
    changes.tools.push_back(tool);
    // One ToolFile for the one tool, in the same order; its digest decides whether the content
    // counts as unchanged.
    std::vector<ToolFile> files(1);
    files[0].digest = c.digest;
    std::vector<std::string> notes;
    auto next = applyChanges(old, changes, files, notes);
    ASSERT_TRUE(next) << c.name << ": " << next.error().message();
    const Program& got = next->Programs.at("jq");
    EXPECT_EQ(got.Version, c.wantVersion) << c.name;
    EXPECT_EQ(got.Description, c.wantDescription) << c.name;
  }
}

}  // namespace
}  // namespace lumbrel
