/*
 * Removes files that no published index needs: unused content, temporary content, and temporaries
 * left beside the indexes. It first gathers the used digests from every platform's index, then
 * lists all candidates, and deletes only after that, so an error while reading or listing leaves
 * the files in place. A dry run takes the same path without the deletions and returns the same
 * sorted list.
 */
#include "publish/prune.h"

#include <algorithm>
#include <set>

#include "base/fs.h"
#include "base/layout.h"
#include "base/path.h"
#include "publish/compress.h"
#include "publish/tree.h"

namespace lumbrel {

Result<std::vector<std::string>> prune(const std::string& dir, bool dryRun,
                                       const std::set<std::string>& keep) {
  // Content that any platform's index names stays: the indexes are read
  // under the lock, that of this build's platform required when none is
  // there.
  std::vector<const Platform*> platforms = publishedPlatforms(dir);
  // Gives lockWithIndex an index to ask for, and platforms[0] an element.
  if (platforms.empty()) platforms.push_back(&buildPlatform());
  auto locked = lockWithIndex(dir, platforms[0]->name,
                              ": no index, so nothing to tell used content by");
  if (!locked) return std::unexpected(locked.error());
  std::set<std::string> used = keep;
  std::vector<std::string> indexes;
  for (const Platform* platform : platforms) {
    const std::string index = indexPath(dir, platform->name);
    // The first index was already loaded with the lock, so that copy is used instead of reading it
    // again.
    auto loaded = platform == platforms[0] ? Result<LoadedIndex>(locked->loaded)
                                           : loadIndex(index);
    if (!loaded) return std::unexpected(loaded.error());
    for (const auto& [name, program] : loaded->index.Programs) {
      used.insert(program.SHA256);
    }
    indexes.push_back(index);
  }

  std::vector<std::string> unused;  // relative to dir
  std::vector<std::string> fanOuts;
  Error listed =
      forEachShard(dir, [&](const std::string& shard, const std::string&,
                            const std::vector<std::string>& names) {
        size_t before = unused.size();
        for (const std::string& name : names) {
          std::string_view digest = contentDigestOf(name);
          bool content = !digest.empty();
          // A used digest is not enough: the file must also lie in the shard named by its first
          // two characters. A file whose digest starts with "ab" counts as unused in shard "cd".
          if (content && used.contains(std::string(digest)) &&
              digest.substr(0, 2) == shard) {
            continue;
          }
          // Names that are neither content nor temporary are left alone.
          if (content || isTemporaryContent(name)) {
            unused.push_back(joinPath({kContentDir, shard, name}));
          }
        }
        // True when every name in the shard was added, and also for a shard already empty; one
        // file that stays keeps the directory.
        if (unused.size() - before == names.size()) fanOuts.push_back(shard);
      });
  if (listed) return std::unexpected(listed);
  for (const std::string& index : indexes) {
    auto beside = listDirectory(parentPath(index));
    if (!beside) return std::unexpected(beside.error());
    const std::string base = lastElement(index);
    for (const std::string& name : *beside) {
      // Temporaries are matched for the index, its signature file and each of its copies.
      bool leftover = isTemporaryOf(name, base) ||
                      isTemporaryOf(name, base + kSignatureSuffix);
      for (const char* suffix : kCopySuffixes) {
        leftover = leftover || isTemporaryOf(name, base + suffix);
      }
      if (leftover) {
        unused.push_back(joinPath({lastElement(parentPath(index)), name}));
      }
    }
  }

  if (!dryRun) {
    // Files go before their shards, which must be empty to be removed. The first failure ends the
    // run, and what was removed by then stays removed.
    for (const std::string& path : unused) {
      if (Error err = removeSeenFile(joinPath({dir, path}))) {
        return std::unexpected(err);
      }
    }
    for (const std::string& shard : fanOuts) {
      if (Error err =
              removeEmptyDirectory(joinPath({dir, kContentDir, shard}))) {
        return std::unexpected(err);
      }
    }
  }
  std::sort(unused.begin(), unused.end());
  return unused;
}

}  // namespace lumbrel
