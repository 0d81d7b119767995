// Signatures of the index: the publisher signs the exact bytes of the
// index with one or more Ed25519 keys and publishes them beside it as
// "-index.sig", one line per key:
//
//   ed25519:<base64 public key> <SHA-256 hex of the index> <base64 signature>
//
// The launcher trusts an index only when a line of a trusted key names the
// index's bytes and its signature verifies.
#pragma once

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

// One line of a signature file.
struct SignatureLine {
  PublicKey key;
  std::string sha256;     // 64 lowercase hexadecimal characters
  std::string signature;  // 64 raw bytes
};

// Parses a signature file: lines of three blank-separated fields, empty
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
// other line.
SignatureVerdict checkIndexSignature(std::string_view index,
                                     std::string_view signatureFile,
                                     const std::vector<PublicKey>& keys);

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
  // The signature line of `message` by this key.
  Result<SignatureLine> sign(std::string_view message) const;

 private:
  explicit SigningKey(void* pkey) : pkey_(pkey) {}
  void* pkey_;
};

// The signature file of `index` by every key, one line each.
Result<std::string> signIndex(std::string_view index,
                              const std::vector<SigningKey>& keys);

}  // namespace lumbrel
