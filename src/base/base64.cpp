/*
 * Converts between bytes and base64 text, three bytes to four characters, by way of a 24-bit group
 * held in an integer. The decoder accepts just the text that the encoder would produce, so each
 * byte string has one valid spelling.
 */
#include "base/base64.h"

#include <stdint.h>

namespace lumbrel {
namespace {

constexpr char kAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The inverse of kAlphabet, so the two must agree. "=" gives -1 as well, which is how padding in a
// wrong place is refused.
int alphabetValue(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string base64Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The casts matter where char is signed: a byte from 0x80 up would otherwise spread its sign
    // over the whole group.
    uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) |
                 uint8_t(bytes[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  size_t left = bytes.size() - i;
  if (left > 0) {
    // "fo" gives 0x666f00, whose sextets 25, 38 and 60 make "Zm8", then "=".
    uint32_t v = uint8_t(bytes[i]) << 16;
    if (left == 2) v |= uint8_t(bytes[i + 1]) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += left == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

Result<std::string> base64Decode(std::string_view text) {
  auto bad = [] { return std::unexpected(makeError("invalid base64")); };
  if (text.size() % 4 != 0) return bad();
  size_t pad = 0;
  if (!text.empty() && text.back() == '=') ++pad;
  if (text.size() >= 2 && text[text.size() - 2] == '=') ++pad;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    uint32_t v = 0;
    for (size_t j = 0; j < 4; ++j) {
      char c = text[i + j];
      int d;
      if (last && j >= 4 - pad) {
        d = 0;
      } else {
        d = alphabetValue(c);
        if (d < 0) return bad();
      }
      v = (v << 6) | d;
    }
    out += static_cast<char>(v >> 16);
    if (last && pad == 2) {
      if ((v & 0xffff) != 0) return bad();
      break;
    }
    out += static_cast<char>((v >> 8) & 0xff);
    if (last && pad == 1) {
      // In "Zm9=" the "9" is 61, whose two low bits leave 0x40 here, so it is refused; "Zm8="
      // leaves 0.
      if ((v & 0xff) != 0) return bad();
      break;
    }
    out += static_cast<char>(v & 0xff);
  }
  return out;
}

}  // namespace lumbrel
