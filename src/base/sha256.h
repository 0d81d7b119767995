// SHA-256 over a byte stream, with lowercase hexadecimal output.
#pragma once

#include <stddef.h>

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io.h"

namespace lumbrel {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(const void* data, size_t len);
  // Ends the computation: 64 lowercase hexadecimal characters. The object
  // must not be updated afterwards.
  std::string hexDigest();

 private:
  void* ctx_;
};

// The digest of `data` as 64 lowercase hexadecimal characters.
std::string sha256Hex(std::string_view data);

// The digest of everything `stream` holds, as 64 lowercase hexadecimal
// characters; a read failure comes back unchanged.
Result<std::string> sha256Of(Reader& stream);

// Whether `text` is exactly 64 characters of 0-9 and a-f.
bool isDigestText(std::string_view text);

}  // namespace lumbrel
