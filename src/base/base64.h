// Standard base64 (the alphabet with "+" and "/"), with padding.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace lumbrel {

// Standard base64 with padding.
std::string base64Encode(std::string_view bytes);
// Decodes standard padded base64; fails on anything else (other characters,
// missing or misplaced padding, non-zero trailing bits).
Result<std::string> base64Decode(std::string_view text);

}  // namespace lumbrel
