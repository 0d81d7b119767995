// Decoding of compressed response bodies (HTTP content codings).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io.h"

namespace lumbrel {

// The Accept-Encoding value of requests that take a compressed body.
inline constexpr char kAcceptEncoding[] = "zstd, br, gzip";

// A body that does not decode by its Content-Encoding: a corrupt or
// truncated compressed stream, data after its end, or a coding this client
// does not know. "GET URL: body does not decode as CODING: DETAIL".
class DecodeError : public ErrorNode {
 public:
  DecodeError(std::string url, std::string coding, std::string detail)
      : url_(std::move(url)),
        coding_(std::move(coding)),
        detail_(std::move(detail)) {}
  std::string message() const override;

 private:
  std::string url_, coding_, detail_;
};

// Whether a Content-Encoding value names a coding (anything but empty and
// "identity").
bool isEncoded(std::string_view contentEncoding);

// The decoded stream of `raw`, a body sent with `contentEncoding` (a
// comma-separated list, applied in order: "gzip", "x-gzip", "br", "zstd",
// "identity"). Memory stays bounded (a zstd window of at most 32 MiB).
// Reads fail with a DecodeError naming `url` when the body does not decode;
// read failures of `raw` come back unchanged.
std::unique_ptr<Reader> newDecodingReader(std::string_view contentEncoding,
                                          std::unique_ptr<Reader> raw,
                                          const std::string& url);

}  // namespace lumbrel
