// lumbrel-cache shims: links named after tools that lead to the launcher,
// which then runs the tool of the link's name (warm/shim.h).
#pragma once

#include <string>
#include <vector>

#include "base/subcommand.h"

namespace lumbrel {

// Where the launcher is for shims: "lumbrel-trampoline" beside the running
// program's own executable, as an absolute path. Fails when that cannot be
// read or is not an executable file.
Result<std::string> launcherBeside();

// Makes a shim DIR/NAME -> `launcher` for each of `names` in the directory
// `dir` (made when missing, and marked as a directory of shims with the
// file kShimsMarker, which the launcher looks for): a missing name gets a link,
// a link of its own that leads elsewhere (one whose target's last element
// starts with the launcher's name: an older launcher's) is replaced in one
// step, one that already leads to the launcher's file stays; every other file
// is left alone and reported. Names that are no tool names, hold control
// characters, or are the launcher's own name are reported and skipped.
// `cacheDir`, when not empty, is the cache directory, inside which no shim
// is made (they would replace the tools' own links). Prints one line per
// change. Returns 0, or kExitFailure when a name got no shim.
int makeShims(const std::string& dir, const std::vector<std::string>& names,
              const std::string& launcher, const std::string& cacheDir,
              const Output& output);

}  // namespace lumbrel
