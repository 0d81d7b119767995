// The launcher's start-up: choose the cache, find its own executable, read
// its settings, then list the tools or resolve and run one.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace lumbrel {

// Runs the launcher. Returns the exit status: 255 after a failure, the
// listing's status in listing mode. In run mode a success does not return.
// main() calls it for every run that the warm path (warm/warm_main.cpp)
// has not ended with a cached tool.
int realMain(int argc, char** argv, char** envp);

// The process environment as handed to a tool: entries in their order,
// empty entries dropped, and of entries sharing a name (the text before
// the first "=") only the first. Entries without "=" stay. Entries named
// `drop`, when it is not empty, are left out.
std::vector<std::string> copyEnvironment(char** envp,
                                         std::string_view drop = {});

// The target of /proc/self/exe without the " (deleted)" suffix.
Result<std::string> ownExecutablePath();

// `target` without a trailing " (deleted)".
std::string stripDeleted(std::string target);

}  // namespace lumbrel
