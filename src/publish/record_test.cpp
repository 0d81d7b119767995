#include "publish/record.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/sha256.h"

namespace lumbrel {
namespace {

constexpr int64_t kSecond = 1'000'000'000;

// A file seen long after it last changed, with fine-grained times.
StatStamp settled() {
  return StatStamp{2049, 1234, 5000, 1700 * kSecond + 7, 1700 * kSecond + 9};
}

const int64_t kLater = 1800 * kSecond;

TEST(PublishRecordTest, RoundTrip) {
  PublishRecord record(2049, 77);
  const std::string a = sha256Hex("a"), b = sha256Hex("b");
  record.note("/src/bin/my tool", settled(), a, kLater);
  record.note("sha256/ab/" + b + ".gz", settled(), b, kLater);
  const std::string text = record.encode();
  EXPECT_TRUE(text.starts_with("lumbrel-publish record 1\ntree 2049 77\n"));
  PublishRecord back = PublishRecord::decode(text, 2049, 77);
  EXPECT_EQ(back.size(), 2u);
  EXPECT_EQ(back.digestOf("/src/bin/my tool", settled()), a);
  EXPECT_EQ(back.digestOf("sha256/ab/" + b + ".gz", settled()), b);
  EXPECT_EQ(back.encode(), text);
  EXPECT_EQ(back.hits(), 2u);
}

TEST(PublishRecordTest, AnyOtherStampIsHashedAgain) {
  PublishRecord record(1, 2);
  record.note("/f", settled(), sha256Hex("f"), kLater);
  // Rewritten with the same size and the old mtime put back: only the
  // change time tells.
  StatStamp ctime = settled();
  ctime.ctimeNs += 1;
  StatStamp size = settled();
  size.size += 1;
  StatStamp mtime = settled();
  mtime.mtimeNs -= kSecond;
  StatStamp inode = settled();
  inode.ino += 1;
  StatStamp device = settled();
  device.dev += 1;
  for (const StatStamp& other : {ctime, size, mtime, inode, device}) {
    EXPECT_EQ(record.digestOf("/f", other), std::nullopt);
  }
  EXPECT_EQ(record.digestOf("/g", settled()), std::nullopt);
  EXPECT_EQ(record.digestOf("/f", settled()), sha256Hex("f"));
}

TEST(PublishRecordTest, UnusableRecordsAreEmpty) {
  PublishRecord record(1, 2);
  record.note("/f", settled(), sha256Hex("f"), kLater);
  const std::string text = record.encode();
  const std::string cases[] = {
      "",
      "lumbrel-publish record 2\n" + text.substr(text.find('\n') + 1),
      text.substr(0, text.size() - 1),  // cut short
      text + "file 1 2 3\n",
      text + "file x 2 3 4 5 " + sha256Hex("g") + " /g\n",
      text + "file 1 2 3 4 5 nothex /g\n",
      "garbage\n",
  };
  for (const std::string& bad : cases) {
    EXPECT_EQ(PublishRecord::decode(bad, 1, 2).size(), 0u) << bad;
  }
  // Written for another directory.
  EXPECT_EQ(PublishRecord::decode(text, 1, 3).size(), 0u);
  EXPECT_EQ(PublishRecord::decode(text, 1, 2).size(), 1u);
}

TEST(PublishRecordTest, FreshFilesAreNotRecorded) {
  PublishRecord record(1, 2);
  const StatStamp stamp = settled();
  const int64_t changed = stamp.ctimeNs;
  // Within the tick of a fine-grained clock, or seen before it changed.
  for (int64_t seenAt : {changed, changed + 10'000'000, changed - kSecond}) {
    record.note("/f", stamp, sha256Hex("f"), seenAt);
    EXPECT_EQ(record.size(), 0u) << seenAt;
  }
  record.note("/f", stamp, sha256Hex("f"), changed + 100'000'000);
  EXPECT_EQ(record.size(), 1u);
  // Seen fresh again: the entry goes.
  record.note("/f", stamp, sha256Hex("f"), changed);
  EXPECT_EQ(record.size(), 0u);
  // Times in whole seconds may be a second coarse.
  StatStamp coarse = stamp;
  coarse.mtimeNs = coarse.ctimeNs = 1700 * kSecond;
  record.note("/c", coarse, sha256Hex("c"), coarse.ctimeNs + kSecond);
  EXPECT_EQ(record.size(), 0u);
  record.note("/c", coarse, sha256Hex("c"), coarse.ctimeNs + 3 * kSecond);
  EXPECT_EQ(record.size(), 1u);
  // A key that a line cannot hold is not recorded.
  record.note("/a\nb", stamp, sha256Hex("f"), kLater);
  EXPECT_EQ(record.size(), 1u);
}

TEST(PublishRecordTest, SavedPrivatelyAndLoaded) {
  namespace fs = std::filesystem;
  std::string tmpl = fs::temp_directory_path() / "record-test-XXXXXX";
  const std::string dir = mkdtemp(tmpl.data());
  EXPECT_EQ(PublishRecord::load(dir).size(), 0u);
  PublishRecord record = PublishRecord::load(dir);
  record.note("/f", settled(), sha256Hex("f"), kLater);
  ASSERT_FALSE(record.save(dir));
  const fs::path file = fs::path(dir) / kRecordFile;
  EXPECT_EQ(fs::status(file).permissions(), fs::perms(0600));
  EXPECT_EQ(fs::status(fs::path(dir) / kRecordDir).permissions(),
            fs::perms(0700));
  PublishRecord loaded = PublishRecord::load(dir);
  EXPECT_EQ(loaded.digestOf("/f", settled()), sha256Hex("f"));
  // Nothing changed: not written again.
  const auto written = fs::last_write_time(file);
  fs::last_write_time(file, written - std::chrono::hours(1));
  ASSERT_FALSE(loaded.save(dir));
  EXPECT_EQ(fs::last_write_time(file), written - std::chrono::hours(1));
  // A damaged record is no error: it is taken as empty.
  std::ofstream(file, std::ios::trunc) << "lumbrel-publish record 1\ntr";
  EXPECT_EQ(PublishRecord::load(dir).size(), 0u);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace lumbrel
