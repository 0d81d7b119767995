/*
 * Chooses where tools are kept: the first candidate directory that allows both writing and
 * executing, or memory when there is none. The environment's locations are tried before the fixed
 * ones, and each is judged by its nearest existing ancestor, because the directory itself may not
 * have been made yet.
 */
#include "trampoline/cache.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "base/path.h"
#include "trampoline/fs_cache.h"
#include "trampoline/mem_cache.h"

namespace lumbrel {

// Climbs while stat reports ENOENT: for /home/u/.cache/lumbrel with only /home/u present, it takes
// two steps up and returns /home/u. Any other error, or a missing path that is its own parent,
// ends the climb.
Result<std::string> findNearestDir(const std::string& start) {
  std::string path = start;
  for (;;) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) return path;
      return std::unexpected(
          makeError("expected " + path + " to be a directory"));
    }
    int err = errno;
    std::string parent = parentPath(path);
    if (err != ENOENT || parent == path) {
      return std::unexpected(fileError("stat", path, err));
    }
    path = parent;
  }
}

bool execAllowedOnFs(const std::string& path) {
  auto dir = findNearestDir(path);
  if (!dir) return false;
  if (::faccessat(AT_FDCWD, dir->c_str(), W_OK | X_OK, 0) != 0) return false;
  struct statfs fs;
  if (::statfs(dir->c_str(), &fs) != 0) return false;
  // Permission bits do not show mount options: a noexec mount would store the tools but refuse to
  // run them.
  return (fs.f_flags & (ST_RDONLY | ST_NOEXEC)) == 0;
}

std::string findCacheDir() {
  std::vector<std::string> candidates;
  const char* xdg = ::getenv("XDG_CACHE_HOME");
  if (xdg != nullptr && *xdg != '\0') {
    candidates.push_back(joinPath({xdg, "lumbrel"}));
  }
  if (const char* home = ::getenv("HOME")) {
    candidates.push_back(joinPath({home, ".cache", "lumbrel"}));
  }
  if (const char* tmp = ::getenv("TMPDIR")) {
    candidates.push_back(joinPath({tmp, "lumbrel"}));
  }
  candidates.push_back("/tmp/lumbrel");
  candidates.push_back("/.lumbrel");
  for (const std::string& c : candidates) {
    if (execAllowedOnFs(c)) return c;
  }
  return "";
}

Result<std::unique_ptr<cache>> selectCache() {
  std::string dir = findCacheDir();
  if (!dir.empty()) {
    auto fs = newFSCache(dir);
    if (!fs) return std::unexpected(fs.error());
    return std::unique_ptr<cache>(std::move(*fs));
  }
  if (Error err = probeSyscalls()) return std::unexpected(err);
  return std::unique_ptr<cache>(newMemCache());
}

}  // namespace lumbrel
