// Durations as people write them, read without any library: the one reader
// of that syntax, for the warm path and (through base/duration.h) for every
// other part of the programs.
#pragma once

#include <stdint.h>

#include "warm/str.h"

namespace lumbrel::lite {

// Reads `text`, a whole decimal number followed by at most one unit, "ms",
// "s", "m", "h" or "d", a bare number counting as seconds, into
// `*nanoseconds`. False (and `*nanoseconds` unchanged) for anything else
// (signs, blanks, fractions, several units) and for durations that do not
// fit in a signed 64-bit count of nanoseconds.
bool parseDuration(Str text, int64_t* nanoseconds);

}  // namespace lumbrel::lite
