#include "publish/signing.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/layout.h"
#include "base/sha256.h"
#include "fakes.h"
#include "index/signature.h"
#include "publish/publish_fixture.h"

namespace lumbrel {
namespace {

namespace fs = std::filesystem;

TEST_F(PublishTest, SignatureFileKeepsTheOldLinesWhileTheIndexIsReplaced) {
  auto key = SigningKey::generate(root_ + "/key");
  ASSERT_TRUE(key);
  std::vector<SigningKey> signers;
  signers.push_back(std::move(*key));
  Changes first;
  first.tools.push_back({"x", input("x", "#!/bin/sh\n"), {}, {}, ""});
  first.compress = {false, false};
  ASSERT_TRUE(publish(dir_, first, signers));
  const std::string oldIndex = read(indexPath(dir_));
  const std::string oldLine = read(signaturePath(dir_));
  // A directory where a stale compressed copy would be: the new index
  // cannot be put in place, and the signature file stays as it is then.
  fs::create_directories(indexPath(dir_) + ".gz/d");
  Changes second;
  second.tools.push_back({"y", input("y", "#!/bin/sh\n"), {}, {}, ""});
  second.compress = {false, false};
  ASSERT_FALSE(publish(dir_, second, signers));
  EXPECT_EQ(read(indexPath(dir_)), oldIndex);
  auto lines = parseSignatureFile(read(signaturePath(dir_)));
  ASSERT_TRUE(lines);
  ASSERT_EQ(lines->size(), 2u);
  // The new index's line, signed later, then the old one unchanged: it is
  // not signed anew, which would date the old index as new.
  EXPECT_NE((*lines)[0].sha256, sha256Hex(oldIndex));
  EXPECT_GT((*lines)[0].signedAt, (*lines)[1].signedAt);
  EXPECT_EQ(formatSignatureLine((*lines)[1]), oldLine);
  const std::vector<PublicKey> keys = {signers[0].publicKey()};
  EXPECT_EQ(checkIndexSignature(oldIndex, indexRelPath(),
                                read(signaturePath(dir_)), keys),
            SignatureVerdict::kValid);
}

// Sets the clock of signatures (LUMBREL_TEST_NOW) while it lives.
class SignatureClock {
 public:
  explicit SignatureClock(int64_t now) { set(now); }
  ~SignatureClock() { ::unsetenv("LUMBREL_TEST_NOW"); }
  void set(int64_t now) {
    ::setenv("LUMBREL_TEST_NOW", std::to_string(now).c_str(), 1);
  }
};

// The lines of the signature file at `path`.
std::vector<SignatureLine> signatureLines(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  auto lines = parseSignatureFile(text.str());
  EXPECT_TRUE(lines);
  return lines.value_or(std::vector<SignatureLine>());
}

TEST_F(PublishTest, SignedTimeFollowsOnlyTheSigningKeysAndNeverTheFuture) {
  auto a = SigningKey::generate(root_ + "/a");
  auto b = SigningKey::generate(root_ + "/b");
  ASSERT_TRUE(a && b);
  std::vector<SigningKey> signers, others;
  signers.push_back(std::move(*a));
  others.push_back(std::move(*b));
  const int64_t now = 1000000;
  SignatureClock clock(now);
  Changes first;
  first.tools.push_back({"x", input("x", "#!/bin/sh\n"), {}, {}, ""});
  first.compress = {false, false};
  ASSERT_TRUE(publish(dir_, first, signers));
  const std::string doc = read(indexPath(dir_));
  const std::string sig = signaturePath(dir_);
  // A line of another key (for other index bytes) dated far ahead, which
  // whoever can write the file, but has not the key, can add: it sets
  // nothing.
  writeFile(sig, read(sig) + *signIndex("{}", indexRelPath(), others,
                                        now + 400000, std::nullopt));
  ASSERT_TRUE(signPublished(dir_, signers));
  auto lines = signatureLines(sig);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].signedAt, now + 1);
  // A line of the signing key itself from more than ten minutes ahead is
  // refused, naming it, by sign and by a publish alike, changing nothing.
  const int64_t ahead = now + kClockSlack + 100;
  writeFile(sig, *signIndex(doc, indexRelPath(), signers, ahead, std::nullopt));
  const auto before = snapshot();
  Changes second;
  second.tools.push_back({"y", input("y", "#!/bin/sh\n"), {}, {}, ""});
  second.compress = {false, false};
  for (const auto& refused :
       {signPublished(dir_, signers), publish(dir_, second, signers)}) {
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message().find(
                  signatureRelPath() + " holds a signature by " +
                  keyToken(signers[0].publicKey()) +
                  " signed at 1970-01-12T13:58:20Z, ahead of this machine's "
                  "clock (now 1970-01-12T13:46:40Z)"),
              0u)
        << refused.error().message();
  }
  EXPECT_EQ(snapshot(), before);
  // Within ten minutes, it is a clock that differs a little.
  writeFile(sig,
            *signIndex(doc, indexRelPath(), signers, now + 60, std::nullopt));
  ASSERT_TRUE(signPublished(dir_, signers));
  EXPECT_EQ(signatureLines(sig)[0].signedAt, now + 61);
  // After an incident, told so, it signs at its clock.
  writeFile(sig, *signIndex(doc, indexRelPath(), signers, ahead, std::nullopt));
  SignOptions reset;
  reset.resetSignedTime = true;
  ASSERT_TRUE(signPublished(dir_, signers, reset));
  EXPECT_EQ(signatureLines(sig)[0].signedAt, now);
  // No time that a signature file cannot hold is ever written.
  clock.set(253402300799 - 100);
  reset.validFor = 3600;
  auto late = signPublished(dir_, signers, reset);
  ASSERT_FALSE(late);
  EXPECT_NE(late.error().message().find("up to 9999-12-31T23:59:59Z"),
            std::string::npos)
      << late.error().message();
}

TEST_F(PublishTest, SignCoversEveryPlatformAndANewOneTakesTheTreesPeriod) {
  auto a = SigningKey::generate(root_ + "/a");
  ASSERT_TRUE(a);
  std::vector<SigningKey> signers;
  signers.push_back(std::move(*a));
  const std::string own = buildPlatform().name;
  const std::string other = &buildPlatform() == &kPlatforms[0]
                                ? kPlatforms[1].name
                                : kPlatforms[0].name;
  const int64_t now = 2000000, day = 86400;
  SignatureClock clock(now);
  Changes first;
  first.tools.push_back({"x", input("x", "#!/bin/sh\n"), {}, {}, ""});
  first.compress = {false, false};
  first.signing.validFor = day;
  ASSERT_TRUE(publish(dir_, first, signers));
  // The first signed publish of another platform takes the tree's period.
  Changes second = first;
  second.platform = other;
  second.signing.validFor.reset();
  ASSERT_TRUE(publish(dir_, second, signers));
  auto lines = signatureLines(signaturePath(dir_, other));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].path, indexRelPath(other));
  EXPECT_EQ(lines[0].expires, lines[0].signedAt + day);
  // sign renews both, each with its own path.
  clock.set(now + 3600);
  auto notes = signPublished(dir_, signers);
  ASSERT_TRUE(notes) << notes.error().message();
  for (const std::string& platform : {own, other}) {
    lines = signatureLines(signaturePath(dir_, platform));
    ASSERT_EQ(lines.size(), 1u) << platform;
    EXPECT_EQ(lines[0].path, indexRelPath(platform));
    EXPECT_EQ(lines[0].signedAt, now + 3600) << platform;
    EXPECT_EQ(lines[0].expires, now + 3600 + day) << platform;
    EXPECT_NE(
        std::find(notes->begin(), notes->end(),
                  platform + ": signed by " + keyToken(signers[0].publicKey())),
        notes->end())
        << platform;
  }
  // Narrowed to one platform, and with a new period, the other stays.
  const std::string before = read(signaturePath(dir_, own));
  clock.set(now + 7200);
  SignOptions longer;
  longer.validFor = 7 * day;
  ASSERT_TRUE(signPublished(dir_, signers, longer, other));
  EXPECT_EQ(read(signaturePath(dir_, own)), before);
  EXPECT_EQ(signatureLines(signaturePath(dir_, other))[0].expires,
            now + 7200 + 7 * day);
}

}  // namespace
}  // namespace lumbrel
