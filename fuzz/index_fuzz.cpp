// Fuzz target for parseIndex: any input gives an Index or an error, the same
// whether the stream hands it over whole or in small pieces.
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "fakes.h"
#include "index/parse.h"
#include "property.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  lumbrel::PieceReader whole(text);
  auto a = lumbrel::parseIndex(whole);
  // The piece size comes from the input so that the fuzzer explores it.
  lumbrel::PieceReader pieces(text, size ? 1 + data[0] % 13 : 1);
  auto b = lumbrel::parseIndex(pieces);
  PROPERTY(a.has_value() == b.has_value());
  if (a) {
    PROPERTY(*a == *b && a->Version == 0);
  } else {
    PROPERTY(a.error().message() == b.error().message());
  }
  return 0;
}
