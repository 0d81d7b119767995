/*
 * Runs small manifests through the parser and compares the resulting tools, sections and error
 * texts in full, then checks how splitByPlatform shares them out. Line numbers are part of the
 * expected errors, so blank and comment lines in the inputs matter. The last test goes one step
 * further and resolves the compression options of parsed tools with toolCompression.
 */
#include "publish/manifest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lumbrel {
namespace {

TEST(ParseManifestTest, ToolsAndSections) {
  // The input mixes the awkward forms: runs of blanks, escapes, a leading tab, a carriage return
  // before the newline, a "#" inside a field, and a last line without a newline.
  auto changes = parseManifest(
      "# sample tools\n"
      "\n"
      "section dev Developer   tools\n"
      "section \"odd\\\\key\" \"  padded  \" more\n"
      "tool jq bin/jq section=dev   # trailing comment\n"
      "tool old /abs/old boring section=dev\n"
      "\t tool \"with blank\" \"my dir/x\\\"y\"\r\n"
      "tool hash#name a#b\n"
      "tool plain ../up",
      "/m", "tools.manifest");
  // A failed parse holds no value, so the test has to end here rather than go on to dereference
  // it.
  ASSERT_TRUE(changes) << changes.error().message();
  EXPECT_FALSE(changes->exact);
  EXPECT_TRUE(changes->removals.empty());
  // The quoted part keeps its own two blanks on each side, and one more joins it to the next
  // field, hence three before "more".
  EXPECT_EQ(changes->sections,
            (std::map<std::string, std::string>{
                {"dev", "Developer tools"}, {"odd\\key", "  padded   more"}}));
  // Fatal on a mismatch, since the loop below indexes as many tools as it has wanted rows.
  ASSERT_EQ(changes->tools.size(), 5u);
  struct Want {
    const char* name;
    const char* file;
    const char* section;
    bool boring;
  };
  // Relative files are joined to /m and normalized, so ../up becomes /up, while /abs/old stays as
  // given.
  const Want want[] = {
      {"jq", "/m/bin/jq", "dev", false},
      {"old", "/abs/old", "dev", true},
      {"with blank", "/m/my dir/x\"y", "", false},
      {"hash#name", "/m/a#b", "", false},
      {"plain", "/up", "", false},
  };
  for (size_t i = 0; i < std::size(want); ++i) {
    const ToolChange& got = changes->tools[i];
    EXPECT_EQ(got.name, want[i].name);
    EXPECT_EQ(got.file, want[i].file);
    EXPECT_EQ(got.section, want[i].section) << got.name;
    EXPECT_EQ(got.boring, want[i].boring) << got.name;
  }
}

TEST(ParseManifestTest, VersionsAndDescriptions) {
  // The quotes may enclose just the value or the whole option; both give the same kind of field.
  // The section dev is used before the line that defines it, which the parser accepts because it
  // does not look sections up.
  auto changes = parseManifest(
      "tool jq jq version=1.7.1 description=\"JSON processor, \\\"fast\\\"\"\n"
      "tool rg rg \"description=a b\" section=\"dev\"\n"
      "section dev Dev\n"
      "tool fd fd\n",
      "/m", "m");
  ASSERT_TRUE(changes) << changes.error().message();
  ASSERT_EQ(changes->tools.size(), 3u);
  EXPECT_EQ(changes->tools[0].version, "1.7.1");
  EXPECT_EQ(changes->tools[0].description, "JSON processor, \"fast\"");
  EXPECT_EQ(changes->tools[1].version, "");
  EXPECT_EQ(changes->tools[1].description, "a b");
  EXPECT_EQ(changes->tools[1].section, "dev");
  // A tool line gives the whole entry: none given is none.
  EXPECT_EQ(changes->tools[2].version, "");
  EXPECT_EQ(changes->tools[2].description, "");

  // The first line splits well and fails only in the check of the tool's texts. The other two fail
  // while being split, so their messages name no tool. A quote left open ends with its line and
  // does not swallow the next one.
  auto bad = parseManifest(
      "tool a a version=\"1 2\"\n"
      "tool b b description=\"x\n"
      "tool c c description=\"x\"y\n",
      "/m", "m");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "m:1: invalid version \"1 2\" for tool \"a\": it contains a blank\n"
            "m:2: missing closing quote\n"
            "m:3: blank expected after closing quote");
}

TEST(ParseManifestTest, RelativeToCurrentDirectory) {
  auto changes = parseManifest("tool a ./x/a\n", ".", "m");
  ASSERT_TRUE(changes);
  // Joining "." and "./x/a" leaves no "./" in front.
  EXPECT_EQ(changes->tools.at(0).file, "x/a");
}

TEST(ParseManifestTest, ErrorsNameTheLine) {
  struct Case {
    std::string text;
    std::string message;
  };
  // Each input has a single fault, so the whole error is one line. Comments and blank lines are
  // counted, which is why the tool repeated after a blank line is reported at m:3.
  const Case cases[] = {
      {"frob a b\n",
       "m:1: unknown line kind \"frob\" (expected \"tool\" or "
       "\"section\")"},
      {"# c\ntool a\n",
       "m:2: expected: tool NAME FILE [section=KEY] [platform=NAME] [boring] "
       "[version=V] [description=TEXT] [compress=LIST] "
       "[compress-level=LEVEL]"},
      {"section k\n", "m:1: expected: section KEY TITLE"},
      {"tool a x\n\ntool a y\n", "m:3: tool \"a\" already given on line 1"},
      {"section k A\nsection k B\n",
       "m:2: section \"k\" already given on line 1"},
      {"tool a/b x\n", "m:1: invalid tool name \"a/b\": it contains \"/\""},
      {"tool \"\" x\n", "m:1: invalid tool name \"\": it is empty"},
      {"tool .. x\n",
       "m:1: invalid tool name \"..\": \".\" and \"..\" are not tool names"},
      {"tool \"a\tb\" x\n",
       "m:1: invalid tool name \"a\\tb\": it contains a control character"},
      {"tool a x Boring\n",
       "m:1: unknown tool option \"Boring\" (expected "
       "section=KEY, platform=NAME, boring, version=V, description=TEXT, "
       "compress=LIST or compress-level=LEVEL)"},
      {"tool a x compress=zstd\n",
       "m:1: unknown compression \"zstd\" (expected br, gz or none, "
       "comma-separated)"},
      {"tool a x compress=none,gz\n", "m:1: compression \"none\" goes alone"},
      {"tool a x compress-level=max\n",
       "m:1: unknown compression level \"max\" (expected fast, default or "
       "best)"},
      {"tool a x platform=linux-x86\n",
       "m:1: unknown platform \"linux-x86\" (expected linux-amd64 or "
       "linux-arm64)"},
      {"tool a x platform=linux-arm64\ntool a y platform=linux-arm64\n",
       "m:2: tool \"a\" for linux-arm64 already given on line 1"},
      {"tool \"a x\n", "m:1: missing closing quote"},
      {"tool \"a\"b x\n", "m:1: blank expected after closing quote"},
  };
  for (const Case& c : cases) {
    auto changes = parseManifest(c.text, "/", "m");
    ASSERT_FALSE(changes) << c.text;
    EXPECT_EQ(changes.error().message(), c.message);
  }
}

TEST(ParseManifestTest, EveryErrorIsReported) {
  auto changes = parseManifest(
      "tool -a x\nsection ok Fine\nfrob\ntool b y \"section=b c\"\n", "/", "m");
  ASSERT_FALSE(changes);
  EXPECT_EQ(changes.error().message(),
            "m:1: invalid tool name \"-a\": it starts with \"-\", which the "
            "launcher takes for an option\n"
            "m:3: unknown line kind \"frob\" (expected \"tool\" or "
            "\"section\")\n"
            "m:4: section key \"b c\" contains a blank");
}

// The name b may come twice because its lines name different platforms.
TEST(ParseManifestTest, EachLineNamesItsPlatform) {
  auto changes = parseManifest(
      "tool a x\ntool b y platform=linux-arm64 boring\n"
      "tool b z platform=linux-amd64\n",
      "/", "m");
  ASSERT_TRUE(changes) << changes.error().message();
  // The parser leaves the platform of the changes empty; splitByPlatform sets it.
  EXPECT_EQ(changes->platform, "");
  ASSERT_EQ(changes->tools.size(), 3u);
  EXPECT_EQ(changes->tools[0].platform, "");
  EXPECT_EQ(changes->tools[1].platform, "linux-arm64");
  EXPECT_EQ(changes->tools[2].platform, "linux-amd64");
}

TEST(SplitByPlatformTest, EachPlatformNamedGetsItsTools) {
  struct Case {
    const char* text;
    const char* run;
    bool runNamed;
    // Per platform named, in order: "PLATFORM:TOOL,TOOL".
    std::vector<std::string> want;
  };
  // The results follow the order of kPlatforms, not that of the lines or of the run's platform.
  const Case cases[] = {
      {"tool a x\n", "linux-amd64", false, {"linux-amd64:a"}},
      {"tool a x\n", "linux-arm64", true, {"linux-arm64:a"}},
      {"tool a x\ntool a y platform=linux-arm64\n",
       "linux-amd64",
       false,
       {"linux-amd64:a", "linux-arm64:a"}},
      // Only the platforms of its lines: the run's is left alone...
      {"tool a y platform=linux-arm64\n",
       "linux-amd64",
       false,
       {"linux-arm64:a"}},
      // ...unless --platform names it.
      {"tool a y platform=linux-arm64\n",
       "linux-amd64",
       true,
       {"linux-amd64:", "linux-arm64:a"}},
      // Without tool lines: the run's platform.
      {"section k K\n", "linux-arm64", false, {"linux-arm64:"}},
  };
  for (const Case& c : cases) {
    auto manifest = parseManifest(c.text, "/", "m");
    ASSERT_TRUE(manifest) << manifest.error().message();
    // Added after parsing so that every case has something to change besides its tools. Without a
    // section or exact, the case that names linux-amd64 but has only a linux-arm64 tool would give
    // no entry for linux-amd64.
    manifest->sections["s"] = "S";
    manifest->exact = true;
    std::vector<std::string> got;
    for (const Changes& each : splitByPlatform(*manifest, c.run, c.runNamed)) {
      // A platform kept without tools leaves nothing after the colon, as in "linux-amd64:".
      std::string line = each.platform + ":";
      for (size_t i = 0; i < each.tools.size(); ++i) {
        line += (i > 0 ? "," : "") + each.tools[i].name;
        // A tool whose line named no platform has been given that of its group.
        EXPECT_EQ(each.tools[i].platform, each.platform);
      }
      got.push_back(line);
      EXPECT_TRUE(each.faults.empty());
      // Sections and options go to every platform named.
      EXPECT_EQ(each.sections.at("s"), "S");
      EXPECT_TRUE(each.exact);
    }
    EXPECT_EQ(got, c.want) << c.text;
  }
}

TEST(SplitByPlatformTest, NothingForTheRunPlatformMakesNoIndex) {
  // --platform with neither a tool, a section nor --exact for it: that
  // platform is left alone.
  auto manifest = parseManifest("tool a y platform=linux-arm64\n", "/", "m");
  ASSERT_TRUE(manifest) << manifest.error().message();
  // runNamed is true, yet the manifest has no section and is not exact, and it does have a tool
  // line, so no condition keeps linux-amd64.
  auto each = splitByPlatform(*manifest, "linux-amd64", true);
  ASSERT_EQ(each.size(), 1u);
  EXPECT_EQ(each[0].platform, "linux-arm64");
}

TEST(SplitByPlatformTest, ToolTwiceForOnePlatformIsAFault) {
  // The parser finds only the bad name. It sees the two lines for a as different, one without a
  // platform and one for linux-arm64, so they meet only once the run's platform is filled in.
  Changes manifest = parseManifestFaults(
      "tool -bad x\ntool a x\ntool a y platform=linux-arm64\n", "/", "m");
  ASSERT_EQ(manifest.faults.size(), 1u);
  // As the run is for linux-arm64, both lines for a belong there; linux-amd64 gets no tool and is
  // left out.
  auto each = splitByPlatform(manifest, "linux-arm64", false);
  ASSERT_EQ(each.size(), 1u);
  // The first of the two lines stays, and the second becomes the fault.
  EXPECT_EQ(each[0].tools.size(), 1u);
  // The parser's faults come before those found while splitting.
  EXPECT_EQ(each[0].faults,
            (std::vector<std::string>{
                manifest.faults[0],
                "m:3: tool \"a\" for linux-arm64 already given at m:2"}));
}

TEST(ParseManifestTest, ToolsKnowTheirLine) {
  auto changes = parseManifest("# c\ntool a x\n\ntool b y\n", "/", "m");
  ASSERT_TRUE(changes) << changes.error().message();
  EXPECT_EQ(changes->tools.at(0).origin, "m:2");
  EXPECT_EQ(changes->tools.at(1).origin, "m:4");
}

TEST(ParseManifestTest, CompressionPerTool) {
  auto changes = parseManifest(
      "tool a x compress=gz compress-level=fast\ntool b y\n"
      "tool c z compress=none\n",
      "/", "m");
  ASSERT_TRUE(changes) << changes.error().message();
  Changes& c = *changes;
  // Stands for a level chosen for the whole run, so that the checks can tell it from one given on
  // a tool's line.
  c.compress.level = CompressLevel::kBest;
  const CompressOptions a = toolCompression(c, c.tools[0]);
  EXPECT_TRUE(a.gzip);
  EXPECT_FALSE(a.brotli);
  // The tool's own level, fast, wins over best.
  EXPECT_EQ(a.level, CompressLevel::kFast);
  // Without options on its line, a tool takes those of the changes.
  const CompressOptions b = toolCompression(c, c.tools[1]);
  // Both formats come from the changes' defaults, which this test leaves alone.
  EXPECT_TRUE(b.gzip && b.brotli);
  EXPECT_EQ(b.level, CompressLevel::kBest);
  const CompressOptions none = toolCompression(c, c.tools[2]);
  EXPECT_FALSE(none.any());
  // The list and the level are resolved apart: compress=none turns off both formats, but the level
  // still comes from the changes.
  EXPECT_EQ(none.level, CompressLevel::kBest);
}

}  // namespace
}  // namespace lumbrel
