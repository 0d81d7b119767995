// Fuzz target for parseIndex: any input gives an Index or an error, the same
// whether the stream hands it over whole or in small pieces.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "index/parse.h"

namespace {

// Serves the input in pieces of at most `piece` bytes.
class PieceReader : public lumbrel::Reader {
 public:
  PieceReader(std::string_view data, size_t piece)
      : data_(data), piece_(piece) {}
  lumbrel::Result<size_t> read(char* buf, size_t len) override {
    size_t n = std::min({len, piece_, data_.size()});
    memcpy(buf, data_.data(), n);
    data_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view data_;
  size_t piece_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  PieceReader whole(text, SIZE_MAX);
  auto a = lumbrel::parseIndex(whole);
  // The piece size comes from the input so that the fuzzer explores it.
  PieceReader pieces(text, size ? 1 + data[0] % 13 : 1);
  auto b = lumbrel::parseIndex(pieces);
  if (a.has_value() != b.has_value()) __builtin_trap();
  if (a) {
    if (*a != *b || a->Version != 0) __builtin_trap();
  } else if (a.error().message() != b.error().message()) {
    __builtin_trap();
  }
  return 0;
}
