// Double-quoted text literals for messages.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <string_view>

namespace lumbrel {

// `text` as a double-quoted literal: quotes and backslashes escaped, \a \b
// \f \n \r \t \v for those controls, other control bytes and bytes that are
// not valid UTF-8 as \xHH, C1 control characters as \u00HH; every other
// character as it is.
std::string quoteText(std::string_view text);

// `text` as it is when that is safe to print on a terminal, else as
// quoteText gives it: whenever it holds a control character (C0, DEL or
// C1), a quote, a backslash or bytes that are not UTF-8.
std::string displayText(std::string_view text);

// Whether `text` holds a control character: a C0 control, DEL, or a C1
// control encoded in UTF-8. Bytes that are not UTF-8 do not count.
bool hasControlCharacter(std::string_view text);

}  // namespace lumbrel
