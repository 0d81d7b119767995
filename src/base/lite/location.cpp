#include "base/lite/location.h"

#include <errno.h>
#include <limits.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "base/lite/env.h"
#include "base/lite/path.h"
#include "base/lite/sys.h"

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

bool execAllowedOnFs(const char* path, char* scratch, size_t cap) {
  size_t len;
  if (findNearestDir(Str(path), scratch, cap, &len) != 0) return false;
  if (sys::access(scratch, W_OK | X_OK) != 0) return false;
  struct statfs fs;
  if (sys::statfs(scratch, &fs) != 0) return false;
  return (fs.f_flags & (ST_RDONLY | ST_NOEXEC)) == 0;
}

namespace {

// The candidate cache directories, each a list of elements to join; a null
// first element marks a candidate whose variable is not set.
struct Candidates {
  explicit Candidates(char* const* envp) {
    const char* xdg = lookupEnv(envp, "XDG_CACHE_HOME");
    if (xdg != nullptr && *xdg == '\0') xdg = nullptr;
    list[0][0] = xdg;
    list[1][0] = lookupEnv(envp, "HOME");
    list[2][0] = lookupEnv(envp, "TMPDIR");
  }

  // clang-format off
  const char* list[5][3] = {
      {nullptr, "lumbrel", nullptr},
      {nullptr, ".cache", "lumbrel"},
      {nullptr, "lumbrel", nullptr},
      {"/tmp/lumbrel", nullptr, nullptr},
      {"/.lumbrel", nullptr, nullptr},
  };
  // clang-format on
};

}  // namespace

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
  size_t size = 2 * (longest + 1);
  return size < kCacheDirBufferSize ? size : kCacheDirBufferSize;
}

size_t findCacheDir(char* const* envp, char* buf, size_t cap) {
  static_assert(kCacheDirBufferSize == 2 * PATH_MAX);
  Candidates candidates(envp);
  // The candidate goes first in `buf`, the nearest directory after it.
  const size_t room = cap < PATH_MAX ? cap : PATH_MAX;
  for (const auto& elements : candidates.list) {
    if (elements[0] == nullptr) continue;
    PathBuilder path(buf, room);
    for (const char* e : elements) {
      if (e != nullptr) path.add(e);
    }
    size_t len = path.finish();
    if (len != kNone && execAllowedOnFs(buf, buf + len + 1, cap - len - 1)) {
      return len;
    }
  }
  if (cap > 0) buf[0] = '\0';
  return 0;
}

bool isExecutable(const char* path) { return sys::access(path, X_OK) == 0; }

bool isDirectory(const char* path) {
  struct stat st;
  return sys::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace lumbrel::lite
