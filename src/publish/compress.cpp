#include "publish/compress.h"

#include <brotli/encode.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <zlib.h>

#include <vector>

#include "base/atomic.h"
#include "base/fs.h"
#include "base/sha256.h"
#include "fetch/decode.h"
#include "publish/tree.h"

namespace lumbrel {
namespace {

constexpr int kFileMode = 0644;
constexpr size_t kPiece = 64 * 1024;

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
    if (written_ + len >= limit_) {
      over_ = true;
      return {0, makeError("compressed copy not smaller")};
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

using Encoder = Error (*)(Reader&, Writer&);

}  // namespace

Error gzipStream(Reader& src, Writer& dst) {
  z_stream z{};
  if (deflateInit2(&z, 9, Z_DEFLATED, MAX_WBITS + 16, 9, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    return makeError("gzip: out of memory");
  }
  std::vector<char> in(kPiece), out(kPiece);
  Error err;
  bool ended = false;
  while (!err) {
    if (!ended && z.avail_in == 0) {
      auto n = src.read(in.data(), in.size());
      if (!n) {
        err = n.error();
        break;
      }
      ended = *n == 0;
      z.next_in = reinterpret_cast<Bytef*>(in.data());
      z.avail_in = static_cast<uInt>(*n);
    }
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    int r = deflate(&z, ended ? Z_FINISH : Z_NO_FLUSH);
    if (r == Z_STREAM_ERROR) {
      err = makeError("gzip: stream error");
      break;
    }
    err = writeAll(dst, out.data(), out.size() - z.avail_out);
    if (r == Z_STREAM_END) break;
  }
  deflateEnd(&z);
  return err;
}

Error brotliStream(Reader& src, Writer& dst) {
  BrotliEncoderState* state =
      BrotliEncoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return makeError("brotli: out of memory");
  // Quality 9: the best of the fast levels. 10 and 11 shrink executables a
  // few percent more but take about twenty times as long (40 s for 14 MB),
  // which a publish of large tools cannot afford.
  BrotliEncoderSetParameter(state, BROTLI_PARAM_QUALITY, 9);
  BrotliEncoderSetParameter(state, BROTLI_PARAM_LGWIN, 24);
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

Error writeCompressedCopies(const SourceOpener& open, uint64_t size,
                            const std::string& dest) {
  static constexpr Encoder kEncoders[] = {gzipStream, brotliStream};
  for (size_t i = 0; i < std::size(kCopySuffixes); ++i) {
    const std::string copy = dest + kCopySuffixes[i];
    bool tooLarge = false;
    Error err = atomicSaveWith(copy, kFileMode, [&](Writer& sink) -> Error {
      auto src = open();
      if (!src) return src.error();
      BoundedWriter bounded(sink, size);
      Error err = kEncoders[i](**src, bounded);
      tooLarge = bounded.over();
      // A launcher gives up on a copy that expands this far, and fetches
      // the file itself.
      if (!err && size > kDecodeBound.floor &&
          bounded.written() < size / kDecodeBound.ratio) {
        tooLarge = true;
        err = makeError("compressed copy expands too far");
      }
      return err;
    });
    if (tooLarge) {
      err = removeFile(copy);
      if (err && hasErrno(err, ENOENT)) err = Error();
    }
    if (err) return err;
  }
  return Error();
}

Error removeCompressedCopies(const std::string& dest) {
  for (const char* suffix : kCopySuffixes) {
    Error err = removeFile(dest + suffix);
    if (err && !hasErrno(err, ENOENT)) return err;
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

bool hasCompressedCopies(const std::string& dest) {
  for (const char* suffix : kCopySuffixes) {
    if (!isRegularFile(dest + suffix)) return false;
  }
  return true;
}

}  // namespace lumbrel
