// Running pinned tools: the lock file that LUMBREL_LOCK names pins tool
// names to content by digest, which the launcher and lumbrel-cache fetch
// take from the cache or straight from the server's "sha256/", with no
// index involved.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "cache/cache.h"
#include "fetch/hosts.h"
#include "index/lock_file.h"

namespace lumbrel {

// LUMBREL_LOCK and LUMBREL_LOCKED, with the lock file read.
struct LockSettings {
  // The lock file as LUMBREL_LOCK names it; empty when none is named.
  std::string path;
  LockFileData lock;
  // Whether names that the lock does not pin are refused.
  bool locked = false;
};

// Reads the settings and the lock file they name. An error ("PATH:LINE:
// problem", or one naming the file) when the file cannot be read or is
// malformed, and when LUMBREL_LOCKED refuses unpinned names but no lock
// file is named.
Result<LockSettings> loadLockSettings();

// The pin of `name` for this platform in `settings`' lock: none for a name
// that it does not pin (refused when locked: "NAME is not pinned in
// FILE"); an error naming the file and the line when it pins the name only
// for other platforms.
Result<std::optional<LockPinEntry>> pinOf(const LockSettings& settings,
                                          const std::string& name);

// Makes the cache hold the content of `pin` (for the tool `pin.name`):
// nothing to do when it is held, else it is downloaded by its digest from
// `hosts` (any of them), checked and filed, with no name linked and no index
// asked for. An error says which pin failed; with LUMBREL_OFFLINE set, content
// that the cache lacks is a NotCached error of the name, and nothing is
// asked.
Error providePinned(cache& c, HostList& hosts, const LockSettings& settings,
                    const LockPinEntry& pin);

}  // namespace lumbrel
