// Fuzz target for the signature file and key tokens: what parses re-encodes
// to the same lines, field for field, and parses again to the same values.
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <string_view>
#include <vector>

#include "index/signature.h"
#include "property.h"

namespace {

using namespace lumbrel;

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The blank-separated fields of `text`, joined by single spaces.
std::string canonical(std::string_view text) {
  std::string out;
  bool gap = false;
  for (char c : text) {
    if (isBlank(c)) {
      gap = true;
      continue;
    }
    if (gap && !out.empty()) out += ' ';
    gap = false;
    out += c;
  }
  return out;
}

bool sameLine(const SignatureLine& a, const SignatureLine& b) {
  return a.key == b.key && a.sha256 == b.sha256 && a.signedAt == b.signedAt &&
         a.expires == b.expires && a.signature == b.signature;
}

void checkSignatureFile(std::string_view text) {
  auto lines = parseSignatureFile(text);
  if (!lines) {
    PROPERTY(lines.error().message().find('\n') == std::string::npos);
    return;
  }
  // Every line that is not blank gave one entry, in order.
  std::vector<std::string> given;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string line = canonical(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (!line.empty()) given.push_back(line);
  }
  PROPERTY(given.size() == lines->size());
  std::string file;
  for (size_t i = 0; i < given.size(); ++i) {
    std::string encoded = formatSignatureLine((*lines)[i]);
    PROPERTY(encoded == given[i] + "\n");
    file += encoded;
  }
  auto again = parseSignatureFile(file);
  PROPERTY(again && again->size() == lines->size());
  for (size_t i = 0; i < lines->size(); ++i) {
    PROPERTY(sameLine((*again)[i], (*lines)[i]));
  }
  // Judging it against keys that no line has is never kValid.
  const PublicKey stranger{std::string(32, '\xff')};
  bool known = false;
  for (const SignatureLine& line : *lines) {
    known = known || line.key == stranger;
  }
  PROPERTY(known ||
           checkIndexSignature("", "linux-amd64/-index", file, {stranger}) !=
               SignatureVerdict::kValid);
}

void checkKeyList(std::string_view text) {
  auto keys = parseKeyList(text);
  if (!keys) return;
  std::string tokens;
  for (const PublicKey& key : *keys) {
    PROPERTY(key.raw.size() == 32);
    tokens += (tokens.empty() ? "" : " ") + keyToken(key);
  }
  PROPERTY(tokens == canonical(text));
}

void checkBase64(std::string_view text) {
  auto bytes = base64Decode(text);
  PROPERTY(!bytes || base64Encode(*bytes) == text);
}

void checkTime(std::string_view text) {
  auto seconds = parseUtcTime(text);
  PROPERTY(!seconds || formatUtcTime(*seconds) == text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  checkSignatureFile(text);
  checkKeyList(text);
  checkBase64(text);
  checkTime(text);
  return 0;
}
