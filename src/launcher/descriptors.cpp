/*
 * Finds the open descriptors of the process and marks those outside a kept list close-on-exec, so
 * that a program executed next does not get them. The numbers come from a directory listing or,
 * when that cannot be opened, from asking about each number in turn.
 */
#include "launcher/descriptors.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>

#include "base/fs.h"

namespace lumbrel {
namespace {

// The most descriptor numbers asked one by one.
constexpr rlim_t kMaxProbed = 65536;

// Every descriptor number below the limit that fcntl(2) knows.
std::vector<int> probeDescriptors() {
  struct rlimit limit;
  rlim_t count = kMaxProbed;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < count) {
    count = limit.rlim_cur;
  }
  std::vector<int> fds;
  for (rlim_t fd = 0; fd < count; ++fd) {
    if (::fcntl(static_cast<int>(fd), F_GETFD) != -1) {
      fds.push_back(static_cast<int>(fd));
    }
  }
  return fds;
}

}  // namespace

std::vector<int> openDescriptors() {
  DIR* dir = ::opendir(kOwnDescriptors);
  if (dir == nullptr) return probeDescriptors();
  // The listing includes the descriptor that reads it, which is closed before the function
  // returns, so it is left out.
  const int own = ::dirfd(dir);
  std::vector<int> fds;
  while (const struct dirent* entry = ::readdir(dir)) {
    const char* name = entry->d_name;
    if (name[0] < '0' || name[0] > '9') continue;  // "." and ".."
    int fd = ::atoi(name);
    if (fd != own) fds.push_back(fd);
  }
  ::closedir(dir);
  std::sort(fds.begin(), fds.end());
  return fds;
}

void closeOnExecExcept(const std::vector<int>& kept) {
  for (int fd : openDescriptors()) {
    // The binary search needs `kept` ascending, as openDescriptors returns it.
    if (std::binary_search(kept.begin(), kept.end(), fd)) continue;
    int flags = ::fcntl(fd, F_GETFD);
    if (flags != -1 && (flags & FD_CLOEXEC) == 0) {
      (void)::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
  }
}

}  // namespace lumbrel
