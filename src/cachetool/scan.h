// A look at everything in a directory cache: the name links in "bin" and
// what they lead to, the content files under "sha256", leftover temporary
// files, the index, and files the cache does not know.
#pragma once

#include <stdint.h>

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/fs.h"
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

// The stamp of `rel` below `dir` itself (a link is not followed); none
// when it cannot be examined.
std::optional<FileStamp> fileStamp(const Dir& dir, const std::string& rel);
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
  std::string relPath;  // below the cache directory: "bin/NAME"
  std::string target;   // the link's text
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
  std::string relPath;  // below the cache directory: "sha256/ab/DIGEST"
  int64_t size = 0;
  FileStamp stamp;
  int links = 0;  // name links that lead to it
};

// Leftovers: downloads in "tmp", index replacements ("index-N",
// "index.sig-N", "index.validator-N") and link replacements ("bin/.link-N").
struct TempEntry {
  std::string relPath;  // below the cache directory: "tmp/jq123", "index-42"
  int64_t size = 0;
  FileStamp stamp;
};

struct CacheScan {
  // The directory as the user knows it, for output.
  std::string shownDir;
  // The open directory scanned: the relative paths of the entries are
  // below it, and everything done to them afterwards goes through it, so
  // that it stays in the directory checked.
  CacheRootPtr root;
  IndexPtr index;          // none when absent, undecodable or, with
                           // trusted keys, not signed by one
  bool indexFile = false;  // a file "index" exists
  int64_t indexSize = 0;
  std::vector<NameEntry> names;        // by name
  std::vector<ContentEntry> contents;  // by digest
  std::vector<TempEntry> temporaries;  // by relPath
  std::vector<std::string> unknown;    // relative paths, sorted
};

// Looks at the cache in the open directory `root` without changing
// anything, through its descriptor (the *at calls). Missing parts ("bin",
// "sha256", "tmp", "index") are simply empty; a directory that cannot be
// read fails the scan. Messages name the directory's path.
Result<CacheScan> scanCache(const CacheRootPtr& root);

// scanCache of the directory at `baseDir`, opened for it (without the
// checks of CacheRoot::open).
Result<CacheScan> scanCache(const std::string& baseDir);

// The name links now in "bin" below `dir` that lead to content of the
// cache there, as the digests they name; for a last look before content is
// removed.
Result<std::vector<std::string>> linkedDigests(const Dir& dir);

// The current time, ns since the epoch, on the clock of file times.
int64_t nowNs();

}  // namespace lumbrel
