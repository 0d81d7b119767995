// File system helpers shared by the cache and the atomic file replacement.
#pragma once

#include <string>

#include "base/error.h"

namespace lumbrel {

// Creates `path` and any missing parents with `mode` (reduced by the umask,
// unless `exactMode`, when the directories it creates get `mode` as given).
// An existing directory is fine. Failures are file errors naming the
// operation and path ("mkdir /a/b: permission denied").
Error mkdirAll(const std::string& path, int mode, bool exactMode = false);

// The current directory joined with `path` when `path` is relative; `path`
// cleaned otherwise.
Result<std::string> absolutePath(const std::string& path);

}  // namespace lumbrel
