/*
 * Runs tables of input through copyEnvironment and stripDeleted, and asks ownExecutablePath for
 * the path of the running test binary.
 */
#include "launcher/entry.h"

#include <gtest/gtest.h>

namespace lumbrel {
namespace {

TEST(EntryTest, CopyEnvironment) {
  struct Case {
    std::vector<const char*> in;
    std::vector<std::string> want;
  } cases[] = {
      {{}, {}},
      {{"A=1", "B=2"}, {"A=1", "B=2"}},
      {{"A=1", "", "A=2", "B="}, {"A=1", "B="}},
      // Entries without "=" stay, and do not hide a later "NAME=value".
      {{"junk", "junk", "junk=x", "junk=y"}, {"junk", "junk", "junk=x"}},
      {{"=x", "=y", "A==b"}, {"=x", "A==b"}},
  };
  for (const Case& c : cases) {
    std::vector<char*> envp;
    for (const char* e : c.in) envp.push_back(const_cast<char*>(e));
    // copyEnvironment is given no count, so a null pointer has to end the entries, as in a real
    // envp.
    envp.push_back(nullptr);
    EXPECT_EQ(copyEnvironment(envp.data()), c.want);
  }
  // Both entries of the dropped name have to go, while LUMBREL_TRAMPOLINEX stays: it only begins
  // with that name, and the whole text before "=" is compared.
  const char* entries[] = {"LUMBREL_TRAMPOLINE=a", "A=1",
                           "LUMBREL_TRAMPOLINE=b", "LUMBREL_TRAMPOLINEX=c",
                           nullptr};
  EXPECT_EQ(copyEnvironment(const_cast<char**>(entries), "LUMBREL_TRAMPOLINE"),
            (std::vector<std::string>{"A=1", "LUMBREL_TRAMPOLINEX=c"}));
}

TEST(EntryTest, OwnExecutable) {
  EXPECT_EQ(stripDeleted("/a/b (deleted)"), "/a/b");
  EXPECT_EQ(stripDeleted("/a/b"), "/a/b");
  EXPECT_EQ(stripDeleted("/a/b (deleted) (deleted)"), "/a/b (deleted)");
  auto self = ownExecutablePath();
  ASSERT_TRUE(self);
  // Holds only while the binary that runs this test is named unit_tests.
  EXPECT_TRUE(self->ends_with("/unit_tests")) << *self;
}

}  // namespace
}  // namespace lumbrel
