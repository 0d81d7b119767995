// Lock files as the programs read and write them (the line rules are
// warm/lock.h's, which the launcher's warm path uses as well).
#pragma once

#include <stddef.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace lumbrel {

// The file a lock is written to when no other is named.
inline constexpr char kDefaultLockFile[] = "lumbrel.lock";

struct LockPinEntry {
  std::string name;
  std::string platform;
  std::string digest;
  // Empty when the index gave none.
  std::string version;
  // Where the pin was read from; 0 for one not read from a file.
  size_t line = 0;
};

struct LockFileData {
  // The signed time of the index the pins were taken from; may be empty.
  std::string signedAt;
  std::vector<LockPinEntry> pins;
};

// Reads the lock file at `path`: a regular file of at most 64 KiB, every
// line well formed ("PATH:LINE: problem" otherwise) and no name pinned
// twice for one platform.
Result<LockFileData> readLockFile(const std::string& path);

// The pin of `name` for `platform` in `lock` (read from `path`): none when
// the file does not name it; an error naming the file and the line when it
// pins the name only for other platforms.
Result<std::optional<LockPinEntry>> lockPinFor(const LockFileData& lock,
                                               const std::string& path,
                                               std::string_view name,
                                               std::string_view platform);

// The text of a lock file holding `lock`: a comment saying what wrote it,
// the signed time, then the pins sorted by name and platform.
std::string formatLockFile(const LockFileData& lock);

}  // namespace lumbrel
