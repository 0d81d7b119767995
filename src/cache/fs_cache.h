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

  Error exec(const std::vector<std::string>& argv,
             const std::vector<std::string>& envv) override;
  IndexPtr getIndex() override;
  IndexPtr getSignedIndex(const std::vector<PublicKey>& keys) override;
  Error saveIndexSignature(const std::string& signatures) override;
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
};

// Creates `baseDir` (with missing parents, mode `baseMode`) and "bin" and
// "tmp" below it (mode 0755), and returns a directory cache over it. Then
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
// `destSymlinkName` to it (nothing when that is empty).
class fsCacheSaver : public cacheSaver {
 public:
  fsCacheSaver(NewFile file, std::string destSymlinkName, std::string baseDir,
               std::string expectedDigest);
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
  State state_ = State::kOpen;
};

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
