/*
 * Escapes text for messages in one pass, taking ASCII byte by byte and decoding anything else as
 * UTF-8. displayText builds on quoteText and keeps the quoted form only if something had to be
 * escaped; hasControlCharacter scans the same way without producing output.
 */
#include "base/quote.h"

#include <stdint.h>

#include "base/utf8.h"

namespace lumbrel {
namespace {

const char kHex[] = "0123456789abcdef";

}  // namespace

std::string quoteText(std::string_view text) {
  std::string out = "\"";
  out.reserve(text.size() + 2);
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (c < 0x20 || c == 0x7f) {
            out += "\\x";
            // High four bits first, then the low four: 0x1b becomes "1" and "b".
            out += kHex[c >> 4];
            out += kHex[c & 15];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    uint32_t cp = 0;
    size_t len = decodeUtf8(text.substr(i), cp);
    // Only the one undecodable byte is escaped, and decoding starts afresh at the next.
    if (len == 0) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
      ++i;
    } else if (cp < 0xa0) {
      out += "\\u00";
      out += kHex[cp >> 4];
      out += kHex[cp & 15];
      i += len;
    } else {
      out.append(text.substr(i, len));
      i += len;
    }
  }
  out += '"';
  return out;
}

std::string displayText(std::string_view text) {
  std::string quoted = quoteText(text);
  // Every escape is longer than the bytes it replaces, so a growth of just the two quotes means
  // that nothing was escaped.
  if (quoted.size() == text.size() + 2) return std::string(text);
  return quoted;
}

bool hasControlCharacter(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    uint32_t cp = 0;
    size_t len = decodeUtf8(text.substr(i), cp);
    if (len != 0 && (cp < 0x20 || (cp >= 0x7f && cp < 0xa0))) return true;
    // Stepping over an undecodable byte keeps the loop moving and still finds a control after it,
    // as in 0xff 0x1f.
    i += len != 0 ? len : 1;
  }
  return false;
}

}  // namespace lumbrel
