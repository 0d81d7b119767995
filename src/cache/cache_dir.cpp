/*
 * Makes and replaces symbolic links in a cache directory, and opens such a directory only after
 * its ownership checks. makeLink tries a plain symlink first and turns to replaceLink when the
 * name is taken by something else. CacheRoot::open goes by the result of checkCacheTree, and uses
 * checkOwnCacheDir to explain a refusal.
 */
#include "cache/cache_dir.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string_view>

#include "base/fs.h"
#include "base/path.h"
#include "base/random.h"
#include "base/trace.h"
#include "warm/location.h"
#include "warm/path.h"

namespace lumbrel {
namespace {

constexpr int kTempAttempts = 10000;

}  // namespace

// Only ENOENT counts as absent; after another failure of stat the name may still exist, so the
// answer is false.
bool absent(const Dir& dir, const std::string& rel) {
  auto st = dir.stat(rel);
  return !st && hasErrno(st.error(), ENOENT);
}

// Compares device and inode, which together identify a file; if either lookup fails the answer is
// false.
bool namesFile(int fd, const Dir& dir, const std::string& rel) {
  struct stat held;
  auto named = dir.stat(rel, 0);
  return ::fstat(fd, &held) == 0 && named && held.st_dev == named->st_dev &&
         held.st_ino == named->st_ino;
}

Error makeLink(const Dir& dir, const std::string& target,
               const std::string& rel, DirSyncs& unsynced) {
  // Pending directory syncs come before the link, and a failure there returns with no link made.
  if (Error err = unsynced.flush()) return err;
  trace::line("link " + dir.shown(rel) + " -> " + target);
  Error err = dir.symlink(target, rel);
  if (hasErrno(err, EEXIST)) {
    // A link that already has this target is a success, as when another process made it first. One
    // with another target, or one that has vanished since, goes through replaceLink; anything else
    // that holds the name keeps it and EEXIST is returned.
    auto now = dir.readlink(rel);
    if (now && *now == target) return Error();
    if (now || absent(dir, rel)) return replaceLink(dir, target, rel);
  }
  if (err) return err;
  return dir.sync(parentPath(rel));
}

Error replaceLink(const Dir& dir, const std::string& target,
                  const std::string& rel) {
  const std::string parent = parentPath(rel);
  for (int i = 0; i < kTempAttempts; ++i) {
    // The temporary link sits in the same directory as the final one, so the rename replaces the
    // old name in one step and readers never find it missing.
    std::string temp =
        joinPath({parent, ".link-" + std::to_string(randomU32())});
    Error err = dir.symlink(target, temp);
    if (hasErrno(err, EEXIST)) continue;
    if (err) return err;
    if (Error renamed = dir.rename(temp, rel)) {
      (void)dir.unlink(temp);
      // Cache maintenance removed the new link as a leftover before the
      // rename: it is made again under another name.
      if (hasErrno(renamed, ENOENT) && !absent(dir, parent)) continue;
      return renamed;
    }
    return dir.sync(parent);
  }
  return fileError2("symlink", target, dir.shown(rel), EEXIST);
}

Error replaceLink(const std::string& target, const std::string& link) {
  auto dir = Dir::open(parentPath(link), O_PATH);
  if (!dir) return dir.error();
  return replaceLink(*dir, target, lastElement(link));
}

// A digest starting "ab12" gives the prefix, then "ab/", then the whole digest.
std::string contentLinkTarget(const std::string& digest) {
  return std::string(lite::kContentLinkPrefix.data,
                     lite::kContentLinkPrefix.size) +
         digest.substr(0, 2) + "/" + digest;
}

CacheRoot::CacheRoot(std::string shown, int fd) : dir_(fd, std::move(shown)) {}

Result<CacheRootPtr> CacheRoot::open(const std::string& dir) {
  std::string scratch(dir.size() + 16, '\0');
  bool complete;
  int fd;
  switch (lite::checkCacheTree(lite::Str(dir.data(), dir.size()), ::geteuid(),
                               scratch.data(), scratch.size(), &complete,
                               &fd)) {
    case lite::DirState::kOwn:
      return adopt(dir, fd);
    case lite::DirState::kMissing:
      return std::unexpected(fileError("open", dir, ENOENT));
    case lite::DirState::kRefused:
      break;
  }
  // This second check finds the reason to report. It can pass if the tree changed in between, and
  // the open still fails then.
  if (Error err = checkOwnCacheDir(dir)) return std::unexpected(err);
  // Changed again since.
  return std::unexpected(
      newError<ForeignCacheDirError>(dir, "cannot examine it"));
}

// Checks nothing itself: `fd` must come from a check that accepted `dir`.
Result<CacheRootPtr> CacheRoot::adopt(const std::string& dir, int fd) {
  return std::make_shared<const CacheRoot>(dir, fd);
}

// Expects the result of lstat, since stat would follow a symbolic link and hide it.
std::string notOwnReason(const struct stat& st, unsigned uid) {
  if (S_ISLNK(st.st_mode)) return "a symbolic link";
  if (!S_ISDIR(st.st_mode)) return "not a directory";
  if (st.st_uid != uid) return "owned by another user";
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "writable by others";
  return "cannot examine it";
}

Error checkOwnCacheDir(const std::string& baseDir) {
  const unsigned uid = ::geteuid();
  std::string scratch(baseDir.size() + 16, '\0');
  bool complete;
  lite::DirState state =
      lite::checkCacheTree(lite::Str(baseDir.data(), baseDir.size()), uid,
                           scratch.data(), scratch.size(), &complete);
  // A missing directory passes as well as an owned one; only a refusal is an error.
  if (state != lite::DirState::kRefused) return Error();
  std::string path = scratch.c_str();
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    return newError<ForeignCacheDirError>(path, sysErrorText(errno));
  }
  return newError<ForeignCacheDirError>(path, notOwnReason(st, uid));
}

}  // namespace lumbrel
