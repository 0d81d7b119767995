// The printed overview of the available tools.
#pragma once

#include <stdint.h>

#include <string>

#include "cache/cache.h"
#include "fetch/hosts.h"

namespace lumbrel {

// Writes the tools of the cached index (downloaded only when the cache holds
// none, from `hosts`) to standard output, grouped by section and wrapped to
// $COLUMNS. Returns 0, or 1 after a failed download with one line on standard
// error.
int printList(HostList& hosts, cache& c);

// The width of a line of names: what $COLUMNS sets (term::columnsSetting,
// negative widths included); 80 when it sets none.
int64_t listWidth(const char* columns);

// Formats the listing of `index` for `width`. Names and titles that hold
// control characters, quotes, backslashes or bytes that are not UTF-8 are
// printed as quoted literals (displayText); a line of names takes at most
// `width` columns of the terminal (term::textColumns) of the printed text.
// Section titles are blue when `colour` is true (NO_COLOR unset or empty).
std::string formatList(const Index& index, int64_t width, bool boring,
                       bool colour = true);

}  // namespace lumbrel
