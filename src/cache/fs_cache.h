// The directory cache: executables filed by digest under "sha256", tool
// names as symbolic links in "bin", downloads in progress in "tmp", and the
// program index in the file "index", with its signatures in "index.sig" and
// the validator the server gave for it in "index.validator".
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/background_writer.h"
#include "base/fs.h"
#include "base/sha256.h"
#include "cache/cache.h"

namespace lumbrel {

// The cache directory as examined once, open: every operation of a
// directory cache goes through the descriptor, never through the path
// again. Another user who may rename entries of a directory above it (root
// running with a user's HOME, a shared XDG_CACHE_HOME) could otherwise put
// a directory of their own at the path between a test and a use.
//
// The operations that take paths reach the directory as
// /proc/self/fd/FD, which the kernel resolves to the open directory itself;
// messages name the directory's path.
class CacheRoot {
 public:
  // Takes over `fd`, an open directory (closed with the root).
  CacheRoot(std::string shown, int fd);
  CacheRoot(const CacheRoot&) = delete;
  CacheRoot& operator=(const CacheRoot&) = delete;

  // Opens `dir` without following a symbolic link and checks it as
  // lite::checkCacheTree does: a ForeignCacheDirError when it or one of its
  // parts is not the user's own, a file error when it cannot be opened, and
  // an error when the system cannot name the descriptor (no /proc).
  static Result<std::shared_ptr<const CacheRoot>> open(const std::string& dir);
  // Takes over the descriptor of `dir` that lite::checkCacheTree examined.
  static Result<std::shared_ptr<const CacheRoot>> adopt(const std::string& dir,
                                                        int fd);

  int fd() const { return dir_.fd(); }
  // The directory, for the calls relative to it.
  const Dir& dir() const { return dir_; }
  // The directory's path, for messages.
  const std::string& shown() const { return dir_.path(); }
  // A path that leads through the descriptor to `rel` below the directory.
  std::string at(std::string_view rel) const;
  // `err` with the paths that lead through the descriptor given as paths
  // below shown().
  Error show(Error err) const;

 private:
  Dir dir_;
  std::string access_;  // /proc/self/fd/FD
};

using CacheRootPtr = std::shared_ptr<const CacheRoot>;

class fsCache : public cache {
 public:
  // A cache over the open directory `root`. With `unsynced`: directories
  // (paths through the root) whose new entries are still to be flushed:
  // the first operation that files anything flushes them before it
  // returns, and so do exec and the destructor.
  explicit fsCache(CacheRootPtr root, DirSyncs unsynced = DirSyncs())
      : root_(std::move(root)),
        baseDir_(root_->shown()),
        unsynced_(std::make_shared<DirSyncs>(std::move(unsynced))) {}
  ~fsCache() override;

  // Opens the existing cache directory `baseDir` (CacheRoot::open).
  static Result<std::unique_ptr<fsCache>> open(const std::string& baseDir);

  Error exec(const std::vector<std::string>& argv,
             const std::vector<std::string>& envv) override;
  IndexPtr getIndex() override;
  IndexPtr getSignedIndex(const std::vector<PublicKey>& keys,
                          SignatureLine* valid = nullptr) override;
  Error saveIndexSignature(const std::string& signatures,
                           const SignatureLine& valid) override;
  std::optional<ValidatedIndex> getValidatedIndex() override;
  Error saveIndexValidator(const std::optional<IndexValidator>& validator,
                           const std::string& digest) override;
  bool hasByHash(const std::string& digest) override;
  bool hasByName(const std::string& name) override;
  Error linkNameToHash(const std::string& name,
                       const std::string& digest) override;
  Result<std::unique_ptr<cacheSaver>> save(
      const std::string& name, const std::string& expectedDigest) override;
  Result<IndexPtr> updateIndex(Reader& stream) override;
  bool removeCorrupt(const std::string& name) override;
  std::optional<std::chrono::seconds> indexAge() override;
  // The turn is an exclusive flock(2) on "tmp"/WHAT".lock", which the
  // kernel releases when its holder dies; the holder removes the file
  // before it lets go.
  std::unique_ptr<DownloadTurn> awaitTurn(
      const std::string& what, std::chrono::steady_clock::time_point deadline,
      const std::function<bool()>& waiting) override;
  std::string indexVersion() override;

  // Like save, but Finalize files the content under its digest without
  // linking any name (a temporary name is still made from `name`).
  Result<std::unique_ptr<cacheSaver>> saveContent(
      const std::string& name, const std::string& expectedDigest);

  // Points `name` at the content of `digest` in one step, whatever it
  // pointed at (replaceLink).
  Error relinkName(const std::string& name, const std::string& digest);

  const std::string& baseDir() const { return baseDir_; }
  const CacheRootPtr& root() const { return root_; }
  // baseDir/sha256/<first two>/<digest>, for messages and inspection.
  std::string contentPath(const std::string& digest) const;
  // baseDir/bin/<name>, likewise.
  std::string linkPath(const std::string& name) const;

 private:
  // A saver for `name` whose Finalize links `name` when `link`.
  Result<std::unique_ptr<cacheSaver>> newSaver(
      const std::string& name, const std::string& expectedDigest, bool link);
  // The digest of the content that the link of `name` leads to in this
  // cache, in the form made now or the absolute one of older launchers;
  // empty when it leads anywhere else or cannot be read.
  std::string linkedDigest(const std::string& name) const;

  CacheRootPtr root_;
  std::string baseDir_;
  // Directories whose new entries are not flushed yet; shared with the
  // savers, which flush them before they link a name.
  std::shared_ptr<DirSyncs> unsynced_ = std::make_shared<DirSyncs>();
};

// Creates `baseDir` (with missing parents, mode `baseMode`), opens it
// without following a symbolic link and checks that it is the user's own
// (another user who made it first would fail: a ForeignCacheDirError),
// then creates "bin", "sha256" and "tmp" below the open directory (mode
// 0755) and checks those. Returns a directory cache over it, which flushes
// the directories that got new entries (each once) with the first thing it
// files, before relying on them. Otherwise the first creation failure is
// returned unchanged.
Result<std::unique_ptr<fsCache>> newFSCache(const std::string& baseDir,
                                            int baseMode = 0755);

// A cache directory, or one of its parts, that is not the user's own: a
// symbolic link, not a directory, another user's, or writable by others.
class ForeignCacheDirError : public ErrorNode {
 public:
  ForeignCacheDirError(std::string path, std::string reason)
      : path_(std::move(path)), reason_(std::move(reason)) {}
  std::string message() const override {
    return "refusing cache directory " + path_ + ": " + reason_;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_, reason_;
};

// A ForeignCacheDirError when `baseDir` or one of its "bin", "sha256" and
// "tmp" exists and is not the user's own; no error otherwise.
Error checkOwnCacheDir(const std::string& baseDir);

// The target of the link that names the content of `digest`:
// "../sha256/<ab>/<digest>" (see lite::kContentLinkPrefix).
std::string contentLinkTarget(const std::string& digest);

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

// The path of the lock file of downloads of `what` below `baseDir`:
// baseDir/tmp/WHAT.lock.
std::string lockFilePath(const std::string& baseDir, const std::string& what);

// Whether the open file `fd` is the one that `rel` below `dir` names
// (following a symbolic link).
bool namesFile(int fd, const Dir& dir, const std::string& rel);

// Makes the symbolic link `rel` below `dir` lead to `target` (the link text
// of content), once the directories in `unsynced` are flushed, and flushes
// its directory. A link that already holds `target` counts as made:
// another process got there first with the same tool. Any other link in
// the way (a dangling one, one to other content, one of an older
// launcher's form) is replaced, and so is one that another process removed
// (cache maintenance) after it was in the way; anything else stays.
Error makeLink(const Dir& dir, const std::string& target,
               const std::string& rel, DirSyncs& unsynced);

// Points the symbolic link `rel` below `dir` at `target` in one step,
// whatever was there: a new link under a unique name in the same
// directory, renamed over `rel`, and the directory flushed. Readers see the
// old link or the new one, never none.
Error replaceLink(const Dir& dir, const std::string& target,
                  const std::string& rel);
// replaceLink below the directory of the path `link`.
Error replaceLink(const std::string& target, const std::string& link);

// The null-terminated array of C strings that execve takes; valid while
// `strings` lives unchanged.
std::vector<char*> execVector(const std::vector<std::string>& strings);

// The error for content whose digest is not the expected one.
Error digestMismatch(const std::string& expected, const std::string& got);

}  // namespace lumbrel
