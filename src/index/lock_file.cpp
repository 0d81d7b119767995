#include "index/lock_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <tuple>
#include <utility>

#include "base/io.h"
#include "warm/lock.h"

namespace lumbrel {
namespace {

std::string text(lite::Str s) { return std::string(s.data, s.size); }

Error lineError(const std::string& path, size_t line, std::string problem) {
  return makeError(path + ":" + std::to_string(line) + ": " +
                   std::move(problem));
}

}  // namespace

Result<LockFileData> readLockFile(const std::string& path) {
  // Not following a FIFO or a device into a read that never ends: the
  // file's type is checked on the descriptor that is then read.
  auto file = File::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (!file) return std::unexpected(annotate("lock file", file.error()));
  struct stat st {};
  if (fstat(file->fd(), &st) != 0) {
    return std::unexpected(fileError("stat", path, errno));
  }
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(
        makeError("lock file " + path + ": not a regular file"));
  }
  std::string bytes;
  auto ended = readUpTo(*file, lite::kMaxLockFileSize, bytes);
  if (!ended) return std::unexpected(ended.error());
  if (!*ended) {
    return std::unexpected(
        makeError("lock file " + path + ": larger than " +
                  std::to_string(lite::kMaxLockFileSize / 1024) + " KiB"));
  }

  LockFileData lock;
  std::map<std::pair<std::string, std::string>, size_t> seen;
  size_t lineNo = 0;
  size_t start = 0;
  while (start < bytes.size()) {
    ++lineNo;
    size_t end = bytes.find('\n', start);
    if (end == std::string::npos) end = bytes.size();
    lite::LockLine l =
        lite::parseLockLine(lite::Str(bytes.data() + start, end - start));
    start = end + 1;
    switch (l.kind) {
      case lite::LockLine::kIgnored:
        break;
      case lite::LockLine::kMalformed:
        return std::unexpected(lineError(path, lineNo, l.problem));
      case lite::LockLine::kSignedAt:
        lock.signedAt = text(l.signedAt);
        break;
      case lite::LockLine::kPin: {
        LockPinEntry pin{text(l.pin.name), text(l.pin.platform),
                         text(l.pin.digest), text(l.pin.version), lineNo};
        auto [it, added] =
            seen.emplace(std::make_pair(pin.name, pin.platform), lineNo);
        if (!added) {
          return std::unexpected(lineError(
              path, lineNo,
              pin.name + " is pinned twice for " + pin.platform +
                  " (first on line " + std::to_string(it->second) + ")"));
        }
        lock.pins.push_back(std::move(pin));
        break;
      }
    }
  }
  return lock;
}

Result<std::optional<LockPinEntry>> lockPinFor(const LockFileData& lock,
                                               const std::string& path,
                                               std::string_view name,
                                               std::string_view platform) {
  const LockPinEntry* other = nullptr;
  for (const LockPinEntry& pin : lock.pins) {
    if (pin.name != name) continue;
    if (pin.platform == platform) return std::optional<LockPinEntry>(pin);
    if (other == nullptr) other = &pin;
  }
  if (other == nullptr) return std::optional<LockPinEntry>();
  return std::unexpected(lineError(path, other->line,
                                   std::string(name) + " is pinned only for " +
                                       other->platform + ", not for " +
                                       std::string(platform)));
}

std::string formatLockFile(const LockFileData& lock) {
  std::vector<LockPinEntry> pins = lock.pins;
  std::sort(pins.begin(), pins.end(), [](const auto& a, const auto& b) {
    return std::tie(a.name, a.platform) < std::tie(b.name, b.platform);
  });
  std::string out =
      "# Pins of tools to their content, written by lumbrel-cache lock.\n"
      "# NAME PLATFORM SHA256 [VERSION]\n";
  if (!lock.signedAt.empty()) {
    out += std::string(lite::kLockSignedAt.data, lite::kLockSignedAt.size) +
           " " + lock.signedAt + "\n";
  }
  for (const LockPinEntry& pin : pins) {
    out += pin.name + " " + pin.platform + " " + pin.digest;
    if (!pin.version.empty()) out += " " + pin.version;
    out += "\n";
  }
  return out;
}

}  // namespace lumbrel
