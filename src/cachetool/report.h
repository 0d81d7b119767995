// The `list` report of lumbrel-cache, for people and for scripts.
#pragma once

#include <stdint.h>

#include <string>

#include "cachetool/scan.h"

namespace lumbrel {

// Sums over a scan.
struct CacheTotals {
  int64_t names = 0;
  int64_t contentFiles = 0, contentBytes = 0;
  int64_t unreferencedFiles = 0, unreferencedBytes = 0;
  int64_t temporaryFiles = 0, temporaryBytes = 0;
  int64_t indexBytes = 0;
  int64_t bytes = 0;  // content, temporary files and the index
};

CacheTotals totals(const CacheScan& scan);

// The report as aligned text: the cache directory and index, a table of the
// names (state, size, digest prefix and what is wrong), then unreferenced
// content, temporary files with their ages at `now` (ns since the epoch),
// files the cache does not know, and the totals. Names and paths that hold
// control characters are shown escaped.
std::string listText(const CacheScan& scan, int64_t now);

// The report as one JSON document:
//   {"dir": path, "exists": true,
//    "index": {"present": bool, "tools": count or null},
//    "names": [{"name", "state", "digest", "indexDigest", "size",
//               "target"}],
//    "unreferenced": [{"digest", "path", "size", "age"}],
//    "temporary": [{"path", "size", "age"}],
//    "unknown": [path...],
//    "totals": {"names", "contentFiles", "contentBytes",
//               "unreferencedFiles", "unreferencedBytes", "temporaryFiles",
//               "temporaryBytes", "indexBytes", "bytes"}}
// Paths are relative to "dir"; absent values are null; ages are whole
// seconds at `now`. Text that is not UTF-8 has its bad bytes replaced by
// U+FFFD.
std::string listJson(const CacheScan& scan, int64_t now);

// The JSON document for a cache directory that does not exist yet:
// "exists" false, everything empty.
std::string emptyListJson(const std::string& dir);

}  // namespace lumbrel
