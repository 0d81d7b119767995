/*
 * Pins the exact wording of change lines and the rule that a version is told only for the very
 * content the index names.
 */
#include "cachetool/tools.h"

#include <gtest/gtest.h>

#include <string>

namespace lumbrel {
namespace {

TEST(ChangeLineTest, VersionsWhereKnown) {
  // Full-length digests, so that the cases also show the cut to 8 characters.
  const std::string a(64, 'a'), b(64, 'b');
  struct Case {
    const char* oldVersion;
    std::string oldDigest;
    const char* newVersion;
    const char* want;
  };
  const Case cases[] = {
      {"", a, "", "jq: aaaaaaaa -> bbbbbbbb"},
      {"1.7.0", a, "1.7.1", "jq: 1.7.0 -> 1.7.1 (aaaaaaaa -> bbbbbbbb)"},
      {"", a, "1.7.1", "jq: ? -> 1.7.1 (aaaaaaaa -> bbbbbbbb)"},
      {"1.7.0", a, "", "jq: 1.7.0 -> ? (aaaaaaaa -> bbbbbbbb)"},
      {"", "", "", "jq: (outside the cache) -> bbbbbbbb"},
      {"", "", "2", "jq: ? -> 2 (outside the cache -> bbbbbbbb)"},
      // Whatever reaches it, nothing of a control character is printed.
      {"", a, "1\x1b[2J", "jq: ? -> 1?[2J (aaaaaaaa -> bbbbbbbb)"},
  };
  // The new digest is `b` in each case; only the versions and the old digest vary.
  for (const Case& c : cases) {
    EXPECT_EQ(changeLine("jq", c.oldVersion, c.oldDigest, c.newVersion, b),
              c.want);
  }
}

TEST(VersionForTest, OnlyForTheSameContent) {
  auto index = std::make_shared<Index>();
  // The first field is the digest and the fourth the version. The lookups below then miss by
  // digest, by name and for want of an index.
  index->Programs["jq"] = {"d1", "", false, "1.7.0", ""};
  EXPECT_EQ(versionFor(index, "jq", "d1"), "1.7.0");
  EXPECT_EQ(versionFor(index, "jq", "d2"), "");
  EXPECT_EQ(versionFor(index, "rg", "d1"), "");
  EXPECT_EQ(versionFor(nullptr, "jq", "d1"), "");
}

}  // namespace
}  // namespace lumbrel
