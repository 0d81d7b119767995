#include "publish/compress.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <zlib.h>

#include <random>
#include <string>

#include "base/fs.h"
#include "base/sha256.h"
#include "fakes.h"
#include "http/decode.h"

namespace lumbrel {
namespace {

// `size` bytes of which about `share` are random, in blocks of 64 between
// blocks of one repeated byte: they compress to about that share.
std::string mixed(size_t size, double share) {
  std::mt19937 gen(7);
  std::string out;
  out.reserve(size + 64);
  while (out.size() < size) {
    const bool random = std::uniform_real_distribution<>(0, 1)(gen) < share;
    for (int i = 0; i < 64; ++i) {
      out += random ? static_cast<char>(gen()) : 'x';
    }
  }
  out.resize(size);
  return out;
}

std::string gzipped(const std::string& data, unsigned threads) {
  StringReader in(data);
  KeepingWriter out;
  EXPECT_FALSE(gzipStream(in, out, threads));
  return out.out;
}

// `body` decoded as a launcher decodes a gzip body.
std::string launcherDecoded(const std::string& body) {
  auto reader = newDecodingReader("gzip", std::make_unique<PieceReader>(body),
                                  "http://h/x");
  std::string out;
  auto ended = readUpTo(*reader, 64 << 20, out);
  EXPECT_TRUE(ended && *ended);
  return out;
}

TEST(GzipStreamTest, PiecesMakeOneMemberThatDecodes) {
  // Around the piece size (1 MiB) and its multiples, to the byte.
  for (size_t size : {size_t{0}, size_t{100}, size_t{1} << 20,
                      (size_t{2} << 20) + 1, (size_t{3} << 20) - 1}) {
    const std::string data = mixed(size, 0.5);
    const std::string one = gzipped(data, 1);
    // Made on several threads, the bytes are the same.
    EXPECT_EQ(gzipped(data, 3), one) << size;
    EXPECT_EQ(launcherDecoded(one), data) << size;
    // One member: zlib's gzip decoder stops at a member's end.
    z_stream z{};
    ASSERT_EQ(inflateInit2(&z, MAX_WBITS + 16), Z_OK);
    std::string out(size + 1, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(one.data()));
    z.avail_in = static_cast<uInt>(one.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END) << size;
    EXPECT_EQ(z.avail_in, 0u) << size;
    EXPECT_EQ(out.size() - z.avail_out, size);
    inflateEnd(&z);
  }
}

TEST(CompressedCopiesTest, KeptOnlyWhenTheySaveEnough) {
  TempDir dir;
  const struct {
    size_t size;
    double share;  // of random bytes
    bool kept;
  } cases[] = {
      {(2 << 20) + 5, 0.5, true},     // in pieces, saves about half
      {(3 << 20) / 2, 0.985, false},  // saves about 2%
      {9 << 20, 1.0, false},          // judged by samples
      {8 << 20, 0.1, true},
  };
  for (const auto& c : cases) {
    const std::string data = mixed(c.size, c.share);
    const std::string dest = dir / "file";
    // Stale copies go when no copy is kept.
    for (const char* suffix : kCopySuffixes) {
      File::open(dest + suffix, O_WRONLY | O_CREAT | O_TRUNC, 0644)
          ->write("old", 3);
    }
    CopySource source;
    source.size = data.size();
    source.open = [&]() -> Result<std::unique_ptr<Reader>> {
      return std::make_unique<StringReader>(data);
    };
    source.readAt = [&](uint64_t offset, char* buf,
                        size_t len) -> Result<size_t> {
      size_t n = std::min(len, data.size() - offset);
      memcpy(buf, data.data() + offset, n);
      return n;
    };
    CopyProgress progress;
    ASSERT_FALSE(writeCompressedCopies(source, dest, {}, &progress));
    EXPECT_EQ(progress.done(), c.size);
    for (const char* suffix : kCopySuffixes) {
      EXPECT_EQ(isRegularFile(dest + suffix), c.kept) << c.size << suffix;
      if (!c.kept) continue;
      EXPECT_LE(fileSize(dest + suffix) * 100, int64_t(c.size) * 95);
      auto fault = copyFault(dest, suffix, sha256Hex(data));
      ASSERT_TRUE(fault);
      EXPECT_EQ(*fault, "") << suffix;
    }
  }
}

TEST(CompressOptionsTest, ParsesListsAndLevels) {
  const struct {
    const char* list;
    bool gzip, brotli;
    const char* error;
  } cases[] = {
      {"br,gz", true, true, ""},
      {"gz,br", true, true, ""},
      {"gz", true, false, ""},
      {"br", false, true, ""},
      {"none", false, false, ""},
      {"", false, false, "unknown compression \"\""},
      {"gz,", false, false, "unknown compression \"\""},
      {"zstd", false, false, "unknown compression \"zstd\""},
      {"none,br", false, false, "compression \"none\" goes alone"},
  };
  for (const auto& c : cases) {
    CompressOptions options;
    Error err = parseCompressList(c.list, options);
    if (*c.error != '\0') {
      EXPECT_TRUE(err.message().starts_with(c.error)) << err.message();
      // Left as it was.
      EXPECT_TRUE(options.gzip && options.brotli) << c.list;
      continue;
    }
    EXPECT_FALSE(err) << c.list;
    EXPECT_EQ(options.gzip, c.gzip) << c.list;
    EXPECT_EQ(options.brotli, c.brotli) << c.list;
  }
  EXPECT_EQ(parseCompressLevel("fast"), CompressLevel::kFast);
  EXPECT_EQ(parseCompressLevel("default"), CompressLevel::kDefault);
  EXPECT_EQ(parseCompressLevel("best"), CompressLevel::kBest);
  EXPECT_FALSE(parseCompressLevel("9"));
}

// `size` bytes of `fill` (a byte value, or -1 for random bytes, or -2 for
// text) after `stub` bytes shaped like a static executable's code.
std::string sampleData(size_t stub, size_t size, int fill) {
  std::mt19937 gen(11);
  std::string out;
  out.reserve(stub + size);
  // Code: a few instruction-like patterns with varying operands.
  while (out.size() < stub) {
    out += "\x48\x8b\x45";
    out += static_cast<char>(gen() % 16 * 8);
    out += "\xe8";
    out += static_cast<char>(gen() % 4);
    out += std::string("\x00\x00\x00\x48\x89\xc7", 6);
  }
  out.resize(stub);
  static const char* const kWords[] = {"the ", "tool ", "index ",    "cache ",
                                       "of ",  "a ",    "launcher\n"};
  while (out.size() < stub + size) {
    if (fill == -1) {
      out += static_cast<char>(gen());
    } else if (fill == -2) {
      out += kWords[gen() % std::size(kWords)];
    } else {
      out += static_cast<char>(fill);
    }
  }
  out.resize(stub + size);
  return out;
}

TEST(EstimatedSavingTest, JudgesTheWholeFileByItsBytes) {
  const struct {
    const char* what;
    size_t stub, size;
    int fill;
    bool worth;
  } cases[] = {
      {"random", 0, 40 << 20, -1, false},
      {"zeros", 0, 40 << 20, 0, true},
      {"text", 0, 40 << 20, -2, true},
      // A stub that compresses well before a compressed payload: its
      // first bytes alone would call for copies.
      {"stub + random", 800 << 10, 40 << 20, -1, false},
      {"large stub + random", 12 << 20, 30 << 20, -1, true},
  };
  for (const auto& c : cases) {
    const std::string data = sampleData(c.stub, c.size, c.fill);
    CopySource source;
    source.size = data.size();
    source.readAt = [&](uint64_t offset, char* buf,
                        size_t len) -> Result<size_t> {
      size_t n = std::min<size_t>(len, data.size() - offset);
      memcpy(buf, data.data() + offset, n);
      return n;
    };
    auto saving = estimatedSaving(source);
    ASSERT_TRUE(saving) << c.what;
    EXPECT_EQ(worthCopies(data.size(), *saving), c.worth)
        << c.what << ": " << *saving;
  }
  // Both bounds hold: a share of the file, and a number of bytes.
  EXPECT_FALSE(worthCopies(100 << 20, 2 << 20));
  EXPECT_TRUE(worthCopies(100 << 20, 3 << 20));
  EXPECT_FALSE(worthCopies(5 << 20, 200 << 10));
  EXPECT_TRUE(worthCopies(5 << 20, 300 << 10));
}

TEST(RunJobsTest, RunsEveryJobAndGivesTheFirstFailure) {
  for (unsigned threads : {1u, 3u}) {
    std::atomic<int> ran = 0;
    std::vector<std::function<Error()>> jobs;
    for (int i = 0; i < 5; ++i) {
      jobs.push_back([&ran, i] {
        ++ran;
        return i % 2 ? makeError("job " + std::to_string(i)) : Error();
      });
    }
    EXPECT_EQ(runJobs(jobs, threads).message(), "job 1");
    EXPECT_EQ(ran, 5);
  }
}

}  // namespace
}  // namespace lumbrel
