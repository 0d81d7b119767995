#include "warm/location.h"

#include <errno.h>
#include <limits.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "warm/env.h"
#include "warm/path.h"
#include "warm/sys.h"

namespace lumbrel::lite {

int findNearestDir(Str path, char* buf, size_t cap, size_t* len) {
  *len = 0;
  if (path.size + 1 > cap) {
    if (cap > 0) buf[0] = '\0';
    return ENAMETOOLONG;
  }
  for (size_t i = 0; i < path.size; ++i) buf[i] = path.data[i];
  buf[path.size] = '\0';
  size_t n = path.size;
  for (;;) {
    *len = n;
    struct stat st;
    long rc = sys::stat(buf, &st);
    if (rc == 0) return S_ISDIR(st.st_mode) ? 0 : kNotDirectory;
    int err = static_cast<int>(-rc);
    Str here(buf, n);
    if (err != ENOENT || here == "." || here == "/") return err;
    // The parent is never longer than the path, so it fits in place.
    n = parentPath(here, buf, cap);
  }
}

namespace {

// Whether the existing directory `dir` grants write and search permission
// and lies on a filesystem mounted neither read-only nor without execution.
bool allowsExec(const char* dir) {
  if (sys::access(dir, W_OK | X_OK) != 0) return false;
  struct statfs fs;
  if (sys::statfs(dir, &fs) != 0) return false;
  return (fs.f_flags & (ST_RDONLY | ST_NOEXEC)) == 0;
}

// The parts of a cache directory that must be the user's own.
constexpr Str kParts[] = {"bin", "sha256", "tmp"};
// Room for "/" and the longest part.
constexpr size_t kPartRoom = 7;

// The position of the candidates $HOME/.cache/lumbrel, $TMPDIR/lumbrel and
// /tmp/lumbrel.
constexpr int kHomeCandidate = 1;
constexpr int kTmpdirCandidate = 2;
constexpr int kTmpCandidate = 3;

// The longest candidate: its "sha256" must stay below PATH_MAX bytes.
constexpr size_t kCandidateRoom = PATH_MAX - kPartRoom;

}  // namespace

bool execAllowedOnFs(const char* path, char* scratch, size_t cap) {
  size_t len;
  if (findNearestDir(Str(path), scratch, cap, &len) != 0) return false;
  return allowsExec(scratch);
}

bool isOwnDirectory(const struct stat& st, unsigned uid) {
  return S_ISDIR(st.st_mode) && st.st_uid == uid &&
         (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool mayMakeCacheIn(const struct stat& st, unsigned uid) {
  return st.st_uid == uid || st.st_uid == 0;
}

DirState checkCacheTree(Str dir, unsigned uid, char* scratch, size_t cap,
                        bool* complete, int* fd) {
  *complete = false;
  if (fd != nullptr) *fd = -1;
  if (dir.size + kPartRoom + 1 > cap) {
    if (cap > 0) scratch[0] = '\0';
    return DirState::kRefused;
  }
  for (size_t i = 0; i < dir.size; ++i) scratch[i] = dir.data[i];
  scratch[dir.size] = '\0';
  // A symbolic link, even one to a directory, is refused: O_NOFOLLOW with
  // O_PATH opens the link itself, which is no directory.
  long opened = sys::openat(AT_FDCWD, scratch,
                            O_PATH | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC);
  if (opened == -ENOENT) return DirState::kMissing;
  if (opened < 0) return DirState::kRefused;
  const int dirfd = static_cast<int>(opened);
  struct stat st;
  long rc = sys::fstatat(dirfd, "", &st, AT_EMPTY_PATH);
  bool own = rc == 0 && isOwnDirectory(st, uid);
  int present = 0;
  for (size_t i = 0; own && i < sizeof kParts / sizeof kParts[0]; ++i) {
    Str part = kParts[i];
    TextBuilder(scratch + dir.size, kPartRoom + 1).put('/').add(part);
    rc = sys::fstatat(dirfd, scratch + dir.size + 1, &st, AT_SYMLINK_NOFOLLOW);
    if (rc == -ENOENT) continue;
    own = rc == 0 && isOwnDirectory(st, uid);
    if (own && part != "sha256") ++present;
  }
  if (!own) {
    sys::close(dirfd);
    return DirState::kRefused;
  }
  *complete = present == 2;
  scratch[dir.size] = '\0';
  if (fd != nullptr) {
    *fd = dirfd;
  } else {
    sys::close(dirfd);
  }
  return DirState::kOwn;
}

namespace {

// The candidate cache directories, each a list of elements to join; a null
// first element marks a candidate whose variable is not set.
struct Candidates {
  explicit Candidates(char* const* envp) {
    const char* xdg = lookupEnv(envp, "XDG_CACHE_HOME");
    if (xdg != nullptr && *xdg == '\0') xdg = nullptr;
    list[0][0] = xdg;
    list[kHomeCandidate][0] = lookupEnv(envp, "HOME");
    list[kTmpdirCandidate][0] = lookupEnv(envp, "TMPDIR");
  }

  static constexpr int kCount = 5;
  // clang-format off
  const char* list[kCount][3] = {
      {nullptr, "lumbrel", nullptr},
      {nullptr, ".cache", "lumbrel"},
      {nullptr, "lumbrel", nullptr},
      {"/tmp/lumbrel", nullptr, nullptr},
      {"/.lumbrel", nullptr, nullptr},
  };
  // clang-format on
};

// Whether the open directory `fd` grants write and search permission and
// lies on a filesystem mounted neither read-only nor without execution.
bool allowsExecAt(int fd) {
  if (sys::accessAt(fd, ".", W_OK | X_OK) != 0) return false;
  struct statfs fs;
  if (sys::fstatfs(fd, &fs) != 0) return false;
  return (fs.f_flags & (ST_RDONLY | ST_NOEXEC)) == 0;
}

// Whether the open directory `fd` lies on a filesystem mounted read-only
// that allows execution, and grants search permission.
bool readOnlyExecAt(int fd) {
  struct statfs fs;
  if (sys::fstatfs(fd, &fs) != 0) return false;
  return (fs.f_flags & (ST_RDONLY | ST_NOEXEC)) == ST_RDONLY &&
         sys::accessAt(fd, ".", X_OK) == 0;
}

// Whether the candidate `dir` (`len` bytes, NUL-terminated) is usable; see
// findCacheDir. `scratch` needs room for `dir` and kPartRoom more bytes.
// `*fd` receives the directory's descriptor when it exists and is usable.
// A `shared` candidate ($TMPDIR/lumbrel, /tmp/lumbrel) is made only in its
// existing parent: $TMPDIR or /tmp itself is never made, since a directory
// made for the user alone would leave them unusable to everyone else. The
// first `base` bytes of `dir` name a directory that must exist already
// ($HOME: a home that is missing is not the user's to make); 0 for none.
// With `readOnlyToo`, a complete one on a read-only filesystem is usable
// as well, and `*readOnly` says so.
bool usable(const char* dir, size_t len, unsigned uid, bool shared, size_t base,
            char* scratch, size_t cap, bool readOnlyToo, bool* ready, int* fd,
            bool* readOnly) {
  *ready = false;
  *fd = -1;
  *readOnly = false;
  if (dir[0] != '/') return false;
  bool complete;
  int opened;
  switch (
      checkCacheTree(Str(dir, len), uid, scratch, cap, &complete, &opened)) {
    case DirState::kRefused:
      return false;
    case DirState::kOwn:
      if (!allowsExecAt(opened)) {
        if (readOnlyToo && complete && readOnlyExecAt(opened)) {
          *ready = *readOnly = true;
          *fd = opened;
          return true;
        }
        sys::close(opened);
        return false;
      }
      *ready = complete;
      *fd = opened;
      return true;
    case DirState::kMissing:
      break;
  }
  // The nearest existing ancestor decides; it need not be the user's own
  // (such as /tmp, which is root's), since the directory will be made
  // afresh; but not another user's.
  size_t n = parentPath(Str(dir, len), scratch, cap);
  const size_t parent = n;
  if (n == kNone || findNearestDir(Str(scratch, n), scratch, cap, &n) != 0) {
    return false;
  }
  if (shared && n != parent) return false;
  if (n < base) return false;
  struct stat st;
  if (sys::stat(scratch, &st) != 0 || !mayMakeCacheIn(st, uid)) return false;
  return allowsExec(scratch);
}

}  // namespace

bool isHomeCandidate(int candidate) { return candidate == kHomeCandidate; }

bool isSharedCandidate(int candidate) {
  return candidate == kTmpdirCandidate || candidate == kTmpCandidate;
}

size_t cacheDirBufferSize(char* const* envp) {
  Candidates candidates(envp);
  size_t longest = 0;
  for (const auto& elements : candidates.list) {
    if (elements[0] == nullptr) continue;
    // Joining adds at most one "/" per element and then only shortens.
    size_t len = 0;
    for (const char* e : elements) len += cstrLen(e) + 1;
    if (len > longest) longest = len;
  }
  size_t size = 2 * (longest + 1) + kPartRoom;
  return size < kCacheDirBufferSize ? size : kCacheDirBufferSize;
}

size_t findCacheDir(char* const* envp, char* buf, size_t cap,
                    CacheDirFacts* facts, int from, long euid,
                    bool readOnlyToo) {
  static_assert(kCacheDirBufferSize == 2 * PATH_MAX);
  Candidates candidates(envp);
  const unsigned uid = euid >= 0 ? static_cast<unsigned>(euid) : sys::geteuid();
  // The candidate goes first in `buf`, its parts or its nearest directory
  // after it.
  const size_t room = cap < kCandidateRoom ? cap : kCandidateRoom;
  for (int i = from < 0 ? 0 : from; i < Candidates::kCount; ++i) {
    const auto& elements = candidates.list[i];
    if (elements[0] == nullptr) continue;
    // $HOME alone first, cleaned as the whole path is.
    size_t base = 0;
    if (isHomeCandidate(i)) {
      base = PathBuilder(buf, room).add(elements[0]).finish();
      if (base == kNone) continue;
    }
    PathBuilder path(buf, room);
    for (const char* e : elements) {
      if (e != nullptr) path.add(e);
    }
    size_t len = path.finish();
    bool ready;
    int fd;
    bool readOnly;
    const bool shared = isSharedCandidate(i);
    if (len != kNone && len > 0 &&
        usable(buf, len, uid, shared, base, buf + len + 1, cap - len - 1,
               readOnlyToo, &ready, &fd, &readOnly)) {
      if (facts != nullptr) {
        facts->candidate = i;
        facts->ready = ready;
        facts->shared = shared;
        facts->fd = fd;
        facts->readOnly = readOnly;
      } else if (fd >= 0) {
        sys::close(fd);
      }
      return len;
    }
  }
  if (cap > 0) buf[0] = '\0';
  return 0;
}

bool isExecutable(const char* path) { return sys::access(path, X_OK) == 0; }

}  // namespace lumbrel::lite
