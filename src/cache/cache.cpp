#include "cache/cache.h"

#include <unistd.h>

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

std::string findCacheDir(lite::CacheDirFacts* facts, int from) {
  // As much room as this environment's candidates need (not the most any
  // could need): less memory to clear.
  std::string dir(lite::cacheDirBufferSize(environ), '\0');
  dir.resize(lite::findCacheDir(environ, dir.data(), dir.size(), facts, from));
  return dir;
}

Result<std::unique_ptr<cache>> selectCache() {
  for (int from = 0;;) {
    lite::CacheDirFacts facts;
    std::string dir = findCacheDir(&facts, from);
    if (dir.empty()) break;
    // One that an earlier run set up has just been checked as it is.
    if (facts.ready) return std::unique_ptr<cache>(new fsCache(dir));
    // A directory in a place that other users share is for the user alone.
    auto fs = newFSCache(dir, facts.shared ? 0700 : 0755);
    if (fs) return std::unique_ptr<cache>(std::move(*fs));
    if (!as<ForeignCacheDirError>(fs.error())) {
      return std::unexpected(fs.error());
    }
    from = facts.candidate + 1;
  }
  if (Error err = probeSyscalls()) return std::unexpected(err);
  return std::unique_ptr<cache>(newMemCache());
}

}  // namespace lumbrel
