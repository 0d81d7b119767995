// The values of header fields as a request may carry them.
#pragma once

#include <string_view>

namespace lumbrel {

// Whether `value` can be sent as the value of a request's header field: it
// holds no control character but the horizontal tab (no CR, LF, NUL, DEL or
// other C0 byte). Bytes from 0x80 on pass.
bool sendableFieldValue(std::string_view value);

}  // namespace lumbrel
