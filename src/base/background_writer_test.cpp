/*
 * Runs BackgroundWriter against in-memory sinks, with and without threads, and compares what
 * arrives with what was written. The sinks have no lock of their own, so with threads the tests
 * look at them only after flush() or stop() has returned.
 */
#include "base/background_writer.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <string>

namespace lumbrel {
namespace {

// Keeps what it is given; fails every write once it holds `limit` bytes.
class Collector : public Writer {
 public:
  explicit Collector(size_t limit = SIZE_MAX) : limit_(limit) {}
  WriteResult write(const char* buf, size_t len) override {
    // A write that would pass the limit is refused whole, so `data` stays a run of complete
    // writes.
    if (data.size() + len > limit_) return {0, sysError(ENOSPC)};
    data.append(buf, len);
    ++writes;
    return {len, Error()};
  }
  std::string data;
  int writes = 0;

 private:
  size_t limit_;
};

// Bytes that tell their positions apart.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  // i * 131 alone repeats every 256 bytes, which would make all buffers identical; the i / 251
  // term shifts the values, so swapped buffers show.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 131 + i / 251);
  return s;
}

TEST(BackgroundWriterTest, PassesEverythingOnInOrder) {
  const size_t kBuffer = BackgroundWriter::kBufferSize;
  // Three times round the ring, plus 9 bytes that only flush() can push out.
  const std::string all = pattern(3 * kBuffer * BackgroundWriter::kBuffers + 9);
  for (bool threaded : {true, false}) {
    // 1000 does not divide the buffer size, so some pieces straddle two buffers; the largest piece
    // is longer than the whole ring.
    for (size_t piece : {size_t{1000}, kBuffer, kBuffer + 1, 5 * kBuffer}) {
      SCOPED_TRACE(std::to_string(threaded) + " " + std::to_string(piece));
      Collector sink, other;
      BackgroundWriter w({&sink, &other}, threaded);
      for (size_t at = 0; at < all.size(); at += piece) {
        size_t n = std::min(piece, all.size() - at);
        WriteResult r = w.write(all.data() + at, n);
        ASSERT_FALSE(r.err);
        ASSERT_EQ(r.count, n);
      }
      ASSERT_FALSE(w.flush());
      EXPECT_TRUE(sink.data == all);
      EXPECT_TRUE(other.data == all);
      // More after a flush, still in order.
      ASSERT_EQ(w.write("tail", 4).count, 4u);
      ASSERT_FALSE(w.flush());
      EXPECT_TRUE(sink.data == all + "tail");
      EXPECT_TRUE(other.data == all + "tail");
    }
  }
}

TEST(BackgroundWriterTest, ShortStreamGoesThroughWithoutBuffering) {
  Collector sink;
  BackgroundWriter w({&sink}, false);
  ASSERT_EQ(w.write("abc", 3).count, 3u);
  EXPECT_EQ(sink.data, "abc");  // at once
  Collector later;
  // Three bytes never fill a buffer, so no thread starts and flush() itself writes them, in one
  // go.
  BackgroundWriter t({&later}, true);
  ASSERT_EQ(t.write("abc", 3).count, 3u);
  ASSERT_FALSE(t.flush());
  EXPECT_EQ(later.data, "abc");
  EXPECT_EQ(later.writes, 1);
}

TEST(BackgroundWriterTest, SinkFailureIsReported) {
  const std::string all = pattern(8 * BackgroundWriter::kBufferSize);
  for (bool threaded : {true, false}) {
    SCOPED_TRACE(threaded);
    // The sink has room for two buffers and refuses the third. With threads, the sixth hand-over
    // reports this at the latest, since it waits until at most three buffers are undrained.
    // Without them, the 129th piece of 4096 bytes fails at once.
    Collector sink(2 * BackgroundWriter::kBufferSize), other;
    BackgroundWriter w({&other, &sink}, threaded);
    Error err;
    for (size_t at = 0; at < all.size() && !err; at += 4096) {
      err = w.write(all.data() + at, 4096).err;
    }
    if (!err) err = w.flush();
    EXPECT_TRUE(hasErrno(err, ENOSPC));
    // With the thread, nothing more is passed on.
    if (threaded) {
      EXPECT_TRUE(hasErrno(w.flush(), ENOSPC));
    }
    EXPECT_TRUE(all.starts_with(sink.data));
  }
}

TEST(BackgroundWriterTest, StopDropsWhatIsPending) {
  Collector sink;
  {
    BackgroundWriter w({&sink}, true);
    // Two buffers are handed over and 5 bytes stay behind. How many buffers the thread drains
    // before the stop varies, so the checks below ask for a prefix and for growth by one byte, not
    // for fixed sizes.
    const std::string all = pattern(2 * BackgroundWriter::kBufferSize + 5);
    ASSERT_EQ(w.write(all.data(), all.size()).count, all.size());
    w.stop();
    EXPECT_TRUE(all.starts_with(sink.data));
    // Straight through after a stop.
    size_t before = sink.data.size();
    ASSERT_EQ(w.write("x", 1).count, 1u);
    EXPECT_EQ(sink.data.size(), before + 1);
  }
}

}  // namespace
}  // namespace lumbrel
