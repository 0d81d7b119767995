#include "cache/cache.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <utility>
#include <vector>

#include "base/path.h"
#include "base/trace.h"
#include "cache/fs_cache.h"
#include "cache/mem_cache.h"
#include "warm/location.h"

namespace lumbrel {

Result<std::string> findNearestDir(const std::string& start) {
  // The path reached is never longer than the one given, or ".".
  std::string path(start.size() + 2, '\0');
  size_t len = 0;
  int rc = lite::findNearestDir(lite::Str(start.data(), start.size()),
                                path.data(), path.size(), &len);
  path.resize(len);
  if (rc == 0) return path;
  if (rc == lite::kNotDirectory) {
    return std::unexpected(
        makeError("expected " + path + " to be a directory"));
  }
  return std::unexpected(fileError("stat", path, rc));
}

bool execAllowedOnFs(const std::string& path) {
  std::string nearest(path.size() + 2, '\0');
  return lite::execAllowedOnFs(path.c_str(), nearest.data(), nearest.size());
}

std::string findCacheDir(lite::CacheDirFacts* facts, int from,
                         bool readOnlyToo) {
  // As much room as this environment's candidates need (not the most any
  // could need): less memory to clear.
  std::string dir(lite::cacheDirBufferSize(environ), '\0');
  lite::CacheDirFacts found;
  dir.resize(lite::findCacheDir(environ, dir.data(), dir.size(), &found, from,
                                -1, readOnlyToo));
  if (facts != nullptr) {
    *facts = found;
  } else if (found.fd >= 0) {
    ::close(found.fd);
  }
  return dir;
}

namespace {

// The candidate cache directories as findCacheDir tries them: what each is
// called, and its path (empty when its variable is not set).
std::vector<std::pair<std::string, std::string>> candidates() {
  auto under = [](const char* var,
                  std::initializer_list<std::string_view> rest) -> std::string {
    const char* value = ::getenv(var);
    if (value == nullptr) return "";
    std::string path = value;
    for (std::string_view e : rest) path = joinPath({path, e});
    return path;
  };
  const char* xdg = ::getenv("XDG_CACHE_HOME");
  return {
      {"$XDG_CACHE_HOME/lumbrel", xdg != nullptr && *xdg != '\0'
                                      ? under("XDG_CACHE_HOME", {"lumbrel"})
                                      : ""},
      {"$HOME/.cache/lumbrel", under("HOME", {".cache", "lumbrel"})},
      {"$TMPDIR/lumbrel", under("TMPDIR", {"lumbrel"})},
      {"/tmp/lumbrel", "/tmp/lumbrel"},
      {"/.lumbrel", "/.lumbrel"},
  };
}

// Why the candidate `dir` cannot hold the cache, for the trace. A `shared`
// one is made only in its existing parent, one below `home` (not empty)
// only when that exists.
std::string skipReason(const std::string& dir, bool shared,
                       const std::string& home) {
  if (dir.empty()) return "its variable is not set";
  if (dir[0] != '/') return dir + " is not an absolute path";
  std::string scratch(dir.size() + 16, '\0');
  bool complete;
  std::string nearest = dir;
  switch (lite::checkCacheTree(lite::Str(dir.data(), dir.size()), ::geteuid(),
                               scratch.data(), scratch.size(), &complete)) {
    case lite::DirState::kRefused:
      return std::string(scratch.c_str()) +
             " is not a directory that only the user owns and can write "
             "(or cannot be examined)";
    case lite::DirState::kOwn:
      break;
    case lite::DirState::kMissing: {
      auto found = findNearestDir(parentPath(dir));
      if (!found) return found.error().message();
      if (shared && *found != parentPath(dir)) {
        return parentPath(dir) + " does not exist (and is not made)";
      }
      if (!home.empty() && found->size() < home.size()) {
        return "the home directory " + home +
               " does not exist (and is not made)";
      }
      nearest = *found;
      struct stat st;
      if (::stat(nearest.c_str(), &st) == 0 &&
          !lite::mayMakeCacheIn(st, ::geteuid())) {
        return nearest + " belongs to another user";
      }
    }
  }
  if (::access(nearest.c_str(), W_OK | X_OK) != 0) {
    return "no write and search permission on " + nearest + " (" +
           sysErrorText(errno) + ")";
  }
  struct statvfs fs;
  if (::statvfs(nearest.c_str(), &fs) == 0) {
    if (fs.f_flag & ST_RDONLY) return nearest + " is on a read-only mount";
    if (fs.f_flag & ST_NOEXEC) return nearest + " is on a noexec mount";
  }
  return "not usable";
}

// The text of a mode's bits that let others than the owner write.
std::string writableBy(mode_t mode) {
  const bool group = (mode & S_IWGRP) != 0, others = (mode & S_IWOTH) != 0;
  std::string octal(8, '\0');
  octal.resize(
      static_cast<size_t>(::snprintf(octal.data(), octal.size(), "%04o",
                                     static_cast<unsigned>(mode & 07777))));
  return std::string("writable by ") +
         (group && others ? "its group and others"
          : group         ? "its group"
                          : "others") +
         " (mode " + octal + ")";
}

// skipReason of candidate `i` of `list`.
std::string candidateSkipReason(
    const std::vector<std::pair<std::string, std::string>>& list, int i) {
  const char* home = ::getenv("HOME");
  return skipReason(
      list[i].second, lite::isSharedCandidate(i),
      lite::isHomeCandidate(i) && home != nullptr ? cleanPath(home) : "");
}

// Tells the trace which candidates before `chosen` (all of them for -1)
// were passed over, and why.
void traceSkipped(int from, int chosen) {
  auto list = candidates();
  int end = chosen < 0 ? static_cast<int>(list.size()) : chosen;
  for (int i = from; i < end; ++i) {
    trace::line("cache candidate " + list[i].first +
                " skipped: " + candidateSkipReason(list, i));
  }
}

}  // namespace

namespace {

// The directory cache that selectCache uses, chosen and set up: null when
// no candidate is usable. A cache it has just made keeps its new
// directories to be flushed with the first thing it files.
Result<std::unique_ptr<fsCache>> setUpFSCache() {
  for (int from = 0;;) {
    lite::CacheDirFacts facts;
    std::string dir = findCacheDir(&facts, from);
    if (trace::on()) traceSkipped(from, dir.empty() ? -1 : facts.candidate);
    if (dir.empty()) return nullptr;
    trace::line("cache: " + dir + (facts.ready ? "" : " (to be set up)"));
    // One that an earlier run set up has just been checked as it is,
    // through the descriptor that it is used through.
    if (facts.ready) {
      auto root = CacheRoot::adopt(dir, facts.fd);
      if (root) return std::make_unique<fsCache>(std::move(*root));
      trace::line("cache " + dir + " skipped: " + root.error().message());
      from = facts.candidate + 1;
      continue;
    }
    if (facts.fd >= 0) ::close(facts.fd);
    // A directory in a place that other users share is for the user alone.
    auto fs = newFSCache(dir, facts.shared ? 0700 : 0755);
    if (fs) return std::move(*fs);
    if (!as<ForeignCacheDirError>(fs.error())) {
      return std::unexpected(fs.error());
    }
    trace::line("cache " + dir + " skipped: " + fs.error().message());
    from = facts.candidate + 1;
  }
}

}  // namespace

std::string namedCacheRefusal() {
  const char* xdg = ::getenv("XDG_CACHE_HOME");
  if (xdg == nullptr || *xdg == '\0') return "";
  const std::string dir = joinPath({xdg, "lumbrel"});
  if (dir[0] != '/') return "";
  std::string scratch(dir.size() + 16, '\0');
  bool complete;
  const uid_t uid = ::geteuid();
  if (lite::checkCacheTree(lite::Str(dir.data(), dir.size()), uid,
                           scratch.data(), scratch.size(),
                           &complete) != lite::DirState::kRefused) {
    return "";
  }
  // The checks were made through a descriptor; this second look at the
  // path only words the message.
  const std::string failed = scratch.c_str();
  std::string why, fix;
  struct stat st;
  if (::lstat(failed.c_str(), &st) != 0) {
    why = failed + " cannot be examined (" + sysErrorText(errno) + ")";
    fix =
        "make it searchable, or set XDG_CACHE_HOME to a directory of your "
        "own";
  } else if (!S_ISDIR(st.st_mode)) {
    why = failed +
          (S_ISLNK(st.st_mode) ? " is a symbolic link" : " is not a directory");
    fix =
        "replace it with a directory of your own, or set XDG_CACHE_HOME "
        "to one";
  } else if (st.st_uid != uid) {
    why = failed + " belongs to user " + std::to_string(st.st_uid) +
          ", not to this user (" + std::to_string(uid) + ")";
    fix = "chown -R " + std::to_string(uid) + " " + dir +
          " (as root), or set XDG_CACHE_HOME to a directory of your own";
  } else {
    why = failed + " is " + writableBy(st.st_mode);
    fix = "chmod -R go-w " + dir;
  }
  return "cache directory " + dir +
         " (from XDG_CACHE_HOME) passed over: " + why + "; fix: " + fix;
}

std::vector<std::string> candidateRefusals(int from) {
  auto list = candidates();
  std::vector<std::string> lines;
  for (int i = from; i < static_cast<int>(list.size()); ++i) {
    lines.push_back(list[i].first + ": " + candidateSkipReason(list, i));
  }
  return lines;
}

std::unique_ptr<cache> readOnlyCache() {
  lite::CacheDirFacts facts;
  std::string dir = findCacheDir(&facts, 0, true);
  if (dir.empty()) return nullptr;
  if (!facts.readOnly) {
    if (facts.fd >= 0) ::close(facts.fd);
    return nullptr;
  }
  auto root = CacheRoot::adopt(dir, facts.fd);
  if (!root) return nullptr;
  trace::line("cache: " + dir + " (read-only)");
  return std::make_unique<fsCache>(std::move(*root));
}

Result<std::string> setUpCacheDir() {
  auto fs = setUpFSCache();
  if (!fs) return std::unexpected(fs.error());
  return *fs ? (*fs)->baseDir() : std::string();
}

Result<std::unique_ptr<cache>> selectCache() {
  auto fs = setUpFSCache();
  if (!fs) return std::unexpected(fs.error());
  if (*fs) return std::unique_ptr<cache>(std::move(*fs));
  if (Error err = probeSyscalls()) return std::unexpected(err);
  trace::line("cache: in memory, no directory can hold executables");
  return std::unique_ptr<cache>(newMemCache());
}

}  // namespace lumbrel
