/*
 * Pins the relative paths of content, indexes and signatures, and the platform lookups.
 */
#include "base/layout.h"

#include <gtest/gtest.h>

#include <string>

namespace lumbrel {
namespace {

TEST(LayoutTest, RelativePaths) {
  const std::string digest(64, 'c');
  EXPECT_EQ(contentRelPath(digest), "sha256/cc/" + digest);
  EXPECT_EQ(indexRelPath("linux-amd64"), "linux-amd64/-index");
  EXPECT_EQ(signatureRelPath("linux-arm64"), "linux-arm64/-index.sig");
}

TEST(LayoutTest, PlatformOfTheBuild) {
#if defined(__aarch64__)
  EXPECT_STREQ(buildPlatform().name, "linux-arm64");
#else
  EXPECT_STREQ(buildPlatform().name, "linux-amd64");
#endif
  // Without an argument the path falls back to the build's platform.
  EXPECT_EQ(indexRelPath(), std::string(buildPlatform().name) + "/-index");
  EXPECT_EQ(findPlatform("linux-arm64")->elfMachine, 183u);
  EXPECT_EQ(findPlatform("linux-x86"), nullptr);
  // With two names the second is also the last, so it is joined by " or " and no comma appears.
  EXPECT_EQ(platformNames(), "linux-amd64 or linux-arm64");
}

}  // namespace
}  // namespace lumbrel
