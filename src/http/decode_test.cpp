#include "http/decode.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <string>
#include <vector>

#include "fakes.h"
#include "publish/compress.h"

namespace lumbrel {
namespace {

// Text that compresses, with some variety.
std::string sample() {
  std::string s;
  for (int i = 0; i < 20000; ++i) s += "line " + std::to_string(i % 97) + "\n";
  return s;
}

std::string encode(const std::string& coding, const std::string& data) {
  if (coding == "zstd") {
    std::string out(ZSTD_compressBound(data.size()), '\0');
    out.resize(
        ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3));
    return out;
  }
  StringReader in(data);
  KeepingWriter out;
  Error err = coding == "br" ? brotliStream(in, out) : gzipStream(in, out);
  EXPECT_FALSE(err) << err.message();
  return out.out;
}

// Reads `body` sent with `coding` through the decoder in small pieces,
// `readSize` bytes asked at a time.
Result<std::string> decode(const std::string& coding, const std::string& body,
                           size_t piece = 7, DecodeBound bound = kDecodeBound,
                           size_t readSize = 100) {
  auto reader = newDecodingReader(
      coding, std::make_unique<PieceReader>(body, piece), "http://h/x", bound);
  std::string out;
  std::vector<char> buf(readSize);
  for (;;) {
    auto n = reader->read(buf.data(), buf.size());
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return out;
    out.append(buf.data(), *n);
  }
}

TEST(DecodeTest, EachCodingRoundTrips) {
  const std::string data = sample();
  for (const char* coding : {"gzip", "br", "zstd"}) {
    std::string body = encode(coding, data);
    EXPECT_LT(body.size(), data.size() / 4) << coding;
    auto got = decode(coding, body);
    ASSERT_TRUE(got) << coding << ": " << got.error().message();
    EXPECT_EQ(*got, data) << coding;
  }
  // Case and blanks do not matter, identity changes nothing.
  auto got = decode(" identity, GZIP , identity", encode("gzip", data), 1000);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, data);
  EXPECT_FALSE(isEncoded(" identity, identity "));
  EXPECT_TRUE(isEncoded("gzip"));
}

TEST(DecodeTest, OneCodingAtMost) {
  const std::string data = sample();
  // Each coding would be a decoder of its own, and each multiplies what a
  // small body can expand to.
  std::string many = "br";
  for (int i = 1; i < 33000; ++i) many += ", br";
  const struct {
    std::string codings;
    std::string message;
  } cases[] = {
      {"gzip, br", "\"gzip\", \"br\": 2 codings one after the other"},
      {"br, identity, BR", "\"br\", \"br\": 2 codings"},
      {many, "\"br\", \"br\", ...: 33000 codings"},
  };
  for (const auto& c : cases) {
    auto got = decode(c.codings, encode("br", encode("gzip", data)));
    ASSERT_FALSE(got) << c.message;
    EXPECT_NE(as<DecodeError>(got.error()), nullptr);
    EXPECT_TRUE(got.error().message().starts_with(
        "GET \"http://h/x\": body does not decode as " + c.message))
        << got.error().message();
  }
}

TEST(DecodeTest, DecodedSizeIsBounded) {
  // 4 MiB of zeros, each coding far past a ratio of 100.
  const std::string zeros(4 << 20, '\0');
  for (const char* coding : {"gzip", "br", "zstd"}) {
    std::string body = encode(coding, zeros);
    ASSERT_LT(body.size() * 100, zeros.size()) << coding;
    // Below the floor, any ratio.
    auto got = decode(coding, body, 4096, {8 << 20, 100});
    ASSERT_TRUE(got) << coding << ": " << got.error().message();
    EXPECT_EQ(got->size(), zeros.size());
    // Past the floor, only up to the ratio.
    got = decode(coding, body, 4096, {1 << 20, 100});
    ASSERT_FALSE(got) << coding;
    EXPECT_NE(as<DecodeError>(got.error()), nullptr);
    EXPECT_EQ(got.error().message(),
              "GET \"http://h/x\": body does not decode as " +
                  std::string(coding) +
                  ": it expands past 1 MiB to more than 100 times its size");
    got = decode(coding, body, 4096, {1 << 20, 2 * zeros.size() / body.size()});
    EXPECT_TRUE(got) << coding << ": " << got.error().message();
  }
  // The defaults: tens of MiB, and a ratio that executables stay well
  // below.
  EXPECT_GE(kDecodeBound.floor, 64u << 20);
  EXPECT_EQ(kDecodeBound.ratio, 100u);
}

TEST(DecodeTest, BodiesThatDoNotDecode) {
  const std::string data = sample();
  for (const char* coding : {"gzip", "br", "zstd"}) {
    std::string body = encode(coding, data);
    const struct {
      const char* what;
      std::string body;
      const char* detail;
    } cases[] = {
        {"truncated", body.substr(0, body.size() / 2), "cut short"},
        {"trailing data", body + "junk!", ""},
        {"not compressed", data, ""},
    };
    for (const auto& c : cases) {
      auto got = decode(coding, c.body);
      ASSERT_FALSE(got) << coding << ": " << c.what;
      EXPECT_NE(as<DecodeError>(got.error()), nullptr);
      std::string message = got.error().message();
      EXPECT_TRUE(
          message.starts_with("GET \"http://h/x\": body does not "
                              "decode as " +
                              std::string(coding) + ": "))
          << message;
      EXPECT_NE(message.find(c.detail), std::string::npos) << message;
    }
  }
  auto unknown = decode("compress", data);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(),
            "GET \"http://h/x\": body does not decode as \"compress\": not a "
            "coding this client decodes");
}

TEST(DecodeTest, SameOutcomeWholeOrInPieces) {
  // Each after a skippable frame. libzstd refuses the first decoded at
  // once (all of it at hand, room for what it declares) but passed it as
  // empty in pieces; it decoded the second (a frame of its version 0.7)
  // at once but refused it in pieces.
  const std::string skippable("\x52\x2a\x4d\x18\x04\x00\x00\x00skip", 12);
  const struct {
    const char* what;
    std::string frame;
    const char* detail;
  } cases[] = {
      {"declares 3000 bytes, holds an empty block",
       std::string("\x28\xb5\x2f\xfd\x60\xb8\x0a\x01\x00\x00", 10),
       "data corruption detected"},
      {"format of version 0.7",
       std::string("\x27\xb5\x2f\xfd\xa5") + std::string(9, '\0'),
       "unknown frame descriptor"},
  };
  for (const auto& c : cases) {
    const std::string body = skippable + c.frame;
    for (size_t piece : {SIZE_MAX, size_t{1}, size_t{5}, size_t{12}}) {
      for (size_t readSize : {size_t{64 * 1024}, size_t{4096}, size_t{1}}) {
        auto n = decode("zstd", body, piece, kDecodeBound, readSize);
        ASSERT_FALSE(n) << c.what << ", " << piece << ", " << readSize;
        EXPECT_EQ(n.error().message(),
                  "GET \"http://h/x\": body does not decode as zstd: " +
                      std::string(c.detail))
            << c.what << ", " << piece << ", " << readSize;
      }
    }
  }
  // A frame that declares its size and holds it decodes in pieces too.
  const std::string data = sample();
  auto got = decode("zstd", encode("zstd", data) + skippable, 1);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, data);
}

TEST(DecodeTest, BadFramesFailHoweverTheyAreCut) {
  // Frames that libzstd judged one way whole and another way in pieces.
  struct Case {
    const char* what;
    std::string body;
    const char* problem;
  };
  const Case cases[] = {
      // A reserved bit set in the frame header: refused whole, but passed
      // as empty with its header cut after seven bytes.
      {"reserved header bit",
       std::string("\x28\xb5\x2f\xfd\x69\x64\x64\x25\xb5\x2f\xfd\x00\xff"
                   "\xff\x15",
                   15),
       "unsupported frame parameter"},
      // No content declared and a run-length block of no bytes: refused
      // in pieces, but passed whole.
      {"empty run-length block",
       std::string("\x28\xb5\x2f\xfd\x20\x00\x03\x00\x00\x00", 10),
       "data corruption detected"},
  };
  for (const Case& c : cases) {
    for (size_t piece : {SIZE_MAX, size_t{1}, size_t{3}, size_t{7}}) {
      for (size_t readSize : {size_t{64 * 1024}, size_t{13}, size_t{1}}) {
        auto n = decode("zstd", c.body, piece, kDecodeBound, readSize);
        ASSERT_FALSE(n) << c.what << ", " << piece << ", " << readSize;
        EXPECT_EQ(n.error().message(),
                  std::string("GET \"http://h/x\": body does not decode as "
                              "zstd: ") +
                      c.problem)
            << c.what << ", " << piece << ", " << readSize;
      }
    }
  }
}

TEST(DecodeTest, ReadFailuresPassUnchanged) {
  std::string body = encode("gzip", sample());
  auto reader =
      newDecodingReader("gzip",
                        std::make_unique<PieceReader>(body.substr(0, 100), 10,
                                                      errUnexpectedEOF()),
                        "http://h/x");
  char buf[100];
  Result<size_t> n = 0;
  do {
    n = reader->read(buf, sizeof buf);
  } while (n && *n > 0);
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error() == errUnexpectedEOF());
}

}  // namespace
}  // namespace lumbrel
