// The precompressed copies that static web servers hand out by themselves
// in place of a file: FILE.gz (gzip) and FILE.br (brotli).
#pragma once

#include <stdint.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/io.h"

namespace lumbrel {

// The suffixes of the compressed copies of a file.
inline constexpr const char* kCopySuffixes[] = {".gz", ".br"};

// A compressed copy is kept only when it saves at least this share of the
// file, in percent: one that saves less costs the server's disk and each
// client a decoder's work for next to nothing.
inline constexpr uint64_t kMinSavingPercent = 5;

// Compresses all of `src` into `dst` as one gzip member (level 9). With
// `threads` above 1, pieces of the input are compressed on up to that many
// threads at once (each primed with the end of the piece before it) and joined
// into the one member. `read`, when not null, counts the bytes of `src` whose
// compressed form has been written.
Error gzipStream(Reader& src, Writer& dst, unsigned threads = 1,
                 std::atomic<uint64_t>* read = nullptr);

// Compresses all of `src` into `dst` as one brotli stream; `read` as above.
Error brotliStream(Reader& src, Writer& dst,
                   std::atomic<uint64_t>* read = nullptr);

// Opens the bytes to compress, anew for each copy.
using SourceOpener = std::function<Result<std::unique_ptr<Reader>>()>;

// Reads up to `len` bytes at `offset` into `buf`; returns the count.
using SourceReadAt =
    std::function<Result<size_t>(uint64_t offset, char* buf, size_t len)>;

// The bytes of a file to make copies of.
struct CopySource {
  uint64_t size = 0;
  SourceOpener open;
  // When given, a large file is first judged by samples read through it,
  // and gets no copies when they hardly compress.
  SourceReadAt readAt;
};

// The progress of writeCompressedCopies, read by another thread while it
// runs: the bytes of the file that each encoder has dealt with.
struct CopyProgress {
  std::atomic<uint64_t> read[2] = {0, 0};
  // What the slower encoder has dealt with.
  uint64_t done() const { return std::min(read[0].load(), read[1].load()); }
};

// Puts the compressed copies of `source` beside `dest`: `dest`.gz and
// `dest`.br, each replaced whole and flushed to stable storage; with more
// than one processor, the two are made at once (brotli's on a processor of
// its own, gzip's in pieces on the others). A copy that would not save
// kMinSavingPercent of the file, or that a launcher would refuse to decode
// (it expands past the decode bound, http/decode.h), is not kept, and an
// existing one is removed, so that no copy of other bytes stays beside
// `dest`; nor is either copy made of a large file whose samples hardly
// compress.
Error writeCompressedCopies(const CopySource& source, const std::string& dest,
                            CopyProgress* progress = nullptr);

// Runs `jobs` with at most `threads` of them at once, and returns the first
// failure in their order.
Error runJobs(const std::vector<std::function<Error()>>& jobs,
              unsigned threads);

// The number of processors of the machine (at least 1).
unsigned processorCount();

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
