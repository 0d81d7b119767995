// The publisher's record of the files it has hashed: for each file, what
// stat told of it (size, modification and change time to the nanosecond,
// inode and device) and the digest of the bytes it held then, so that a
// publish that changes nothing need not read them again.
//
// The record lives beside the tree, in a directory of the publisher's own
// that the server has no use for (kRecordDir, mode 0700, the file 0600),
// and is written whole and renamed into place. It is a cache, never a
// source of truth: a record that is missing, too large, does not parse, or
// was written for another directory is taken as empty, and a file whose
// stat differs in any field from its entry is hashed again. A file changed
// within the same tick of the file system's clock as the moment it was
// seen could keep its times, so files seen that fresh are not recorded
// (they are hashed again next time).
#pragma once

#include <stdint.h>
#include <sys/stat.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace lumbrel {

// The directory of the record below a publish directory, and its file.
inline constexpr const char* kRecordDir = ".lumbrel-publish";
inline constexpr const char* kRecordFile = ".lumbrel-publish/record";

// The most bytes of a record that are read; a larger one is ignored.
inline constexpr size_t kRecordMaxBytes = 16 << 20;

// What stat tells of a file that changes when its bytes may have.
struct StatStamp {
  uint64_t dev = 0;
  uint64_t ino = 0;
  int64_t size = 0;
  int64_t mtimeNs = 0;
  int64_t ctimeNs = 0;
  bool operator==(const StatStamp&) const = default;
};

// The stamp of `st`.
StatStamp stampOf(const struct stat& st);

// The wall clock in nanoseconds, to tell when a stamp was taken.
int64_t recordClockNs();

// Whether a file with `stamp`, seen at `seenAtNs`, changed so recently that
// a change in the same tick of its file system's clock would leave the
// same times: within 50 ms, or 2 s where the times hold whole seconds only.
bool tooFresh(const StatStamp& stamp, int64_t seenAtNs);

class PublishRecord {
 public:
  // An empty record of the directory with `treeDev` and `treeIno`.
  PublishRecord(uint64_t treeDev = 0, uint64_t treeIno = 0)
      : treeDev_(treeDev), treeIno_(treeIno) {}

  // The record of the publish directory `dir`: empty when there is none,
  // or it cannot be used (see above). Never fails.
  static PublishRecord load(const std::string& dir);

  // The record that `text` holds for the directory with `treeDev` and
  // `treeIno`; empty when it does not parse or names another directory.
  static PublishRecord decode(std::string_view text, uint64_t treeDev,
                              uint64_t treeIno);

  // The text of the record (decode reads it back).
  std::string encode() const;

  // Writes the record to the publish directory `dir` (replaced whole), as
  // the record of that directory, unless it holds what was read there. A
  // failure is only a slower next publish, so the caller may ignore it.
  Error save(const std::string& dir);

  // The digest recorded for the file `key` (an absolute path for a file
  // outside the tree, the path below the publish directory for one in
  // it), when it was recorded with exactly `stamp`.
  std::optional<std::string> digestOf(const std::string& key,
                                      const StatStamp& stamp) const;

  // Records that the file `key`, with `stamp` when it was seen at
  // `seenAtNs`, held bytes with `digest` (for a compressed copy: decoded
  // to them). Not recorded, and its entry dropped, when it was too fresh
  // or the key cannot be written (a line break).
  void note(const std::string& key, const StatStamp& stamp,
            const std::string& digest, int64_t seenAtNs);

  // Drops the entry of `key`.
  void forget(const std::string& key);

  size_t size() const { return entries_.size(); }

  // How many lookups digestOf answered.
  size_t hits() const { return hits_; }

 private:
  struct Entry {
    StatStamp stamp;
    std::string digest;
  };
  uint64_t treeDev_ = 0;
  uint64_t treeIno_ = 0;
  std::map<std::string, Entry> entries_;
  // The text it was loaded from, to write nothing when nothing changed.
  std::string loaded_;
  mutable size_t hits_ = 0;
};

}  // namespace lumbrel
