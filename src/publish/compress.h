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

// Compresses all of `src` into `dst` as one gzip member (level 9), in
// pieces on up to `threads` threads at once. `read`, when not null, counts
// the bytes of `src` whose compressed form has been written.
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

// Puts `dest`.gz and `dest`.br, made of `source`, beside `dest`, each
// replaced whole and flushed. A copy that would save too little
// (kMinSavingPercent) or that a launcher would not decode whole is not
// kept, and an existing one is removed; a large file whose samples hardly
// compress gets none. Fails when a copy cannot be made or removed.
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
