// Decoding of compressed response bodies (HTTP content codings).
#pragma once

#include <stdint.h>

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
  const std::string& coding() const { return coding_; }
  const std::string& detail() const { return detail_; }

 private:
  std::string url_, coding_, detail_;
};

// How far a body may expand when decoded: up to `floor` bytes always, and
// beyond that to at most `ratio` times the encoded bytes read so far.
// Executables compress to a third or so of their size, seldom below a
// tenth; only something like a long run of zeros comes near the ratio, and
// a small body that decodes to gigabytes is far past it.
struct DecodeBound {
  uint64_t floor;
  uint64_t ratio;
};
inline constexpr DecodeBound kDecodeBound{64ull << 20, 100};

// Whether a Content-Encoding value names a coding (anything but empty and
// "identity").
bool isEncoded(std::string_view contentEncoding);

// The decoded stream of `raw`, a body sent with `contentEncoding`: one
// coding of "gzip", "x-gzip", "br" and "zstd", with any number of
// "identity" (a comma-separated list). Memory stays bounded (a zstd window
// of at most 32 MiB), and so does the decoded size (`bound`). Reads fail
// with a DecodeError naming `url` when the body does not decode: a coding
// this client does not know, codings applied one after the other, a
// damaged stream, or one that expands past `bound`. Read failures of `raw`
// come back unchanged.
std::unique_ptr<Reader> newDecodingReader(std::string_view contentEncoding,
                                          std::unique_ptr<Reader> raw,
                                          const std::string& url,
                                          DecodeBound bound = kDecodeBound);

}  // namespace lumbrel
