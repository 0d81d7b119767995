// Where the directory cache lives, and the file tests of its fast path,
// without the C++ standard library. trampoline/cache.h wraps the location
// functions over std::string.
#pragma once

#include <stddef.h>

#include "base/lite/str.h"

namespace lumbrel::lite {

// findNearestDir's result when the path reached exists but is not a
// directory.
inline constexpr int kNotDirectory = -1;

// Walks from `path` to its nearest existing ancestor (the lexical parent
// each time the path does not exist) and leaves the path reached in `buf`,
// NUL-terminated, with its length in `*len`. Returns 0 when that is a
// directory, kNotDirectory when it is not, or the errno of any other failed
// status query (ENAMETOOLONG when `path` does not fit in `buf`).
int findNearestDir(Str path, char* buf, size_t cap, size_t* len);

// Whether `path` can hold the cache: its nearest existing directory grants
// write and search permission (real IDs) and lies on a filesystem mounted
// neither read-only nor without execution. Every failure gives false.
// `scratch` holds the path of the nearest directory; it needs room for
// `path` and its terminator.
bool execAllowedOnFs(const char* path, char* scratch, size_t cap);

// Writes the first usable candidate cache directory into `buf` and returns
// its length: $XDG_CACHE_HOME/lumbrel (when set and not empty),
// $HOME/.cache/lumbrel, $TMPDIR/lumbrel (when set), /tmp/lumbrel, /.lumbrel,
// with the variables looked up in `envp`. Returns 0 (and the empty path)
// when none is usable. A candidate of PATH_MAX bytes or more is not usable,
// as the system would refuse it anyway. `buf` serves as scratch space too:
// with kCacheDirBufferSize bytes every candidate is tested.
size_t findCacheDir(char* const* envp, char* buf, size_t cap);
inline constexpr size_t kCacheDirBufferSize = 2 * 4096;

// The size of a buffer with which findCacheDir tests every candidate of
// this environment: enough for the longest candidate twice, at most
// kCacheDirBufferSize.
size_t cacheDirBufferSize(char* const* envp);

// Whether `path` (following symbolic links) can be executed by the real
// user: the test of a tool's name link.
bool isExecutable(const char* path);

// Whether `path` (following symbolic links) is a directory.
bool isDirectory(const char* path);

}  // namespace lumbrel::lite
