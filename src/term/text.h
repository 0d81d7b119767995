// Text measured in terminal columns: the one measure of everything the
// programs lay out for a terminal (the status line, the list of tools,
// lumbrel-cache's tables), and what fits a line of a given width.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <string_view>

namespace lumbrel::term {

// The columns that the character `cp` takes: 2 for the wide ones (East
// Asian wide and fullwidth forms, and the blocks of symbols and emoji that
// terminals draw wide), 1 for any other, so that what is laid out never
// takes less room than the terminal gives it.
size_t charColumns(uint32_t cp);

// The columns of `text`: each UTF-8 character as charColumns counts it,
// each byte that does not belong to one as 1.
size_t textColumns(std::string_view text);

// `text` with control characters (C0, DEL, C1) and bytes that are not UTF-8
// replaced by "?", so that what is written is what is measured.
std::string sanitize(std::string_view text);

// The longest start of `text` that fits in `cols` columns.
std::string_view headColumns(std::string_view text, size_t cols);

// The longest end of `text` that fits in `cols` columns.
std::string_view tailColumns(std::string_view text, size_t cols);

// `text` in at most `cols` columns: cut at the end, "..." marking the cut.
std::string shortenEnd(std::string_view text, size_t cols);

// `text` in at most `cols` columns: cut in the middle, "..." marking the
// cut, so that both its start and its end stay.
std::string shortenMiddle(std::string_view text, size_t cols);

// `text` with blanks before it to take at least `cols` columns.
std::string padLeft(std::string text, size_t cols);

}  // namespace lumbrel::term
