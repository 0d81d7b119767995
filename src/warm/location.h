// Where the directory cache lives, and the file tests of its fast path,
// without the C++ standard library. cache/cache.h wraps the location
// functions over std::string.
//
// A cache directory is used only when it is the user's own: others can
// write into shared places such as /tmp, and whatever they put there would
// otherwise be executed.
#pragma once

#include <stddef.h>
#include <sys/stat.h>

#include "warm/str.h"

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

// Whether a status taken without following symbolic links is of a directory
// that belongs to the user `uid` alone: owned by it, and writable by neither
// its group nor others. Another user can neither have made such a directory
// nor put anything into it.
bool isOwnDirectory(const struct stat& st, unsigned uid);

// What checkCacheTree finds.
enum class DirState {
  kOwn,      // the directory and what exists of its parts are the user's own
  kMissing,  // the directory does not exist
  kRefused,  // something is not the user's own, or cannot be examined
};

// Opens the cache directory `dir` once, without following a symbolic link
// (O_PATH, close-on-exec), and examines the directory so opened and, below
// that descriptor, those of its "bin", "sha256" and "tmp" that exist, each
// without following a symbolic link: all must be directories of the user
// `uid` (isOwnDirectory). Whatever is done with the cache afterwards is
// done relative to the descriptor, never through `dir` again: another user
// who can rename entries of a directory above it could otherwise put a
// directory of their own at that path between the test and its use.
//
// On kOwn with `fd` not null, `*fd` receives the descriptor, which the
// caller closes; in every other case nothing stays open. On kRefused
// `scratch` holds the path that failed the test. `*complete` tells whether
// "bin" and "tmp" both exist. `scratch` needs room for `dir` and 8 more
// bytes.
DirState checkCacheTree(Str dir, unsigned uid, char* scratch, size_t cap,
                        bool* complete, int* fd = nullptr);

// Whether a cache directory may be made in the existing directory whose
// status (following symbolic links) is `st`: one that belongs to the user
// `uid` or to root. A directory of another user is theirs to rearrange.
bool mayMakeCacheIn(const struct stat& st, unsigned uid);

// Whether the candidate at position `candidate` (from 0) is
// $HOME/.cache/lumbrel, which is made only in a home that exists.
bool isHomeCandidate(int candidate);

// Whether the candidate at position `candidate` (from 0) lies in a directory
// that other users share ($TMPDIR or /tmp).
bool isSharedCandidate(int candidate);

// What findCacheDir found out about the directory it chose.
struct CacheDirFacts {
  // Its position in the list of candidates, from 0.
  int candidate = -1;
  // It exists, with its "bin" and "tmp": an earlier run set it up, and it
  // can be used as it is.
  bool ready = false;
  // It lies in a directory that other users share ($TMPDIR or /tmp), so it
  // is to be made accessible to the user alone.
  bool shared = false;
  // When it exists: the descriptor that checkCacheTree examined it through,
  // for the caller to use and close; -1 otherwise.
  int fd = -1;
  // It is complete but lies on a filesystem mounted read-only (and not
  // without execution), such as a container's root that a cache was baked
  // into: the tools it links can run, nothing can be added. Only when the
  // caller asked for such directories.
  bool readOnly = false;
};

// Writes the first usable candidate cache directory into `buf` and returns
// its length: $XDG_CACHE_HOME/lumbrel (when set and not empty),
// $HOME/.cache/lumbrel, $TMPDIR/lumbrel (when set), /tmp/lumbrel, /.lumbrel,
// with the variables looked up in `envp`, from the candidate at position
// `from` on. Returns 0 (and the empty path) when none is usable.
//
// A usable candidate is an absolute path (a relative one would depend on the
// current directory); when it exists, it passes checkCacheTree for the
// effective user, and its descriptor passes the tests of execAllowedOnFs;
// when it does not exist, its nearest existing directory passes
// execAllowedOnFs and mayMakeCacheIn, and is $HOME or below it for
// $HOME/.cache/lumbrel and the parent itself for the shared ones (neither a
// missing home nor a missing $TMPDIR is made). A candidate so long that
// its "sha256" would reach PATH_MAX bytes is not usable, as the system would
// refuse its paths anyway. `buf` serves as scratch space too: with
// kCacheDirBufferSize bytes every candidate is tested. `facts`, when not
// null, receives what was found about the result. `euid` is the effective
// user ID when the caller knows it; -1 asks the system. With `readOnlyToo`,
// a candidate that exists complete and passes checkCacheTree, but lies on a
// read-only filesystem that allows execution, counts as usable too (and
// `facts->readOnly` tells so).
size_t findCacheDir(char* const* envp, char* buf, size_t cap,
                    CacheDirFacts* facts = nullptr, int from = 0,
                    long euid = -1, bool readOnlyToo = false);
inline constexpr size_t kCacheDirBufferSize = 2 * 4096;

// The size of a buffer with which findCacheDir tests every candidate of
// this environment: enough for the longest candidate twice and a part's
// name, at most kCacheDirBufferSize.
size_t cacheDirBufferSize(char* const* envp);

// Whether `path` (following symbolic links) can be executed by the real
// user: the test of a tool's name link.
bool isExecutable(const char* path);

// The target of a name link in "bin": "../sha256/<ab>/<digest>", a path
// relative to "bin" that stays inside the cache directory whatever path
// leads to it. Links made by older launchers hold the absolute path of the
// content instead.
// The cache's copy of the program index, below the cache directory.
inline constexpr char kCacheIndexFile[] = "index";

inline constexpr Str kContentLinkPrefix = "../sha256/";
inline constexpr size_t kDigestSize = 64;
inline constexpr size_t kContentLinkSize =
    kContentLinkPrefix.size + 3 + kDigestSize;

// Whether `text` is a SHA-256 digest: 64 lower-case hexadecimal digits.
constexpr bool isDigest(Str text) {
  if (text.size != kDigestSize) return false;
  for (size_t i = 0; i < text.size; ++i) {
    char c = text.data[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Whether `target` is a name link's target of the form made now (see
// kContentLinkPrefix), with a digest whose first two digits name its
// subdirectory.
constexpr bool isContentLink(Str target) {
  if (target.size != kContentLinkSize) return false;
  for (size_t i = 0; i < kContentLinkPrefix.size; ++i) {
    if (target.data[i] != kContentLinkPrefix.data[i]) return false;
  }
  const char* sub = target.data + kContentLinkPrefix.size;
  Str digest(sub + 3, kDigestSize);
  return sub[2] == '/' && isDigest(digest) && sub[0] == digest.data[0] &&
         sub[1] == digest.data[1];
}

}  // namespace lumbrel::lite
