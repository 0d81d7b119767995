// Removing what no index of a publish directory needs any more, for
// lumbrel-publish prune.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "base/error.h"

namespace lumbrel {

// Removes the files below `dir`/sha256 that no platform's index refers to
// and whose digest is not in `keep` (content, its compressed copies, copies
// whose content is gone), the leftovers of interrupted writes there and
// beside each index, and fan-out directories left empty; other files stay. With
// `dryRun` nothing is removed. Returns the paths removed (or that would be),
// relative to `dir` and sorted. Fails when `dir` holds no index at all.
Result<std::vector<std::string>> prune(const std::string& dir, bool dryRun,
                                       const std::set<std::string>& keep = {});

}  // namespace lumbrel
