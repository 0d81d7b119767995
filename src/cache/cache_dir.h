// The cache directory as checked once and held open, and what is made
// below it through its descriptor: the name links of "bin".
#pragma once

#include <sys/stat.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fs.h"

namespace lumbrel {

// The cache directory as examined once, open: every operation of a
// directory cache goes through the descriptor, never through the path
// again. Another user who may rename entries of a directory above it (root
// running with a user's HOME, a shared XDG_CACHE_HOME) could otherwise put
// a directory of their own at the path between a test and a use.
//
// Files are made below it with the forms of the file functions that take a
// Dir (base/fs.h, base/atomic.h); messages name the directory's path.
class CacheRoot {
 public:
  // Takes over `fd`, an open directory (closed with the root).
  CacheRoot(std::string shown, int fd);
  CacheRoot(const CacheRoot&) = delete;
  CacheRoot& operator=(const CacheRoot&) = delete;

  // Opens `dir` without following a symbolic link and checks it as
  // lite::checkCacheTree does: a ForeignCacheDirError when it or one of its
  // parts is not the user's own, a file error when it cannot be opened.
  static Result<std::shared_ptr<const CacheRoot>> open(const std::string& dir);
  // Takes over the descriptor of `dir` that lite::checkCacheTree examined
  // (never fails).
  static Result<std::shared_ptr<const CacheRoot>> adopt(const std::string& dir,
                                                        int fd);

  int fd() const { return dir_.fd(); }
  // The directory, for the calls relative to it.
  const Dir& dir() const { return dir_; }
  // The directory's path, for messages.
  const std::string& shown() const { return dir_.path(); }

 private:
  Dir dir_;
};

using CacheRootPtr = std::shared_ptr<const CacheRoot>;

// A cache directory, or one of its parts, that is not the user's own: a
// symbolic link, not a directory, another user's, or writable by others.
class ForeignCacheDirError : public ErrorNode {
 public:
  ForeignCacheDirError(std::string path, std::string reason)
      : path_(std::move(path)), reason_(std::move(reason)) {}
  std::string message() const override {
    return "refusing cache directory " + path_ + ": " + reason_;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_, reason_;
};

// A ForeignCacheDirError when `baseDir` or one of its "bin", "sha256" and
// "tmp" exists and is not the user's own; no error otherwise.
Error checkOwnCacheDir(const std::string& baseDir);

// The target of the link that names the content of `digest`:
// "../sha256/<ab>/<digest>" (see lite::kContentLinkPrefix).
std::string contentLinkTarget(const std::string& digest);

// Why the status `st` (not following symbolic links) is not of a directory
// of the user `uid` alone.
std::string notOwnReason(const struct stat& st, unsigned uid);

// Whether nothing is at `rel` below `dir` (not even a dangling link).
bool absent(const Dir& dir, const std::string& rel);

// Whether the open file `fd` is the one that `rel` below `dir` names
// (following a symbolic link).
bool namesFile(int fd, const Dir& dir, const std::string& rel);

// Makes the symbolic link `rel` below `dir` lead to `target` (the link text
// of content), once the directories in `unsynced` are flushed, and flushes
// its directory. A link that already holds `target` counts as made:
// another process got there first with the same tool. Any other link in
// the way (a dangling one, one to other content, one of an older
// launcher's form) is replaced, and so is one that another process removed
// (cache maintenance) after it was in the way; anything else stays.
Error makeLink(const Dir& dir, const std::string& target,
               const std::string& rel, DirSyncs& unsynced);

// Points the symbolic link `rel` below `dir` at `target` in one step,
// whatever was there: a new link under a unique name in the same
// directory, renamed over `rel`, and the directory flushed. Readers see the
// old link or the new one, never none.
Error replaceLink(const Dir& dir, const std::string& target,
                  const std::string& rel);
// replaceLink below the directory of the path `link`.
Error replaceLink(const std::string& target, const std::string& link);

}  // namespace lumbrel
