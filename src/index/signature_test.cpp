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

TEST(SignatureFile, ParsesLinesAndRejectsOthers) {
  Keys k;
  auto line = k.a.sign("index");
  ASSERT_TRUE(line);
  std::string text = formatSignatureLine(*line);
  auto parsed = parseSignatureFile("\n" + text + "  \n" + text);
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->size(), 2u);
  EXPECT_EQ((*parsed)[0].key, k.a.publicKey());
  EXPECT_EQ((*parsed)[0].sha256, sha256Hex("index"));
  EXPECT_EQ((*parsed)[0].signature, line->signature);
  const std::string token = keyToken(k.a.publicKey());
  const std::string digest = sha256Hex("index");
  const std::string sig = base64Encode(line->signature);
  for (const std::string& bad : std::vector<std::string>{
           token + " " + digest, token + " " + digest + " " + sig + " x",
           "x " + digest + " " + sig, token + " ABC " + sig,
           token + " " + digest + " " + base64Encode("short")}) {
    EXPECT_FALSE(parseSignatureFile(text + bad + "\n")) << bad;
  }
}

TEST(SignatureFile, VerdictForEachCase) {
  Keys k;
  const std::string index = "{\"Programs\":{}}";
  const std::string older = "{\"Programs\":{\"x\":{}}}";
  const std::vector<PublicKey> trustA = {k.a.publicKey()};
  const std::vector<PublicKey> trustB = {k.b.publicKey()};
  const std::vector<PublicKey> trustBoth = {k.b.publicKey(), k.a.publicKey()};
  std::string byA = *signIndex(index, {});
  std::vector<SigningKey> both;
  both.push_back(std::move(k.a));
  both.push_back(std::move(k.b));
  std::string byBoth = *signIndex(index, both);
  std::string olderByBoth = *signIndex(older, both);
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
