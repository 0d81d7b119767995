/*
 * Takes a pinned tool from the settings to content in the cache. loadLockSettings comes first, and
 * its result is handed to pinOf, which looks a name up; a pin found there goes to providePinned,
 * which downloads only what the cache lacks. An empty path in the settings means that no lock file
 * is in force.
 */
#include "fetch/pinned.h"

#include "base/layout.h"
#include "base/quote.h"
#include "base/settings.h"
#include "base/trace.h"
#include "fetch/fetch.h"
#include "term/progress.h"
#include "warm/startup.h"

namespace lumbrel {

Result<LockSettings> loadLockSettings() {
  LockSettings out;
  out.locked = settings::lockedOnly();
  std::optional<std::string> path = settings::lockFile();
  if (!path) {
    // Refusing whatever is not pinned, with nothing pinned, is a setting
    // gone missing (in a CI job, say), not a wish to run nothing: said so
    // rather than taken as "everything is allowed".
    if (out.locked) {
      return std::unexpected(
          makeError(std::string(startup::kLockedVar) +
                    " refuses tools that no lock file pins, but " +
                    startup::kLockVar + " names no lock file"));
    }
    return out;
  }
  // The path is moved into the result only after this read has used it.
  auto lock = readLockFile(*path);
  if (!lock) return std::unexpected(lock.error());
  out.path = std::move(*path);
  out.lock = std::move(*lock);
  return out;
}

Result<std::optional<LockPinEntry>> pinOf(const LockSettings& settings,
                                          const std::string& name) {
  // No check of `locked` is needed here: loadLockSettings fails when it is set without a lock
  // file.
  if (settings.path.empty()) return std::optional<LockPinEntry>();
  auto pin =
      lockPinFor(settings.lock, settings.path, name, buildPlatform().name);
  if (!pin) return std::unexpected(pin.error());
  // Two levels are told apart: `!pin` is a failed lookup, `!*pin` a name without a pin, which is
  // an error only when locked.
  if (!*pin && settings.locked) {
    return std::unexpected(makeError(displayText(name) + " is not pinned in " +
                                     displayText(settings.path)));
  }
  if (*pin) {
    trace::line(name + ": pinned to " + (*pin)->digest + " by " +
                settings.path + ":" + std::to_string((*pin)->line));
  }
  return pin;
}

Error providePinned(cache& c, HostList& hosts, const LockSettings& settings,
                    const LockPinEntry& pin) {
  // Looked up by digest and before the offline check, so that pinned content already held needs no
  // network.
  if (c.hasByHash(pin.digest)) {
    trace::line(pin.name + ": the pinned content is cached");
    return Error();
  }
  if (settings::offline()) {
    return annotate(displayText(pin.name) + ": pinned by " +
                        displayText(settings.path) + ":" +
                        std::to_string(pin.line),
                    newError<NotCached>(pin.name));
  }
  progress::Naming naming(pin.name);
  // The content is saved under the digest of the pin, not one that an index gives.
  Error err = fetchContent(
      c, hosts, pin.digest, [&] { return c.saveContent(pin.name, pin.digest); },
      [] { return Error(); });
  // An Error tests true when it holds a failure, so this is the successful return.
  if (!err) return err;
  return annotate(displayText(pin.name) + ": pinned by " +
                      displayText(settings.path) + ":" +
                      std::to_string(pin.line),
                  err);
}

}  // namespace lumbrel
