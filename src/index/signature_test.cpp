/*
 * Checks the signing of indexes from key tokens to verdicts, with real Ed25519 keys written as PEM
 * files into temporary directories. The tests of verdicts sign a small index text, turn the line
 * into file text, alter a part of it and ask checkIndexSignature for the verdict or
 * signatureRejection for the exact message. Tests of times use small counts of seconds, so that
 * the printed dates can be worked out by hand. The last test sets LUMBREL_INDEX_KEYS for the whole
 * process and has to clear it again.
 */
#include "index/signature.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "base/sha256.h"
#include "fakes.h"

namespace lumbrel {
namespace {

// The index path that the tests sign for, and another one.
constexpr char kPath[] = "linux-amd64/-index";
constexpr char kOtherPath[] = "linux-arm64/-index";

// The signature of `message` by the key in the PEM file `pem`, made
// without SigningKey: for statements that it no longer signs.
std::string signRaw(const std::string& pem, const std::string& message) {
  FILE* f = ::fopen(pem.c_str(), "r");
  if (f == nullptr) return "";
  EVP_PKEY* pkey = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  ::fclose(f);
  std::string signature(64, '\0');
  size_t len = signature.size();
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Ed25519 hashes the message itself, so no digest may be named here, and OpenSSL signs with it
  // only in one call that gets the whole message, not in pieces.
  EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, pkey);
  EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(signature.data()), &len,
                 reinterpret_cast<const unsigned char*>(message.data()),
                 message.size());
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  return signature;
}

// Members are initialised in the order of declaration, so `dir` must stay first: both keys are
// written into it as they are made. The PEM files stay there after a test moves `a` or `b` away,
// which lets signRaw still sign with the same key.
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
  // In turn: no key bytes at all, another prefix, 33 bytes instead of 32, and a token without its
  // first letter. Each is also put behind a good token, since one bad token must fail the list
  // rather than shorten it.
  for (const std::string& bad : std::vector<std::string>{
           "ed25519:", "rsa:" + base64Encode(key.raw),
           "ed25519:" + base64Encode(key.raw + "x"), keyToken(key).substr(1)}) {
    EXPECT_FALSE(parseKeyToken(bad)) << bad;
    EXPECT_FALSE(parseKeyList(keyToken(key) + " " + bad)) << bad;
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
  // 3660 days are ten years counted as 366 days each, the longest period taken; 3661d below is one
  // day too many.
  EXPECT_EQ(parseValidity("3660d"), 3660 * 86400);
  // A bare number counts as seconds, and milliseconds pass when they make whole seconds: 2000ms is
  // 2, while 1500ms below is refused.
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
  // The signed time is fixed at 1000, printed as 00:16:40 (16 * 60 + 40), so a case sets only the
  // expiry, the held time and the clock. A held time of 1000 passes, 1001 is a rollback. An expiry
  // of 2000 still holds at 1999 and has come at 2000. In the last case both problems apply, and
  // the rollback is reported.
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
    // `want` is compared as a prefix, so the last case can give the first word alone. An empty
    // prefix matches any text, which is why the next check compares emptiness as well.
    EXPECT_EQ(problem.substr(0, c.want.size()), c.want) << c.what;
    EXPECT_EQ(problem.empty(), c.want.empty()) << c.what;
    EXPECT_EQ(signatureExpired(got, c.now), c.expires && c.now >= *c.expires)
        << c.what;
  }
}

TEST(SignatureFile, ParsesLinesAndRejectsOthers) {
  Keys k;
  auto line = k.a.sign("index", kPath, 1000, 2000);
  ASSERT_TRUE(line);
  auto forever = k.a.sign("index", kPath, 1000, std::nullopt);
  ASSERT_TRUE(forever);
  std::string text = formatSignatureLine(*line);
  const std::string token = keyToken(k.a.publicKey());
  const std::string digest = sha256Hex("index");
  const std::string sig = base64Encode(line->signature);
  EXPECT_EQ(text, token + " linux-amd64/-index " + digest +
                      " 1970-01-01T00:16:40Z 1970-01-01T00:33:20Z " + sig +
                      "\n");
  auto parsed =
      parseSignatureFile("\n" + text + "  \n" + formatSignatureLine(*forever));
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->size(), 2u);
  EXPECT_EQ((*parsed)[0].key, k.a.publicKey());
  EXPECT_EQ((*parsed)[0].path, kPath);
  EXPECT_EQ((*parsed)[0].sha256, digest);
  EXPECT_EQ((*parsed)[0].signedAt, 1000);
  EXPECT_EQ((*parsed)[0].expires, 2000);
  EXPECT_EQ((*parsed)[0].signature, line->signature);
  EXPECT_EQ((*parsed)[1].expires, std::nullopt);
  const std::string times = " 1970-01-01T00:16:40Z - ";
  // A line of the older format, without the path, is read as such.
  auto old = parseSignatureFile(token + " " + digest + times + sig + "\n");
  ASSERT_TRUE(old);
  EXPECT_EQ((*old)[0].path, "");
  EXPECT_EQ(formatSignatureLine((*old)[0]),
            token + " " + digest + times + sig + "\n");
  // Each bad line follows the good one in `text`, so one bad line must fail the whole file. The
  // line ending in " x" has six fields, so the digest stands in the path's place and a time in the
  // digest's, which is not hexadecimal. "linux amd64/-index" splits into two fields, which makes
  // seven.
  for (const std::string& bad : std::vector<std::string>{
           token + " " + digest + " " + sig,  // the three fields of old
           token + " linux-amd64/-index?" + " " + digest + times + sig,
           token + " linux amd64/-index " + digest + times + sig,
           token + " " + digest + times,
           token + " " + digest + times + sig + " x",
           "x " + digest + times + sig, token + " ABC" + times + sig,
           token + " " + digest + times + base64Encode("short"),
           token + " " + digest + " 1000 - " + sig,
           token + " " + digest + " 1970-01-01T00:16:40Z never " + sig}) {
    EXPECT_FALSE(parseSignatureFile(text + bad + "\n")) << bad;
  }
}

TEST(SignatureFile, SignsThePathAndTheTimesAndNothingElse) {
  Keys k;
  const std::string index = "{}";
  const std::vector<PublicKey> trustA = {k.a.publicKey()};
  auto line = k.a.sign(index, kPath, 1000, 2000);
  ASSERT_TRUE(line);
  SignatureLine valid;
  EXPECT_EQ(checkIndexSignature(index, kPath, formatSignatureLine(*line),
                                trustA, &valid),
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
    EXPECT_EQ(
        checkIndexSignature(index, kPath, formatSignatureLine(moved), trustA),
        SignatureVerdict::kBadSignature)
        << at;
  }
  // Nor with another path: the line of one platform's index does not pass
  // for another's, nor can its path be changed.
  SignatureLine moved = *line;
  moved.path = kOtherPath;
  // Here the line claims the path that is asked for, but its key signed the other one, so the
  // statement rebuilt from the line does not verify. The unchanged line in the next check does
  // verify, for its own path, and so gets kOtherPath rather than kBadSignature.
  EXPECT_EQ(checkIndexSignature(index, kOtherPath, formatSignatureLine(moved),
                                trustA),
            SignatureVerdict::kBadSignature);
  EXPECT_EQ(checkIndexSignature(index, kOtherPath, formatSignatureLine(*line),
                                trustA),
            SignatureVerdict::kOtherPath);
  EXPECT_EQ(signatureRejection(SignatureVerdict::kOtherPath, index, kOtherPath,
                               formatSignatureLine(*line), trustA),
            "its signature is for linux-amd64/-index, not for "
            "linux-arm64/-index");
  // A line of the older format verifies with the statement of its day, and
  // is refused all the same.
  SignatureLine old = *line;
  // An empty path makes both the five-field line and the older statement. SigningKey::sign refuses
  // an empty path, so signRaw makes this signature from the PEM file of the same key.
  old.path = "";
  old.signature =
      signRaw(k.dir / "a", signedStatement("", sha256Hex(index), 1000, 2000));
  EXPECT_TRUE(lineVerifies(old));
  EXPECT_EQ(checkIndexSignature(index, kPath, formatSignatureLine(old), trustA),
            SignatureVerdict::kOldFormat);
  EXPECT_EQ(signatureRejection(SignatureVerdict::kOldFormat, index, kPath,
                               formatSignatureLine(old), trustA),
            "its signature file is in the format of an older lumbrel-publish, "
            "which names no index path: re-sign the index with "
            "lumbrel-publish sign");
  // Of two valid lines, the one signed last.
  auto later = k.a.sign(index, kPath, 1500, std::nullopt);
  ASSERT_TRUE(later);
  // The later line comes first in the file, so `valid` must be chosen by signed time and not by
  // position. It still holds 1000 from the first check until this call replaces it.
  EXPECT_EQ(checkIndexSignature(
                index, kPath,
                formatSignatureLine(*later) + formatSignatureLine(*line),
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
  std::string byA = *signIndex(index, kPath, {}, 1000, std::nullopt);
  std::vector<SigningKey> both;
  both.push_back(std::move(k.a));
  both.push_back(std::move(k.b));
  std::string byBoth = *signIndex(index, kPath, both, 1000, std::nullopt);
  std::string olderByBoth = *signIndex(older, kPath, both, 900, std::nullopt);
  // The cases rely on the line of `a` coming first, in the order of `both`. The + 1 keeps the
  // newline, so that lines can be joined into one file.
  std::string firstLine = byBoth.substr(0, byBoth.find('\n') + 1);
  // The signature of the first line with its first byte changed.
  SignatureLine forged = (*parseSignatureFile(firstLine))[0];
  // Flipping one bit leaves 64 bytes, so the line still parses and the forgery shows only when the
  // signature is verified.
  forged.signature[0] ^= 1;
  std::string forgedLine = formatSignatureLine(forged);
  std::string tampered = index;
  // Turns "Programs" into "Qrograms": one changed byte at the same length is enough to change the
  // digest, so no line names these bytes any more.
  tampered[2] = 'Q';
  std::string forOther =
      *signIndex(index, kOtherPath, both, 1000, std::nullopt);
  SignatureLine oldLine = (*parseSignatureFile(firstLine))[0];
  oldLine.path = "";
  oldLine.signature = signRaw(
      k.dir / "a", signedStatement("", oldLine.sha256, 1000, std::nullopt));
  std::string old = formatSignatureLine(oldLine);

  // Each case pairs index bytes, file text and trusted keys with the verdict expected at kPath. A
  // valid line wins whatever stands before it, so the forged and the older-format lines are put
  // first. With no trusted keys, a good signature for the other path is kNoTrustedKey, not
  // kOtherPath. In the last case the lines for other bytes outrank the older-format line, although
  // that one names these bytes and verifies.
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
      {"another platform's index", index, forOther, trustA,
       SignatureVerdict::kOtherPath},
      {"another's, untrusted",
       index,
       forOther,
       {},
       SignatureVerdict::kNoTrustedKey},
      {"the older format", index, old, trustA, SignatureVerdict::kOldFormat},
      {"valid beside the older format", index, old + firstLine, trustA,
       SignatureVerdict::kValid},
      // While a publish replaces the index: new lines for the new index,
      // the old lines for the index that was there.
      {"older format, new lines", index, olderByBoth + old, trustA,
       SignatureVerdict::kOtherBytes},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(checkIndexSignature(c.index, kPath, c.file, c.keys), c.want)
        << c.what;
  }
}

TEST(SignatureFile, RejectionNamesTheSignersAndTheTrustedKeys) {
  Keys k;
  const std::string index = "{}";
  const std::string byA = *signIndex(index, kPath, {}, 1000, std::nullopt);
  std::vector<SigningKey> a;
  a.push_back(std::move(k.a));
  // Two lines by the same key at different times, and below the same trusted key twice, so that
  // the message must drop repeats on both sides.
  const std::string file = *signIndex(index, kPath, a, 1000, std::nullopt) +
                           *signIndex(index, kPath, a, 900, std::nullopt);
  const std::string tokenA = keyToken(a[0].publicKey());
  const std::string tokenB = keyToken(k.b.publicKey());
  const std::vector<PublicKey> trusted = {k.b.publicKey(), k.b.publicKey()};
  ASSERT_EQ(checkIndexSignature(index, kPath, file, trusted),
            SignatureVerdict::kNoTrustedKey);
  EXPECT_EQ(shortKeyToken(a[0].publicKey()), tokenA.substr(0, 18) + "...");
  // Each key once, shortened.
  EXPECT_EQ(signatureRejection(SignatureVerdict::kNoTrustedKey, index, kPath,
                               file, trusted),
            "it is not signed by a trusted key (signed by " +
                tokenA.substr(0, 18) + "...; trusted: " + tokenB.substr(0, 18) +
                "...)");
  EXPECT_EQ(signatureRejection(SignatureVerdict::kNoTrustedKey, index, kPath,
                               byA, trusted),
            "it is not signed by a trusted key (the signature file has no "
            "lines; trusted: " +
                tokenB.substr(0, 18) + "...)");
}

TEST(SignedTime, FromTheFutureIsRefused) {
  SignatureLine got;
  got.signedAt = 100000;
  // Ten minutes ahead is a clock that differs a little; more is refused,
  // before the rollback and expiry checks.
  EXPECT_EQ(signedTimeProblem(got, std::nullopt, 100000 - kClockSlack), "");
  // kClockSlack is 600, so at 99400 the signature is exactly ten minutes ahead and passes; at
  // 99399 it is 601 seconds ahead and is refused.
  EXPECT_FALSE(signedInFuture(got, 100000 - kClockSlack));
  EXPECT_TRUE(signedInFuture(got, 100000 - kClockSlack - 1));
  // The held time of 200000 would make this a rollback as well, but the check against the clock
  // comes first. 100000 seconds are one day and 13600 seconds, hence 03:46:40 on the second day;
  // the clock is 601 seconds behind, at 03:36:39.
  EXPECT_EQ(signedTimeProblem(got, 200000, 100000 - kClockSlack - 1),
            "signed at 1970-01-02T03:46:40Z, ahead of this machine's clock "
            "(now 1970-01-02T03:36:39Z)");
}

TEST(SignedTime, OnlyTimesThatTheFileCanHold) {
  Keys k;
  EXPECT_TRUE(isSignatureTime(0));
  EXPECT_TRUE(isSignatureTime(253402300799));  // 9999-12-31T23:59:59Z
  EXPECT_FALSE(isSignatureTime(253402300800));
  EXPECT_FALSE(isSignatureTime(-1));
  EXPECT_TRUE(k.a.sign("{}", kPath, 253402300799, std::nullopt));
  EXPECT_FALSE(k.a.sign("{}", kPath, 253402300800, std::nullopt));
  EXPECT_FALSE(k.a.sign("{}", kPath, 1000, 253402300800));
  // An empty path is refused too, as it would make a line of the older format, which is never
  // accepted.
  EXPECT_FALSE(k.a.sign("{}", "", 1000, std::nullopt));
}

TEST(TrustedIndexKeys, SettingNamesKeysOrNone) {
  Keys k;
  const std::string a = keyToken(k.a.publicKey());
  auto keys = parseTrustedKeySetting(" " + a + "\n");
  ASSERT_TRUE(keys);
  EXPECT_EQ(*keys, std::vector<PublicKey>{k.a.publicKey()});
  for (const char* none : {"none", " none\n"}) {
    auto cleared = parseTrustedKeySetting(none);
    ASSERT_TRUE(cleared) << none;
    EXPECT_TRUE(cleared->empty()) << none;
  }
  // "none" clears the keys only when it stands alone and in lower case; beside a key or with a
  // capital it is an error.
  for (const std::string& bad :
       std::vector<std::string>{" ", "\n", " \t\n", a + " none", "None"}) {
    EXPECT_FALSE(parseTrustedKeySetting(bad)) << bad;
  }
  EXPECT_EQ(parseTrustedKeySetting("\n").error().message(),
            "no key given (blank-separated ed25519:<base64> keys, or \"none\" "
            "to check no signatures)");
}

TEST(SigningKey, GenerateWritesAPrivateFileOnce) {
  TempDir dir;
  const std::string path = dir / "key";
  ::umask(0);
  // With the umask at 0 nothing is masked from the mode of the new file, so the 0600 seen below
  // comes from generate itself and not from the environment of the test.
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
  // Blanks alone would replace the keys of the build with none: an error.
  ::setenv("LUMBREL_INDEX_KEYS", " \n", 1);
  bad = trustedIndexKeys();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().find("LUMBREL_INDEX_KEYS: no key given"), 0u)
      << bad.error().message();
  ::setenv("LUMBREL_INDEX_KEYS", "none", 1);
  // "none" succeeds with an empty list, which means that indexes are not checked. The variable is
  // removed right after, so that no later test in this process inherits it.
  keys = trustedIndexKeys();
  ASSERT_TRUE(keys);
  EXPECT_TRUE(keys->empty());
  ::unsetenv("LUMBREL_INDEX_KEYS");
}

}  // namespace
}  // namespace lumbrel
