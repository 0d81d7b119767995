/*
 * Signs indexes with Ed25519 and decides whether a signature file vouches for an index under a
 * given path. The signed text is a statement that binds path, SHA-256 digest, signing time and
 * expiry; one function builds it for signing and verifying alike. Signing writes one line per key;
 * checking parses the lines, rebuilds each statement and picks the latest line that holds. That
 * verdict leaves time aside: clock, rollback and expiry are judged separately, on the line handed
 * back. The trusted keys come from a setting or, without one, from the build.
 */
#include "index/signature.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "base/crypto.h"
#include "base/duration.h"
#include "base/io.h"
#include "base/settings.h"
#include "base/sha256.h"

#ifndef LUMBREL_INDEX_KEYS
#define LUMBREL_INDEX_KEYS ""
#endif

namespace lumbrel {
namespace {

constexpr char kKeyPrefix[] = "ed25519:";
constexpr size_t kKeyBytes = 32;
constexpr size_t kSignatureBytes = 64;
// A private key file larger than this is surely not one.
constexpr size_t kKeyFileMaxBytes = 16 * 1024;
// Begins every signed statement, so that a signature of this kind serves
// for nothing else.
constexpr char kStatementPrefix[] = "lumbrel-index-signature-v2";
// Began the statements of the older format, which named no index path.
constexpr char kOldStatementPrefix[] = "lumbrel-index-signature-v1";
// The last time that a signature file can hold: 9999-12-31T23:59:59Z.
constexpr int64_t kLastTime = 253402300799;
// The characters of a key token kept by shortKeyToken, after its prefix.
constexpr size_t kShortKeyChars = 10;
// The longest index path a line may name.
constexpr size_t kMaxPathBytes = 200;
constexpr char kNoExpiry[] = "-";
constexpr int64_t kDay = 24 * 3600;
// The longest validity period accepted.
constexpr int64_t kMaxValidity = 3660 * kDay;

// This text goes into the signed statement as well as the file, so a change of its form would
// break signatures already made.
std::string expiryText(std::optional<int64_t> expires) {
  return expires ? formatUtcTime(*expires) : kNoExpiry;
}

// The carriage return counts as a blank, so a file with CRLF line ends parses like one with LF.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The blank-separated fields of `text`.
std::vector<std::string_view> fields(std::string_view text) {
  // The fields are views into `text` and last no longer than its buffer.
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && isBlank(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && !isBlank(text[i])) ++i;
    // After trailing blanks both loops stop at the end of the text; without this test an empty
    // field would be added.
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

EVP_PKEY* asKey(void* p) { return static_cast<EVP_PKEY*>(p); }

// Whether `text` can be the index path of a line: letters, digits and
// "._/-", so that it is safe to print.
bool isIndexPathText(std::string_view text) {
  if (text.empty() || text.size() > kMaxPathBytes) return false;
  for (char c : text) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
          (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '/' ||
          c == '-')) {
      return false;
    }
  }
  return true;
}

// The distinct keys of `keys`, shortened, comma-separated.
std::string shortKeyList(const std::vector<PublicKey>& keys) {
  std::string out;
  std::vector<PublicKey> seen;
  for (const PublicKey& key : keys) {
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
    seen.push_back(key);
    out += (out.empty() ? "" : ", ") + shortKeyToken(key);
  }
  return out;
}

}  // namespace

// Both ends count. The upper one keeps the year at four digits.
bool isSignatureTime(int64_t seconds) {
  return seconds >= 0 && seconds <= kLastTime;
}

int64_t signatureClock() {
  if (auto now = settings::testNumber("LUMBREL_TEST_NOW")) return *now;
  return static_cast<int64_t>(::time(nullptr));
}

// Keeps signing times strictly rising even when the clock stands still or runs back. After a
// previous time of 100, a clock at 90 or 100 gives 101 and a clock at 150 gives 150. A lower time
// would look like a rollback to signedTimeProblem.
int64_t nextSignedTime(int64_t now, std::optional<int64_t> previous) {
  return previous ? std::max(now, *previous + 1) : now;
}

// Accepts whole seconds from 1 to 316224000 (3660 days). The remainder is tested before the cast,
// which would silently cut one and a half seconds to one.
std::optional<int64_t> parseValidity(std::string_view text) {
  auto period = parseDuration(text);
  if (!period || *period % std::chrono::seconds(1) != period->zero()) {
    return std::nullopt;
  }
  const int64_t seconds =
      std::chrono::duration_cast<std::chrono::seconds>(*period).count();
  if (seconds <= 0 || seconds > kMaxValidity) return std::nullopt;
  return seconds;
}

// The exact bytes that are signed. They are not stored: the verifier rebuilds them from the fields
// of a line, so any change in order, spacing or time format invalidates existing signatures. For
// path a/b without expiry they are the v2 prefix, a/b, the digest, the time and "-", joined by
// single blanks.
std::string signedStatement(std::string_view path, std::string_view sha256,
                            int64_t signedAt, std::optional<int64_t> expires) {
  const std::string times = std::string(sha256) + " " +
                            formatUtcTime(signedAt) + " " + expiryText(expires);
  // An empty path selects the older statement, so that lines of that format can still be verified;
  // checkIndexSignature then reports them as kOldFormat, not as valid.
  if (path.empty()) return std::string(kOldStatementPrefix) + " " + times;
  return std::string(kStatementPrefix) + " " + std::string(path) + " " + times;
}

bool lineVerifies(const SignatureLine& line) {
  return verifySignature(
      line.key,
      signedStatement(line.path, line.sha256, line.signedAt, line.expires),
      line.signature);
}

std::string keyToken(const PublicKey& key) {
  return kKeyPrefix + base64Encode(key.raw);
}

// For messages only: ten base64 characters carry 60 of the key's 256 bits, and parseKeyToken does
// not take this form back.
std::string shortKeyToken(const PublicKey& key) {
  return kKeyPrefix + base64Encode(key.raw).substr(0, kShortKeyChars) + "...";
}

Result<PublicKey> parseKeyToken(std::string_view token) {
  auto bad = [&] {
    return std::unexpected(
        makeError("not an Ed25519 public key: \"" + std::string(token) + "\""));
  };
  if (!token.starts_with(kKeyPrefix)) return bad();
  // sizeof counts the prefix's closing null, hence the minus one: the base64 begins at offset 8.
  auto raw = base64Decode(token.substr(sizeof(kKeyPrefix) - 1));
  if (!raw || raw->size() != kKeyBytes) return bad();
  return PublicKey{std::move(*raw)};
}

// One bad token fails the whole list. Text without tokens gives an empty list rather than an
// error, and repeated keys are kept.
Result<std::vector<PublicKey>> parseKeyList(std::string_view text) {
  std::vector<PublicKey> keys;
  for (std::string_view token : fields(text)) {
    auto key = parseKeyToken(token);
    if (!key) return std::unexpected(key.error());
    keys.push_back(std::move(*key));
  }
  return keys;
}

// One malformed line fails the whole file, however good the others are. The signatures are only
// checked for length here; whether they verify is left to lineVerifies.
Result<std::vector<SignatureLine>> parseSignatureFile(std::string_view text) {
  std::vector<SignatureLine> lines;
  size_t number = 0;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // The last line may lack its newline. Then `end` is npos, and adding 1 would wrap to 0 and
    // yield the same text forever, so the rest is set to empty instead.
    text = end == std::string_view::npos ? std::string_view()
                                         : text.substr(end + 1);
    // Counted before blank lines are skipped, so that the number in a message matches the line in
    // the file.
    ++number;
    auto parts = fields(line);
    if (parts.empty()) continue;
    auto bad = [&](const std::string& what) {
      return std::unexpected(makeError("signature file line " +
                                       std::to_string(number) + ": " + what));
    };
    // Five fields: a line of the older format, without the index path.
    if (parts.size() == 5) parts.insert(parts.begin() + 1, std::string_view());
    if (parts.size() != 6) return bad("not six fields");
    auto key = parseKeyToken(parts[0]);
    if (!key) return bad(key.error().message());
    // An empty path can only come from the insertion above, since fields() yields no empty text;
    // it marks the older format and is let through.
    if (!parts[1].empty() && !isIndexPathText(parts[1])) {
      return bad("not an index path");
    }
    if (!isDigestText(parts[2])) return bad("not a SHA-256 digest");
    auto signedAt = parseUtcTime(parts[3]);
    if (!signedAt) return bad("not a signed time");
    std::optional<int64_t> expires;
    if (parts[4] != kNoExpiry) {
      expires = parseUtcTime(parts[4]);
      if (!expires) return bad("not an expiry time or \"-\"");
    }
    auto signature = base64Decode(parts[5]);
    if (!signature || signature->size() != kSignatureBytes) {
      return bad("not an Ed25519 signature");
    }
    lines.push_back({std::move(*key), std::string(parts[1]),
                     std::string(parts[2]), *signedAt, expires,
                     std::move(*signature)});
  }
  return lines;
}

// The inverse of parseSignatureFile. An empty path drops both its field and its blank, which gives
// the five-field line of the older format.
std::string formatSignatureLine(const SignatureLine& line) {
  return keyToken(line.key) + " " + (line.path.empty() ? "" : line.path + " ") +
         line.sha256 + " " + formatUtcTime(line.signedAt) + " " +
         expiryText(line.expires) + " " + base64Encode(line.signature) + "\n";
}

bool verifySignature(const PublicKey& key, std::string_view message,
                     std::string_view signature) {
  // A wrong length counts as a failed verification. This also covers the empty key that
  // publicKey() returns on failure.
  if (key.raw.size() != kKeyBytes || signature.size() != kSignatureBytes) {
    return false;
  }
  prepareCrypto();
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr,
      reinterpret_cast<const unsigned char*>(key.raw.data()), key.raw.size());
  if (pkey == nullptr) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx != nullptr &&
            EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
            EVP_DigestVerify(
                ctx, reinterpret_cast<const unsigned char*>(signature.data()),
                signature.size(),
                reinterpret_cast<const unsigned char*>(message.data()),
                message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  return ok;
}

// One verified line by a key in `keys`, for these bytes and this path, is enough, whatever the
// other well-formed lines say. `valid` may be null and is written only for kValid. With empty
// `keys` the result cannot be kValid.
SignatureVerdict checkIndexSignature(std::string_view index,
                                     std::string_view path,
                                     std::string_view signatureFile,
                                     const std::vector<PublicKey>& keys,
                                     SignatureLine* valid) {
  auto lines = parseSignatureFile(signatureFile);
  if (!lines) return SignatureVerdict::kMalformed;
  const std::string digest = sha256Hex(index);
  bool badSignature = false;
  bool otherPath = false;
  bool otherBytes = false;
  bool oldFormat = false;
  const SignatureLine* best = nullptr;
  // Later signed, then later expiry (none being the latest).
  auto later = [](const SignatureLine& a, const SignatureLine& b) {
    if (a.signedAt != b.signedAt) return a.signedAt > b.signedAt;
    // A line without expiry beats one with any expiry. Two lines without one compare as equal, and
    // then the first in the file stays the best.
    if (!a.expires || !b.expires) return !a.expires && b.expires;
    return *a.expires > *b.expires;
  };
  for (const SignatureLine& line : *lines) {
    // Tested before the key, so a line for other bytes sets otherBytes whoever signed it, and its
    // signature is not looked at.
    if (line.sha256 != digest) {
      otherBytes = true;
      continue;
    }
    bool trusted = false;
    for (const PublicKey& key : keys) trusted = trusted || key == line.key;
    if (!trusted) continue;
    // Verification comes before the tests of format and path, so that oldFormat and otherPath rest
    // on a signature that holds and not merely on what the line claims.
    if (!lineVerifies(line)) {
      badSignature = true;
    } else if (line.path.empty()) {
      oldFormat = true;
    } else if (line.path != path) {
      otherPath = true;
    } else if (best == nullptr || later(line, *best)) {
      best = &line;
    }
  }
  if (best != nullptr) {
    if (valid != nullptr) *valid = *best;
    return SignatureVerdict::kValid;
  }
  // Without a valid line, this order picks the one reason to report. For example, a verified
  // old-format line for these bytes next to a line for other bytes gives kOtherBytes, not
  // kOldFormat.
  if (badSignature) return SignatureVerdict::kBadSignature;
  if (otherPath) return SignatureVerdict::kOtherPath;
  if (otherBytes) return SignatureVerdict::kOtherBytes;
  if (oldFormat) return SignatureVerdict::kOldFormat;
  return SignatureVerdict::kNoTrustedKey;
}

// Expects the verdict that checkIndexSignature gave for the same arguments; the file is parsed
// again only to fill in details. The text is empty for kValid and also for kOtherBytes, so a
// caller must not read empty as accepted.
std::string signatureRejection(SignatureVerdict verdict, std::string_view index,
                               std::string_view path,
                               std::string_view signatureFile,
                               const std::vector<PublicKey>& keys) {
  auto lines = parseSignatureFile(signatureFile);
  switch (verdict) {
    case SignatureVerdict::kValid:
    case SignatureVerdict::kOtherBytes:
      break;
    case SignatureVerdict::kBadSignature:
      return "its signature does not verify";
    case SignatureVerdict::kMalformed:
      return "its signature file is malformed";
    case SignatureVerdict::kOtherPath: {
      const std::string digest = sha256Hex(index);
      // Stays as the wording if no line below matches; otherwise the first matching line in file
      // order names the path.
      std::string other = "another index";
      for (const SignatureLine& line :
           lines ? *lines : std::vector<SignatureLine>()) {
        if (line.sha256 == digest && !line.path.empty() && line.path != path &&
            std::find(keys.begin(), keys.end(), line.key) != keys.end()) {
          other = line.path;
          break;
        }
      }
      return "its signature is for " + other + ", not for " + std::string(path);
    }
    case SignatureVerdict::kOldFormat:
      return "its signature file is in the format of an older "
             "lumbrel-publish, which names no index path: re-sign the index "
             "with lumbrel-publish sign";
    case SignatureVerdict::kNoTrustedKey: {
      std::vector<PublicKey> signers;
      if (lines) {
        for (const SignatureLine& line : *lines) signers.push_back(line.key);
      }
      return "it is not signed by a trusted key (" +
             (signers.empty() ? std::string("the signature file has no lines")
                              : "signed by " + shortKeyList(signers)) +
             "; trusted: " + shortKeyList(keys) + ")";
    }
  }
  return "";
}

// The expiry is the first second that no longer counts: with an expiry of 1000, a clock at 999
// passes and one at 1000 does not. A line without expiry does not expire.
bool signatureExpired(const SignatureLine& line, int64_t now) {
  return line.expires && now >= *line.expires;
}

// A signing time ahead by exactly kClockSlack still passes, which allows for machines whose clocks
// differ a little.
bool signedInFuture(const SignatureLine& line, int64_t now) {
  return line.signedAt - now > kClockSlack;
}

// Empty when the times are in order. `held` is the signing time of the index already held, if
// there is one; an equal time passes, so the same index can be accepted again. The order of the
// tests decides what is named: a line both older than the held one and expired is reported as a
// rollback.
std::string signedTimeProblem(const SignatureLine& got,
                              std::optional<int64_t> held, int64_t now) {
  if (signedInFuture(got, now)) {
    return "signed at " + formatUtcTime(got.signedAt) +
           ", ahead of this machine's clock (now " + formatUtcTime(now) + ")";
  }
  if (held && got.signedAt < *held) {
    return "rollback: it was signed at " + formatUtcTime(got.signedAt) +
           ", before the index held (signed at " + formatUtcTime(*held) + ")";
  }
  if (signatureExpired(got, now)) {
    return "expired: its signature of " + formatUtcTime(got.signedAt) +
           " expired at " + formatUtcTime(*got.expires) + " (now " +
           formatUtcTime(now) + ")";
  }
  return "";
}

Result<std::vector<PublicKey>> parseTrustedKeySetting(std::string_view text) {
  auto tokens = fields(text);
  if (tokens.size() == 1 && tokens[0] == "none") {
    return std::vector<PublicKey>();
  }
  // Text without tokens must stop here, because parseKeyList would turn it into an empty list, the
  // same result as an explicit "none".
  if (tokens.empty()) {
    return std::unexpected(makeError(
        "no key given (blank-separated ed25519:<base64> keys, or \"none\" to "
        "check no signatures)"));
  }
  // Reached with "none" only if it stands among other tokens, as the lone one has returned above.
  // It gets a message of its own instead of parseKeyToken's.
  for (std::string_view token : tokens) {
    if (token == "none") {
      return std::unexpected(
          makeError("\"none\" stands alone: it means no keys at all"));
    }
  }
  return parseKeyList(text);
}

Result<std::vector<PublicKey>> trustedIndexKeys() {
  const std::optional<std::string> env = settings::indexKeys();
  const bool fromEnv = env.has_value();
  // The setting replaces the keys of the build and does not add to them. If it is present but
  // faulty, the result is an error, not a fall back to the build's keys.
  auto keys =
      fromEnv ? parseTrustedKeySetting(*env) : parseKeyList(LUMBREL_INDEX_KEYS);
  if (!keys) {
    return std::unexpected(annotate(
        fromEnv ? "LUMBREL_INDEX_KEYS" : "the index keys of this build",
        keys.error()));
  }
  return keys;
}

// The source is left with null, so that the key is freed only once.
SigningKey::SigningKey(SigningKey&& other) noexcept
    : pkey_(std::exchange(other.pkey_, nullptr)) {}

SigningKey& SigningKey::operator=(SigningKey&& other) noexcept {
  // The key held so far passes to `other` and is freed when that is destroyed; assigning an object
  // to itself changes nothing.
  std::swap(pkey_, other.pkey_);
  return *this;
}

// EVP_PKEY_free ignores null, which is what a moved-from object holds.
SigningKey::~SigningKey() { EVP_PKEY_free(asKey(pkey_)); }

Result<SigningKey> SigningKey::load(const std::string& path) {
  auto file = File::open(path, O_RDONLY | O_CLOEXEC);
  if (!file) return std::unexpected(file.error());
  std::string text;
  auto ended = readUpTo(*file, kKeyFileMaxBytes, text);
  if (!ended) return std::unexpected(ended.error());
  auto bad = [&] {
    return std::unexpected(
        makeError(path + ": not an Ed25519 private key (PEM)"));
  };
  if (!*ended) return bad();
  prepareCrypto();
  // The BIO reads straight from `text` without copying it, so `text` must outlive it.
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  if (bio == nullptr) return bad();
  EVP_PKEY* pkey = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (pkey == nullptr) return bad();
  // Takes ownership before the type is tested, so that a key of another kind, such as RSA, is
  // freed on the early return.
  SigningKey key(pkey);
  if (EVP_PKEY_get_id(pkey) != EVP_PKEY_ED25519) return bad();
  return key;
}

Result<SigningKey> SigningKey::generate(const std::string& path) {
  prepareCrypto();
  EVP_PKEY* pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (pkey == nullptr) {
    return std::unexpected(makeError("cannot make an Ed25519 key"));
  }
  SigningKey key(pkey);
  BIO* bio = BIO_new(BIO_s_mem());
  // The null cipher means that the PEM is written unencrypted; the file's mode is what restricts
  // access to it.
  if (bio == nullptr || PEM_write_bio_PrivateKey(bio, pkey, nullptr, nullptr, 0,
                                                 nullptr, nullptr) != 1) {
    BIO_free(bio);
    return std::unexpected(makeError("cannot encode the new key"));
  }
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  // The data belongs to the BIO, so it is copied before BIO_free.
  std::string pem(data, static_cast<size_t>(len));
  BIO_free(bio);

  // O_EXCL makes this fail if the path exists, so an existing key is not overwritten. The file is
  // only created once the key is encoded, so a failure before this leaves none behind.
  auto file = File::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (!file) return std::unexpected(file.error());
  // On the open file, so that the umask plays no part.
  Error err = file->chmod(0600);
  if (!err) err = file->write(pem.data(), pem.size()).err;
  // A write error may only surface at close, so its result counts too before the key is returned.
  if (!err) err = file->close();
  if (err) return std::unexpected(err);
  return key;
}

// Derived from the private key at each call. On failure the key returned is empty, which
// verifySignature refuses by its length.
PublicKey SigningKey::publicKey() const {
  std::string raw(kKeyBytes, '\0');
  size_t len = raw.size();
  if (EVP_PKEY_get_raw_public_key(asKey(pkey_),
                                  reinterpret_cast<unsigned char*>(raw.data()),
                                  &len) != 1) {
    return {};
  }
  raw.resize(len);
  return {raw};
}

Result<SignatureLine> SigningKey::sign(std::string_view index,
                                       std::string_view path, int64_t signedAt,
                                       std::optional<int64_t> expires) const {
  // parseSignatureFile must be able to read back what is signed here, so times outside the range
  // that the text format holds are refused.
  if (!isSignatureTime(signedAt) || (expires && !isSignatureTime(*expires))) {
    return std::unexpected(
        makeError("cannot sign: a signature's times must lie between "
                  "1970-01-01T00:00:00Z and " +
                  formatUtcTime(kLastTime)));
  }
  // This refuses the empty path as well, so new signatures are always of the v2 format. It also
  // keeps out blanks, which would split the path into several fields.
  if (!isIndexPathText(path)) {
    return std::unexpected(makeError("cannot sign: not an index path"));
  }
  const std::string digest = sha256Hex(index);
  const std::string message = signedStatement(path, digest, signedAt, expires);
  std::string signature(kSignatureBytes, '\0');
  // In and out: the room in the buffer before EVP_DigestSign, the length written after it.
  size_t len = signature.size();
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok =
      ctx != nullptr &&
      EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, asKey(pkey_)) == 1 &&
      EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(signature.data()),
                     &len,
                     reinterpret_cast<const unsigned char*>(message.data()),
                     message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok || len != kSignatureBytes) {
    return std::unexpected(makeError("signing failed"));
  }
  return SignatureLine{publicKey(), std::string(path), digest,
                       signedAt,    expires,           std::move(signature)};
}

// All or nothing: if one key fails, the lines already made are dropped. The lines follow the order
// of `keys` and share the same times. Without keys the text is empty, which parses as a file
// without lines and gives kNoTrustedKey.
Result<std::string> signIndex(std::string_view index, std::string_view path,
                              const std::vector<SigningKey>& keys,
                              int64_t signedAt,
                              std::optional<int64_t> expires) {
  std::string out;
  for (const SigningKey& key : keys) {
    auto line = key.sign(index, path, signedAt, expires);
    if (!line) return std::unexpected(line.error());
    out += formatSignatureLine(*line);
  }
  return out;
}

}  // namespace lumbrel
