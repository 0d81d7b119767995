// The memory cache: tools held in memory for the one run and executed from
// an anonymous memory file, for where no directory can hold them.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/sha256.h"
#include "cache/cache.h"

namespace lumbrel {

// An executable image, held in fixed-size pieces so that it grows without
// copying what it already holds.
struct Image {
  std::vector<std::string> chunks;
  size_t size = 0;

  void append(const char* data, size_t len);
};

class memCache : public cache {
 public:
  Error exec(const std::vector<std::string>& argv,
             const std::vector<std::string>& envv) override;
  Error execContent(const std::string& digest,
                    const std::vector<std::string>& argv,
                    const std::vector<std::string>& envv) override;
  IndexPtr getIndex() override { return index; }
  // The index is only ever this process's download, which was checked
  // before its signature was kept.
  IndexPtr getSignedIndex(const std::vector<PublicKey>&,
                          SignatureLine* valid = nullptr) override {
    if (!indexSigned) return nullptr;
    if (valid != nullptr) *valid = *indexSigned;
    return index;
  }
  Error saveIndexSignature(const std::string&,
                           const SignatureLine& valid) override {
    if (index != nullptr) indexSigned = valid;
    return Error();
  }
  bool hasByHash(const std::string& digest) override;
  bool hasByName(const std::string& name) override;
  Error unlinkName(const std::string& name) override;
  Error linkNameToHash(const std::string& name,
                       const std::string& digest) override;
  Result<std::unique_ptr<cacheSaver>> save(
      const std::string& name, const std::string& expectedDigest) override;
  Result<std::unique_ptr<cacheSaver>> saveContent(
      const std::string& name, const std::string& expectedDigest) override;
  Result<IndexPtr> updateIndex(Reader& stream) override;
  // Images are checked before they are held, and cannot change after.
  bool removeCorrupt(const std::string&) override { return false; }
  bool removeCorruptContent(const std::string&) override { return false; }
  // No other process shares a memory cache: the turn is given at once.
  std::unique_ptr<DownloadTurn> awaitTurn(
      const std::string&, std::chrono::steady_clock::time_point,
      const std::function<bool()>&) override {
    return std::make_unique<DownloadTurn>();
  }
  std::string indexVersion() override { return ""; }

  IndexPtr index;
  // The valid line of the index's signature file, once it is kept.
  std::optional<SignatureLine> indexSigned;
  std::unordered_map<std::string, std::string> byName;
  std::unordered_map<std::string, std::shared_ptr<const Image>> byHash;

 private:
  // Replaces the process with `image`, run with `argv`.
  Error execImage(const Image& image, const std::vector<std::string>& argv,
                  const std::vector<std::string>& envv);
};

// An empty memory cache: no index, no names, no contents.
std::unique_ptr<memCache> newMemCache();

class memCacheSaver : public cacheSaver {
 public:
  // Finalize links `name` to the content, unless `link` is false.
  memCacheSaver(memCache& cache, std::string name, std::string expectedDigest,
                bool link = true)
      : cache_(cache),
        name_(std::move(name)),
        expectedDigest_(std::move(expectedDigest)),
        link_(link) {}

  void Abandon() override {}
  Error Finalize() override;
  WriteResult Write(const char* data, size_t len) override;

 private:
  memCache& cache_;
  std::string name_;
  std::shared_ptr<Image> buffer_ = std::make_shared<Image>();
  Sha256 hash_;
  std::string expectedDigest_;
  bool link_;
  bool finished_ = false;
};

// One write(2)-like call: returns the count written or -1 with errno set.
using WriteFn = std::function<long(int fd, const char* data, size_t len)>;

// Writes the whole image to `fd`, continuing after partial writes. A call
// that makes no progress and reports no error gives errShortWrite().
Error writeImage(int fd, const Image& image, const WriteFn& write);

}  // namespace lumbrel
