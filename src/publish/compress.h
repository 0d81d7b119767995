// The precompressed copies that static web servers hand out by themselves
// in place of a file: FILE.gz (gzip) and FILE.br (brotli).
#pragma once

#include <stdint.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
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

// How hard the encoders work. kFast: gzip level 1 and brotli quality 1,
// about the speed of copying the file; kDefault: gzip level 5 and brotli
// quality 5, several times faster than the best for copies a few percent
// larger; kBest: gzip level 9 and brotli quality 9.
enum class CompressLevel { kFast, kDefault, kBest };

// Which compressed copies a publishing step makes, and how.
struct CompressOptions {
  bool gzip = true;
  bool brotli = true;
  CompressLevel level = CompressLevel::kDefault;
  // Whether any copy is made.
  bool any() const { return gzip || brotli; }
};

// The codecs of a --compress list: "br", "gz" or "none", comma-separated
// ("br,gz"); sets `gzip` and `brotli` of `options`. Fails on an unknown or
// empty name, or "none" beside another, naming it.
Error parseCompressList(std::string_view list, CompressOptions& options);

// The level named "fast", "default" or "best"; fails on another name.
Result<CompressLevel> parseCompressLevel(std::string_view name);

// Compresses all of `src` into `dst` as one gzip member, in pieces on up
// to `threads` threads at once. `read`, when not null, counts the bytes of
// `src` whose compressed form has been written.
Error gzipStream(Reader& src, Writer& dst, unsigned threads = 1,
                 std::atomic<uint64_t>* read = nullptr,
                 CompressLevel level = CompressLevel::kBest);

// Compresses all of `src` into `dst` as one brotli stream; `read` as above.
Error brotliStream(Reader& src, Writer& dst,
                   std::atomic<uint64_t>* read = nullptr,
                   CompressLevel level = CompressLevel::kBest);

// Opens the bytes to compress, anew for each copy.
using SourceOpener = std::function<Result<std::unique_ptr<Reader>>()>;

// Reads up to `len` bytes at `offset` into `buf`; returns the count.
using SourceReadAt =
    std::function<Result<size_t>(uint64_t offset, char* buf, size_t len)>;

// The bytes of a file to make copies of.
struct CopySource {
  uint64_t size = 0;
  SourceOpener open;
  // When given, a large file is first judged by samples read through it
  // (estimatedSaving), and gets no copies when they save too little.
  SourceReadAt readAt;
};

// Files of at least this many bytes are judged by samples before any copy
// is made.
inline constexpr uint64_t kSampleFrom = 4 << 20;

// The bytes that compression would save across all of `source`, estimated
// from blocks spread evenly over it (one per MiB, 16 to 256 of them), each
// compressed quickly on its own and standing for its share of the file.
// A compressible stub before a compressed payload counts for what it is
// (its share of the file), not for the whole. Fails when a block cannot
// be read.
Result<uint64_t> estimatedSaving(const CopySource& source);

// Whether a file of `size` bytes whose copies are estimated to save
// `saving` bytes gets copies: the saving must reach both kMinSavingPercent
// / 2 percent of the file (half: quick compression of small blocks saves
// less than the encoders do on the whole) and kMinSampledSaving bytes.
bool worthCopies(uint64_t size, uint64_t saving);

// The least estimated saving, in bytes, for which a sampled file gets
// copies.
inline constexpr uint64_t kMinSampledSaving = 256 << 10;

// The progress of writeCompressedCopies, read by another thread while it
// runs: the bytes of the file that each encoder has dealt with.
struct CopyProgress {
  std::atomic<uint64_t> read[2] = {0, 0};
  // What the slower encoder has dealt with.
  uint64_t done() const { return std::min(read[0].load(), read[1].load()); }
};

// Puts the copies that `options` choose (`dest`.gz, `dest`.br), made of
// `source`, beside `dest`, each replaced whole and flushed, and removes the
// others. A copy that would save too little (kMinSavingPercent) or that a
// launcher would not decode whole is not kept, and an existing one is
// removed; a file of kSampleFrom bytes or more whose samples save too
// little (worthCopies) gets none. Fails when a copy cannot be made or
// removed.
Error writeCompressedCopies(const CopySource& source, const std::string& dest,
                            const CompressOptions& options,
                            CopyProgress* progress = nullptr);

// Runs `jobs` with at most `threads` of them at once, and returns the first
// failure in their order.
Error runJobs(const std::vector<std::function<Error()>>& jobs,
              unsigned threads);

// The number of processors of the machine (at least 1).
unsigned processorCount();

// Removes `dest`.gz and `dest`.br where they exist.
Error removeCompressedCopies(const std::string& dest);

// Whether every compressed copy of `dest` that `options` choose is there
// (a regular file).
bool hasCompressedCopies(const std::string& dest,
                         const CompressOptions& options = {});

// What is wrong with the compressed copy `dest` + `suffix` (one of
// kCopySuffixes) as a copy of the bytes with the SHA-256 `digest`, decoded
// as a launcher decodes it: "does not decode as gzip: DETAIL", or "decodes
// to other bytes (sha256 HEX)"; empty when it is a sound copy. Fails when
// the copy cannot be read.
Result<std::string> copyFault(const std::string& dest, const char* suffix,
                              const std::string& digest);

}  // namespace lumbrel
