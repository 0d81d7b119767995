// The launcher's own executable as the kernel records it, without the C++
// standard library.
#pragma once

#include <stddef.h>

#include "warm/str.h"

namespace lumbrel::lite {

// The link that names the running executable.
inline constexpr char kSelfLink[] = "/proc/self/exe";

// Reads the target of kSelfLink into `buf` (not terminated), repeating the
// call after EINTR. Returns the number of bytes read, which is `cap` when
// the target may not have fit, or the negated errno.
long readSelfLink(char* buf, size_t cap);

// The length of `target` without the " (deleted)" that the kernel appends
// once the file has been removed.
size_t stripDeleted(Str target);

}  // namespace lumbrel::lite
