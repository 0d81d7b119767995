/*
 * Tables of inputs and expected results for the lexical path functions, which need no files on
 * disk.
 */
#include "base/path.h"

#include <gtest/gtest.h>

namespace lumbrel {
namespace {

TEST(PathTest, Clean) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"a/", "a"},
      {"a//b", "a/b"},
      {"a/./b", "a/b"},
      {"a/b/..", "a"},
      {"a/..", "."},
      {"/..", "/"},
      {"/../a", "/a"},
      {"..", ".."},
      {"../..", "../.."},
      {"a/../..", ".."},
      {"../a/..", ".."},
      {"/a/b/../../c", "/c"},
      {"a/b/../../../c", "../c"},
      {"./a/", "a"},
      {"/a/./b/./", "/a/b"},
  };
  // In "a/b/../../../c" the first two ".." cancel "b" and "a"; the third has nothing left to
  // cancel and stays, giving "../c". After a root it is dropped instead, as in "/../a".
  for (const Case& c : cases) EXPECT_EQ(cleanPath(c.in), c.want) << c.in;
}

TEST(PathTest, Join) {
  // Joining only empty elements gives the empty path, whereas cleaning an empty path gives ".".
  EXPECT_EQ(joinPath({"", ""}), "");
  EXPECT_EQ(joinPath({"", "lumbrel"}), "lumbrel");
  EXPECT_EQ(joinPath({"", ".cache", "lumbrel"}), ".cache/lumbrel");
  EXPECT_EQ(joinPath({"/h/", ".cache", "lumbrel"}), "/h/.cache/lumbrel");
  EXPECT_EQ(joinPath({"/c//", "lumbrel"}), "/c/lumbrel");
  EXPECT_EQ(joinPath({"/base", "bin", ""}), "/base/bin");
  EXPECT_EQ(joinPath({"/base", "bin", ".."}), "/base");
  EXPECT_EQ(joinPath({"a", "", "b"}), "a/b");
}

TEST(PathTest, ParentAndLastElement) {
  struct Case {
    const char* in;
    const char* parent;
    const char* last;
  } cases[] = {
      {"a/b", "a", "b"}, {"a", ".", "a"},    {"/a", "/", "a"},
      {".", ".", "."},   {"/", "/", ""},     {"/a/b/", "/a/b", "b"},
      {"", ".", ""},     {"x//y", "x", "y"}, {"/c/index", "/c", "index"},
  };
  for (const Case& c : cases) {
    // A trailing slash is treated differently by the two: for "/a/b/" the parent is "/a/b", yet
    // the last element is "b".
    EXPECT_EQ(parentPath(c.in), c.parent) << c.in;
    EXPECT_EQ(lastElement(c.in), c.last) << c.in;
  }
}

}  // namespace
}  // namespace lumbrel
