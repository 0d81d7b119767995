#include "cachetool/shims.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string_view>

#include "base/fs.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/random.h"
#include "cachetool/format.h"
#include "warm/self.h"
#include "warm/shim.h"

namespace lumbrel {
namespace {

lite::Str liteStr(std::string_view s) { return lite::Str(s.data(), s.size()); }

// A name a shim can have: one that the launcher takes for a tool's when
// run under it, and that prints as it is.
bool isShimName(const std::string& name) {
  return lite::shimName(liteStr(name)).size == name.size() && !name.empty() &&
         !hasControlCharacter(name);
}

// Whether the directory `path` is `dir` or lies below it, by the real
// paths of both; false when either cannot be resolved.
bool isInside(const std::string& path, const std::string& dir) {
  char* real = ::realpath(path.c_str(), nullptr);
  char* base = ::realpath(dir.c_str(), nullptr);
  bool inside = false;
  if (real != nullptr && base != nullptr) {
    std::string_view r(real), b(base);
    inside = r == b || (r.starts_with(b) && r.size() > b.size() &&
                        (b == "/" || r[b.size()] == '/'));
  }
  ::free(real);
  ::free(base);
  return inside;
}

// Whether the link text `target` is one a shim of an older launcher holds.
bool isOwnLinkText(const std::string& target) {
  return lastElement(target).starts_with(
      std::string_view(lite::kLauncherName.data, lite::kLauncherName.size));
}

}  // namespace

Result<std::string> launcherBeside() {
  std::string self(PATH_MAX + 1, '\0');
  long n = lite::readSelfLink(self.data(), self.size());
  if (n < 0) {
    return std::unexpected(
        fileError("readlink", lite::kSelfLink, static_cast<int>(-n)));
  }
  self.resize(lite::stripDeleted(liteStr(self.substr(0, n))));
  std::string launcher =
      joinPath({parentPath(self), std::string_view(lite::kLauncherName.data,
                                                   lite::kLauncherName.size)});
  struct stat st;
  if (::stat(launcher.c_str(), &st) != 0) {
    return std::unexpected(fileError("stat", launcher, errno));
  }
  if (!S_ISREG(st.st_mode) || ::access(launcher.c_str(), X_OK) != 0) {
    return std::unexpected(
        fileError("stat", launcher, S_ISREG(st.st_mode) ? EACCES : EISDIR));
  }
  return launcher;
}

int makeShims(const std::string& dir, const std::vector<std::string>& names,
              const std::string& launcher, const std::string& cacheDir,
              const Output& output) {
  if (Error err = mkdirAll(dir, 0755)) return output.failure(err);
  if (!cacheDir.empty() && isInside(dir, cacheDir)) {
    output.err(displayText(dir) + " lies in the cache directory " +
               displayText(cacheDir) +
               ": shims there would replace the tools' own links");
    return kExitFailure;
  }
  // Everything below goes through this descriptor: the directory checked is
  // the one written to, whatever happens to its path meanwhile.
  auto opened = Dir::open(dir, O_RDONLY | O_NOFOLLOW);
  if (!opened) return output.failure(opened.error());
  const Dir& d = *opened;
  struct stat launcherStat;
  if (::stat(launcher.c_str(), &launcherStat) != 0) {
    return output.failure(fileError("stat", launcher, errno));
  }
  // The mark that makes the launcher take a link here for a shim.
  const std::string marker(lite::kShimsMarker.data, lite::kShimsMarker.size);
  if (auto st = d.stat(marker); !st || !S_ISREG(st->st_mode)) {
    auto made = d.openFile(marker, O_WRONLY | O_CREAT | O_NOFOLLOW, 0644);
    if (!made) return output.failure(made.error());
  }

  int status = 0;
  for (const std::string& name : withoutRepeats(names)) {
    const std::string shown = displayText(name);
    if (!isShimName(name)) {
      output.err(shown + ": no shim, the launcher would not take " +
                 quoteText(name) + " for a tool's name");
      status = kExitFailure;
      continue;
    }
    auto target = d.readlink(name);
    if (!target && !hasErrno(target.error(), ENOENT)) {
      output.err(shown + ": left alone, " +
                 (hasErrno(target.error(), EINVAL)
                      ? d.shown(name) + " is not a shim"
                      : target.error().message()));
      status = kExitFailure;
      continue;
    }
    if (target) {
      // A link that already leads to the launcher's file, directly or
      // through other links, is a shim as it is.
      auto st = d.stat(name, 0);
      if (st && st->st_dev == launcherStat.st_dev &&
          st->st_ino == launcherStat.st_ino) {
        continue;
      }
      if (!isOwnLinkText(*target)) {
        output.err(shown + ": left alone, " + d.shown(name) +
                   " is not a shim (it leads to " + displayText(*target) + ")");
        status = kExitFailure;
        continue;
      }
    }
    // A link replaced is made under a temporary name and renamed over the
    // name, so that the name always leads somewhere; a new one is made
    // where nothing is (never over a file that appeared meanwhile).
    const std::string temp =
        target ? ".shim-" + std::to_string(randomU32()) : name;
    Error err = d.symlink(launcher, temp);
    if (!err && target) err = d.rename(temp, name);
    if (err) {
      if (target) (void)d.unlink(temp);
      output.err(shown + ": " + err.message());
      status = kExitFailure;
      continue;
    }
    output.out(shown + (target ? ": replaced the shim that led to " +
                                     displayText(*target)
                               : ": made"));
  }
  return status;
}

}  // namespace lumbrel
