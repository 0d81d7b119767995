#include "base/layout.h"

#include <gtest/gtest.h>

#include <string>

namespace lumbrel {
namespace {

TEST(LayoutTest, RelativePaths) {
  const std::string digest(64, 'c');
  EXPECT_EQ(contentRelPath(digest), "sha256/cc/" + digest);
  EXPECT_EQ(indexRelPath(), "linux-amd64/-index");
  EXPECT_EQ(signatureRelPath(), "linux-amd64/-index.sig");
}

}  // namespace
}  // namespace lumbrel
