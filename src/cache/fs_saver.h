// The store of downloads into the directory cache, and the partial
// downloads that a later run may continue, with their records.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/background_writer.h"
#include "base/fs.h"
#include "base/sha256.h"
#include "cache/cache.h"
#include "cache/cache_dir.h"

namespace lumbrel {

// The store of one download into the directory cache: streams into a new
// file in "tmp" while hashing (unnamed where the file system allows, see
// NewFile); Finalize flushes it, files it under its digest and links the
// name `destSymlinkName` in "bin" to it (nothing when that is empty), all
// below `root`. The directories in
// `unsynced`, and those that filing the content changes, are flushed
// before the link is made.
//
// A download that may be continued by a later run (keepPartial, under the
// turn of its digest) is written to "tmp"/DIGEST".partial" instead, beside
// its record "tmp"/DIGEST".resume" (see partialRecordText); Abandon, and
// the end of the process, leave both for takePartial. A download of no
// more than partialBound allows is kept so. The saver holds an exclusive
// flock(2) on that file from before it has the name until it is done with
// it, and takes over an earlier run's only when no other process holds
// one: so no two savers write it, even when one lost the turn of the
// digest (its lock file removed under it), and Finalize files the file it
// wrote itself, through its descriptor, whatever the name leads to.
class fsCacheSaver : public cacheSaver {
 public:
  fsCacheSaver(NewFile file, std::string destSymlinkName, CacheRootPtr root,
               std::string expectedDigest,
               std::shared_ptr<DirSyncs> unsynced = nullptr);
  ~fsCacheSaver() override;

  void Abandon() override;
  Error Finalize() override;
  WriteResult Write(const char* data, size_t len) override;
  void keepPartial(const PartialRecord& record) override;
  std::optional<HeldPartial> takePartial() override;
  void Discard() override;

 private:
  enum class State { kOpen, kFinished, kAbandoned };

  // Counts into the digest, or writes to the file, the bytes that relay_
  // passes on.
  class Sink : public Writer {
   public:
    Sink(fsCacheSaver& saver, bool hash) : saver_(saver), hash_(hash) {}
    WriteResult write(const char* data, size_t len) override;

   private:
    fsCacheSaver& saver_;
    bool hash_;
  };

  // Removes the partial download of the digest and its record.
  void removePartial();
  // Takes `file` instead of the one written so far (nothing yet).
  void replaceFile(NewFile file);

  // Gives up the file written so far: removes it, or for the digest's
  // partial download leaves the name to removePartial.
  void dropFile();

  std::optional<NewFile> file_;
  // While keeping_: the partial download open for reading, with the
  // exclusive flock that no other saver writes it without.
  std::optional<File> held_;
  int64_t bytes_ = 0;     // held and written, of the content
  int64_t keepUpTo_ = 0;  // the record's length: more is not kept
  std::string destSymlinkName_;
  CacheRootPtr root_;
  std::unique_ptr<Sha256> hash_;
  std::string expectedDigest_;
  std::shared_ptr<DirSyncs> unsynced_;
  State state_ = State::kOpen;
  bool written_ = false;  // whether a Write has come
  bool keeping_ = false;  // whether the file is the digest's partial download
  // Writes are hashed and written on threads of their own while the caller
  // receives the next bytes; the saver waits for them (flush or stop)
  // before it uses the hash or the file itself.
  Sink hashing_{*this, true};
  Sink writing_{*this, false};
  BackgroundWriter relay_{{&hashing_, &writing_}};
};

// The names below "tmp" of the partial download of `digest` and of its
// record.
std::string partialDataName(const std::string& digest);
std::string partialRecordName(const std::string& digest);

// The record of a partial download of `digest`: four lines, "lumbrel
// partial 1", "sha256 DIGEST", "length N" and "etag VALUE" or
// "last-modified VALUE". Empty when `record` cannot be written so (no
// length, an empty validator or one that a request cannot carry back
// (sendableFieldValue, base/field.h), or one longer than 1024 bytes).
std::string partialRecordText(const std::string& digest,
                              const PartialRecord& record);
// The record that `text` holds for `digest`; none unless it is exactly
// what partialRecordText writes for it.
std::optional<PartialRecord> parsePartialRecord(std::string_view text,
                                                const std::string& digest);

// The most that a download keeps for a later run in the directory `dir`
// when it starts: 4 GiB, and no more than half the space free there for
// the user; 0 when that cannot be told.
int64_t partialBound(const std::string& dir);
// partialBound for the directory `rel` below `dir`.
int64_t partialBound(const Dir& dir, const std::string& rel);

// Opens the existing file `path` (a symbolic link is not followed, a FIFO
// not waited on) and takes an exclusive flock(2) on it without waiting:
// the file, locked until it is closed. Fails with EWOULDBLOCK while
// another open file holds a lock on it, with ENOENT when it is missing.
Result<File> lockIdleFile(const std::string& path);
// lockIdleFile of `rel` below `dir`.
Result<File> lockIdleFile(const Dir& dir, const std::string& rel);

// The error for content whose digest is not the expected one.
Error digestMismatch(const std::string& expected, const std::string& got);

}  // namespace lumbrel
