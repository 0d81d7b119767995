// A look at everything in a directory cache: the name links in "bin" and
// what they lead to, the content files under "sha256", leftover temporary
// files, the index, and files the cache does not know.
#pragma once

#include <stdint.h>

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "cache/cache.h"
#include "cache/fs_cache.h"

namespace lumbrel {

// A file as last seen: device and inode number, and modification time (ns
// since the epoch). Content and temporary files are written once, so the
// modification time is when their download last wrote to them.
struct FileStamp {
  uint64_t dev = 0, ino = 0;
  int64_t modified = 0;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// The stamp of `path` itself (a link is not followed); none when it cannot
// be examined.
std::optional<FileStamp> fileStamp(const std::string& path);
// The stamp of the open file `fd`; none when it cannot be examined.
std::optional<FileStamp> fileStamp(int fd);

// A name link measured against the cached index. In order of precedence:
// foreign (leads outside the cache), broken (its content is missing or not
// executable), unlisted (no index, or the index lacks the name), outdated
// (the index gives another digest), current.
enum class LinkState { kCurrent, kOutdated, kUnlisted, kBroken, kForeign };

// "current", "outdated", "unlisted", "broken", "foreign".
const char* linkStateName(LinkState state);

struct NameEntry {
  std::string name;
  std::string path;    // baseDir/bin/name
  std::string target;  // the link's text
  // The digest of the content file of this cache that the link names; empty
  // when it names anything else (state foreign).
  std::string digest;
  bool dangling = false;  // the target does not exist
  bool runnable = false;  // the target exists and may be executed
  int64_t size = -1;      // of the target; -1 when dangling
  // The index's digest for the name; empty when the index lacks it.
  std::string indexDigest;
  LinkState state = LinkState::kBroken;
};

struct ContentEntry {
  std::string digest;
  std::string path;  // baseDir/sha256/ab/digest
  int64_t size = 0;
  FileStamp stamp;
  int links = 0;  // name links that lead to it
};

// Leftovers: downloads in "tmp", index replacements ("index-N",
// "index.sig-N", "index.validator-N") and link replacements ("bin/.link-N").
struct TempEntry {
  std::string relPath;  // below baseDir: "tmp/jq123", "index-42"
  std::string path;
  int64_t size = 0;
  FileStamp stamp;
};

struct CacheScan {
  // Where the scan looked: the path of the directory, or the path through
  // `root` that leads to it; the paths below are below it.
  std::string baseDir;
  // The directory as the user knows it, for output.
  std::string shownDir;
  // The open directory scanned, when scanned through one: what removals
  // go through, so that they stay in the directory checked.
  CacheRootPtr root;
  IndexPtr index;          // none when absent, undecodable or, with
                           // trusted keys, not signed by one
  bool indexFile = false;  // a file "index" exists
  int64_t indexSize = 0;
  std::vector<NameEntry> names;        // by name
  std::vector<ContentEntry> contents;  // by digest
  std::vector<TempEntry> temporaries;  // by relPath
  std::vector<std::string> unknown;    // paths below baseDir, sorted
};

// Looks at the cache in `baseDir` without changing anything. Missing parts
// ("bin", "sha256", "tmp", "index") are simply empty; a directory that
// cannot be read fails the scan.
Result<CacheScan> scanCache(const std::string& baseDir);

// scanCache through the open directory `root`, by the paths that lead
// through its descriptor (/proc/self/fd/FD): a ForeignCacheDirError when
// there are none (no /proc).
Result<CacheScan> scanCache(const CacheRootPtr& root);

// `err` with paths through the scan's root given as the directory's path.
Error shownError(const CacheScan& scan, const Error& err);

// The name links now in `baseDir`/bin that lead to content of this cache,
// as the digests they name; for a last look before content is removed.
Result<std::vector<std::string>> linkedDigests(const std::string& baseDir);

// The current time, ns since the epoch, on the clock of file times.
int64_t nowNs();

}  // namespace lumbrel
