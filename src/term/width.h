// How wide the terminal is: the one rule for COLUMNS and the window size.
#pragma once

#include <stdint.h>

#include <optional>

namespace lumbrel::term {

// The width that COLUMNS (`value`, null when unset) sets: a signed decimal
// integer, a "+" before it allowed; none when absent, empty, malformed, out
// of range or zero.
std::optional<int64_t> columnsSetting(const char* value);

// The columns a line on the terminal may use: `windowColumns` (the
// terminal's window size, 0 when unknown), else what COLUMNS (`columns`)
// sets when that is from 1 to 100000, else 80.
int terminalColumns(int windowColumns, const char* columns);

// The window width of the terminal on standard error, 0 when it does not
// say (or standard error is no terminal).
int windowColumns();

}  // namespace lumbrel::term
