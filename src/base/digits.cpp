#include "base/digits.h"

#include <charconv>

namespace lumbrel {

std::optional<uint64_t> parseDecimal(std::string_view text, uint64_t max) {
  // from_chars takes no sign for an unsigned type, but checking the first
  // byte keeps the rule plain.
  if (text.empty() || text.front() < '0' || text.front() > '9') {
    return std::nullopt;
  }
  uint64_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end || value > max) return std::nullopt;
  return value;
}

}  // namespace lumbrel
