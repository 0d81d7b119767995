/*
 * Makes text fit for reports and JSON. Both JSON functions pass text through validUtf8, which
 * copies well-formed sequences whole and steps over bad input one byte at a time.
 */
#include "cachetool/format.h"

#include <algorithm>

#include "base/utf8.h"

namespace lumbrel {
namespace {

// The length of the valid UTF-8 sequence at the start of `s`, or 0.
size_t utf8Length(std::string_view s) {
  uint32_t cp;
  return decodeUtf8(s, cp);
}

}  // namespace

std::string validUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    size_t len = utf8Length(text.substr(i));
    if (len == 0) {
      out += "\xef\xbf\xbd";
      // Skipping a single byte lets decoding resume at the very next one, so in a, 0xff, b only
      // the middle byte is replaced and the b is kept.
      ++i;
    } else {
      out.append(text.substr(i, len));
      i += len;
    }
  }
  return out;
}

std::string shortDigest(std::string_view digest) {
  // substr clamps its count, so a digest shorter than 12 characters comes back whole.
  return std::string(digest.substr(0, 12));
}

std::vector<std::string> withoutRepeats(const std::vector<std::string>& names) {
  std::vector<std::string> once;
  for (const std::string& name : names) {
    if (std::find(once.begin(), once.end(), name) == once.end()) {
      once.push_back(name);
    }
  }
  return once;
}

void jsonText(JsonWriter& w, std::string_view text) {
  std::string safe = validUtf8(text);
  w.String(safe.data(), static_cast<rapidjson::SizeType>(safe.size()));
}

void jsonTextOrNull(JsonWriter& w, std::string_view text) {
  if (text.empty()) {
    w.Null();
  } else {
    jsonText(w, text);
  }
}

}  // namespace lumbrel
