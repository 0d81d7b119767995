/*
 * Checks that a path or an errno survives formatting and parsing, and that short buffers and
 * malformed reports are refused.
 */
#include "front/launch.h"

#include <gtest/gtest.h>

#include <string>

namespace lumbrel::front {
namespace {

TEST(LaunchTest, SelfReportRoundTrip) {
  char buf[64];
  const char* path = nullptr;
  int err = -1;
  // 5 characters of "path=" and 27 of the path; the terminating NUL isn't counted.
  ASSERT_EQ(formatSelfReport("/opt/bin/lumbrel-trampoline", 0, buf, sizeof buf),
            32u);
  ASSERT_TRUE(parseSelfReport(buf, &path, &err));
  EXPECT_STREQ(path, "/opt/bin/lumbrel-trampoline");
  EXPECT_EQ(err, 0);
  // A path may hold anything, "=" and blanks included.
  ASSERT_NE(formatSelfReport("/a b/errno=2", 0, buf, sizeof buf), lite::kNone);
  ASSERT_TRUE(parseSelfReport(buf, &path, &err));
  EXPECT_STREQ(path, "/a b/errno=2");

  ASSERT_NE(formatSelfReport("ignored", 2, buf, sizeof buf), lite::kNone);
  EXPECT_STREQ(buf, "errno=2");
  ASSERT_TRUE(parseSelfReport(buf, &path, &err));
  EXPECT_EQ(path, nullptr);
  EXPECT_EQ(err, 2);

  // The report needs 17 characters, more than the 10 offered.
  EXPECT_EQ(formatSelfReport("/a/long/path", 0, buf, 10), lite::kNone);
}

TEST(LaunchTest, MalformedReports) {
  // "errno=0" is refused because 0 means the path was read; "PATH=/x" because tags are
  // case-sensitive.
  for (const char* bad : {"", "path", "/x", "errno=", "errno=0", "errno=-1",
                          "errno=2x", "errno=99999999999", "PATH=/x"}) {
    const char* path = "unchanged";
    int err = -1;
    EXPECT_FALSE(parseSelfReport(bad, &path, &err)) << bad;
  }
}

}  // namespace
}  // namespace lumbrel::front
