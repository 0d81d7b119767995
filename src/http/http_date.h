// Dates in HTTP header fields.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace lumbrel {

// An HTTP-date in any of its three forms ("Sun, 06 Nov 1994 08:49:37 GMT",
// the obsolete "Sunday, 06-Nov-94 08:49:37 GMT" and "Sun Nov  6 08:49:37
// 1994"); nullopt for anything else.
std::optional<std::chrono::sys_seconds> parseHTTPDate(std::string_view v);

}  // namespace lumbrel
