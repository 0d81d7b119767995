// Durations as people write them on command lines and in the environment.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace lumbrel {

// A whole decimal number followed by at most one unit, "ms", "s", "m", "h"
// or "d" ("1500ms", "30s", "15m", "1h", "2d"), a bare number counting as
// seconds. None for anything else (signs, blanks, fractions, several
// units) and for durations that do not fit in nanoseconds. Zero is
// accepted; each use sets its own bounds.
std::optional<std::chrono::nanoseconds> parseDuration(std::string_view text);

}  // namespace lumbrel
