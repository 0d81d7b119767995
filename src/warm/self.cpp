/*
 * Reads the running executable's link by direct system call and measures its target; neither
 * function terminates the text, so callers do.
 */
#include "warm/self.h"

#include <errno.h>

#include "warm/sys.h"

namespace lumbrel::lite {

long readSelfLink(char* buf, size_t cap) {
  for (;;) {
    long n = sys::readlink(kSelfLink, buf, cap);
    if (n != -EINTR) return n;
  }
}

size_t stripDeleted(Str target) {
  constexpr Str kDeleted = " (deleted)";
  if (endsWith(target, kDeleted)) return target.size - kDeleted.size;
  return target.size;
}

}  // namespace lumbrel::lite
