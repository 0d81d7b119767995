// lumbrel-cache lock: pins of tools to the content that the server's
// signed indexes give them now, one per platform the tree publishes,
// written to a lock file that a repository keeps under review.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/subcommand.h"
#include "cache/cache.h"
#include "fetch/hosts.h"
#include "index/lock_file.h"

namespace lumbrel {

// One platform's index, as downloaded and checked for the lock.
struct PlatformIndex {
  std::string platform;
  IndexPtr index;
};

// The pins of `names` that `indexes` give: for each name and each index
// that lists it, its digest (the version stays empty). Each pin is checked
// to read back from a lock file as written. Fails naming every name that
// no index lists ("NAME: not in the index", a line each), and for a
// digest that is not one or a name that a lock file cannot hold. `notes`,
// when not null, receives a line for each name that some index lacks.
Result<std::vector<LockPinEntry>> lockPins(
    const std::vector<std::string>& names,
    const std::vector<PlatformIndex>& indexes,
    std::vector<std::string>* notes = nullptr);

// The lines that tell how `after` differs from `before` (the pins a lock
// file held, if any), one per pin of either, sorted by name and platform:
// "NAME PLATFORM: DIGEST" (12 digits) for a new pin, with " (unchanged)"
// or " (was OLD)" after it when `before` pinned it, and
// "NAME PLATFORM: unpinned (was OLD)" for a pin that is gone.
std::vector<std::string> lockChanges(const std::optional<LockFileData>& before,
                                     const std::vector<LockPinEntry>& after);

// Downloads every platform's index from `hosts` (as the launcher
// downloads its own, and refusing a rollback from the index the user's
// cache holds for this build's platform), pins `names` (with none, those
// that the lock file `path` pins already) and writes the lock file at
// `path` in one step (mode 0644), with the signed time of this build's
// platform's index (or else of the first platform's that has one). A
// platform whose index the server does not have (404) is skipped, said on
// standard error. Reports the changes (lockChanges), then the file
// written. Nothing is written on any failure, nor over a file that does
// not read as a lock file. Returns 0, 1 on failure, 2 for a usage error
// (`call`).
int lockTools(const Call& call, HostList& hosts, const std::string& path,
              const Output& output);

}  // namespace lumbrel
