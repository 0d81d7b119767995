// Signatures of the index: the publisher signs a statement about the index
// with one or more Ed25519 keys and publishes them beside it as
// "-index.sig", one line per key:
//
//   ed25519:<base64 public key> <SHA-256 hex of the index> <signed time>
//       <expiry time or "-"> <base64 signature>
//
// (on one line), the times in UTC as 2026-12-15T19:44:33Z. What the key
// signs is the statement (signedStatement): a fixed prefix, the digest and
// both times, so that a signature says when it was made and until when it
// holds, and serves for nothing else.
//
// The launcher trusts an index only when a line of a trusted key names the
// index's bytes and its signature verifies; then it refuses the index when
// it was signed before the index it holds (a rollback) or has expired.
#pragma once

#include <stdint.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace lumbrel {

// An Ed25519 public key: its 32 raw bytes.
struct PublicKey {
  std::string raw;
  friend bool operator==(const PublicKey&, const PublicKey&) = default;
};

// The largest signature file accepted, in bytes.
inline constexpr size_t kSignatureFileMaxBytes = 64 * 1024;

// Standard base64 with padding.
std::string base64Encode(std::string_view bytes);
// Decodes standard padded base64; fails on anything else (other characters,
// missing or misplaced padding, non-zero trailing bits).
Result<std::string> base64Decode(std::string_view text);

// The token of a key: "ed25519:" and the base64 of its raw bytes.
std::string keyToken(const PublicKey& key);
// Parses one token; the error names it.
Result<PublicKey> parseKeyToken(std::string_view token);
// Parses blank-separated tokens (spaces, tabs, newlines); empty text gives
// no keys. The first bad token fails the whole text.
Result<std::vector<PublicKey>> parseKeyList(std::string_view text);

// Times of signatures are whole seconds since 1970-01-01T00:00:00Z.
// The text of a time: 2026-12-15T19:44:33Z.
std::string formatUtcTime(int64_t seconds);
// Parses exactly that form (years 1970 to 9999); nothing else.
std::optional<int64_t> parseUtcTime(std::string_view text);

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
  std::string sha256;  // 64 lowercase hexadecimal characters
  int64_t signedAt = 0;
  std::optional<int64_t> expires;  // none: the signature does not expire
  std::string signature;           // 64 raw bytes
};

// What a line's key signs: "lumbrel-index-signature-v1", the digest and
// both times, blank-separated as in the line.
std::string signedStatement(std::string_view sha256, int64_t signedAt,
                            std::optional<int64_t> expires);

// Parses a signature file: lines of five blank-separated fields, empty
// lines ignored. Any other line fails the whole file.
Result<std::vector<SignatureLine>> parseSignatureFile(std::string_view text);
// One line of a signature file, with its newline.
std::string formatSignatureLine(const SignatureLine& line);

// What a signature file says about some index bytes for a set of trusted
// keys.
enum class SignatureVerdict {
  kValid,         // a trusted key's line names these bytes and verifies
  kBadSignature,  // a trusted key's line names these bytes, fails to verify
  kOtherBytes,    // no trusted key's line names these bytes, and some
                  // line names other bytes
  kNoTrustedKey,  // no line of a trusted key, none naming other bytes
  kMalformed,     // the file does not parse
};

// Judges `signatureFile` for the index bytes `index` and the trusted
// `keys`, in the order of the verdicts above: a valid line wins over any
// other line. With kValid, `valid` (when not null) receives the valid line
// signed last (of those, the one that expires last).
SignatureVerdict checkIndexSignature(std::string_view index,
                                     std::string_view signatureFile,
                                     const std::vector<PublicKey>& keys,
                                     SignatureLine* valid = nullptr);

// Why an index whose valid line is `got` is refused at `now` by one who
// holds an index signed at `held` (if any): "rollback: ..." when it was
// signed before the held one, "expired: ..." when its expiry has come,
// with the times; empty when it is acceptable. The same signed time as the
// held index is the same publish, and fine.
std::string signedTimeProblem(const SignatureLine& got,
                              std::optional<int64_t> held, int64_t now);
// Whether `line` has expired at `now`.
bool signatureExpired(const SignatureLine& line, int64_t now);

// Whether `signature` is a valid Ed25519 signature of `message` by `key`.
bool verifySignature(const PublicKey& key, std::string_view message,
                     std::string_view signature);

// The keys the launcher and lumbrel-cache trust: those of
// LUMBREL_INDEX_KEYS when it is set and not empty, else those fixed at
// build time (none by default). No keys: indexes are not checked. A bad
// token is an error naming where it came from.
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
  // The signature line of the index bytes `index` by this key, signed at
  // `signedAt` and valid until `expires` (none: for ever).
  Result<SignatureLine> sign(std::string_view index, int64_t signedAt,
                             std::optional<int64_t> expires) const;

 private:
  explicit SigningKey(void* pkey) : pkey_(pkey) {}
  void* pkey_;
};

// The signature file of `index` by every key, one line each, with these
// times.
Result<std::string> signIndex(std::string_view index,
                              const std::vector<SigningKey>& keys,
                              int64_t signedAt, std::optional<int64_t> expires);

}  // namespace lumbrel
