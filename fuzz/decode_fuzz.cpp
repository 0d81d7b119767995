// Fuzz target for the decoding reader: any bytes under any single coding
// decode within the bound or fail with a DecodeError, and decode to the same
// bytes or fail alike whether the body comes whole and is read in large
// pieces, or comes and is read in pieces of other sizes. The first byte of the
// input chooses the coding and the piece sizes; the rest is the body.
#include <stddef.h>
#include <stdint.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "fakes.h"
#include "http/decode.h"
#include "property.h"

namespace {

using namespace lumbrel;

// Small, so that the fuzzer reaches it with bodies of a few kilobytes.
constexpr DecodeBound kBound{32 << 10, 4};

struct Outcome {
  std::string bytes;
  bool failed = false;
  std::string coding;  // of the DecodeError
};

Outcome decodeAll(const std::string& coding, const std::string& body,
                  size_t piece, size_t readSize) {
  auto reader =
      newDecodingReader(coding, std::make_unique<PieceReader>(body, piece),
                        "https://h/p", kBound);
  Outcome out;
  std::vector<char> buf(readSize);
  for (;;) {
    auto n = reader->read(buf.data(), buf.size());
    if (!n) {
      const DecodeError* err = as<DecodeError>(n.error());
      PROPERTY(err != nullptr);
      out.failed = true;
      out.coding = err->coding();
      // It keeps failing.
      auto again = reader->read(buf.data(), buf.size());
      PROPERTY(!again && again.error() == n.error());
      return out;
    }
    if (*n == 0) return out;
    PROPERTY(*n <= buf.size());
    out.bytes.append(buf.data(), *n);
    PROPERTY(out.bytes.size() <=
             std::max<uint64_t>(kBound.floor, kBound.ratio * body.size()));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const char* const kCodings[] = {"gzip", "x-gzip",         "br",
                                         "zstd", "identity, ZSTD", " Br "};
  const std::string coding = kCodings[data[0] % 6];
  const size_t piece = 1 + (data[0] >> 3) % 7;
  static const size_t kReadSizes[] = {1, 13, 4096, 4096};
  const size_t readSize = kReadSizes[data[0] >> 6];
  const std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
  Outcome whole = decodeAll(coding, body, SIZE_MAX, 64 * 1024);
  Outcome pieces = decodeAll(coding, body, piece, readSize);
  // What was handed out before a failure depends on the pieces.
  PROPERTY(whole.bytes.starts_with(pieces.bytes) ||
           pieces.bytes.starts_with(whole.bytes));
  // How far a body may expand depends on how much of it was read when the
  // floor is passed; bodies too small to pass it by the ratio decide alike.
  // Why a damaged stream does not decode may depend on how the decoder
  // got it (zstd decodes a whole frame at once when it can).
  if (kBound.ratio * body.size() <= kBound.floor) {
    PROPERTY(whole.failed == pieces.failed && whole.coding == pieces.coding);
    PROPERTY(whole.failed || whole.bytes == pieces.bytes);
  }
  return 0;
}
