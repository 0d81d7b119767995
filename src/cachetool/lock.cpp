/*
 * Pins tools to the digests that the platforms' indexes list and saves the pins as a lock file.
 * lockTools reads the file already at the path, takes the names from the call or else from that
 * file, and downloads each platform's index into a memory cache of its own. lockPins turns names
 * and indexes into pins, and lockChanges compares these with the old ones for the report. The save
 * comes after the pins are checked, and the report after the save, so a refused pin leaves the old
 * file as it was and no change is announced that was not written.
 */
#include "cachetool/lock.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <tuple>
#include <utility>

#include "base/atomic.h"
#include "base/io.h"
#include "base/layout.h"
#include "base/quote.h"
#include "base/settings.h"
#include "base/utc_time.h"
#include "cache/fs_cache.h"
#include "cache/mem_cache.h"
#include "cachetool/format.h"
#include "fetch/fetch.h"
#include "http/http_status.h"
#include "warm/lock.h"

namespace lumbrel {
namespace {

using PinKey = std::pair<std::string, std::string>;

// Whether the line of `pin` reads back from a lock file as exactly `pin`:
// a name with a blank, say, would not. What is wrong when it does not.
std::string pinProblem(const LockPinEntry& pin) {
  std::string line = pin.name + " " + pin.platform + " " + pin.digest;
  if (!pin.version.empty()) line += " " + pin.version;
  // The parsed fields may point into `line`, which therefore has to outlive `l`.
  lite::LockLine l = lite::parseLockLine(lite::Str(line.data(), line.size()));
  if (l.kind == lite::LockLine::kMalformed) return l.problem;
  auto text = [](lite::Str s) { return std::string(s.data, s.size); };
  // A line can parse well and still say something else, such as being read as another kind of
  // line, so the kind and all four fields are compared.
  if (l.kind != lite::LockLine::kPin || text(l.pin.name) != pin.name ||
      text(l.pin.platform) != pin.platform ||
      text(l.pin.digest) != pin.digest || text(l.pin.version) != pin.version) {
    return "it does not read back as written";
  }
  return "";
}

// The index of this build's platform that the user's cache holds with a
// valid signature of a trusted key, seeded into `memory` so that the
// download refuses an index signed before it, as the launcher would.
void seedHeldIndex(memCache& memory) {
  auto keys = trustedIndexKeys();
  // Seeding is best effort: without keys, a cache directory or a held index that passes, `memory`
  // stays as it was and the download goes ahead without an earlier index to compare with.
  if (!keys || keys->empty()) return;
  lite::CacheDirFacts facts;
  std::string dir = findCacheDir(&facts, 0, true);
  // The cache is opened by its path below, so the descriptor is closed here, ahead of the early
  // returns that would leak it.
  if (facts.fd >= 0) ::close(facts.fd);
  if (dir.empty()) return;
  auto c = fsCache::open(dir);
  if (!c) return;
  SignatureLine held;
  if (IndexPtr index = (*c)->getSignedIndex(*keys, &held)) {
    memory.index = index;
    memory.indexSigned = held;
  }
}

}  // namespace

Result<std::vector<LockPinEntry>> lockPins(
    const std::vector<std::string>& names,
    const std::vector<PlatformIndex>& indexes,
    std::vector<std::string>* notes) {
  // Names are the outer loop, so pins come out grouped by name in the order given. A bad digest or
  // a name that cannot be pinned ends the call at once, while missing names are gathered so that
  // one error tells them all. `notes` may already hold lines when the call fails.
  std::vector<LockPinEntry> pins;
  std::string missing;
  std::set<std::string> seen;
  for (const std::string& name : names) {
    if (!seen.insert(name).second) continue;
    const std::string shown = displayText(name);
    std::vector<std::string> lacking;
    bool listed = false;
    for (const PlatformIndex& p : indexes) {
      if (!inIndex(p.index, name)) {
        lacking.push_back(p.platform);
        continue;
      }
      listed = true;
      // at() throws for an absent name, so it relies on the inIndex check above.
      const Program& program = p.index->Programs.at(name);
      const std::string& digest = program.SHA256;
      if (!lite::isDigest(lite::Str(digest.data(), digest.size()))) {
        return std::unexpected(
            makeError(shown + ": the index for " + p.platform +
                      " gives no valid SHA-256 digest " + quoteText(digest)));
      }
      LockPinEntry pin{name, p.platform, digest, program.Version, 0};
      if (std::string problem = pinProblem(pin); !problem.empty()) {
        return std::unexpected(makeError(
            shown + ": cannot be pinned in a lock file (" + problem + ")"));
      }
      pins.push_back(std::move(pin));
    }
    // A name that no index lists is an error; one that only some lack is a note. With two indexes,
    // a tool listed in one of them gets one pin and one note.
    if (!listed) {
      if (!missing.empty()) missing += "\n";
      missing += shown + ": not in the index";
    } else if (notes != nullptr) {
      for (const std::string& platform : lacking) {
        notes->push_back(shown + ": not in the index for " + platform +
                         ", not pinned for it");
      }
    }
  }
  if (!missing.empty()) return std::unexpected(makeError(missing));
  return pins;
}

std::vector<std::string> lockChanges(const std::optional<LockFileData>& before,
                                     const std::vector<LockPinEntry>& after) {
  // Joins the two pin lists by name and platform, and its key order is the order of the lines. A
  // null first pointer marks a new pin, a null second one a pin that is gone. The pointers lead
  // into `before` and `after`, which must stay unchanged meanwhile.
  std::map<PinKey, std::pair<const LockPinEntry*, const LockPinEntry*>> all;
  if (before) {
    for (const LockPinEntry& pin : before->pins) {
      all[{pin.name, pin.platform}].first = &pin;
    }
  }
  for (const LockPinEntry& pin : after) {
    all[{pin.name, pin.platform}].second = &pin;
  }
  std::vector<std::string> lines;
  for (const auto& [key, pair] : all) {
    const auto& [old, now] = pair;
    std::string line = displayText(key.first) + " " + key.second + ": ";
    if (now == nullptr) {
      line += "unpinned (was " + shortDigest(old->digest) + ")";
    } else {
      line += shortDigest(now->digest);
      if (!now->version.empty()) line += " " + displayText(now->version);
      if (old != nullptr) {
        // A new version on the same digest counts as a change too.
        line += old->digest == now->digest && old->version == now->version
                    ? " (unchanged)"
                    : " (was " + shortDigest(old->digest) + ")";
      }
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

int lockTools(const Call& call, HostList& hosts, const std::string& path,
              const Output& output) {
  // The file there, if any, must read as a lock file: its names are those
  // to lock again, and a file that is not one (a path given by mistake) is
  // never written over.
  std::optional<LockFileData> before;
  struct stat st {};
  // lstat does not follow links, so a dangling symlink counts as present. An error other than
  // ENOENT also leads to the read, so that a path that cannot be examined is not taken for a free
  // one.
  if (::lstat(path.c_str(), &st) == 0 || errno != ENOENT) {
    auto read = readLockFile(path);
    if (!read) {
      return output.failure(
          makeError(read.error().message() + " (not written over)"));
    }
    before = std::move(*read);
  }
  std::vector<std::string> names = call.args;
  if (names.empty()) {
    if (!before) {
      return call.usageError("no NAME given, and no lock file " +
                             displayText(path) + " to lock again");
    }
    // A tool pinned for several platforms is added once per pin; lockPins drops the repeats.
    for (const LockPinEntry& pin : before->pins) names.push_back(pin.name);
    if (names.empty()) {
      return output.failure(makeError(
          displayText(path) + " pins no tools: name the tools to lock"));
    }
  }

  // Every platform's index, checked as the launcher checks its own.
  std::vector<PlatformIndex> indexes;
  std::optional<int64_t> signedAt;
  for (const Platform& platform : kPlatforms) {
    // A fresh cache for each platform keeps the signed time read below from being that of another
    // platform's index.
    auto memory = newMemCache();
    const bool own = std::string_view(platform.name) == buildPlatform().name;
    if (own) seedHeldIndex(*memory);
    auto index = downloadPlatformIndex(hosts, *memory, platform.name);
    if (!index) {
      if (hasStatus(index.error(), 404)) {
        output.err(std::string(platform.name) +
                   " skipped: " + index.error().message());
        continue;
      }
      return output.failure(
          explainBaseURL(index.error(), hosts.fromEnvironment()));
    }
    // This build's platform replaces a time taken earlier; another platform's counts only while
    // there is none. If the first platform gives time A and this build's, coming later, gives B,
    // the file gets B; if this build's is skipped, A stays.
    if (memory->indexSigned && (own || !signedAt)) {
      signedAt = memory->indexSigned->signedAt;
    }
    indexes.push_back({platform.name, *index});
  }

  std::vector<std::string> notes;
  // `names` is not empty by now, so if every platform was skipped this fails and no empty lock
  // file is written.
  auto pins = lockPins(names, indexes, &notes);
  if (!pins) return output.failure(pins.error());
  for (const std::string& note : notes) output.err(note);

  LockFileData lock;
  if (signedAt) lock.signedAt = formatUtcTime(*signedAt);
  lock.pins = std::move(*pins);
  StringReader text(formatLockFile(lock));
  if (Error err = atomicSaveFrom(path, 0644, text)) {
    return output.failure(err);
  }
  for (const std::string& line : lockChanges(before, lock.pins)) {
    output.out(line);
  }
  output.out("wrote " + displayText(path) +
             (lock.signedAt.empty() ? "" : ", signed-at " + lock.signedAt));
  return 0;
}

}  // namespace lumbrel
