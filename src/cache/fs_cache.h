// The directory cache: executables filed by digest under "sha256", tool
// names as symbolic links in "bin", downloads in progress in "tmp", and the
// program index in the file "index", with its signatures in "index.sig" and
// the validator the server gave for it in "index.validator".
#pragma once

#include <memory>
#include <string>

#include "base/fs.h"
#include "base/sha256.h"
#include "cache/cache.h"

namespace lumbrel {

class fsCache : public cache {
 public:
  explicit fsCache(std::string baseDir) : baseDir_(std::move(baseDir)) {}
  // A cache over `baseDir` whose directories in `unsynced` have new entries
  // that are still to be flushed: the first operation that files anything
  // flushes them before it returns, and so do exec and the destructor.
  fsCache(std::string baseDir, DirSyncs unsynced)
      : baseDir_(std::move(baseDir)),
        unsynced_(std::make_shared<DirSyncs>(std::move(unsynced))) {}
  ~fsCache() override;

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

  const std::string& baseDir() const { return baseDir_; }
  // baseDir/sha256/<first two>/<digest>.
  std::string contentPath(const std::string& digest) const;
  // baseDir/bin/<name>.
  std::string linkPath(const std::string& name) const;

 private:
  // A saver for `name` whose Finalize links `link`, or no link when empty.
  Result<std::unique_ptr<cacheSaver>> newSaver(
      const std::string& name, const std::string& expectedDigest,
      const std::string& link);

  std::string baseDir_;
  // Directories whose new entries are not flushed yet; shared with the
  // savers, which flush them before they link a name.
  std::shared_ptr<DirSyncs> unsynced_ = std::make_shared<DirSyncs>();
};

// Creates `baseDir` (with missing parents, mode `baseMode`) and "bin",
// "sha256" and "tmp" below it (mode 0755), and returns a directory cache
// over it, which flushes the directories that got new entries (each once)
// with the first thing it files, before relying on them. Then
// the directory and its parts must be the user's own
// (lite::checkCacheTree), which another user who made it first would fail:
// a ForeignCacheDirError. Otherwise the first creation failure is returned
// unchanged.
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

// The store of one download into the directory cache: streams into a new
// file in "tmp" while hashing (unnamed where the file system allows, see
// NewFile); Finalize flushes it, files it under its digest and links
// `destSymlinkName` to it (nothing when that is empty). The directories in
// `unsynced`, and those that filing the content changes, are flushed
// before the link is made.
class fsCacheSaver : public cacheSaver {
 public:
  fsCacheSaver(NewFile file, std::string destSymlinkName, std::string baseDir,
               std::string expectedDigest,
               std::shared_ptr<DirSyncs> unsynced = nullptr);
  ~fsCacheSaver() override;

  void Abandon() override;
  Error Finalize() override;
  WriteResult Write(const char* data, size_t len) override;

 private:
  enum class State { kOpen, kFinished, kAbandoned };

  NewFile file;
  std::string destSymlinkName;
  std::string baseDir;
  std::unique_ptr<Sha256> hash;
  std::string expectedDigest;
  std::shared_ptr<DirSyncs> unsynced;
  State state_ = State::kOpen;
};

// The path of the lock file of downloads of `what` below `baseDir`:
// baseDir/tmp/WHAT.lock.
std::string lockFilePath(const std::string& baseDir, const std::string& what);

// Points the symbolic link `link` at `target` in one step, whatever was
// there: a new link under a unique name in the same directory, renamed over
// `link`, and the directory flushed. Readers see the old link or the new
// one, never none.
Error replaceLink(const std::string& target, const std::string& link);

// The null-terminated array of C strings that execve takes; valid while
// `strings` lives unchanged.
std::vector<char*> execVector(const std::vector<std::string>& strings);

// The error for content whose digest is not the expected one.
Error digestMismatch(const std::string& expected, const std::string& got);

}  // namespace lumbrel
