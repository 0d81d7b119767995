// Durations as people write them on command lines and in the environment.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace lumbrel {

// A whole decimal number followed by at most one unit, "ms", "s", "m", "h"
// or "d" ("1500ms", "30s", "15m", "1h", "2d"), a bare number counting as
// seconds. None for anything else (signs, blanks, fractions, several
// units) and for durations that do not fit in nanoseconds. Zero is
// accepted; each use sets its own bounds.
std::optional<std::chrono::nanoseconds> parseDuration(std::string_view text);

// Durations are written in three ways, each rounded down to whole seconds
// (negative ones as zero):

// As parseDuration reads it back: in the largest unit that divides it
// ("1h", "90s", "2d", "0s").
std::string formatDuration(std::chrono::nanoseconds d);

// How long something has gone on, in two units: "0s", "59s", "1m05s",
// "2h03m".
std::string formatElapsed(std::chrono::nanoseconds d);

// An age, in its largest whole unit: "45s", "12m", "3h", "2d".
std::string formatAge(std::chrono::nanoseconds d);

}  // namespace lumbrel
