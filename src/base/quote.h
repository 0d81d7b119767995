// Double-quoted text literals for messages.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <string_view>

namespace lumbrel {

// The length of the valid UTF-8 sequence that starts `s` (1 for an ASCII
// byte), with its code point in `cp`; 0 when `s` does not start with one.
size_t decodeUtf8(std::string_view s, uint32_t& cp);

// `text` as a double-quoted literal: quotes and backslashes escaped, \a \b
// \f \n \r \t \v for those controls, other control bytes and bytes that are
// not valid UTF-8 as \xHH, C1 control characters as \u00HH; every other
// character as it is.
std::string quoteText(std::string_view text);

}  // namespace lumbrel
