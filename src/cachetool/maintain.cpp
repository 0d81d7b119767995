#include "cachetool/maintain.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string_view>

#include "base/duration.h"
#include "base/fs.h"
#include "base/io.h"
#include "base/layout.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/settings.h"
#include "base/sha256.h"
#include "cache/mem_cache.h"
#include "cachetool/format.h"
#include "cachetool/tools.h"
#include "fetch/fetch.h"
#include "http/http_status.h"
#include "term/progress.h"
#include "warm/path.h"

namespace lumbrel {
namespace {

// How often update fetches again content that a concurrent prune took
// away before the name was pointed at it.
constexpr int kRefetchAttempts = 5;

// Whether the link `rel` below `dir` still holds `target` and, when
// `dangling`, still leads nowhere: nobody has replaced it since it was
// looked at.
bool linkUnchanged(const Dir& dir, const std::string& rel,
                   const std::string& target, bool dangling) {
  auto now = dir.readlink(rel);
  if (!now || *now != target) return false;
  if (!dangling) return true;
  auto to = dir.stat(rel, 0);
  return !to && hasErrno(to.error(), ENOENT);
}

// The digest whose partial download or record is at `relPath` (below the
// cache directory); none for any other file.
std::optional<std::string> partialDigest(const std::string& relPath) {
  constexpr std::string_view kTmp = "tmp/";
  if (!relPath.starts_with(kTmp)) return std::nullopt;
  std::string digest = relPath.substr(kTmp.size(), lite::kDigestSize);
  if (!isDigestText(digest)) return std::nullopt;
  const std::string name = relPath.substr(kTmp.size());
  if (name != partialDataName(digest) && name != partialRecordName(digest)) {
    return std::nullopt;
  }
  return digest;
}

// Whether `relPath` (below the cache directory) is a lock file of a turn
// to download.
bool isLockFile(const std::string& relPath) {
  return relPath.starts_with("tmp/") && relPath.ends_with(".lock");
}

// Whether `rel` below `dir` is held by a process (its flock); otherwise
// `held` receives it locked, or nothing when it is missing.
bool lockHeld(const Dir& dir, const std::string& rel,
              std::optional<File>& held) {
  auto file = lockIdleFile(dir, rel);
  if (file) {
    held = std::move(*file);
    return false;
  }
  return hasErrno(file.error(), EWOULDBLOCK);
}

std::string countOf(int64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// The names that link each content, less those removed so far.
using LinkedBy = std::map<std::string, std::set<std::string>>;

LinkedBy linkedByOf(const CacheScan& scan) {
  LinkedBy linkedBy;
  for (const NameEntry& e : scan.names) {
    if (!e.digest.empty() && !e.dangling) linkedBy[e.digest].insert(e.name);
  }
  return linkedBy;
}

// Removes the link `e` of the scan (with `dryRun`, nothing) and, with
// `withContent`, the content it led to when no other name links it (looked
// at again just before). Returns what went with the link, for the line
// that reports it (" and its content (SIZE)", " (its content is linked by
// NAMES too)", or nothing); none when the link could not be removed, which
// `output` has reported.
std::optional<std::string> removeLinked(const CacheScan& scan,
                                        const NameEntry& e, bool dryRun,
                                        bool withContent, LinkedBy& linkedBy,
                                        int& status, const Output& output) {
  const Dir& dir = scan.root->dir();
  // Its content, when it goes too: no other name links it.
  const ContentEntry* content = nullptr;
  std::string others;
  if (withContent && !e.digest.empty() && !e.dangling) {
    std::set<std::string>& users = linkedBy[e.digest];
    users.erase(e.name);
    for (const std::string& other : users) {
      others += (others.empty() ? "" : ", ") + displayText(other);
    }
    auto found = std::find_if(
        scan.contents.begin(), scan.contents.end(),
        [&](const ContentEntry& c) { return c.digest == e.digest; });
    if (users.empty() && found != scan.contents.end()) content = &*found;
  }
  const std::string also =
      others.empty() ? "" : " (its content is linked by " + others + " too)";
  const std::string andContent =
      content == nullptr
          ? also
          : " and its content (" + formatSize(content->size, kSizeDigits) + ")";
  if (dryRun) return andContent;
  auto done = removeFile(dir, e.relPath);
  if (!done) {
    output.err(done.error().message());
    status = 1;
    return std::nullopt;
  }
  // A last look before the content goes: a launcher may have linked
  // another name to it since the scan, or filed it anew.
  bool contentGone = false;
  if (content != nullptr) {
    auto linked = linkedDigests(dir);
    auto stamp = fileStamp(dir, content->relPath);
    if (linked &&
        std::find(linked->begin(), linked->end(), content->digest) ==
            linked->end() &&
        stamp && *stamp == content->stamp) {
      auto gone = removeFile(dir, content->relPath);
      if (!gone) {
        output.err(gone.error().message());
        status = 1;
      }
      contentGone = gone && *gone;
    }
  }
  return contentGone ? andContent : also;
}

}  // namespace

int update(fsCache& c, const CacheScan& scan, HostList& hosts,
           const std::vector<std::string>& names, const Output& output,
           bool dryRun, bool keepWithdrawn) {
  int status = 0;
  std::vector<const NameEntry*> chosen;
  if (names.empty()) {
    for (const NameEntry& e : scan.names) chosen.push_back(&e);
  } else {
    std::set<std::string> seen;
    for (const std::string& name : names) {
      if (!seen.insert(name).second) continue;
      auto it =
          std::find_if(scan.names.begin(), scan.names.end(),
                       [&](const NameEntry& e) { return e.name == name; });
      if (it == scan.names.end()) {
        output.err(displayText(name) + ": not a linked name, left alone");
        status = 1;
        continue;
      }
      chosen.push_back(&*it);
    }
  }

  // A dry run keeps the index it downloads in memory, out of the cache.
  // It starts with the trusted index held, so that it refuses what the
  // update would refuse (an index signed before that one).
  std::unique_ptr<cache> scratch;
  if (dryRun) {
    auto memory = newMemCache();
    auto keys = trustedIndexKeys();
    SignatureLine held;
    if (keys && !keys->empty()) {
      if (IndexPtr index = c.getSignedIndex(*keys, &held)) {
        memory->index = index;
        memory->indexSigned = held;
      }
    }
    scratch = std::move(memory);
  }
  auto index = downloadIndex(hosts, dryRun ? *scratch : c);
  if (!index) {
    output.err(
        explainBaseURL(index.error(), hosts.fromEnvironment()).message());
    return 1;
  }

  int64_t updated = 0, current = 0, unlisted = 0, withdrawn = 0;
  LinkedBy linkedBy = linkedByOf(scan);
  for (const NameEntry* e : chosen) {
    const std::string shown = displayText(e->name);
    auto program = (*index)->Programs.find(e->name);
    if (program == (*index)->Programs.end() && keepWithdrawn) {
      output.out(shown + ": not in the index, left alone");
      ++unlisted;
      continue;
    }
    if (program == (*index)->Programs.end()) {
      // Withdrawn: the name goes, as the launcher would unlink it, and its
      // content with it unless another name links it.
      if (removeLinked(scan, *e, dryRun, true, linkedBy, status, output)) {
        output.out(dryRun
                       ? "would remove " + shown + ": withdrawn from the index"
                       : shown + ": withdrawn from the index, removed");
        ++withdrawn;
      }
      continue;
    }
    const std::string& digest = program->second.SHA256;
    if (!isDigestText(digest)) {
      output.err(shown + ": the index gives no valid SHA-256 digest " +
                 quoteText(digest));
      status = 1;
      continue;
    }
    if (e->digest == digest) {
      ++current;
      continue;
    }
    // The cached index from before this update tells the version of the
    // linked content, when it still named that content.
    const std::string change =
        changeLine(shown, versionFor(scan.index, e->name, e->digest), e->digest,
                   program->second.Version, digest);
    if (dryRun) {
      output.out("would update " + change);
      ++updated;
      continue;
    }
    // The new content is filed first and the link replaced in one step
    // afterwards, so a launcher starting meanwhile runs the old tool or the
    // new one. The old content stays for tools still running it.
    auto fetch = [&] {
      progress::Naming naming(e->name);
      return fetchContent(
          c, hosts, digest, [&] { return c.saveContent(e->name, digest); },
          [] { return Error(); });
    };
    Error err = c.hasByHash(digest) ? Error() : fetch();
    if (err) {
      output.err(shown + ": " + err.message());
      status = 1;
      continue;
    }
    err = c.relinkName(e->name, digest);
    // A concurrent prune may take the content away before the name leads
    // to it (it is unreferenced until then): it is fetched again, and the
    // name then leads to it.
    for (int again = 0;
         !err && again < kRefetchAttempts && !c.hasByName(e->name); ++again) {
      err = fetch();
    }
    if (err) {
      output.err(shown + ": " + err.message());
      status = 1;
      continue;
    }
    output.out(change);
    ++updated;
  }
  std::string summary =
      dryRun
          ? countOf(updated, "name would be updated", "names would be updated")
          : countOf(updated, "name updated", "names updated");
  if (current > 0) summary += ", " + std::to_string(current) + " current";
  if (unlisted > 0) {
    summary += ", " + std::to_string(unlisted) + " not in the index";
  }
  if (withdrawn > 0) {
    summary += ", " + std::to_string(withdrawn) +
               (dryRun ? " withdrawn would be removed" : " withdrawn removed");
  }
  output.out(summary);
  return status;
}

int verify(const CacheScan& scan, fsCache* repair, HostList& hosts,
           const Output& output) {
  std::map<std::string, std::vector<const NameEntry*>> linksTo;
  for (const NameEntry& e : scan.names) {
    if (!e.digest.empty()) linksTo[e.digest].push_back(&e);
  }
  const Dir& dir = scan.root->dir();
  int64_t checked = 0, bytes = 0, corrupt = 0, missing = 0, removed = 0,
          downloaded = 0;
  bool failed = false;
  std::set<std::string> removedContent;

  auto remove = [&](const std::string& rel, const std::string& shown) {
    auto done = removeFile(dir, rel);
    if (!done) {
      output.err(done.error().message());
      failed = true;
    } else if (*done) {
      output.out("removed " + shown);
      ++removed;
    }
    return done && *done;
  };

  for (const ContentEntry& content : scan.contents) {
    auto file = dir.openFile(content.relPath, O_RDONLY);
    if (!file) {
      if (hasErrno(file.error(), ENOENT)) continue;  // removed meanwhile
      output.err(file.error().message());
      failed = true;
      continue;
    }
    // Only the file that is hashed may be removed: a good copy that a
    // launcher files meanwhile has another inode and is kept.
    auto stamp = fileStamp(file->fd());
    auto got = sha256Of(*file);
    if (!got) {
      output.err(got.error().message());
      failed = true;
      continue;
    }
    ++checked;
    bytes += content.size;
    if (*got == content.digest) continue;
    ++corrupt;
    const std::string& rel = content.relPath;
    std::string line = "corrupt " + rel + ": its SHA-256 is " + *got;
    auto users = linksTo.find(content.digest);
    if (users != linksTo.end()) {
      std::string list;
      for (const NameEntry* e : users->second) {
        list += (list.empty() ? "" : ", ") + displayText(e->name);
      }
      line += " (used by " + list + ")";
    }
    output.out(line);
    if (repair != nullptr && stamp && fileStamp(dir, rel) == stamp) {
      auto done = removeFile(dir, rel);
      if (!done) {
        output.err(done.error().message());
        failed = true;
        continue;
      }
      if (*done) {
        output.out("removed " + rel);
        ++removed;
      }
      removedContent.insert(content.digest);
    }
  }
  // What the links need again: the content just removed, and content that
  // was missing. Each is downloaded by its digest, the very version that
  // was linked, so that the links lead to it again as they are. While the
  // server cannot be reached at all, the rest is not tried: each would wait
  // out the whole time limit.
  for (const NameEntry& e : scan.names) {
    if (e.digest.empty() || !e.dangling) continue;
    ++missing;
    output.out("missing content: " + displayText(e.relPath) + " -> " +
               contentRelPath(e.digest));
  }
  std::set<std::string> restored;
  if (repair != nullptr) {
    std::vector<std::pair<std::string, const NameEntry*>> wanted;
    std::set<std::string> seen;
    for (const NameEntry& e : scan.names) {
      if (e.digest.empty()) continue;
      if (!e.dangling && !removedContent.contains(e.digest)) continue;
      if (seen.insert(e.digest).second) wanted.emplace_back(e.digest, &e);
    }
    bool unreachable = false;
    for (const auto& [digest, e] : wanted) {
      if (unreachable) break;
      if (!repair->hasByHash(digest)) {
        progress::Naming naming(e->name);
        Error err = fetchContent(
            *repair, hosts, digest,
            [&] { return repair->saveContent(e->name, digest); },
            [] { return Error(); });
        if (err) {
          output.err(displayText(e->name) + ": " +
                     explainBaseURL(err, hosts.fromEnvironment()).message());
          unreachable = as<HttpStatusError>(err) == nullptr;
          continue;
        }
      }
      output.out("downloaded " + contentRelPath(digest) + " again");
      restored.insert(digest);
      ++downloaded;
    }
  }
  for (const NameEntry& e : scan.names) {
    if (e.digest.empty()) continue;
    bool toCorrupt = removedContent.contains(e.digest);
    // A link whose content could not be had again is removed, so that the
    // next run of the tool downloads what the index gives.
    if (repair != nullptr && (e.dangling || toCorrupt) &&
        !restored.contains(e.digest)) {
      failed = true;
      if (linkUnchanged(dir, e.relPath, e.target, !toCorrupt)) {
        remove(e.relPath, displayText(e.relPath));
      }
    }
  }
  std::string summary =
      "checked " + countOf(checked, "content file", "content files") + " (" +
      formatSize(bytes, kSizeDigits) + "): " + std::to_string(corrupt) +
      " corrupt, " + countOf(missing, "link", "links") + " to missing content";
  if (repair != nullptr) {
    summary += "; removed " + countOf(removed, "file", "files") +
               ", downloaded " + std::to_string(downloaded) + " again";
  }
  output.out(summary);
  if (failed) return 1;
  // Repaired: every corrupt content removed, every link's content had again.
  if (repair != nullptr) return 0;
  return corrupt > 0 || missing > 0 ? 1 : 0;
}

std::vector<Removal> planPrune(const CacheScan& scan,
                               const PruneOptions& options, int64_t now,
                               int64_t* kept) {
  auto old = [&](const FileStamp& s) {
    return now - s.modified >= options.olderThan;
  };
  int64_t young = 0;
  std::vector<Removal> plan;
  for (const NameEntry& e : scan.names) {
    Removal r;
    if (e.digest.empty()) {
      r.what = "link outside the cache";
    } else if (e.dangling) {
      r.what = "dangling link";
    } else if (options.all) {
      r.what = "link";
    } else {
      continue;
    }
    r.kind = Removal::kLink;
    r.relPath = e.relPath;
    r.target = e.target;
    plan.push_back(std::move(r));
  }
  for (const ContentEntry& c : scan.contents) {
    if (!options.all && c.links == 0 && !old(c.stamp)) ++young;
    if (!options.all && (c.links > 0 || !old(c.stamp))) continue;
    Removal r;
    r.kind = Removal::kContent;
    r.what = c.links > 0 ? "content" : "unreferenced content";
    r.relPath = c.relPath;
    r.size = c.size;
    r.stamp = c.stamp;
    r.digest = c.digest;
    plan.push_back(std::move(r));
  }
  // A partial download and its record go together, as old as the newer
  // of the two: the record is written when the download begins, its bytes
  // as they arrive.
  std::map<std::string, int64_t> partialModified;
  for (const TempEntry& t : scan.temporaries) {
    if (auto digest = partialDigest(t.relPath)) {
      int64_t& newest = partialModified[*digest];
      newest = std::max(newest, t.stamp.modified);
    }
  }
  for (const TempEntry& t : scan.temporaries) {
    auto digest = partialDigest(t.relPath);
    FileStamp aged = t.stamp;
    if (digest) aged.modified = partialModified[*digest];
    if (!old(aged)) {
      ++young;
      continue;
    }
    Removal r;
    r.kind = Removal::kTemporary;
    r.what = "temporary file";
    if (digest) {
      r.what = t.relPath.ends_with(partialDataName(*digest))
                   ? "partial download"
                   : "record of a partial download";
    }
    r.relPath = t.relPath;
    r.size = t.size;
    r.stamp = t.stamp;
    plan.push_back(std::move(r));
  }
  if (options.all && scan.indexFile) {
    Removal r;
    r.kind = Removal::kIndex;
    r.what = "index";
    r.relPath = kCacheIndexFile;
    r.size = scan.indexSize;
    plan.push_back(std::move(r));
  }
  if (kept != nullptr) *kept = young;
  return plan;
}

int prune(const CacheScan& scan, const PruneOptions& options, int64_t now,
          const Output& output) {
  const Dir& dir = scan.root->dir();
  int64_t young = 0;
  std::vector<Removal> plan = planPrune(scan, options, now, &young);
  int status = 0;
  int64_t freed = 0, count = 0, busy = 0;
  // Digests that links lead to just before content goes: a launcher may
  // have linked a name to content that the scan found unreferenced.
  std::optional<std::set<std::string>> linked;
  for (const Removal& r : plan) {
    // A lock file, a partial download or its record stay while a process
    // holds their lock (the turn of the digest, or the partial download
    // itself): its download is under way, however old the files look. They
    // are removed under those locks.
    std::optional<File> lock, partial;
    if (r.kind == Removal::kTemporary && isLockFile(r.relPath) &&
        lockHeld(dir, r.relPath, lock)) {
      ++busy;
      continue;
    }
    if (auto digest = r.kind == Removal::kTemporary ? partialDigest(r.relPath)
                                                    : std::nullopt;
        digest && (lockHeld(dir, lockFileRel(*digest), lock) ||
                   lockHeld(dir, "tmp/" + partialDataName(*digest), partial))) {
      ++busy;
      continue;
    }
    // Any other temporary file may be a name that a file gets on the way to
    // its place (an index, content, a partial download renamed through a
    // temporary name): its writer holds its lock until it is in place, and
    // it stays while that lock is held.
    if (r.kind == Removal::kTemporary && !lock && !partial &&
        lockHeld(dir, r.relPath, partial)) {
      ++busy;
      continue;
    }
    std::string line =
        displayText(r.relPath) + " (" + r.what +
        (r.size > 0 ? ", " + formatSize(r.size, kSizeDigits) : "") + ")";
    if (options.dryRun) {
      output.out("would remove " + line);
      ++count;
      freed += r.size;
      continue;
    }
    if (r.kind == Removal::kLink && !options.all &&
        !linkUnchanged(dir, r.relPath, r.target, r.what == "dangling link")) {
      continue;
    }
    if (r.kind == Removal::kContent && !options.all) {
      if (!linked) {
        auto digests = linkedDigests(dir);
        if (!digests) {
          output.err(digests.error().message());
          return 1;
        }
        linked.emplace(digests->begin(), digests->end());
      }
      if (linked->contains(r.digest)) continue;
    }
    if (r.kind == Removal::kContent || r.kind == Removal::kTemporary) {
      // A file put in its place since the scan is new: keep it.
      auto stamp = fileStamp(dir, r.relPath);
      if (!stamp || *stamp != r.stamp) continue;
    }
    auto done = removeFile(dir, r.relPath);
    if (!done) {
      output.err(done.error().message());
      status = 1;
      continue;
    }
    if (!*done) continue;
    output.out("removed " + line);
    ++count;
    freed += r.size;
  }
  if (count == 0) {
    output.out("nothing to remove");
  } else {
    output.out((options.dryRun ? "would free " : "freed ") +
               formatSize(freed, kSizeDigits));
  }
  if (young > 0) {
    output.out((options.dryRun ? "would keep " : "kept ") +
               countOf(young, "file", "files") + " younger than " +
               formatDuration(std::chrono::nanoseconds(options.olderThan)));
  }
  if (busy > 0) {
    output.out((options.dryRun ? "would keep " : "kept ") +
               countOf(busy, "file", "files") + " of downloads under way");
  }
  return status;
}

int removeNames(const CacheScan& scan, const std::vector<std::string>& names,
                bool dryRun, bool withContent, const Output& output) {
  int status = 0;
  std::set<std::string> seen;
  LinkedBy linkedBy = linkedByOf(scan);
  for (const std::string& name : names) {
    if (!seen.insert(name).second) continue;
    if (!lite::isToolName(lite::Str(name.data(), name.size()))) {
      output.err(displayText(name) + ": not a tool name");
      status = 1;
      continue;
    }
    auto it = std::find_if(scan.names.begin(), scan.names.end(),
                           [&](const NameEntry& e) { return e.name == name; });
    if (it == scan.names.end()) {
      output.err(displayText(name) + ": not a linked name");
      status = 1;
      continue;
    }
    auto removed =
        removeLinked(scan, *it, dryRun, withContent, linkedBy, status, output);
    if (!removed) continue;
    output.out((dryRun ? "would remove " : "removed ") + displayText(name) +
               *removed);
  }
  return status;
}

}  // namespace lumbrel
