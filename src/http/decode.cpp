#include "http/decode.h"

#include <brotli/decode.h>
#include <zlib.h>
// ZSTD_getFrameHeader: of the API that static linking (ours) may use.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <vector>

#include "base/quote.h"
#include "base/size.h"

namespace lumbrel {
namespace {

// Largest zstd window accepted: 32 MiB, which frames made with the usual
// levels (up to 19, 8 MiB) stay well within.
constexpr int kZstdWindowLogMax = 25;
constexpr size_t kInputPiece = 64 * 1024;
// The longest zstd frame header: magic number, descriptor, window,
// dictionary ID and content size.
constexpr size_t kZstdHeaderMax = 4 + 1 + 1 + 4 + 8;
// What the decoder is given of a frame before the rest: its magic number,
// less than any header.
constexpr size_t kZstdFirstBytes = 4;

// What one decoding step did.
struct Step {
  size_t consumed = 0;
  size_t produced = 0;
  // The compressed stream (or one of its members) is complete.
  bool end = false;
  // Set when the input does not decode.
  std::string error;
};

// One content coding's decoder.
class Codec {
 public:
  virtual ~Codec() = default;
  // Decodes what it can of `in` into `out`.
  virtual Step run(const char* in, size_t inLen, char* out, size_t outLen) = 0;
  // After the end of a stream, prepares for another one that follows it
  // (gzip members, zstd frames); false when nothing may follow.
  virtual bool restart() = 0;
};

class GzipCodec : public Codec {
 public:
  GzipCodec() { ok_ = inflateInit2(&z_, MAX_WBITS + 16) == Z_OK; }
  ~GzipCodec() override {
    if (ok_) inflateEnd(&z_);
  }
  Step run(const char* in, size_t inLen, char* out, size_t outLen) override {
    Step s;
    if (!ok_) {
      s.error = "out of memory";
      return s;
    }
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in));
    z_.avail_in = static_cast<uInt>(inLen);
    z_.next_out = reinterpret_cast<Bytef*>(out);
    z_.avail_out = static_cast<uInt>(outLen);
    int r = inflate(&z_, Z_NO_FLUSH);
    s.consumed = inLen - z_.avail_in;
    s.produced = outLen - z_.avail_out;
    switch (r) {
      case Z_STREAM_END:
        s.end = true;
        break;
      case Z_OK:
      case Z_BUF_ERROR:
        break;
      case Z_MEM_ERROR:
        s.error = "out of memory";
        break;
      default:
        s.error = z_.msg != nullptr ? z_.msg : "corrupt data";
        break;
    }
    return s;
  }
  bool restart() override { return inflateReset(&z_) == Z_OK; }

 private:
  z_stream z_{};
  bool ok_ = false;
};

class BrotliCodec : public Codec {
 public:
  BrotliCodec()
      : state_(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr)) {}
  ~BrotliCodec() override {
    if (state_ != nullptr) BrotliDecoderDestroyInstance(state_);
  }
  Step run(const char* in, size_t inLen, char* out, size_t outLen) override {
    Step s;
    if (state_ == nullptr) {
      s.error = "out of memory";
      return s;
    }
    auto nextIn = reinterpret_cast<const uint8_t*>(in);
    auto nextOut = reinterpret_cast<uint8_t*>(out);
    size_t availIn = inLen, availOut = outLen;
    BrotliDecoderResult r = BrotliDecoderDecompressStream(
        state_, &availIn, &nextIn, &availOut, &nextOut, nullptr);
    s.consumed = inLen - availIn;
    s.produced = outLen - availOut;
    if (r == BROTLI_DECODER_RESULT_SUCCESS) s.end = true;
    if (r == BROTLI_DECODER_RESULT_ERROR) {
      s.error =
          codeText(BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state_)));
    }
    return s;
  }
  bool restart() override { return false; }

 private:
  // "_ERROR_FORMAT_PADDING_1" -> "error format padding 1".
  static std::string codeText(const char* code) {
    std::string text;
    for (const char* p = code; *p != '\0'; ++p) {
      char c = *p;
      if (c == '_') {
        if (!text.empty()) text += ' ';
        continue;
      }
      text += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return text;
  }

  BrotliDecoderState* state_;
};

// Two things libzstd does depend on how the body arrives, so the codec
// does them itself, from the first bytes of each frame that the decoder
// took, and fails as libzstd does:
//  - it checks a frame's decoded size against the content size its header
//    declares when it decodes the frame in one go (all of it at hand, room
//    for all it holds), but not when the frame comes in pieces and ends
//    with an empty block;
//  - it refuses a frame header that it cannot read (a reserved bit set)
//    when the header comes whole, but may pass such a frame as empty when
//    the header comes in pieces;
//  - it decodes the frames of its versions before 0.8 when their first
//    four bytes come together at the start of a piece, and refuses them
//    otherwise. No server sends those (the "zstd" coding is the format of
//    0.8 on), so they are refused always.
class ZstdCodec : public Codec {
 public:
  ZstdCodec() : stream_(ZSTD_createDStream()) {
    if (stream_ != nullptr) {
      ZSTD_DCtx_setParameter(stream_, ZSTD_d_windowLogMax, kZstdWindowLogMax);
    }
  }
  ~ZstdCodec() override { ZSTD_freeDStream(stream_); }
  Step run(const char* in, size_t inLen, char* out, size_t outLen) override {
    Step s;
    if (stream_ == nullptr) {
      s.error = "out of memory";
      return s;
    }
    // A frame's first bytes are given on their own: libzstd decodes a
    // frame in one go when it finds the whole of it in the input it is
    // given with its header, and judges some frames otherwise then (an
    // empty run-length block: refused in pieces, passed whole). Never
    // finding the header and the rest together, it judges every frame as
    // it comes in pieces.
    if (header_.empty()) inLen = std::min(inLen, kZstdFirstBytes);
    ZSTD_inBuffer input{in, inLen, 0};
    ZSTD_outBuffer output{out, outLen, 0};
    size_t r = ZSTD_decompressStream(stream_, &output, &input);
    s.consumed = input.pos;
    s.produced = output.pos;
    if (ZSTD_isError(r)) {
      s.error = errorText(ZSTD_getErrorCode(r));
      return s;
    }
    const ZSTD_ErrorCode headerError = noteFrame(in, s.consumed, r == 0);
    if (!knownMagic_) {
      s.error = errorText(ZSTD_error_prefix_unknown);
      return s;
    }
    if (headerError != ZSTD_error_no_error) {
      s.error = errorText(headerError);
      return s;
    }
    frameDecoded_ += s.produced;
    // The decoder stops at the end of each frame: what it took and gave
    // until then is that frame's.
    if (frameDeclared_ != ZSTD_CONTENTSIZE_UNKNOWN &&
        (frameDecoded_ > frameDeclared_ ||
         (r == 0 && frameDecoded_ != frameDeclared_))) {
      s.error = errorText(ZSTD_error_corruption_detected);
      return s;
    }
    if (r == 0) {
      s.end = true;
      header_.clear();
      knownMagic_ = true;
      frameDeclared_ = ZSTD_CONTENTSIZE_UNKNOWN;
      frameDecoded_ = 0;
    }
    return s;
  }
  bool restart() override { return true; }

 private:
  // "Data corruption detected" -> "data corruption detected".
  static std::string errorText(ZSTD_ErrorCode code) {
    std::string text = ZSTD_getErrorString(code);
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') {
      text[0] = static_cast<char>(text[0] - 'A' + 'a');
    }
    return text;
  }

  // Keeps the first bytes of the current frame from the `len` bytes at
  // `in` that the decoder took, until they hold its header: with its first
  // four, whether they are the magic number of a frame or of a skippable
  // frame; once there are as many as the longest header, or the frame has
  // ended (`end`), the content size it declares (a skippable frame
  // declares 0). Returns the error of a header that does not parse.
  ZSTD_ErrorCode noteFrame(const char* in, size_t len, bool end) {
    if (header_.size() == kZstdHeaderMax) return ZSTD_error_no_error;
    const size_t had = header_.size();
    header_.append(in, std::min(len, kZstdHeaderMax - header_.size()));
    if (had < 4 && header_.size() >= 4) {
      uint32_t magic = 0;
      for (int i = 3; i >= 0; --i) {
        magic = magic << 8 | static_cast<uint8_t>(header_[i]);
      }
      knownMagic_ =
          magic == ZSTD_MAGICNUMBER ||
          (magic & ZSTD_MAGIC_SKIPPABLE_MASK) == ZSTD_MAGIC_SKIPPABLE_START;
    }
    if (header_.size() < kZstdHeaderMax && !end) return ZSTD_error_no_error;
    ZSTD_frameHeader header;
    const size_t r =
        ZSTD_getFrameHeader(&header, header_.data(), header_.size());
    if (ZSTD_isError(r)) return ZSTD_getErrorCode(r);
    unsigned long long size =
        ZSTD_getFrameContentSize(header_.data(), header_.size());
    if (size != ZSTD_CONTENTSIZE_ERROR) frameDeclared_ = size;
    return ZSTD_error_no_error;
  }

  ZSTD_DStream* stream_;
  std::string header_;
  bool knownMagic_ = true;  // false once a frame starts otherwise
  unsigned long long frameDeclared_ = ZSTD_CONTENTSIZE_UNKNOWN;
  unsigned long long frameDecoded_ = 0;
};

// The decoded stream of a body in one coding.
class DecodingReader : public Reader {
 public:
  DecodingReader(std::unique_ptr<Codec> codec, std::unique_ptr<Reader> src,
                 std::string url, std::string coding, DecodeBound bound)
      : codec_(std::move(codec)),
        src_(std::move(src)),
        url_(std::move(url)),
        coding_(std::move(coding)),
        bound_(bound),
        in_(kInputPiece) {}

  Result<size_t> read(char* buf, size_t len) override {
    if (failed_) return std::unexpected(failed_);
    if (len == 0) return 0;
    for (;;) {
      if (pos_ == end_ && needInput_) {
        if (srcEnded_) {
          if (atEnd_) return 0;
          return fail("the compressed stream is cut short");
        }
        auto n = src_->read(in_.data(), in_.size());
        if (!n) return std::unexpected(n.error());
        encoded_ += *n;
        pos_ = 0;
        end_ = *n;
        if (*n == 0) srcEnded_ = true;
        needInput_ = srcEnded_;
        continue;
      }
      if (atEnd_) {
        if (pos_ == end_) {
          needInput_ = true;
          continue;
        }
        if (!codec_->restart()) {
          return fail("data after the end of the compressed stream");
        }
        atEnd_ = false;
      }
      const size_t avail = end_ - pos_;
      Step s = codec_->run(in_.data() + pos_, avail, buf, len);
      if (!s.error.empty()) return fail(s.error);
      pos_ += s.consumed;
      atEnd_ = s.end;
      if (s.produced > 0) {
        decoded_ += s.produced;
        // Past the floor, more than `ratio` times the encoded bytes.
        if (decoded_ > bound_.floor &&
            (decoded_ - 1) / bound_.ratio >= encoded_) {
          return fail("it expands past " + sizeLimitText(bound_.floor) +
                      " to more than " + std::to_string(bound_.ratio) +
                      " times its size");
        }
        return s.produced;
      }
      if (s.consumed == 0 && !s.end) {
        if (avail > 0) return fail("the decoder makes no progress");
        needInput_ = true;
      }
    }
  }

 private:
  Result<size_t> fail(const std::string& detail) {
    failed_ = newError<DecodeError>(url_, coding_, detail);
    return std::unexpected(failed_);
  }

  std::unique_ptr<Codec> codec_;
  std::unique_ptr<Reader> src_;
  std::string url_, coding_;
  DecodeBound bound_;
  std::vector<char> in_;
  size_t pos_ = 0, end_ = 0;
  // Bytes read from the body, and handed out decoded.
  uint64_t encoded_ = 0, decoded_ = 0;
  bool needInput_ = true;
  bool srcEnded_ = false;
  bool atEnd_ = false;
  Error failed_;
};

// Fails every read: the body's coding is not one this client decodes.
class UndecodableReader : public Reader {
 public:
  explicit UndecodableReader(Error err) : err_(std::move(err)) {}
  Result<size_t> read(char*, size_t) override { return std::unexpected(err_); }

 private:
  Error err_;
};

std::string asciiLowerTrimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
    text.remove_prefix(1);
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
    text.remove_suffix(1);
  }
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The codings of a Content-Encoding value other than "identity": how many,
// and the first two, in the order they were applied.
struct Codings {
  size_t count = 0;
  std::vector<std::string> first;
};

Codings codingsOf(std::string_view value) {
  Codings codings;
  for (;;) {
    size_t comma = value.find(',');
    std::string coding = asciiLowerTrimmed(value.substr(0, comma));
    if (!coding.empty() && coding != "identity") {
      ++codings.count;
      if (codings.first.size() < 2) codings.first.push_back(coding);
    }
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return codings;
}

}  // namespace

std::string DecodeError::message() const {
  return "GET " + quoteText(url_) + ": body does not decode as " + coding_ +
         ": " + detail_;
}

bool isEncoded(std::string_view contentEncoding) {
  return codingsOf(contentEncoding).count > 0;
}

std::unique_ptr<Reader> newDecodingReader(std::string_view contentEncoding,
                                          std::unique_ptr<Reader> raw,
                                          const std::string& url,
                                          DecodeBound bound) {
  Codings codings = codingsOf(contentEncoding);
  if (codings.count == 0) return raw;
  // No compressor's output needs a second coding, and each decoder
  // applied would multiply what a small body can expand to.
  if (codings.count > 1) {
    return std::make_unique<UndecodableReader>(newError<DecodeError>(
        url,
        quoteText(codings.first[0]) + ", " + quoteText(codings.first[1]) +
            (codings.count > 2 ? ", ..." : ""),
        std::to_string(codings.count) +
            " codings one after the other; only one is decoded"));
  }
  const std::string& coding = codings.first[0];
  std::unique_ptr<Codec> codec;
  if (coding == "gzip" || coding == "x-gzip") {
    codec = std::make_unique<GzipCodec>();
  } else if (coding == "br") {
    codec = std::make_unique<BrotliCodec>();
  } else if (coding == "zstd") {
    codec = std::make_unique<ZstdCodec>();
  } else {
    return std::make_unique<UndecodableReader>(newError<DecodeError>(
        url, quoteText(coding), "not a coding this client decodes"));
  }
  return std::make_unique<DecodingReader>(std::move(codec), std::move(raw), url,
                                          coding, bound);
}

}  // namespace lumbrel
