/*
 * Exercises lockPins and lockChanges on small indexes built in memory, with no download and no
 * lock file on disk. Each index is made from a map of names to digests, and the digests are single
 * repeated letters, so a mix-up between tools or platforms shows in the compared text. The cases
 * cover pins and notes per platform, the refusals with their messages, and the kinds of change
 * line.
 */
#include "cachetool/lock.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace lumbrel {
namespace {

IndexPtr indexOf(std::map<std::string, std::string> digests) {
  auto index = std::make_shared<Index>();
  for (const auto& [name, digest] : digests) {
    // The version stays empty, so pins made from these indexes have no fourth field.
    index->Programs[name] = Program{digest, "", false};
  }
  return index;
}

// 64 characters, all hex digits, so these pass the digest check that "ABC" fails below.
const std::string kA(64, 'a'), kB(64, 'b'), kC(64, 'c');

TEST(LockPins, EachNameForEachPlatformThatListsIt) {
  std::vector<PlatformIndex> indexes = {
      {"linux-amd64", indexOf({{"jq", kA}, {"gh", kB}})},
      {"linux-arm64", indexOf({{"jq", kC}})}};
  std::vector<std::string> notes;
  // jq is given twice yet pinned once per platform; gh is lacking for linux-arm64, which makes the
  // one note.
  auto pins = lockPins({"jq", "gh", "jq"}, indexes, &notes);
  ASSERT_TRUE(pins) << pins.error().message();
  std::vector<std::string> got;
  for (const LockPinEntry& pin : *pins) {
    got.push_back(pin.name + " " + pin.platform + " " + pin.digest);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"jq linux-amd64 " + kA,
                                           "jq linux-arm64 " + kC,
                                           "gh linux-amd64 " + kB}));
  EXPECT_EQ(notes, (std::vector<std::string>{
                       "gh: not in the index for linux-arm64, not pinned "
                       "for it"}));

  // What is written reads back as the same pins.
  LockFileData lock{"2026-12-18T08:00:00Z", *pins};
  // The pins were made in the order asked, jq first, but the file's text has them sorted, gh
  // first.
  EXPECT_EQ(formatLockFile(lock),
            "# Pins of tools to their content, written by lumbrel-cache lock.\n"
            "# NAME PLATFORM SHA256 [VERSION]\n"
            "signed-at 2026-12-18T08:00:00Z\n"
            "gh linux-amd64 " +
                kB + "\njq linux-amd64 " + kA + "\njq linux-arm64 " + kC +
                "\n");
}

TEST(LockPins, Refusals) {
  // The first case shows both missing names in one message although jq is found. The last has a
  // valid digest, so it gets as far as the read-back check and fails there for its blank.
  const struct {
    std::vector<std::string> names;
    std::map<std::string, std::string> programs;
    std::string error;
  } cases[] = {
      {{"jq", "rg", "fd"},
       {{"jq", kA}},
       "rg: not in the index\nfd: not in the index"},
      {{"jq"}, {{"jq", "ABC"}}, "gives no valid SHA-256 digest \"ABC\""},
      {{"a b"}, {{"a b", kA}}, "a b: cannot be pinned in a lock file"},
  };
  for (const auto& c : cases) {
    auto pins = lockPins(c.names, {{"linux-amd64", indexOf(c.programs)}});
    ASSERT_FALSE(pins) << c.error;
    EXPECT_NE(pins.error().message().find(c.error), std::string::npos)
        << pins.error().message();
  }
  // No index at all (every platform skipped): nothing is listed.
  auto none = lockPins({"jq"}, {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "jq: not in the index");
}

TEST(LockChanges, NewChangedUnchangedAndGone) {
  LockFileData before;
  before.pins = {{"jq", "linux-amd64", kA, "", 3},
                 {"gh", "linux-amd64", kB, "", 4},
                 {"rg", "linux-amd64", kC, "", 5}};
  // The last field of gh differs from before (4, now 0) and the pin still counts as unchanged,
  // since only digest and version are compared.
  std::vector<LockPinEntry> after = {{"jq", "linux-amd64", kB, "", 0},
                                     {"gh", "linux-amd64", kB, "", 0},
                                     {"fd", "linux-arm64", kC, "", 0}};
  EXPECT_EQ(lockChanges(before, after),
            (std::vector<std::string>{
                "fd linux-arm64: cccccccccccc",
                "gh linux-amd64: bbbbbbbbbbbb (unchanged)",
                "jq linux-amd64: bbbbbbbbbbbb (was aaaaaaaaaaaa)",
                "rg linux-amd64: unpinned (was cccccccccccc)"}));
  // With no earlier lock file, the same jq pin is new and its line ends at the digest.
  EXPECT_EQ(lockChanges(std::nullopt, {after[0]}),
            (std::vector<std::string>{"jq linux-amd64: bbbbbbbbbbbb"}));
}

}  // namespace
}  // namespace lumbrel
