#include "term/text.h"

#include <vector>

#include "base/utf8.h"

namespace lumbrel::term {
namespace {

// The length of the character that starts `text`: its UTF-8 sequence, or
// one byte that does not start one.
size_t charLength(std::string_view text, uint32_t& cp) {
  size_t n = decodeUtf8(text, cp);
  if (n == 0) cp = 0xfffd;
  return n == 0 ? 1 : n;
}

}  // namespace

size_t charColumns(uint32_t cp) {
  // The ranges of characters that terminals draw two columns wide.
  struct Range {
    uint32_t first, last;
  };
  static constexpr Range kWide[] = {
      {0x1100, 0x115f},    // Hangul Jamo initial consonants
      {0x231a, 0x231b},    // watch, hourglass
      {0x2329, 0x232a},    // angle brackets
      {0x23e9, 0x23f3},    // media control symbols
      {0x25fd, 0x25fe},    // medium small squares
      {0x2600, 0x27bf},    // miscellaneous symbols, dingbats
      {0x2b1b, 0x2b1c},    // large squares
      {0x2b50, 0x2b55},    // stars, circles
      {0x2e80, 0x303e},    // CJK radicals, ideographic description, symbols
      {0x3041, 0x33ff},    // kana, bopomofo, Hangul compatibility, CJK
      {0x3400, 0x4dbf},    // CJK extension A
      {0x4e00, 0x9fff},    // CJK unified ideographs
      {0xa000, 0xa4cf},    // Yi
      {0xa960, 0xa97f},    // Hangul Jamo extended A
      {0xac00, 0xd7a3},    // Hangul syllables
      {0xf900, 0xfaff},    // CJK compatibility ideographs
      {0xfe10, 0xfe19},    // vertical forms
      {0xfe30, 0xfe6f},    // CJK compatibility forms, small forms
      {0xff00, 0xff60},    // fullwidth forms
      {0xffe0, 0xffe6},    // fullwidth signs
      {0x16fe0, 0x18cff},  // Tangut and other ideographic scripts
      {0x1b000, 0x1b2ff},  // kana supplement and extensions
      {0x1f000, 0x1faff},  // mahjong, cards, emoji and their supplements
      {0x20000, 0x3fffd},  // CJK extensions, supplementary ideographs
  };
  for (const Range& r : kWide) {
    if (cp < r.first) return 1;
    if (cp <= r.last) return 2;
  }
  return 1;
}

size_t textColumns(std::string_view text) {
  size_t cols = 0;
  while (!text.empty()) {
    uint32_t cp = 0;
    size_t n = charLength(text, cp);
    cols += charColumns(cp);
    text.remove_prefix(n);
  }
  return cols;
}

std::string sanitize(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    uint32_t cp = 0;
    size_t n = decodeUtf8(text, cp);
    if (n == 0 || cp < 0x20 || (cp >= 0x7f && cp < 0xa0)) {
      out += '?';
      text.remove_prefix(n == 0 ? 1 : n);
      continue;
    }
    out.append(text.substr(0, n));
    text.remove_prefix(n);
  }
  return out;
}

std::string_view headColumns(std::string_view text, size_t cols) {
  size_t used = 0, end = 0;
  while (end < text.size()) {
    uint32_t cp = 0;
    size_t n = charLength(text.substr(end), cp);
    if (used + charColumns(cp) > cols) break;
    used += charColumns(cp);
    end += n;
  }
  return text.substr(0, end);
}

std::string_view tailColumns(std::string_view text, size_t cols) {
  struct Char {
    size_t start;
    size_t columns;
  };
  std::vector<Char> chars;
  for (size_t pos = 0; pos < text.size();) {
    uint32_t cp = 0;
    size_t n = charLength(text.substr(pos), cp);
    chars.push_back({pos, charColumns(cp)});
    pos += n;
  }
  size_t used = 0, start = text.size();
  for (size_t i = chars.size(); i-- > 0;) {
    if (used + chars[i].columns > cols) break;
    used += chars[i].columns;
    start = chars[i].start;
  }
  return text.substr(start);
}

std::string shortenEnd(std::string_view text, size_t cols) {
  if (textColumns(text) <= cols) return std::string(text);
  if (cols <= 3) return std::string(headColumns(text, cols));
  return std::string(headColumns(text, cols - 3)) + "...";
}

std::string shortenMiddle(std::string_view text, size_t cols) {
  if (textColumns(text) <= cols) return std::string(text);
  if (cols <= 3) return std::string(headColumns(text, cols));
  size_t keep = cols - 3;
  return std::string(headColumns(text, keep - keep / 2)) + "..." +
         std::string(tailColumns(text, keep / 2));
}

std::string padLeft(std::string text, size_t cols) {
  size_t have = textColumns(text);
  if (have < cols) text.insert(0, cols - have, ' ');
  return text;
}

}  // namespace lumbrel::term
