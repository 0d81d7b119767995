/*
 * Exercises the strict lock file reader, the writer and the pin lookup, and holds the warm path's
 * own parser, lite::findLockPin, to the same answers. Each test writes real files into a fresh
 * TempDir, because readLockFile takes a path, while findLockPin gets the same bytes as a string.
 * The two readers share the line rules but not their results: one gives a Result with a message,
 * the other a status and a line number. A change to the line rules therefore has to keep both sets
 * of expectations true.
 */
#include "index/lock_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "fakes.h"
#include "warm/lock.h"

namespace lumbrel {
namespace {

// Both are well-formed digests, 64 lower-case hex digits, and they differ so that a lookup
// returning the wrong pin shows.
const std::string kA(64, 'a');
const std::string kB(64, 'b');

TEST(LockFileTest, MalformedLinesAreRefusedWithFileAndLine) {
  struct Case {
    std::string line;
    std::string problem;
  };
  // The digest rows bracket the length from both sides, with 63 digits and with 64 plus one
  // character. The last row is well formed by itself and fails only because jq is already pinned
  // for linux-amd64, even though its digest differs.
  const Case cases[] = {
      {"jq linux-amd64 " + std::string(63, 'a'), "64 lower-case hex"},
      {"jq linux-amd64 " + std::string(64, 'A'), "64 lower-case hex"},
      {"jq linux-amd64 " + kA + "x", "64 lower-case hex"},
      {"jq linux-amd64", "expected NAME PLATFORM DIGEST"},
      {"jq", "expected NAME PLATFORM DIGEST"},
      {"jq Linux_AMD64 " + kA, "not a platform name"},
      {"-jq linux-amd64 " + kA, "not a tool name"},
      {"jq linux-amd64 " + kA + " ", "a blank at the end"},
      {"jq linux-amd64 " + kA + " " + std::string(65, 'v'), "too long"},
      {"jq linux-amd64 " + kA + " 1.0\x1b[2J", "control character"},
      {"signed-at", "signed-at takes one time"},
      {"signed-at two words", "signed-at takes one time"},
      {"jq linux-amd64 " + kB, "pinned twice for linux-amd64"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string path = dir / "lumbrel.lock";
    writeFile(path,
              "# pins\n\njq linux-amd64 " + kA + " 1.7.1\n" + c.line + "\n");
    auto lock = readLockFile(path);
    ASSERT_FALSE(lock) << c.line;
    EXPECT_NE(lock.error().message().find(path + ":4: "), std::string::npos)
        << lock.error().message();
    EXPECT_NE(lock.error().message().find(c.problem), std::string::npos)
        << lock.error().message();
    // The warm path refuses the same file, whatever name it asks for.
    lite::LockLookup found = lite::findLockPin(
        lite::Str(readFile(path).c_str()), "jq", "linux-amd64");
    EXPECT_EQ(found.status, lite::LockLookup::kMalformed) << c.line;
    EXPECT_EQ(found.line, 4u) << c.line;
  }
}

TEST(LockFileTest, WrittenFileReadsBackSortedAndLooksUpByPlatform) {
  LockFileData lock;
  lock.signedAt = "2026-12-18T08:00:00Z";
  // Given out of order: sorting makes it gh, then jq for linux-amd64, then jq for linux-arm64. One
  // version is empty and one contains blanks.
  lock.pins = {{"jq", "linux-arm64", kB, "1.7.1"},
               {"gh", "linux-arm64", kA, ""},
               {"jq", "linux-amd64", kA, "1.7.1 (beta 2)"}};
  TempDir dir;
  const std::string path = dir / "lumbrel.lock";
  // Written on a checkout that turned the line ends into CRLF.
  std::string text = formatLockFile(lock);
  std::string crlf;
  // A '\r' left on the signed time would break the comparison with lock.signedAt below.
  for (char c : text)
    crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  writeFile(path, crlf);

  auto back = readLockFile(path);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->signedAt, lock.signedAt);
  ASSERT_EQ(back->pins.size(), 3u);
  EXPECT_EQ(back->pins[0].name, "gh");
  EXPECT_EQ(back->pins[1].platform, "linux-amd64");
  EXPECT_EQ(back->pins[1].version, "1.7.1 (beta 2)");

  auto jq = lockPinFor(*back, path, "jq", "linux-amd64");
  // The outer test is for an error, the inner one for a pin. An unknown name such as fd is a
  // success holding no pin.
  ASSERT_TRUE(jq && *jq);
  EXPECT_EQ((*jq)->digest, kA);
  auto absent = lockPinFor(*back, path, "fd", "linux-amd64");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
  // Pinned, but for another platform only: an error naming the line.
  auto gh = lockPinFor(*back, path, "gh", "linux-amd64");
  ASSERT_FALSE(gh);
  EXPECT_NE(gh.error().message().find(path + ":4: gh is pinned only for "
                                             "linux-arm64"),
            std::string::npos)
      << gh.error().message();

  // The warm path's reading of the same text agrees.
  const std::string raw = readFile(path);
  lite::Str all(raw.data(), raw.size());
  lite::LockLookup pinned = lite::findLockPin(all, "jq", "linux-amd64");
  ASSERT_EQ(pinned.status, lite::LockLookup::kPinned);
  EXPECT_EQ(std::string(pinned.pin.digest.data, pinned.pin.digest.size), kA);
  EXPECT_EQ(lite::findLockPin(all, "gh", "linux-amd64").status,
            lite::LockLookup::kOtherPlatform);
  EXPECT_EQ(lite::findLockPin(all, "gh", "linux-amd64").line, 4u);
  EXPECT_EQ(lite::findLockPin(all, "fd", "linux-amd64").status,
            lite::LockLookup::kNotPinned);
}

TEST(LockFileTest, OnlyASmallRegularFileIsRead) {
  TempDir dir;
  const std::string fifo = dir / "fifo";
  // Nothing opens the write end, so an ordinary blocking open for reading would hang the test
  // instead of failing it.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  auto fromFifo = readLockFile(fifo);
  ASSERT_FALSE(fromFifo);
  EXPECT_NE(fromFifo.error().message().find("not a regular file"),
            std::string::npos);

  const std::string big = dir / "big.lock";
  // One byte over the limit, and all of it a single comment line, so the size is what gets it
  // refused.
  writeFile(big, std::string(lite::kMaxLockFileSize + 1, '#'));
  auto fromBig = readLockFile(big);
  ASSERT_FALSE(fromBig);
  EXPECT_NE(fromBig.error().message().find("larger than 64 KiB"),
            std::string::npos);

  auto missing = readLockFile(dir / "none.lock");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("no such file or directory"),
            std::string::npos);
}

}  // namespace
}  // namespace lumbrel
