/*
 * Takes stock of a cache directory by walking it once and sorting what it finds into name links,
 * content files, temporary files and unknown paths. scanCache runs a Scanner whose scanTop hands
 * each known subdirectory to its own method; all of them append to the one CacheScan. Only then is
 * the index read, and judge() runs last because it combines the links, the contents and the index.
 * An entry that can no longer be examined after it was listed is skipped, while a failed directory
 * listing ends the scan. linkedDigests repeats just the link part, with the same test for what
 * counts as content.
 */
#include "cachetool/scan.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include "base/fs.h"
#include "base/layout.h"
#include "base/path.h"
#include "base/sha256.h"
#include "cache/cache_dir.h"
#include "cache/index_file.h"
#include "index/signature.h"

namespace lumbrel {
namespace {

// The cast comes before the multiplication so that it is done in 64 bits even where time_t is
// narrower. 2 s and 5 ns give 2000000005.
int64_t toNs(const struct timespec& t) {
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

FileStamp stampOf(const struct stat& st) {
  return FileStamp{st.st_dev, st.st_ino, toNs(st.st_mtim)};
}

bool allDigits(std::string_view s) {
  // all_of is true for an empty range, so the emptiness test is what keeps a bare "index-" from
  // counting as a temporary name.
  return !s.empty() && std::all_of(s.begin(), s.end(),
                                   [](char c) { return c >= '0' && c <= '9'; });
}

// Whether `name` is the temporary name of a replacement of the index, its
// signature file or its validator: the file's name, "-" and a number.
bool isIndexReplacement(std::string_view name) {
  for (std::string_view file :
       {kCacheIndexFile, kCacheSignatureFile, kCacheValidatorFile}) {
    // The length test comes first and keeps the index into `name` in range. "index-42" matches;
    // "index.sig-7" fails against "index", where a "." follows, and matches the signature file's
    // name instead.
    if (name.size() > file.size() && name.starts_with(file) &&
        name[file.size()] == '-' && allDigits(name.substr(file.size() + 1))) {
      return true;
    }
  }
  return false;
}

// Upper-case digits do not count, so a directory "AB" ends up among the unknown files.
bool isHexPair(std::string_view s) {
  return s.size() == 2 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// An inode number is unique only within its device, so both must agree.
bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The digest whose content path in the cache `dir` (whose status is
// `base`) the link text `target` of a link in its "bin" names (a relative
// target, an absolute path); empty when it names anything else.
std::string contentDigestOf(const Dir& dir, const std::string& target,
                            const struct stat& base) {
  if (target.empty()) return "";
  // A relative target is taken below `dir`, from "bin".
  std::string path =
      target[0] == '/' ? cleanPath(target) : joinPath({"bin", target});
  // The path is taken apart from its end: for "../sha256/ab/ab12..." the digest is the last
  // element, "ab" the directory above it, "sha256" the store, and what remains has to be the cache
  // directory itself.
  std::string digest = lastElement(path);
  if (!isDigestText(digest)) return "";
  std::string fanOut = parentPath(path);
  if (lastElement(fanOut) != digest.substr(0, 2)) return "";
  std::string store = parentPath(fanOut);
  if (lastElement(store) != kContentDir) return "";
  // The directory is compared by identity, not by spelling, so an absolute target that reaches the
  // cache by another route, such as a symbolic link, still counts. Flag 0 makes stat follow links.
  auto st = dir.stat(parentPath(store), 0);
  if (!st || !sameFile(*st, base)) return "";
  // Whether the content file exists is not checked here; a link to missing content keeps its
  // digest and so becomes broken rather than foreign.
  return digest;
}

}  // namespace

std::optional<FileStamp> fileStamp(const Dir& dir, const std::string& rel) {
  auto st = dir.stat(rel);
  if (!st) return std::nullopt;
  return stampOf(*st);
}

std::optional<FileStamp> fileStamp(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return stampOf(st);
}

namespace {

// Whether `name` in "bin" is the temporary name of a link replacement.
bool isLinkTemp(const std::string& name) {
  // The prefix has six characters, so ".link-12" leaves "12" to be tested.
  return name.starts_with(".link-") && allDigits(name.substr(6));
}

struct Scanner {
  // Both references belong to the caller, so a Scanner must not outlive the scan and the directory
  // it was made with.
  CacheScan& scan;
  const Dir& dir;    // the cache directory
  struct stat base;  // of `dir`

  void unknown(std::string relPath) {
    scan.unknown.push_back(std::move(relPath));
  }

  void temp(std::string relPath, const struct stat& st) {
    TempEntry t;
    t.relPath = std::move(relPath);
    t.size = st.st_size;
    t.stamp = stampOf(st);
    scan.temporaries.push_back(std::move(t));
  }

  Error scanTop() {
    auto entries = listDirectory(dir, "");
    if (!entries) return entries.error();
    for (const std::string& name : *entries) {
      auto found = dir.stat(name);
      if (!found) continue;  // gone meanwhile
      const struct stat& st = *found;
      bool isDir = S_ISDIR(st.st_mode);
      bool file = S_ISREG(st.st_mode);
      Error err;
      // Name and type must both fit. Since stat does not follow links here, a "bin" that is a
      // plain file or a link to a directory is listed as unknown and not entered.
      if (name == "bin" && isDir) {
        err = scanBin();
      } else if (name == kContentDir && isDir) {
        err = scanStore();
      } else if (name == "tmp" && isDir) {
        err = scanTmp();
      } else if (name == kCacheIndexFile && file) {
        // Only presence and size are noted; scanCache decodes the index after the walk.
        scan.indexFile = true;
        scan.indexSize = st.st_size;
      } else if ((name == kCacheSignatureFile || name == kCacheValidatorFile) &&
                 file) {
        // The signature file and the validator of the index: kept with it.
      } else if (file && isIndexReplacement(name)) {
        temp(name, st);
      } else {
        unknown(name);
      }
      if (err) return err;
    }
    return Error();
  }

  Error scanBin() {
    auto entries = listDirectory(dir, "bin");
    if (!entries) return entries.error();
    for (const std::string& name : *entries) {
      std::string rel = "bin/" + name;
      auto st = dir.stat(rel);
      if (!st) continue;
      if (!S_ISLNK(st->st_mode)) {
        unknown(rel);
        continue;
      }
      // This has to precede the handling of names, or a half-finished replacement would be
      // reported as a tool.
      if (isLinkTemp(name)) {
        temp(rel, *st);
        continue;
      }
      auto target = dir.readlink(rel);
      if (!target) continue;  // replaced by something else meanwhile
      NameEntry e;
      e.name = name;
      e.relPath = rel;
      e.target = *target;
      e.digest = contentDigestOf(dir, e.target, base);
      // This second stat follows the link, unlike the one above. If it fails, the size keeps its
      // default of -1.
      if (auto to = dir.stat(rel, 0)) {
        e.size = to->st_size;
        // A directory can pass the X_OK test too, hence the check for a regular file.
        e.runnable = S_ISREG(to->st_mode) && dir.accessible(rel, X_OK);
      } else {
        e.dangling = true;
      }
      scan.names.push_back(std::move(e));
    }
    return Error();
  }

  Error scanStore() {
    auto fans = listDirectory(dir, kContentDir);
    if (!fans) return fans.error();
    for (const std::string& fan : *fans) {
      std::string fanDir = joinPath({kContentDir, fan});
      auto st = dir.stat(fanDir);
      if (!st) continue;
      if (!S_ISDIR(st->st_mode) || !isHexPair(fan)) {
        unknown(fanDir);
        continue;
      }
      auto entries = listDirectory(dir, fanDir);
      if (!entries) return entries.error();
      for (const std::string& name : *entries) {
        std::string rel = joinPath({fanDir, name});
        st = dir.stat(rel);
        if (!st) continue;
        // The file must lie in the directory of its own first two digits, as contentDigestOf
        // demands of links; "ab12..." below "cd" is unknown.
        if (!S_ISREG(st->st_mode) || !isDigestText(name) ||
            !name.starts_with(fan)) {
          unknown(rel);
          continue;
        }
        ContentEntry c;
        c.digest = name;
        c.relPath = rel;
        c.size = st->st_size;
        c.stamp = stampOf(*st);
        scan.contents.push_back(std::move(c));
      }
    }
    return Error();
  }

  Error scanTmp() {
    auto entries = listDirectory(dir, "tmp");
    if (!entries) return entries.error();
    for (const std::string& name : *entries) {
      auto st = dir.stat("tmp/" + name);
      if (!st) continue;
      if (S_ISREG(st->st_mode)) {
        temp("tmp/" + name, *st);
      } else {
        unknown("tmp/" + name);
      }
    }
    return Error();
  }

  // Measures every link against the index and counts each content's links.
  void judge() {
    std::map<std::string, ContentEntry*> byDigest;
    // The map points into scan.contents, so nothing may be added to that vector while it is in
    // use.
    for (ContentEntry& c : scan.contents) byDigest[c.digest] = &c;
    for (NameEntry& e : scan.names) {
      if (scan.index) {
        auto p = scan.index->Programs.find(e.name);
        if (p != scan.index->Programs.end()) e.indexDigest = p->second.SHA256;
      }
      if (!e.digest.empty()) {
        auto c = byDigest.find(e.digest);
        // Several names may share one content file and each adds one. The counts start at 0 and
        // are not reset, so judge() must run only once per scan.
        if (c != byDigest.end()) ++c->second->links;
      }
      // The first test that applies decides: a link whose digest differs from the index's and
      // whose content is not executable is broken, not outdated.
      if (e.digest.empty()) {
        e.state = LinkState::kForeign;
      } else if (!e.runnable) {
        e.state = LinkState::kBroken;
      } else if (e.indexDigest.empty()) {
        e.state = LinkState::kUnlisted;
      } else if (e.indexDigest != e.digest) {
        e.state = LinkState::kOutdated;
      } else {
        e.state = LinkState::kCurrent;
      }
    }
  }
};

}  // namespace

const char* linkStateName(LinkState state) {
  switch (state) {
    case LinkState::kCurrent:
      return "current";
    case LinkState::kOutdated:
      return "outdated";
    case LinkState::kUnlisted:
      return "unlisted";
    case LinkState::kBroken:
      return "broken";
    case LinkState::kForeign:
      return "foreign";
  }
  // Reached only by a value outside the enumeration; leaving out a default lets compilers warn
  // when a new state has no name.
  return "?";
}

Result<CacheScan> scanCache(const CacheRootPtr& root) {
  const Dir& dir = root->dir();
  CacheScan scan;
  scan.shownDir = root->shown();
  scan.root = root;
  auto base = dir.stat("");
  if (!base) return std::unexpected(base.error());
  Scanner s{scan, dir, *base};
  if (Error err = s.scanTop()) return std::unexpected(err);
  // With trusted keys, an index counts only with a signature that verifies,
  // as it does for the launcher.
  auto keys = trustedIndexKeys();
  // An empty key list means an unsigned index is accepted. If the keys could not be obtained at
  // all, neither branch runs, the index stays unset and links to executable content come out as
  // unlisted.
  if (keys && keys->empty()) {
    scan.index = readIndexFile(dir, kCacheIndexFile);
  } else if (keys) {
    scan.index =
        readSignedIndexFile(dir, kCacheIndexFile, kCacheSignatureFile, *keys);
  }
  // These two lists are filled from several directories, so walking them gives no overall order.
  std::sort(scan.unknown.begin(), scan.unknown.end());
  std::sort(scan.temporaries.begin(), scan.temporaries.end(),
            [](const TempEntry& a, const TempEntry& b) {
              return a.relPath < b.relPath;
            });
  s.judge();
  return scan;
}

Result<CacheScan> scanCache(const std::string& baseDir) {
  struct stat st;
  if (::stat(baseDir.c_str(), &st) != 0) {
    return std::unexpected(fileError("stat", baseDir, errno));
  }
  auto dir = Dir::open(baseDir);
  if (!dir) return std::unexpected(dir.error());
  // release() passes the descriptor on to the CacheRoot, which the returned scan then shares.
  return scanCache(std::make_shared<const CacheRoot>(baseDir, dir->release()));
}

Result<std::vector<std::string>> linkedDigests(const Dir& dir) {
  auto base = dir.stat("");
  if (!base) return std::unexpected(base.error());
  auto entries = listDirectory(dir, "bin");
  if (!entries) return std::unexpected(entries.error());
  std::vector<std::string> out;
  for (const std::string& name : *entries) {
    // readlink fails for anything but a link, which skips other files without a stat.
    auto target = dir.readlink("bin/" + name);
    if (!target) continue;
    std::string digest = contentDigestOf(dir, *target, *base);
    // Two names for one content file give its digest twice, and links still under a temporary name
    // are included as well.
    if (!digest.empty()) out.push_back(std::move(digest));
  }
  return out;
}

int64_t nowNs() {
  // File times are on the real-time clock; a monotonic clock would make the ages meaningless.
  struct timespec t;
  ::clock_gettime(CLOCK_REALTIME, &t);
  return toNs(t);
}

}  // namespace lumbrel
