#include "publish/changes.h"

#include <gtest/gtest.h>

namespace lumbrel {
namespace {

TEST(CheckToolNameTest, AcceptsWhatTheLauncherCanRun) {
  for (const char* name : {"a", "x-", "...", "a.b", "with blank", "caf\xc3\xa9",
                           "lumbrel-zsh", "q\"uote\\", "\xc2\xa0nbsp"}) {
    EXPECT_FALSE(checkToolName(name)) << name;
  }
  for (const char* name :
       {"\t", "a\nb", "\x7f", "\xc2\x80", "end\x1b", "-x", "--help"}) {
    EXPECT_TRUE(checkToolName(name)) << name;
  }
}

}  // namespace
}  // namespace lumbrel
