// UTF-8, as every text that reaches a terminal or the index document must
// be: no stray continuation bytes, no overlong forms, no surrogates,
// nothing above U+10FFFF.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string_view>

namespace lumbrel {

// The length of the valid UTF-8 sequence that starts `s` (1 for an ASCII
// byte), with its code point in `cp`; 0 when `s` does not start with one.
size_t decodeUtf8(std::string_view s, uint32_t& cp);

// Whether all of `text` is valid UTF-8.
bool isValidUtf8(std::string_view text);

}  // namespace lumbrel
