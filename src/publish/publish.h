// One publishing step: tools added, replaced or removed, sections
// (re)titled, the index rewritten and signed (publish.cpp tells the order).
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "index/signature.h"
#include "publish/changes.h"

namespace lumbrel {

// Applies `changes` to the publish directory `dir` (created when missing)
// and, with `signers`, signs the index as it is afterwards with each key.
// Everything is checked before anything is written: on failure the index
// is unchanged and content stored by this call is removed again. Returns
// one line per change made (applyChanges, storeAll, writeSigned); with
// `changes.dryRun`, the same lines, writing nothing. Faults of the files and
// sections fail together, one line each, starting with the tool's origin.
// `warnings`, when not null, gets a line per dynamically linked ELF file.
Result<std::vector<std::string>> publish(
    const std::string& dir, const Changes& changes,
    const std::vector<SigningKey>& signers = {},
    std::vector<std::string>* warnings = nullptr);

// Publishes each of `each`, the changes of one platform apiece (as
// splitByPlatform gives them), as publish does, in order. Several are all
// checked (as a dry run) before any is written, and the faults of every
// platform fail together; a failure while writing one leaves those before
// it published, as the error says. With `namePlatforms`, every line
// returned ends with " (PLATFORM)".
Result<std::vector<std::string>> publishPlatforms(
    const std::string& dir, const std::vector<Changes>& each,
    const std::vector<SigningKey>& signers, bool namePlatforms,
    std::vector<std::string>* warnings = nullptr);

}  // namespace lumbrel
