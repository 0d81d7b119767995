// Double-quoted text literals for messages.
#pragma once

#include <string>
#include <string_view>

namespace lumbrel {

// `text` as a double-quoted literal: quotes and backslashes escaped, \a \b
// \f \n \r \t \v for those controls, other control bytes and bytes that are
// not valid UTF-8 as \xHH, C1 control characters as \u00HH; every other
// character as it is.
std::string quoteText(std::string_view text);

}  // namespace lumbrel
