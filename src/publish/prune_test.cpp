/*
 * Exercises prune on a tree that publish built and the test then littered by hand, checking both
 * the returned paths and the files on disk. A dry run comes first and must name exactly what the
 * real run then removes, while touching nothing itself. A last run must find nothing more to do,
 * and a directory without an index must be refused with its content intact.
 */
#include "publish/prune.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/layout.h"
#include "base/sha256.h"
#include "publish/publish_fixture.h"

namespace lumbrel {
namespace {

namespace fs = std::filesystem;

TEST_F(PublishTest, ReplaceKeepsOldContentUntilPruned) {
  Changes first;
  first.sections["s"] = "S";
  first.tools.push_back({"t", input("v1", "#!version 1"), "s", true, ""});
  publishOk(first);
  const std::string oldDigest = sha256Hex("#!version 1");
  const std::string newDigest = sha256Hex("#!version 2");

  // No section or flag given: the entry keeps those it had.
  Changes second;
  second.tools.push_back({"t", input("v2", "#!version 2"), {}, {}, ""});
  auto done = publish(dir_, second);
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(*done, (std::vector<std::string>{"replaced t " + newDigest +
                                             " (was " + oldDigest + ")"}));
  EXPECT_EQ(index().Programs.at("t"), (Program{newDigest, "s", true}));
  EXPECT_TRUE(fs::exists(contentPath(dir_, oldDigest)));

  // Leftovers of interrupted saves go too; unknown files stay.
  const std::string shard = dir_ + "/sha256/" + newDigest.substr(0, 2);
  std::ofstream(shard + "/" + newDigest + "-123") << "partial";
  std::ofstream(shard + "/README") << "not ours";
  std::ofstream(indexPath(dir_) + "-42") << "partial";
  const std::string oldRel =
      "sha256/" + oldDigest.substr(0, 2) + "/" + oldDigest;
  // The old content has no compressed copies listed, since it is too short to gain by them. The
  // digests decide where the paths fall, so the list is sorted as prune sorts its result.
  std::vector<std::string> pruned = {
      indexRelPath() + "-42", oldRel,
      "sha256/" + newDigest.substr(0, 2) + "/" + newDigest + "-123"};
  std::sort(pruned.begin(), pruned.end());

  auto before = snapshot();
  auto dry = prune(dir_, true);
  ASSERT_TRUE(dry) << dry.error().message();
  EXPECT_EQ(*dry, pruned);
  EXPECT_EQ(snapshot(), before);

  auto removed = prune(dir_, false);
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_EQ(*removed, pruned);
  EXPECT_FALSE(fs::exists(contentPath(dir_, oldDigest)));
  // Only when the two digests differ in their first two digits does the old fan-out directory
  // become empty. Otherwise it also holds the new content and must stay.
  if (oldDigest.substr(0, 2) != newDigest.substr(0, 2)) {
    EXPECT_FALSE(fs::exists(dir_ + "/sha256/" + oldDigest.substr(0, 2)));
  }
  EXPECT_EQ(read(contentPath(dir_, newDigest)), "#!version 2");
  EXPECT_TRUE(fs::exists(shard + "/README"));
  EXPECT_TRUE(fs::exists(indexPath(dir_)));

  auto again = prune(dir_, false);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());
}

TEST_F(PublishTest, PruneNeedsAnIndex) {
  fs::create_directories(dir_ + "/sha256/ab");
  // The name is a full 64 digits and agrees with its directory, so the file survives because there
  // is no index, not because its name is unknown.
  std::string digest(64, 'a');
  digest.replace(0, 2, "ab");
  std::ofstream(dir_ + "/sha256/ab/" + digest) << "x";
  auto done = prune(dir_, false);
  ASSERT_FALSE(done);
  EXPECT_NE(done.error().message().find("no index"), std::string::npos);
  EXPECT_TRUE(fs::exists(dir_ + "/sha256/ab/" + digest));
  EXPECT_FALSE(prune(root_ + "/missing", false));
}

}  // namespace
}  // namespace lumbrel
