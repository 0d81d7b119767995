#include "publish/compress.h"

#include <brotli/encode.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <zlib.h>

#include <deque>
#include <future>
#include <thread>
#include <vector>

#include "base/atomic.h"
#include "base/fs.h"
#include "base/sha256.h"
#include "http/decode.h"

namespace lumbrel {
namespace {

constexpr int kFileMode = 0644;
constexpr size_t kPiece = 64 * 1024;
// The gzip copy is compressed in pieces of this size, each primed with the
// last 32 KiB (deflate's window) of the piece before it: the copy is within
// a few bytes per piece of what one thread makes.
constexpr size_t kGzipPiece = 1 << 20;
constexpr size_t kDeflateWindow = 32 * 1024;
// The blocks that estimatedSaving compresses: one per kSampleStride of the
// file, at least kMinSamples and at most kMaxSamples, of kSampleBytes each.
constexpr uint64_t kSampleStride = 1 << 20;
constexpr uint64_t kMinSamples = 16;
constexpr uint64_t kMaxSamples = 256;
constexpr size_t kSampleBytes = 32 * 1024;

int gzipLevel(CompressLevel level) {
  switch (level) {
    case CompressLevel::kFast:
      return 1;
    case CompressLevel::kDefault:
      return 5;
    case CompressLevel::kBest:
      return 9;
  }
  return 6;
}

// Writes all of `len` bytes, or gives the sink's failure.
Error writeAll(Writer& dst, const char* data, size_t len) {
  if (len == 0) return Error();
  WriteResult r = dst.write(data, len);
  if (r.err) return r.err;
  return r.count == len ? Error() : errShortWrite();
}

// Counts what it passes on, and fails once more than `limit` bytes would
// have passed: a copy that large is not worth keeping.
class BoundedWriter : public Writer {
 public:
  BoundedWriter(Writer& sink, uint64_t limit) : sink_(sink), limit_(limit) {}
  WriteResult write(const char* buf, size_t len) override {
    if (written_ + len > limit_) {
      over_ = true;
      return {0, makeError("compressed copy saves too little")};
    }
    WriteResult r = sink_.write(buf, len);
    written_ += r.count;
    return r;
  }
  bool over() const { return over_; }
  uint64_t written() const { return written_; }

 private:
  Writer& sink_;
  uint64_t limit_;
  uint64_t written_ = 0;
  bool over_ = false;
};

// The largest copy of `size` bytes that is kept.
uint64_t keptLimit(uint64_t size) {
  return size / 100 * (100 - kMinSavingPercent) +
         size % 100 * (100 - kMinSavingPercent) / 100;
}

// Reads from `src` until `out` holds `len` bytes or the stream ends.
Error fill(Reader& src, std::string& out, size_t len) {
  out.resize(len);
  size_t have = 0;
  while (have < len) {
    auto n = src.read(out.data() + have, len - have);
    if (!n) return n.error();
    if (*n == 0) break;
    have += *n;
  }
  out.resize(have);
  return Error();
}

// One piece of a gzip member: raw deflate data that ends on a byte boundary
// (with a sync flush, or the final block for the last piece).
struct DeflatedPiece {
  std::string out;
  uLong crc = 0;
  size_t size = 0;
  Error err;
};

DeflatedPiece deflatePiece(const std::string& in, const std::string& primer,
                           bool last, int level) {
  DeflatedPiece piece;
  piece.size = in.size();
  piece.crc =
      crc32(crc32(0, nullptr, 0), reinterpret_cast<const Bytef*>(in.data()),
            static_cast<uInt>(in.size()));
  z_stream z{};
  if (deflateInit2(&z, level, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    piece.err = makeError("gzip: out of memory");
    return piece;
  }
  if (!primer.empty()) {
    deflateSetDictionary(&z, reinterpret_cast<const Bytef*>(primer.data()),
                         static_cast<uInt>(primer.size()));
  }
  // Room for all of it in most cases; a sync flush adds a few bytes.
  piece.out.resize(deflateBound(&z, static_cast<uLong>(in.size())) + 16);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  size_t used = 0;
  for (;;) {
    z.next_out = reinterpret_cast<Bytef*>(piece.out.data() + used);
    z.avail_out = static_cast<uInt>(piece.out.size() - used);
    int r = deflate(&z, last ? Z_FINISH : Z_SYNC_FLUSH);
    used = piece.out.size() - z.avail_out;
    if (r == Z_STREAM_ERROR) {
      piece.err = makeError("gzip: stream error");
      break;
    }
    if (last ? r == Z_STREAM_END : z.avail_in == 0 && z.avail_out > 0) break;
    piece.out.resize(piece.out.size() * 2);
  }
  piece.out.resize(used);
  deflateEnd(&z);
  return piece;
}

// The last kDeflateWindow bytes of `before` followed by `piece`.
std::string windowAfter(const std::string& before, const std::string& piece) {
  if (piece.size() >= kDeflateWindow) {
    return piece.substr(piece.size() - kDeflateWindow);
  }
  std::string both = before + piece;
  return both.size() > kDeflateWindow
             ? both.substr(both.size() - kDeflateWindow)
             : both;
}

void putLittleEndian32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>(v >> (8 * i) & 0xff);
}

}  // namespace

Error parseCompressList(std::string_view list, CompressOptions& options) {
  bool gzip = false, brotli = false, none = false;
  size_t names = 0;
  for (;;) {
    const size_t comma = list.find(',');
    const std::string_view name = list.substr(0, comma);
    ++names;
    if (name == "gz") {
      gzip = true;
    } else if (name == "br") {
      brotli = true;
    } else if (name == "none") {
      none = true;
    } else {
      return makeError("unknown compression \"" + std::string(name) +
                       "\" (expected br, gz or none, comma-separated)");
    }
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  if (none && names > 1) {
    return makeError("compression \"none\" goes alone");
  }
  options.gzip = gzip;
  options.brotli = brotli;
  return Error();
}

Result<CompressLevel> parseCompressLevel(std::string_view name) {
  if (name == "fast") return CompressLevel::kFast;
  if (name == "default") return CompressLevel::kDefault;
  if (name == "best") return CompressLevel::kBest;
  return std::unexpected(makeError("unknown compression level \"" +
                                   std::string(name) +
                                   "\" (expected fast, default or best)"));
}

Result<uint64_t> estimatedSaving(const CopySource& source) {
  const uint64_t size = source.size;
  if (size == 0) return 0;
  const uint64_t count =
      std::clamp(size / kSampleStride, kMinSamples, kMaxSamples);
  const uint64_t len = std::min<uint64_t>(kSampleBytes, size);
  std::string sample(len, '\0');
  // The saving of each block scaled to its share of the file, in bytes
  // times kSampleBytes, summed.
  long double saved = 0;
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t at = (size - len) * i / (count - 1);
    auto n = source.readAt(at, sample.data(), sample.size());
    if (!n) return std::unexpected(n.error());
    if (*n == 0) continue;
    DeflatedPiece d = deflatePiece(sample.substr(0, *n), "", true, 1);
    if (d.err) return std::unexpected(d.err);
    if (d.out.size() >= *n) continue;
    saved += static_cast<long double>(*n - d.out.size()) / *n;
  }
  return static_cast<uint64_t>(saved * size / count);
}

bool worthCopies(uint64_t size, uint64_t saving) {
  return saving >= kMinSampledSaving &&
         saving * 200 >= size * kMinSavingPercent;
}

unsigned processorCount() {
  return std::max(1u, std::thread::hardware_concurrency());
}

Error runJobs(const std::vector<std::function<Error()>>& jobs,
              unsigned threads) {
  std::vector<Error> errors(jobs.size());
  std::atomic<size_t> next = 0;
  auto work = [&] {
    for (size_t i; (i = next++) < jobs.size();) errors[i] = jobs[i]();
  };
  {
    // Run deferred, by get() below, when no thread can be started.
    std::vector<std::future<void>> helpers;
    for (unsigned t = 1; t < threads && t < jobs.size(); ++t) {
      helpers.push_back(
          std::async(std::launch::async | std::launch::deferred, work));
    }
    work();
    for (auto& helper : helpers) helper.get();
  }
  for (Error& err : errors) {
    if (err) return err;
  }
  return Error();
}

Error gzipStream(Reader& src, Writer& dst, unsigned threads,
                 std::atomic<uint64_t>* read, CompressLevel level) {
  // The member's header: no name, no time, the best or the fastest
  // compression (or neither), Unix.
  const int deflateLevel = gzipLevel(level);
  const char flags = deflateLevel == 9 ? 2 : deflateLevel == 1 ? 4 : 0;
  const char header[] = {'\x1f', '\x8b', 8, 0, 0, 0, 0, 0, flags, 3};
  if (Error err = writeAll(dst, header, sizeof header)) return err;
  uLong crc = crc32(0, nullptr, 0);
  uint64_t total = 0;
  std::deque<std::future<DeflatedPiece>> pending;
  // Writes out the oldest piece.
  auto writeOldest = [&]() -> Error {
    DeflatedPiece piece = pending.front().get();
    pending.pop_front();
    if (piece.err) return piece.err;
    crc = crc32_combine(crc, piece.crc, static_cast<z_off_t>(piece.size));
    total += piece.size;
    if (read != nullptr) *read += piece.size;
    return writeAll(dst, piece.out.data(), piece.out.size());
  };
  const auto policy = threads > 1 ? std::launch::async | std::launch::deferred
                                  : std::launch::deferred;
  std::string piece, next, window;
  Error err = fill(src, piece, kGzipPiece);
  while (!err) {
    if (piece.size() == kGzipPiece) err = fill(src, next, kGzipPiece);
    if (err) break;
    const bool last = next.empty();
    while (!err && pending.size() >= threads) err = writeOldest();
    if (err) break;
    pending.push_back(
        std::async(policy, deflatePiece, piece, window, last, deflateLevel));
    window = windowAfter(window, piece);
    while (last && !err && !pending.empty()) err = writeOldest();
    if (last) break;
    piece.swap(next);
    next.clear();
  }
  if (err) return err;
  std::string trailer;
  putLittleEndian32(trailer, static_cast<uint32_t>(crc));
  putLittleEndian32(trailer, static_cast<uint32_t>(total));
  return writeAll(dst, trailer.data(), trailer.size());
}

Error brotliStream(Reader& src, Writer& dst, std::atomic<uint64_t>* read,
                   CompressLevel level) {
  BrotliEncoderState* state =
      BrotliEncoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return makeError("brotli: out of memory");
  // Best, quality 9: the best of the fast levels. 10 and 11 shrink
  // executables a few percent more but take about twenty times as long
  // (40 s for 14 MB), which a publish of large tools cannot afford. A
  // window of 2 MiB: with 16 MiB the encoder takes two to three times as
  // long at quality 9 for copies of large executables at most 2% smaller
  // (some are larger), and a launcher holds the whole window while it
  // decodes. Default, quality 5: about a third of the time of quality 9 for
  // copies some 4% larger, and a window of 4 MiB, which costs quality 5
  // next to nothing. Fast, quality 1: faster than gzip level 1, and
  // smaller.
  const int quality = level == CompressLevel::kBest      ? 9
                      : level == CompressLevel::kDefault ? 5
                                                         : 1;
  BrotliEncoderSetParameter(state, BROTLI_PARAM_QUALITY, quality);
  BrotliEncoderSetParameter(state, BROTLI_PARAM_LGWIN,
                            level == CompressLevel::kBest ? 21 : 22);
  std::vector<char> in(kPiece), out(kPiece);
  const uint8_t* nextIn = nullptr;
  size_t availIn = 0;
  bool ended = false;
  Error err;
  while (!err) {
    if (!ended && availIn == 0) {
      auto n = src.read(in.data(), in.size());
      if (!n) {
        err = n.error();
        break;
      }
      ended = *n == 0;
      nextIn = reinterpret_cast<const uint8_t*>(in.data());
      availIn = *n;
      if (read != nullptr) *read += *n;
    }
    auto nextOut = reinterpret_cast<uint8_t*>(out.data());
    size_t availOut = out.size();
    if (!BrotliEncoderCompressStream(
            state, ended ? BROTLI_OPERATION_FINISH : BROTLI_OPERATION_PROCESS,
            &availIn, &nextIn, &availOut, &nextOut, nullptr)) {
      err = makeError("brotli: encoder failure");
      break;
    }
    err = writeAll(dst, out.data(), out.size() - availOut);
    if (ended && BrotliEncoderIsFinished(state)) break;
  }
  BrotliEncoderDestroyInstance(state);
  return err;
}

Error writeCompressedCopies(const CopySource& source, const std::string& dest,
                            const CompressOptions& options,
                            CopyProgress* progress) {
  const uint64_t size = source.size;
  const unsigned threads = processorCount();
  CopyProgress unseen;
  CopyProgress& counts = progress != nullptr ? *progress : unseen;
  const bool chosen[] = {options.gzip, options.brotli};
  static_assert(std::size(kCopySuffixes) == std::size(chosen));
  bool none = !options.any();
  if (!none && size >= kSampleFrom && source.readAt) {
    auto saving = estimatedSaving(source);
    if (!saving) return saving.error();
    none = !worthCopies(size, *saving);
  }
  // Brotli, which has no threads, takes longer than gzip at the same level
  // but the fastest: its thread keeps a processor of its own, else its
  // share of the processors would fall while the gzip pieces run, and it
  // would end later. At the fastest it ends early and leaves them all.
  const unsigned gzipThreads =
      options.brotli && options.level != CompressLevel::kFast
          ? std::max(1u, threads - 1)
          : threads;
  // Makes the copy with kCopySuffixes[i], or removes it when not chosen.
  auto make = [&](size_t i) -> Error {
    const std::string copy = dest + kCopySuffixes[i];
    if (none || !chosen[i]) {
      counts.read[i] = size;
      auto removed = removeFile(copy);
      return removed ? Error() : removed.error();
    }
    bool dropped = false;
    Error err = atomicSaveWith(copy, kFileMode, [&](Writer& sink) -> Error {
      auto src = source.open();
      if (!src) return src.error();
      BoundedWriter bounded(sink, keptLimit(size));
      Error err =
          i == 0 ? gzipStream(**src, bounded, gzipThreads, &counts.read[i],
                              options.level)
                 : brotliStream(**src, bounded, &counts.read[i], options.level);
      dropped = bounded.over();
      // A launcher gives up on a copy that expands this far, and fetches
      // the file itself.
      if (!err && size > kDecodeBound.floor &&
          bounded.written() < size / kDecodeBound.ratio) {
        dropped = true;
        err = makeError("compressed copy expands too far");
      }
      return err;
    });
    counts.read[i] = size;
    if (dropped) {
      auto removed = removeFile(copy);
      err = removed ? Error() : removed.error();
    }
    return err;
  };
  // A file of one gzip piece is done soon enough on one thread.
  return runJobs({[&] { return make(0); }, [&] { return make(1); }},
                 threads > 1 && size > kGzipPiece && !none ? 2 : 1);
}

Error removeCompressedCopies(const std::string& dest) {
  for (const char* suffix : kCopySuffixes) {
    auto removed = removeFile(dest + suffix);
    if (!removed) return removed.error();
  }
  return Error();
}

Result<std::string> copyFault(const std::string& dest, const char* suffix,
                              const std::string& digest) {
  const std::string copy = dest + suffix;
  auto file = File::open(copy, O_RDONLY | O_CLOEXEC);
  if (!file) return std::unexpected(file.error());
  const char* coding = strcmp(suffix, ".gz") == 0 ? "gzip" : "br";
  auto decoded =
      newDecodingReader(coding, std::make_unique<File>(std::move(*file)), copy);
  auto got = sha256Of(*decoded);
  if (!got) {
    if (auto* bad = as<DecodeError>(got.error())) {
      return "does not decode as " + bad->coding() + ": " + bad->detail();
    }
    return std::unexpected(got.error());
  }
  if (*got == digest) return std::string();
  return "decodes to other bytes (sha256 " + *got + ")";
}

bool hasCompressedCopies(const std::string& dest,
                         const CompressOptions& options) {
  return (!options.gzip || isRegularFile(dest + ".gz")) &&
         (!options.brotli || isRegularFile(dest + ".br"));
}

}  // namespace lumbrel
