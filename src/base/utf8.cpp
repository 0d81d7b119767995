/*
 * Decodes and validates UTF-8 one sequence at a time: the lead byte fixes the length and the
 * smallest code point allowed, each further byte adds six bits, and validation repeats this until
 * the text ends or a sequence fails.
 */
#include "base/utf8.h"

#include <string.h>

namespace lumbrel {

size_t decodeUtf8(std::string_view s, uint32_t& cp) {
  if (s.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  size_t len;
  uint32_t min;
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    len = 2, cp = b0 & 0x1f, min = 0x80;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    len = 3, cp = b0 & 0x0f, min = 0x800;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  for (size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3f);
  }
  // The bytes E0 80 AF give 0x2F, below the 0x800 that three bytes must reach, so they are refused
  // as overlong; `cp` is already overwritten by then.
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return len;
}

bool isValidUtf8(std::string_view text) {
  while (!text.empty()) {
    // Runs of ASCII eight bytes at a time, as index documents are mostly
    // ASCII.
    while (text.size() >= 8) {
      uint64_t word;
      memcpy(&word, text.data(), 8);
      if (word & 0x8080808080808080ULL) break;
      text.remove_prefix(8);
    }
    if (text.empty()) break;
    uint32_t cp;
    const size_t n = decodeUtf8(text, cp);
    if (n == 0) return false;
    text.remove_prefix(n);
  }
  return true;
}

}  // namespace lumbrel
