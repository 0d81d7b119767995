// The work of lumbrel-cache on a directory cache: update, verify, prune.
//
// Launchers may run at the same time. Links are replaced by rename, never
// removed and made again; files younger than the age threshold may belong
// to downloads under way and are kept, and so are lock files, partial
// downloads and their records while a process holds their lock (prune
// takes each without waiting, and removes them under it); every removal
// looks again at what it removes just before, so that a file a launcher
// has put in place since the scan is left alone.
#pragma once

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "base/subcommand.h"
#include "cache/fs_cache.h"
#include "cachetool/scan.h"
#include "fetch/hosts.h"

namespace lumbrel {

// Downloads the index once into `c` (as the launcher does: retried, with the
// launcher's messages), then brings each of `names` (every linked name when
// empty) to the index's digest: content not held yet is downloaded without
// linking, then the link is replaced in one step. Reports one line per
// change (changeLine's: "NAME: OLD -> NEW" of digest prefixes, with the
// versions when known). A name the index lacks has
// been withdrawn: its link is removed, with its content when no other name
// links it (as removeNames does), and reported ("NAME: withdrawn from the
// index, removed"); with `keepWithdrawn` it is left alone ("NAME: not in
// the index, left alone"). With `dryRun` the index is downloaded into
// memory only and nothing in the cache changes; the lines say what would
// change ("would update NAME: OLD -> NEW", "would remove NAME: withdrawn
// from the index"). Returns 0, or 1 when the index download or any name
// failed or a given name is not linked.
int update(fsCache& c, const CacheScan& scan, HostList& hosts,
           const std::vector<std::string>& names, const Output& output,
           bool dryRun = false, bool keepWithdrawn = false);

// Hashes every content file of the scan and compares the result with its
// name; reports each mismatch and each link whose content is missing. With
// `repair` (the directory cache over the scanned directory), removes the
// corrupt content, then downloads from `hosts` by its digest what a link
// needs again (the content removed, and missing content); the links whose
// content could not be had again are removed. Without `repair`, returns 1
// when it found any problem; with it, when anything could not be repaired;
// and 1 whenever it could not read or remove a file; 0 otherwise.
int verify(const CacheScan& scan, fsCache* repair, HostList& hosts,
           const Output& output);

struct PruneOptions {
  int64_t olderThan = int64_t{3600} * 1000000000;  // ns
  bool dryRun = false;
  bool all = false;
};

// One thing prune removes.
struct Removal {
  std::string relPath;  // below the cache directory
  std::string what;     // "temporary file", "dangling link", ...
  int64_t size = 0;     // bytes freed (0 for links)
  enum Kind { kLink, kContent, kTemporary, kIndex } kind = kTemporary;
  std::string target;  // links: the link text seen by the scan
  FileStamp stamp;     // files: as the scan saw them
  std::string digest;  // content
};

// What prune removes, in the order it removes it: dangling links and links
// that lead outside the cache (with `all`, every link), content that no
// link refers to and that is at least `olderThan` old at `now` (with `all`,
// all content), temporary files at least `olderThan` old, and with `all`
// the index. `kept`, when not null, receives the number of files left
// alone only because they are younger than `olderThan`.
std::vector<Removal> planPrune(const CacheScan& scan,
                               const PruneOptions& options, int64_t now,
                               int64_t* kept = nullptr);

// Carries out planPrune (or with dryRun only reports it): one line per
// removal, the bytes freed, how many files were kept for being younger
// than the threshold, and how many for a download under way (a lock file,
// partial download or record whose lock a process holds). Returns 1 when a
// removal failed, else 0.
int prune(const CacheScan& scan, const PruneOptions& options, int64_t now,
          const Output& output);

// Unlinks each of `names` (given once each). With `withContent`, the
// content that a removed link led to goes too when no other name links it
// (looked at again just before), else it stays until prune. A name that is
// not a tool name or not linked is reported and the others are still
// removed. With `dryRun` nothing changes; the lines say what would be
// removed. Returns 0, or 1 when any name was refused or could not be
// removed.
int removeNames(const CacheScan& scan, const std::vector<std::string>& names,
                bool dryRun, bool withContent, const Output& output);

}  // namespace lumbrel
