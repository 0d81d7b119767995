// Decoding of the program index document.
#pragma once

#include "base/error.h"
#include "base/io.h"
#include "index/index.h"

namespace lumbrel {

// Decodes the first JSON value of `stream` into a new Index whose Version is
// 0, reading the stream in pieces and no further than that value needs (the
// stream is not closed). Member names match field names without regard to
// case; unknown members are ignored. Fails with errEOF() when the stream is
// empty or white space, errUnexpectedEOF() when it ends inside the value, the
// stream's own read error unchanged, a syntax error, the first type error,
// "index document is null", or "unknown index version %d".
Result<Index> parseIndex(Reader& stream);

}  // namespace lumbrel
