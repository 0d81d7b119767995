/*
 * Digits accumulate into an unsigned count, the rest of the text selects a scale in nanoseconds,
 * and the product is stored only once it is known to fit.
 */
#include "warm/duration.h"

namespace lumbrel::lite {

bool parseDuration(Str text, int64_t* nanoseconds) {
  constexpr uint64_t kMax = static_cast<uint64_t>(INT64_MAX);
  size_t i = 0;
  uint64_t count = 0;
  for (; i < text.size && text[i] >= '0' && text[i] <= '9'; ++i) {
    const uint64_t digit = static_cast<uint64_t>(text[i] - '0');
    // Beyond the largest count any unit allows: refused below in any case.
    if (count > (kMax - digit) / 10) return false;
    count = count * 10 + digit;
  }
  if (i == 0) return false;
  const Str unit = text.sub(i);
  uint64_t scale;
  if (unit == Str("ms")) {
    scale = 1000000;
  } else if (unit.empty() || unit == Str("s")) {
    scale = 1000000000;
  } else if (unit == Str("m")) {
    scale = uint64_t{60} * 1000000000;
  } else if (unit == Str("h")) {
    scale = uint64_t{3600} * 1000000000;
  } else if (unit == Str("d")) {
    scale = uint64_t{86400} * 1000000000;
  } else {
    return false;
  }
  // Dividing first keeps the product from wrapping: for "d" the limit is 9223372036854775807 /
  // 86400000000000 = 106751, so "106751d" passes and "106752d" is refused.
  if (count > kMax / scale) return false;
  *nanoseconds = static_cast<int64_t>(count * scale);
  return true;
}

}  // namespace lumbrel::lite
