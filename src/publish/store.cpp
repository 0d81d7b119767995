/*
 * Stores the content of published tools with its compressed copies, puts the index in place, and
 * notes in the record what was seen. storeAll copies each tool's file into the tree and queues the
 * contents that need compressed copies; compressAll then makes those in parallel once the loop is
 * done. mendCopies deals with copies already there, and trusts a record entry instead of reading a
 * copy whose stamp still matches. recordTree fills that record, so it has to run after the files
 * it notes are in place.
 */
#include "publish/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <memory>

#include "base/fs.h"
#include "base/io.h"
#include "base/layout.h"
#include "base/path.h"
#include "base/sha256.h"
#include "base/trace.h"
#include "publish/compress.h"
#include "publish/status.h"
#include "publish/tree.h"

namespace lumbrel {
namespace {

// The most files whose compressed copies are made at once (each takes two
// processors or more, and brotli's tables take some memory).
constexpr unsigned kFilesAtOnce = 4;

// Puts the compressed copies of the content file `dest` beside it.
Error compressContent(const std::string& dest, const ToolFile& file,
                      const CompressOptions& options, CopyProgress* progress) {
  // One handle serves the positional reads of readAt, while open() gives each caller a reader with
  // a file offset of its own. The lambdas refer to locals here, so `source` must not be used after
  // this returns.
  auto opened = File::open(dest, O_RDONLY | O_CLOEXEC);
  if (!opened) return opened.error();
  const File& samples = *opened;
  CopySource source;
  source.size = static_cast<uint64_t>(file.size);
  source.open = [&]() -> Result<std::unique_ptr<Reader>> {
    auto opened = File::open(dest, O_RDONLY | O_CLOEXEC);
    if (!opened) return std::unexpected(opened.error());
    return std::make_unique<File>(std::move(*opened));
  };
  source.readAt = [&](uint64_t offset, char* buf,
                      size_t len) -> Result<size_t> {
    return preadFile(samples, offset, buf, len);
  };
  return writeCompressedCopies(source, dest, options, progress);
}

// Makes the compressed copies of the content of the tools numbered
// `which`, as many files at once as there are processors (at most
// kFilesAtOnce), with one status line step for all.
Error compressAll(const std::string& dir, const Changes& changes,
                  const std::vector<ToolFile>& files,
                  const std::vector<size_t>& which) {
  if (which.empty()) return Error();
  // Sized before the jobs are made and not resized afterwards, as each job keeps a pointer to its
  // own element.
  std::vector<CopyProgress> progress(which.size());
  std::vector<std::function<Error()>> jobs;
  int64_t total = 0;
  for (size_t j = 0; j < which.size(); ++j) {
    const ToolFile& file = files[which[j]];
    total += file.size;
    const CompressOptions options =
        toolCompression(changes, changes.tools[which[j]]);
    // `j` and `options` are copied because they end with the loop's round; `file` refers to an
    // element of `files`, which outlives the jobs.
    jobs.push_back([&dir, &file, &progress, j, options] {
      return compressContent(contentPath(dir, file.digest), file, options,
                             &progress[j]);
    });
  }
  // Declared after `progress`, so destroyed first: the ticker thread can no longer call the sum
  // when the counters go.
  publishstatus::Step step("compressing",
                           which.size() == 1
                               ? changes.tools[which[0]].name
                               : std::to_string(which.size()) + " tools",
                           total, [&progress] {
                             uint64_t done = 0;
                             for (const CopyProgress& p : progress)
                               done += p.done();
                             return done;
                           });
  return runJobs(jobs, std::min(processorCount(), kFilesAtOnce));
}

// The suffixes of the compressed copies beside `path` that are there but
// are no sound copy of the bytes with `digest` (a copy made of damaged
// bytes, or damaged itself).
Result<std::vector<const char*>> damagedCopies(const std::string& path,
                                               const std::string& rel,
                                               const std::string& digest,
                                               const PublishRecord* record) {
  std::vector<const char*> damaged;
  for (const char* suffix : kCopySuffixes) {
    struct stat st;
    if (::lstat((path + suffix).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      continue;
    }
    // The record holds the digest of the uncompressed content under the copy's name, as recordTree
    // notes it, hence the comparison with `digest` and not with one of the copy's own bytes.
    if (record != nullptr &&
        record->digestOf(rel + suffix, stampOf(st)) == digest) {
      trace::line("publish: " + rel + suffix + ": copy from the record");
      continue;
    }
    // An error means that the copy could not be checked and ends the search; an empty text means a
    // sound copy, and other text a damaged one.
    auto fault = copyFault(path, suffix, digest);
    if (!fault) return std::unexpected(fault.error());
    if (!fault->empty()) damaged.push_back(suffix);
  }
  return damaged;
}

}  // namespace

// With `compress`, damaged copies stay where they are and `rewrite` is called once, however many
// there are: two damaged copies give two notes and one call. Without it, each is removed and
// `rewrite` is not called.
Error mendCopies(const std::string& path, const std::string& rel,
                 const std::string& digest, bool compress,
                 const std::function<Error()>& rewrite,
                 std::vector<std::string>& notes, const PublishRecord* record) {
  auto damaged = damagedCopies(path, rel, digest, record);
  if (!damaged) return damaged.error();
  if (damaged->empty()) return Error();
  for (const char* suffix : *damaged) {
    if (!compress) {
      if (Error err = removeSeenFile(path + suffix)) return err;
    }
    notes.push_back(
        std::string(compress ? "repaired copy " : "removed damaged copy ") +
        rel + suffix);
  }
  return compress ? rewrite() : Error();
}

// `files[i]` must describe `changes.tools[i]`. On failure, `stored` already holds the paths newly
// stored up to then, as it is filled tool by tool.
Error storeAll(const std::string& dir, const Changes& changes,
               const std::vector<ToolFile>& files,
               std::vector<std::string>& stored,
               std::vector<std::string>& notes, const PublishRecord* record) {
  std::vector<size_t> toCompress;
  for (size_t i = 0; i < files.size(); ++i) {
    const std::string& digest = files[i].digest;
    std::string dest = contentPath(dir, digest);
    const std::string rel = contentRelPath(digest);
    std::atomic<uint64_t> read = 0;
    Result<Stored> done;
    {
      // The inner block ends this step before the next one starts, since steps do not nest.
      publishstatus::Step step("copying", changes.tools[i].name, files[i].size,
                               read);
      done = storeContent(changes.tools[i].file, dest, files[i], &read, record,
                          rel);
    }
    if (!done) return done.error();
    if (*done == Stored::kStored) stored.push_back(dest);
    if (*done == Stored::kRepaired) {
      notes.push_back("repaired content " + digest);
    }
    // Each content once, also when two tools share it.
    auto rewrite = [&] {
      // Two jobs for one digest would write the same copies at the same time. When files 0 and 2
      // share a digest, only 0 is queued.
      if (std::none_of(toCompress.begin(), toCompress.end(),
                       [&](size_t j) { return files[j].digest == digest; })) {
        toCompress.push_back(i);
      }
      return Error();
    };
    Error err;
    const CompressOptions options = toolCompression(changes, changes.tools[i]);
    if (options.any()) {
      // Content just stored or repaired gets new copies without a look at the old ones, which may
      // come from other bytes. Only content found intact with its wanted copies there has them
      // checked.
      if (*done != Stored::kPresent || !hasCompressedCopies(dest, options)) {
        err = rewrite();
      } else {
        err = mendCopies(dest, rel, digest, true, rewrite, notes, record);
      }
    } else if (*done == Stored::kRepaired) {
      err = removeCompressedCopies(dest);
    } else {
      // No copies are wanted, yet sound ones may stay; only damaged ones are removed.
      err = mendCopies(dest, rel, digest, false, rewrite, notes, record);
    }
    if (err) return err;
  }
  return compressAll(dir, changes, files, toCompress);
}

// The copies are written before the index, so when one fails the old index is still in place.
Error saveIndexWithCopies(const std::string& index, const std::string& document,
                          const CompressOptions& compress) {
  if (Error err = makeDirs(parentPath(index))) return err;
  CopySource source;
  source.size = document.size();
  source.open = [&]() -> Result<std::unique_ptr<Reader>> {
    return std::make_unique<StringReader>(document);
  };
  Error err = writeCompressedCopies(source, index, compress);
  if (err) return err;
  return saveIndex(index, document);
}

// For the index only its copies are noted, not the file itself. Files that are gone, or are not
// regular files, lose their entry.
void recordTree(const std::string& dir, const std::vector<ToolFile>& files,
                const std::string& index, const std::string& rel,
                const std::string& document, PublishRecord& record) {
  struct Seen {
    std::string key, path, digest;
  };
  std::vector<Seen> seen;
  auto withCopies = [&](const std::string& key, const std::string& path,
                        const std::string& digest, bool self) {
    if (self) seen.push_back({key, path, digest});
    for (const char* suffix : kCopySuffixes) {
      seen.push_back({key + suffix, path + suffix, digest});
    }
  };
  for (const ToolFile& file : files) {
    if (file.digest.empty()) continue;
    withCopies(contentRelPath(file.digest), contentPath(dir, file.digest),
               file.digest, true);
  }
  withCopies(rel, index, sha256Hex(document), false);
  // Files written a moment ago are too fresh to be noted; a short wait
  // lets them be, where the file system's times are fine-grained.
  for (int round = 0; round < 2; ++round) {
    // Taken before the files are looked at, so a change made during the round is not older than
    // `seenAt`.
    const int64_t seenAt = recordClockNs();
    int64_t wait = 0;
    for (const Seen& one : seen) {
      struct stat st;
      if (::lstat(one.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        record.forget(one.key);
        continue;
      }
      const StatStamp stamp = stampOf(st);
      // A change time on a whole second is taken as a sign of coarse file times, where a short
      // wait would not help; such a file goes straight to note().
      if (round == 0 && tooFresh(stamp, seenAt) &&
          stamp.ctimeNs % 1'000'000'000 != 0) {
        // Waits until the newest stamp is 51 ms old: a file changed 10 ms before `seenAt` gives 41
        // ms. The largest wait of all files counts.
        wait = std::max(
            wait, std::max(stamp.ctimeNs, stamp.mtimeNs) + 51'000'000 - seenAt);
        // Forgotten now, so no earlier entry remains if the loop ends without a second round.
        record.forget(one.key);
        continue;
      }
      record.note(one.key, stamp, one.digest, seenAt);
    }
    // Stamps more than 9 ms ahead of the clock give over 60 ms and are not waited for. The second
    // round leaves `wait` at 0 and ends here too.
    if (wait <= 0 || wait > 60'000'000) break;
    const struct timespec pause = {0, static_cast<long>(wait)};
    nanosleep(&pause, nullptr);
  }
}

}  // namespace lumbrel
