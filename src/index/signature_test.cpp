#include "index/signature.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "base/sha256.h"
#include "fakes.h"

namespace lumbrel {
namespace {

TEST(Base64, RoundTripsAndRejectsNonCanonicalText) {
  for (const std::string& bytes :
       std::vector<std::string>{"", "f", "fo", "foo", "foob", "fooba", "foobar",
                                std::string("\0\xff\x10", 3)}) {
    auto decoded = base64Decode(base64Encode(bytes));
    ASSERT_TRUE(decoded) << bytes;
    EXPECT_EQ(*decoded, bytes);
  }
  EXPECT_EQ(base64Encode("foobar"), "Zm9vYmFy");
  EXPECT_EQ(base64Encode("fo"), "Zm8=");
  for (const char* bad :
       {"Zm8", "Zm9=", "Z===", "Zm=8", "Zm8!", "Zm 8", "Zg=a"}) {
    EXPECT_FALSE(base64Decode(bad)) << bad;
  }
}

struct Keys {
  TempDir dir;
  SigningKey a = *SigningKey::generate(dir / "a");
  SigningKey b = *SigningKey::generate(dir / "b");
};

TEST(KeyToken, ParsesWhatItPrints) {
  Keys k;
  PublicKey key = k.a.publicKey();
  ASSERT_EQ(key.raw.size(), 32u);
  auto parsed = parseKeyToken(keyToken(key));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, key);
  auto list = parseKeyList(" " + keyToken(key) + "\n\t" +
                           keyToken(k.b.publicKey()) + " ");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 2u);
  EXPECT_TRUE(parseKeyList("")->empty());
  for (const std::string& bad : std::vector<std::string>{
           "ed25519:", "rsa:" + base64Encode(key.raw),
           "ed25519:" + base64Encode(key.raw + "x"), keyToken(key).substr(1)}) {
    EXPECT_FALSE(parseKeyToken(bad)) << bad;
    EXPECT_FALSE(parseKeyList(keyToken(key) + " " + bad)) << bad;
  }
}

TEST(UtcTime, FormatsAndParsesStrictly) {
  struct {
    int64_t seconds;
    const char* text;
  } cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {951782400, "2000-02-29T00:00:00Z"},
      {1781552673, "2026-06-15T19:44:33Z"},
      {4107542399, "2100-02-28T23:59:59Z"},
      {253402300799, "9999-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatUtcTime(c.seconds), c.text);
    EXPECT_EQ(parseUtcTime(c.text), c.seconds) << c.text;
  }
  for (const char* bad :
       {"", "2026-06-15T19:44:33", "2026-06-15 19:44:33Z",
        "2026-06-15T19:44:33+00:00", "2026-6-15T19:44:33Z",
        "1969-12-31T23:59:59Z", "2026-13-01T00:00:00Z", "2026-02-29T00:00:00Z",
        "2100-02-29T00:00:00Z", "2026-04-31T00:00:00Z", "2026-06-15T24:00:00Z",
        "2026-06-15T19:60:00Z", "2026-06-15T19:44:60Z", "+026-06-15T19:44:33Z",
        "2026-06-15T19:44:33z"}) {
    EXPECT_FALSE(parseUtcTime(bad)) << bad;
  }
}

TEST(SignedTime, StrictlyIncreasesAcrossPublishes) {
  EXPECT_EQ(nextSignedTime(1000, std::nullopt), 1000);
  EXPECT_EQ(nextSignedTime(1000, 900), 1000);
  EXPECT_EQ(nextSignedTime(1000, 999), 1000);
  EXPECT_EQ(nextSignedTime(1000, 1000), 1001);  // twice in one second
  EXPECT_EQ(nextSignedTime(1000, 5000), 5001);  // a clock set back
}

TEST(SignedTime, ValidityPeriods) {
  EXPECT_EQ(parseValidity("30d"), 30 * 86400);
  EXPECT_EQ(parseValidity("12h"), 12 * 3600);
  EXPECT_EQ(parseValidity("90m"), 90 * 60);
  EXPECT_EQ(parseValidity("3600s"), 3600);
  EXPECT_EQ(parseValidity("3660d"), 3660 * 86400);
  EXPECT_EQ(parseValidity("30"), 30);
  EXPECT_EQ(parseValidity("2000ms"), 2);
  for (const char* bad : {"", "d", "0d", "-1d", "1.5d", "30 d", "3661d", "1w",
                          "1500ms", "99999999999s"}) {
    EXPECT_FALSE(parseValidity(bad)) << bad;
  }
}

TEST(SignedTime, RollbackAndExpiry) {
  SignatureLine got;
  got.signedAt = 1000;
  struct {
    const char* what;
    std::optional<int64_t> expires, held;
    int64_t now;
    std::string want;
  } cases[] = {
      {"nothing held", std::nullopt, std::nullopt, 5000, ""},
      {"newer than held", std::nullopt, 999, 5000, ""},
      {"the same publish", 2000, 1000, 1999, ""},
      {"rollback", std::nullopt, 1001, 5000,
       "rollback: it was signed at 1970-01-01T00:16:40Z, before the index "
       "held (signed at 1970-01-01T00:16:41Z)"},
      {"expired", 2000, 1000, 2000,
       "expired: its signature of 1970-01-01T00:16:40Z expired at "
       "1970-01-01T00:33:20Z (now 1970-01-01T00:33:20Z)"},
      {"rollback first", 2000, 1001, 3000, "rollback"},
  };
  for (const auto& c : cases) {
    got.expires = c.expires;
    std::string problem = signedTimeProblem(got, c.held, c.now);
    EXPECT_EQ(problem.substr(0, c.want.size()), c.want) << c.what;
    EXPECT_EQ(problem.empty(), c.want.empty()) << c.what;
    EXPECT_EQ(signatureExpired(got, c.now), c.expires && c.now >= *c.expires)
        << c.what;
  }
}

TEST(SignatureFile, ParsesLinesAndRejectsOthers) {
  Keys k;
  auto line = k.a.sign("index", 1000, 2000);
  ASSERT_TRUE(line);
  auto forever = k.a.sign("index", 1000, std::nullopt);
  ASSERT_TRUE(forever);
  std::string text = formatSignatureLine(*line);
  const std::string token = keyToken(k.a.publicKey());
  const std::string digest = sha256Hex("index");
  const std::string sig = base64Encode(line->signature);
  EXPECT_EQ(text, token + " " + digest +
                      " 1970-01-01T00:16:40Z 1970-01-01T00:33:20Z " + sig +
                      "\n");
  auto parsed =
      parseSignatureFile("\n" + text + "  \n" + formatSignatureLine(*forever));
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->size(), 2u);
  EXPECT_EQ((*parsed)[0].key, k.a.publicKey());
  EXPECT_EQ((*parsed)[0].sha256, digest);
  EXPECT_EQ((*parsed)[0].signedAt, 1000);
  EXPECT_EQ((*parsed)[0].expires, 2000);
  EXPECT_EQ((*parsed)[0].signature, line->signature);
  EXPECT_EQ((*parsed)[1].expires, std::nullopt);
  const std::string times = " 1970-01-01T00:16:40Z - ";
  for (const std::string& bad : std::vector<std::string>{
           token + " " + digest + " " + sig,  // the three fields of old
           token + " " + digest + times,
           token + " " + digest + times + sig + " x",
           "x " + digest + times + sig, token + " ABC" + times + sig,
           token + " " + digest + times + base64Encode("short"),
           token + " " + digest + " 1000 - " + sig,
           token + " " + digest + " 1970-01-01T00:16:40Z never " + sig}) {
    EXPECT_FALSE(parseSignatureFile(text + bad + "\n")) << bad;
  }
}

TEST(SignatureFile, SignsTheTimesAndNothingElse) {
  Keys k;
  const std::string index = "{}";
  const std::vector<PublicKey> trustA = {k.a.publicKey()};
  auto line = k.a.sign(index, 1000, 2000);
  ASSERT_TRUE(line);
  SignatureLine valid;
  EXPECT_EQ(
      checkIndexSignature(index, formatSignatureLine(*line), trustA, &valid),
      SignatureVerdict::kValid);
  EXPECT_EQ(valid.signedAt, 1000);
  // The same signature with other times does not verify: a replayed
  // signature cannot be dated anew, nor have its expiry moved.
  for (auto [at, expires] :
       std::vector<std::pair<int64_t, std::optional<int64_t>>>{
           {1001, 2000}, {1000, 3000}, {1000, std::nullopt}}) {
    SignatureLine moved = *line;
    moved.signedAt = at;
    moved.expires = expires;
    EXPECT_EQ(checkIndexSignature(index, formatSignatureLine(moved), trustA),
              SignatureVerdict::kBadSignature)
        << at;
  }
  // Of two valid lines, the one signed last.
  auto later = k.a.sign(index, 1500, std::nullopt);
  ASSERT_TRUE(later);
  EXPECT_EQ(checkIndexSignature(
                index, formatSignatureLine(*later) + formatSignatureLine(*line),
                trustA, &valid),
            SignatureVerdict::kValid);
  EXPECT_EQ(valid.signedAt, 1500);
}

TEST(SignatureFile, VerdictForEachCase) {
  Keys k;
  const std::string index = "{\"Programs\":{}}";
  const std::string older = "{\"Programs\":{\"x\":{}}}";
  const std::vector<PublicKey> trustA = {k.a.publicKey()};
  const std::vector<PublicKey> trustB = {k.b.publicKey()};
  const std::vector<PublicKey> trustBoth = {k.b.publicKey(), k.a.publicKey()};
  std::string byA = *signIndex(index, {}, 1000, std::nullopt);
  std::vector<SigningKey> both;
  both.push_back(std::move(k.a));
  both.push_back(std::move(k.b));
  std::string byBoth = *signIndex(index, both, 1000, std::nullopt);
  std::string olderByBoth = *signIndex(older, both, 900, std::nullopt);
  std::string firstLine = byBoth.substr(0, byBoth.find('\n') + 1);
  // The signature of the first line with its first byte changed.
  SignatureLine forged = (*parseSignatureFile(firstLine))[0];
  forged.signature[0] ^= 1;
  std::string forgedLine = formatSignatureLine(forged);
  std::string tampered = index;
  tampered[2] = 'Q';

  struct Case {
    const char* what;
    std::string index, file;
    std::vector<PublicKey> keys;
    SignatureVerdict want;
  } cases[] = {
      {"one trusted key", index, firstLine, trustA, SignatureVerdict::kValid},
      {"either of two", index, byBoth, trustB, SignatureVerdict::kValid},
      {"both trusted", index, byBoth, trustBoth, SignatureVerdict::kValid},
      {"valid beside forged", index, forgedLine + byBoth, trustA,
       SignatureVerdict::kValid},
      {"untrusted key", index, firstLine, trustB,
       SignatureVerdict::kNoTrustedKey},
      {"empty file", index, byA, trustA, SignatureVerdict::kNoTrustedKey},
      {"forged", index, forgedLine, trustA, SignatureVerdict::kBadSignature},
      {"older index", index, olderByBoth, trustA,
       SignatureVerdict::kOtherBytes},
      {"tampered index", tampered, byBoth, trustBoth,
       SignatureVerdict::kOtherBytes},
      {"garbage", index, "not a signature\n", trustA,
       SignatureVerdict::kMalformed},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(checkIndexSignature(c.index, c.file, c.keys), c.want) << c.what;
  }
}

TEST(SigningKey, GenerateWritesAPrivateFileOnce) {
  TempDir dir;
  const std::string path = dir / "key";
  ::umask(0);
  auto key = SigningKey::generate(path);
  ::umask(022);
  ASSERT_TRUE(key);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  auto loaded = SigningKey::load(path);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->publicKey(), key->publicKey());
  const std::string before = readFile(path);
  auto again = SigningKey::generate(path);
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().message().find("file exists"), std::string::npos)
      << again.error().message();
  EXPECT_EQ(readFile(path), before);
  EXPECT_FALSE(SigningKey::load(dir / "missing"));
  EXPECT_FALSE(SigningKey::load(path + "x"));
}

TEST(TrustedIndexKeys, FromTheEnvironment) {
  TempDir dir;
  auto key = SigningKey::generate(dir / "k");
  ASSERT_TRUE(key);
  ::setenv("LUMBREL_INDEX_KEYS", keyToken(key->publicKey()).c_str(), 1);
  auto keys = trustedIndexKeys();
  ASSERT_TRUE(keys);
  EXPECT_EQ(*keys, std::vector<PublicKey>{key->publicKey()});
  ::setenv("LUMBREL_INDEX_KEYS", "ed25519:nope", 1);
  auto bad = trustedIndexKeys();
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("LUMBREL_INDEX_KEYS"),
            std::string::npos);
  ::unsetenv("LUMBREL_INDEX_KEYS");
}

}  // namespace
}  // namespace lumbrel
