/*
 * Tries the system calls memfd_create and execveat in turn, and returns an error for the first
 * that fails with ENOSYS.
 */
#include <errno.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "cache/cache.h"

namespace lumbrel {

Error probeSyscalls() {
  long fd = ::syscall(SYS_memfd_create, "", 0);
  if (fd < 0 && errno == ENOSYS) {
    return makeError("memfd_create(2) is not available");
  }
  if (fd >= 0) ::close(static_cast<int>(fd));
  char empty[] = "";
  char* none[] = {nullptr};
  long rc = ::syscall(SYS_execveat, -1, empty, none, none, 0x1000);
  // Descriptor -1 names no file, so failure is expected; errno tells a missing call from a refused
  // one.
  if (rc < 0 && errno == ENOSYS) {
    return makeError("execveat(2) is not available");
  }
  return Error();
}

}  // namespace lumbrel
