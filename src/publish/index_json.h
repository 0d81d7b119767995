// Writing the program index document.
#pragma once

#include <string>
#include <string_view>

#include "index/index.h"

namespace lumbrel {

// `text` as a JSON string literal.
std::string jsonString(std::string_view text);

// The index document for `index`: JSON with "Version", "Programs" (one tool
// per line, tools sorted by name) and "Sections" (sorted by key), each
// program with "SHA256", "Section" and "Boring", and "Version" and
// "Description" when not empty; ends with a newline. The
// same Index always gives the same bytes. Every text of `index` must be
// valid UTF-8.
std::string encodeIndex(const Index& index);

}  // namespace lumbrel
