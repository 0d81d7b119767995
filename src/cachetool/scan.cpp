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

int64_t toNs(const struct timespec& t) {
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

FileStamp stampOf(const struct stat& st) {
  return FileStamp{st.st_dev, st.st_ino, toNs(st.st_mtim)};
}

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(),
                                   [](char c) { return c >= '0' && c <= '9'; });
}

// Whether `name` is the temporary name of a replacement of the index, its
// signature file or its validator: the file's name, "-" and a number.
bool isIndexReplacement(std::string_view name) {
  for (std::string_view file :
       {kCacheIndexFile, kCacheSignatureFile, kCacheValidatorFile}) {
    if (name.size() > file.size() && name.starts_with(file) &&
        name[file.size()] == '-' && allDigits(name.substr(file.size() + 1))) {
      return true;
    }
  }
  return false;
}

bool isHexPair(std::string_view s) {
  return s.size() == 2 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The digest whose content path in the cache `base` the link text `target`
// names (a relative target read from `binDir`, an absolute path); empty when
// it names anything else.
std::string contentDigestOf(const std::string& binDir,
                            const std::string& target,
                            const struct stat& base) {
  if (target.empty()) return "";
  std::string path =
      target[0] == '/' ? cleanPath(target) : joinPath({binDir, target});
  std::string digest = lastElement(path);
  if (!isDigestText(digest)) return "";
  std::string fanOut = parentPath(path);
  if (lastElement(fanOut) != digest.substr(0, 2)) return "";
  std::string store = parentPath(fanOut);
  if (lastElement(store) != kContentDir) return "";
  struct stat st;
  if (::stat(parentPath(store).c_str(), &st) != 0 || !sameFile(st, base)) {
    return "";
  }
  return digest;
}

}  // namespace

std::optional<FileStamp> fileStamp(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return stampOf(st);
}

std::optional<FileStamp> fileStamp(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return stampOf(st);
}

namespace {

// Whether `name` in "bin" is the temporary name of a link replacement.
bool isLinkTemp(const std::string& name) {
  return name.starts_with(".link-") && allDigits(name.substr(6));
}

struct Scanner {
  CacheScan& scan;
  struct stat base;
  std::string binDir;  // absolute

  void unknown(std::string relPath) {
    scan.unknown.push_back(std::move(relPath));
  }

  void temp(std::string relPath, const struct stat& st) {
    TempEntry t;
    t.path = joinPath({scan.baseDir, relPath});
    t.relPath = std::move(relPath);
    t.size = st.st_size;
    t.stamp = stampOf(st);
    scan.temporaries.push_back(std::move(t));
  }

  Error scanTop() {
    auto entries = listDirectory(scan.baseDir);
    if (!entries) return entries.error();
    for (const std::string& name : *entries) {
      struct stat st;
      std::string path = joinPath({scan.baseDir, name});
      if (::lstat(path.c_str(), &st) != 0) continue;  // gone meanwhile
      bool dir = S_ISDIR(st.st_mode);
      bool file = S_ISREG(st.st_mode);
      Error err;
      if (name == "bin" && dir) {
        err = scanBin();
      } else if (name == kContentDir && dir) {
        err = scanStore();
      } else if (name == "tmp" && dir) {
        err = scanTmp();
      } else if (name == kCacheIndexFile && file) {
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
    const std::string dir = joinPath({scan.baseDir, "bin"});
    auto entries = listDirectory(dir);
    if (!entries) return entries.error();
    for (const std::string& name : *entries) {
      std::string path = joinPath({dir, name});
      struct stat st;
      if (::lstat(path.c_str(), &st) != 0) continue;
      if (!S_ISLNK(st.st_mode)) {
        unknown("bin/" + name);
        continue;
      }
      if (isLinkTemp(name)) {
        temp("bin/" + name, st);
        continue;
      }
      auto target = readLinkText(path);
      if (!target) continue;  // replaced by something else meanwhile
      NameEntry e;
      e.name = name;
      e.path = path;
      e.target = *target;
      e.digest = contentDigestOf(binDir, e.target, base);
      struct stat to;
      if (::stat(path.c_str(), &to) == 0) {
        e.size = to.st_size;
        e.runnable = S_ISREG(to.st_mode) &&
                     ::faccessat(AT_FDCWD, path.c_str(), X_OK, 0) == 0;
      } else {
        e.dangling = true;
      }
      scan.names.push_back(std::move(e));
    }
    return Error();
  }

  Error scanStore() {
    const std::string dir = joinPath({scan.baseDir, kContentDir});
    auto fans = listDirectory(dir);
    if (!fans) return fans.error();
    for (const std::string& fan : *fans) {
      std::string fanDir = joinPath({dir, fan});
      struct stat st;
      if (::lstat(fanDir.c_str(), &st) != 0) continue;
      if (!S_ISDIR(st.st_mode) || !isHexPair(fan)) {
        unknown(joinPath({kContentDir, fan}));
        continue;
      }
      auto entries = listDirectory(fanDir);
      if (!entries) return entries.error();
      for (const std::string& name : *entries) {
        std::string path = joinPath({fanDir, name});
        if (::lstat(path.c_str(), &st) != 0) continue;
        if (!S_ISREG(st.st_mode) || !isDigestText(name) ||
            !name.starts_with(fan)) {
          unknown(joinPath({kContentDir, fan, name}));
          continue;
        }
        ContentEntry c;
        c.digest = name;
        c.path = path;
        c.size = st.st_size;
        c.stamp = stampOf(st);
        scan.contents.push_back(std::move(c));
      }
    }
    return Error();
  }

  Error scanTmp() {
    const std::string dir = joinPath({scan.baseDir, "tmp"});
    auto entries = listDirectory(dir);
    if (!entries) return entries.error();
    for (const std::string& name : *entries) {
      struct stat st;
      if (::lstat(joinPath({dir, name}).c_str(), &st) != 0) continue;
      if (S_ISREG(st.st_mode)) {
        temp("tmp/" + name, st);
      } else {
        unknown("tmp/" + name);
      }
    }
    return Error();
  }

  // Measures every link against the index and counts each content's links.
  void judge() {
    std::map<std::string, ContentEntry*> byDigest;
    for (ContentEntry& c : scan.contents) byDigest[c.digest] = &c;
    for (NameEntry& e : scan.names) {
      if (scan.index) {
        auto p = scan.index->Programs.find(e.name);
        if (p != scan.index->Programs.end()) e.indexDigest = p->second.SHA256;
      }
      if (!e.digest.empty()) {
        auto c = byDigest.find(e.digest);
        if (c != byDigest.end()) ++c->second->links;
      }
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
  return "?";
}

Result<CacheScan> scanCache(const std::string& baseDir) {
  CacheScan scan;
  scan.baseDir = baseDir;
  scan.shownDir = baseDir;
  Scanner s{scan, {}, ""};
  if (::stat(baseDir.c_str(), &s.base) != 0) {
    return std::unexpected(fileError("stat", baseDir, errno));
  }
  auto bin = absolutePath(joinPath({baseDir, "bin"}));
  if (!bin) return std::unexpected(bin.error());
  s.binDir = *bin;
  if (Error err = s.scanTop()) return std::unexpected(err);
  // With trusted keys, an index counts only with a signature that verifies,
  // as it does for the launcher.
  auto keys = trustedIndexKeys();
  if (keys && keys->empty()) {
    scan.index = readIndexFile(joinPath({baseDir, kCacheIndexFile}));
  } else if (keys) {
    scan.index =
        readSignedIndexFile(joinPath({baseDir, kCacheIndexFile}),
                            joinPath({baseDir, kCacheSignatureFile}), *keys);
  }
  std::sort(scan.unknown.begin(), scan.unknown.end());
  std::sort(scan.temporaries.begin(), scan.temporaries.end(),
            [](const TempEntry& a, const TempEntry& b) {
              return a.relPath < b.relPath;
            });
  s.judge();
  return scan;
}

namespace {

// The path through the descriptor of `root`: /proc/self/fd/FD, which the
// kernel resolves to the open directory itself.
std::string accessPath(const CacheRoot& root) {
  return kOwnDescriptors + std::to_string(root.fd());
}

// `err` with the paths through `root`'s descriptor given as paths below
// the directory's own.
Error shownBelow(const CacheRoot& root, const Error& err) {
  auto* file = dynamic_cast<const FileError*>(err.node());
  if (file == nullptr) return err;
  const std::string access = accessPath(root);
  auto shownPath = [&](const std::string& path) {
    if (path == access) return root.shown();
    if (path.starts_with(access + "/")) {
      return joinPath({root.shown(), path.substr(access.size() + 1)});
    }
    return path;
  };
  return newError<FileError>(file->op(), shownPath(file->path()),
                             shownPath(file->path2()),
                             shownBelow(root, file->cause()));
}

}  // namespace

Result<CacheScan> scanCache(const CacheRootPtr& root) {
  // The scan, and what is removed after it, work with paths: they lead
  // through the descriptor, which needs /proc.
  const std::string access = accessPath(*root);
  struct stat held, named;
  if (::fstat(root->fd(), &held) != 0 || ::stat(access.c_str(), &named) != 0 ||
      held.st_dev != named.st_dev || held.st_ino != named.st_ino) {
    return std::unexpected(newError<ForeignCacheDirError>(
        root->shown(), "cannot be reached through " +
                           std::string(kOwnDescriptors) +
                           " (is /proc mounted?)"));
  }
  auto scan = scanCache(access);
  if (!scan) return std::unexpected(shownBelow(*root, scan.error()));
  scan->shownDir = root->shown();
  scan->root = root;
  return scan;
}

Error shownError(const CacheScan& scan, const Error& err) {
  return scan.root ? shownBelow(*scan.root, err) : err;
}

Result<std::vector<std::string>> linkedDigests(const std::string& baseDir) {
  struct stat base;
  if (::stat(baseDir.c_str(), &base) != 0) {
    return std::unexpected(fileError("stat", baseDir, errno));
  }
  const std::string dir = joinPath({baseDir, "bin"});
  auto binDir = absolutePath(dir);
  if (!binDir) return std::unexpected(binDir.error());
  auto entries = listDirectory(dir);
  if (!entries) return std::unexpected(entries.error());
  std::vector<std::string> out;
  for (const std::string& name : *entries) {
    auto target = readLinkText(joinPath({dir, name}));
    if (!target) continue;
    std::string digest = contentDigestOf(*binDir, *target, base);
    if (!digest.empty()) out.push_back(std::move(digest));
  }
  return out;
}

int64_t nowNs() {
  struct timespec t;
  ::clock_gettime(CLOCK_REALTIME, &t);
  return toNs(t);
}

}  // namespace lumbrel
