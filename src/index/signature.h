// Signatures of the index: the publisher signs a statement about the index
// with one or more Ed25519 keys and publishes them beside it as
// "-index.sig", one line per key:
//
//   ed25519:<base64 public key> <index path> <SHA-256 hex of the index>
//       <signed time> <expiry time or "-"> <base64 signature>
//
// (on one line), the index path as the tree holds it ("linux-amd64/-index")
// and the times in UTC as 2026-12-15T19:44:33Z. What the key signs is the
// statement (signedStatement): a fixed prefix, the path, the digest and both
// times, so that a signature says which index it is for (an index of one
// platform does not pass for another's), when it was made and until when it
// holds, and serves for nothing else.
//
// Lines of the older format have no path (five fields) and signed a
// statement without it; they are read, so that they can be told apart and
// re-signed, but never accepted.
//
// The launcher trusts an index only when a line of a trusted key names the
// index's path and bytes and its signature verifies; then it refuses the
// index when it was signed ahead of the local clock, before the index it
// holds (a rollback), or has expired.
#pragma once

#include <stdint.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/base64.h"
#include "base/error.h"
#include "base/utc_time.h"

namespace lumbrel {

// An Ed25519 public key: its 32 raw bytes.
struct PublicKey {
  std::string raw;
  friend bool operator==(const PublicKey&, const PublicKey&) = default;
};

// The largest signature file accepted, in bytes.
inline constexpr size_t kSignatureFileMaxBytes = 64 * 1024;

// The token of a key: "ed25519:" and the base64 of its raw bytes.
std::string keyToken(const PublicKey& key);
// Parses one token; the error names it.
Result<PublicKey> parseKeyToken(std::string_view token);
// Parses blank-separated tokens (spaces, tabs, newlines); empty text gives
// no keys. The first bad token fails the whole text.
Result<std::vector<PublicKey>> parseKeyList(std::string_view text);
// The token of a key shortened for messages: "ed25519:" and the first 10
// characters of its base64, then "...".
std::string shortKeyToken(const PublicKey& key);

// Times of signatures are whole seconds since 1970-01-01T00:00:00Z, in
// the text of formatUtcTime (base/utc_time.h).
// Whether `seconds` has that form: from 1970-01-01T00:00:00Z to
// 9999-12-31T23:59:59Z.
bool isSignatureTime(int64_t seconds);

// How far a signed time may lie ahead of the clock of whoever checks it
// (clocks differ a little); further is a time from the future, refused.
inline constexpr int64_t kClockSlack = 10 * 60;

// The current time for signatures: the system clock (test builds may set
// it with LUMBREL_TEST_NOW, in seconds).
int64_t signatureClock();

// The signed time of a new signature of a tree whose signature file was
// last signed at `previous`: the later of `now` and `previous` plus one
// second, so that the signed times of one tree strictly increase.
int64_t nextSignedTime(int64_t now, std::optional<int64_t> previous);

// Parses a validity period such as "30d", "12h", "90m" or "3600s", a
// duration as parseDuration reads it, into seconds: whole seconds, more
// than zero and at most ten years.
std::optional<int64_t> parseValidity(std::string_view text);

// One line of a signature file.
struct SignatureLine {
  PublicKey key;
  // The index it signs, as the tree holds it ("linux-amd64/-index"); empty
  // for a line of the older format, which names no path.
  std::string path;
  std::string sha256;  // 64 lowercase hexadecimal characters
  int64_t signedAt = 0;
  std::optional<int64_t> expires;  // none: the signature does not expire
  std::string signature;           // 64 raw bytes
};

// What a line's key signs: "lumbrel-index-signature-v2", the index path,
// the digest and both times, blank-separated as in the line. With an empty
// path, the statement of the older format: "lumbrel-index-signature-v1",
// the digest and both times.
std::string signedStatement(std::string_view path, std::string_view sha256,
                            int64_t signedAt, std::optional<int64_t> expires);

// Whether the line's signature verifies with the line's own key (an older
// line: with the older statement).
bool lineVerifies(const SignatureLine& line);

// Parses a signature file: lines of six blank-separated fields, or five of
// the older format, empty lines ignored. A path holds only letters, digits
// and "._/-". Any other line fails the whole file.
Result<std::vector<SignatureLine>> parseSignatureFile(std::string_view text);
// One line of a signature file, with its newline (five fields for a line
// without a path).
std::string formatSignatureLine(const SignatureLine& line);

// What a signature file says about some index bytes at an index path for a
// set of trusted keys.
enum class SignatureVerdict {
  kValid,         // a trusted key's line names this path and these bytes,
                  // and verifies
  kBadSignature,  // a trusted key's line names these bytes, fails to verify
  kOtherPath,     // a trusted key's line names these bytes and verifies,
                  // but for another index path
  kOtherBytes,    // none of the above, and some line names other bytes
  kOldFormat,     // a trusted key's line of the older format names these
                  // bytes and verifies, and nothing above applies
  kNoTrustedKey,  // no line of a trusted key, none naming other bytes
  kMalformed,     // the file does not parse
};

// Judges `signatureFile` for the index bytes `index` published at `path`
// ("linux-amd64/-index") and the trusted `keys`, in the order of the
// verdicts above: a valid line wins over any other line. With kValid,
// `valid` (when not null) receives the valid line signed last (of those,
// the one that expires last).
SignatureVerdict checkIndexSignature(std::string_view index,
                                     std::string_view path,
                                     std::string_view signatureFile,
                                     const std::vector<PublicKey>& keys,
                                     SignatureLine* valid = nullptr);

// Why an index is refused for a final verdict other than kValid and
// kOtherBytes, said after "index URL rejected: ": for kNoTrustedKey with
// the keys that signed the file and the trusted `keys` (shortened), for
// kOtherPath with the path the signature is for, for kOldFormat with how
// to re-sign.
std::string signatureRejection(SignatureVerdict verdict, std::string_view index,
                               std::string_view path,
                               std::string_view signatureFile,
                               const std::vector<PublicKey>& keys);

// Why an index whose valid line is `got` is refused at `now` by one who
// holds an index signed at `held` (if any): "signed at ..., ahead of this
// machine's clock" when it was signed more than kClockSlack after `now`,
// "rollback: ..." when it was signed before the held one, "expired: ..."
// when its expiry has come, with the times; empty when it is acceptable.
// The same signed time as the held index is the same publish, and fine.
std::string signedTimeProblem(const SignatureLine& got,
                              std::optional<int64_t> held, int64_t now);
// Whether `line` has expired at `now`.
bool signatureExpired(const SignatureLine& line, int64_t now);
// Whether `line` was signed more than kClockSlack after `now`.
bool signedInFuture(const SignatureLine& line, int64_t now);

// Whether `signature` is a valid Ed25519 signature of `message` by `key`.
bool verifySignature(const PublicKey& key, std::string_view message,
                     std::string_view signature);

// The keys that the text of LUMBREL_INDEX_KEYS names: blank-separated
// tokens, or "none" alone for no keys. Text of blanks alone is an error,
// so that a setting that lost its keys does not turn the checks off.
Result<std::vector<PublicKey>> parseTrustedKeySetting(std::string_view text);

// The keys the launcher and lumbrel-cache trust: those of
// LUMBREL_INDEX_KEYS when it is set and not empty
// (parseTrustedKeySetting), else those fixed at build time (none by
// default). No keys: indexes are not checked. A bad setting is an error
// naming where it came from.
Result<std::vector<PublicKey>> trustedIndexKeys();

// A private signing key, read from a PEM file.
class SigningKey {
 public:
  SigningKey(SigningKey&& other) noexcept;
  SigningKey& operator=(SigningKey&& other) noexcept;
  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;
  ~SigningKey();

  // Reads the Ed25519 private key in `path` (PEM); errors name the file.
  static Result<SigningKey> load(const std::string& path);
  // Makes a new key and writes it to `path` as PEM with mode 0600; fails
  // when `path` exists. Returns the new key.
  static Result<SigningKey> generate(const std::string& path);

  PublicKey publicKey() const;
  // The signature line of the index bytes `index` published at `path`
  // ("linux-amd64/-index") by this key, signed at `signedAt` and valid
  // until `expires` (none: for ever). Fails for a time that a signature
  // file cannot hold (isSignatureTime).
  Result<SignatureLine> sign(std::string_view index, std::string_view path,
                             int64_t signedAt,
                             std::optional<int64_t> expires) const;

 private:
  explicit SigningKey(void* pkey) : pkey_(pkey) {}
  void* pkey_;
};

// The signature file of `index` published at `path` by every key, one line
// each, with these times.
Result<std::string> signIndex(std::string_view index, std::string_view path,
                              const std::vector<SigningKey>& keys,
                              int64_t signedAt, std::optional<int64_t> expires);

}  // namespace lumbrel
