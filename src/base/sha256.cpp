/*
 * Computes SHA-256 digests through OpenSSL's EVP interface. The constructor makes a context and
 * starts the digest, update feeds it bytes in order, and hexDigest ends it, so an object serves
 * for one digest. The helpers run these steps for a text or a stream.
 */
#include "base/sha256.h"

#include <openssl/evp.h>

#include "base/crypto.h"

namespace lumbrel {
namespace {

// The context, once the library is ready for use.
void* newContext() {
  prepareCrypto();
  return EVP_MD_CTX_new();
}

}  // namespace

Sha256::Sha256() : ctx_(newContext()) {
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr);
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256::update(const void* data, size_t len) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data, len);
}

std::string Sha256::hexDigest() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), md, &len);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    // The high half comes first: the byte 0xa7 gives "a7", and 32 bytes give 64 characters.
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

std::string sha256Hex(std::string_view data) {
  Sha256 h;
  h.update(data.data(), data.size());
  return h.hexDigest();
}

bool isDigestText(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

Result<std::string> sha256Of(Reader& stream) {
  Sha256 hash;
  char buf[64 * 1024];
  for (;;) {
    auto n = stream.read(buf, sizeof buf);
    if (!n) return std::unexpected(n.error());
    // A read of 0 bytes marks the end of the stream.
    if (*n == 0) return hash.hexDigest();
    hash.update(buf, *n);
  }
}

}  // namespace lumbrel
