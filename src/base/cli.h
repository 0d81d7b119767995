// Command-line helpers shared by the programs.
#pragma once

#include <string>

namespace lumbrel {

// The usage error for what getopt_long just reported: `c` is ':' (an option
// lacks its value) or '?' (an unknown option, or a value given to an option
// that takes none). `argv` and `shorts` are those given to getopt_long.
std::string optionProblem(int c, char* const* argv, const std::string& shorts);

}  // namespace lumbrel
