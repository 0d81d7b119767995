// Decimal numbers in text.
#pragma once

#include <stdint.h>

#include <limits>
#include <optional>
#include <string_view>

namespace lumbrel {

// The value that `text` writes in decimal digits: one or more of "0" to "9"
// and nothing else (no sign, no blanks), at most `max`; nullopt otherwise.
// Leading zeros are allowed.
std::optional<uint64_t> parseDecimal(
    std::string_view text, uint64_t max = std::numeric_limits<uint64_t>::max());

}  // namespace lumbrel
