// The precompressed copies that static web servers hand out by themselves
// in place of a file: FILE.gz (gzip) and FILE.br (brotli).
#pragma once

#include <stdint.h>

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/io.h"

namespace lumbrel {

// The suffixes of the compressed copies of a file.
inline constexpr const char* kCopySuffixes[] = {".gz", ".br"};

// Compresses all of `src` into `dst` as one gzip member (level 9).
Error gzipStream(Reader& src, Writer& dst);

// Compresses all of `src` into `dst` as one brotli stream.
Error brotliStream(Reader& src, Writer& dst);

// Opens the bytes to compress, anew for each copy.
using SourceOpener = std::function<Result<std::unique_ptr<Reader>>()>;

// Puts the compressed copies of a file of `size` bytes, read through
// `open`, beside `dest`: `dest`.gz and `dest`.br, each replaced whole and
// flushed to stable storage. A copy that would not be smaller than `size`,
// or that a launcher would refuse to decode (it expands past the decode
// bound, fetch/decode.h), is not kept, and an existing one is removed, so
// that no copy of other bytes stays beside `dest`.
Error writeCompressedCopies(const SourceOpener& open, uint64_t size,
                            const std::string& dest);

// Removes `dest`.gz and `dest`.br where they exist.
Error removeCompressedCopies(const std::string& dest);

// Whether every compressed copy of `dest` is there (a regular file).
bool hasCompressedCopies(const std::string& dest);

// What is wrong with the compressed copy `dest` + `suffix` (one of
// kCopySuffixes) as a copy of the bytes with the SHA-256 `digest`, decoded
// as a launcher decodes it: "does not decode as gzip: DETAIL", or "decodes
// to other bytes (sha256 HEX)"; empty when it is a sound copy. Fails when
// the copy cannot be read.
Result<std::string> copyFault(const std::string& dest, const char* suffix,
                              const std::string& digest);

}  // namespace lumbrel
