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
#include "cache/cache_dir.h"
#include "cache/fs_saver.h"

namespace lumbrel {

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

// The name of the lock file of downloads of `what` below the cache
// directory: "tmp/WHAT.lock".
std::string lockFileRel(const std::string& what);

// The null-terminated array of C strings that execve takes; valid while
// `strings` lives unchanged.
std::vector<char*> execVector(const std::vector<std::string>& strings);

}  // namespace lumbrel
