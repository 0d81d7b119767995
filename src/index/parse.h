// Decoding of the program index document.
#pragma once

#include <stddef.h>

#include <string>

#include "base/error.h"
#include "base/io.h"
#include "base/size.h"
#include "index/index.h"

namespace lumbrel {

// Decodes the first JSON value of `stream` into a new Index whose Version is
// 0, reading the stream in pieces and no further than that value needs (the
// stream is not closed). Member names match field names without regard to
// case; unknown members are ignored. Fails with errEOF() when the stream is
// empty or white space, errUnexpectedEOF() when it ends inside the value, the
// stream's own read error unchanged, a syntax error, the first type error,
// "index document is null", or "unknown index version %d".
// `expectedBytes`, when not 0, is the document's likely size (such as a
// file's): a small one is then read with a buffer of about that size.
Result<Index> parseIndex(Reader& stream, size_t expectedBytes = 0);

// The largest index document accepted, in bytes: the build setting
// LUMBREL_INDEX_MAX_BYTES (64 MiB unless configured otherwise). Test builds
// take LUMBREL_TEST_INDEX_MAX_BYTES from the environment instead when it is
// set.
size_t indexMaxBytes();

}  // namespace lumbrel
