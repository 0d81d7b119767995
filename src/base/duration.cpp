#include "base/duration.h"

#include <stdint.h>

#include <charconv>
#include <limits>

namespace lumbrel {

std::optional<std::chrono::nanoseconds> parseDuration(std::string_view text) {
  using namespace std::chrono_literals;
  const char* end = text.data() + text.size();
  uint64_t count = 0;
  auto [unitAt, ec] = std::from_chars(text.data(), end, count);
  if (ec != std::errc()) return std::nullopt;
  const std::string_view unit(unitAt, static_cast<size_t>(end - unitAt));
  std::chrono::nanoseconds scale;
  if (unit == "ms") {
    scale = 1ms;
  } else if (unit.empty() || unit == "s") {
    scale = 1s;
  } else if (unit == "m") {
    scale = 1min;
  } else if (unit == "h") {
    scale = 1h;
  } else if (unit == "d") {
    scale = 24h;
  } else {
    return std::nullopt;
  }
  constexpr uint64_t kMax = std::numeric_limits<int64_t>::max();
  if (count > kMax / static_cast<uint64_t>(scale.count())) return std::nullopt;
  return static_cast<int64_t>(count) * scale;
}

}  // namespace lumbrel
