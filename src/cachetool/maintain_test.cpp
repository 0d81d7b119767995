/*
 * Tests the scan of a directory cache, the prune and verify that work from its result, and the
 * saver that files content without linking it, on real files in a temporary directory. A test
 * fills its own TestCache, then takes a CacheScan, a snapshot that does not follow later changes,
 * and hands it to planPrune, prune or verify. What happens between the scan and the call is
 * therefore part of some tests. The lines printed are gathered by Captured and compared word for
 * word, so new wording in the tool needs new wording here.
 */
#include "cachetool/maintain.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "base/fs.h"
#include "base/path.h"
#include "base/sha256.h"
#include "cache/fs_cache.h"
#include "cachetool/report.h"
#include "cachetool/scan.h"

namespace lumbrel {
namespace {

namespace fs = std::filesystem;

// One hour in nanoseconds, equal to the default olderThan of PruneOptions. Files aged by 2 * kHour
// are well past that threshold, while files just written are well short of it.
constexpr int64_t kHour = int64_t{3600} * 1000000000;

// A directory cache in a fresh temporary directory, removed afterwards.
class TestCache {
 public:
  TestCache() {
    // mkdtemp replaces the X's in place, so the template has to be a writable array rather than a
    // string literal.
    char tmpl[] = "/tmp/lumbrel-cachetool-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    // The cache lies one level below the temporary directory, which leaves room beside it for
    // things that are not part of it, such as the alias link one test makes in root().
    dir_ = root_ + "/cache";
    cache_ = std::move(*newFSCache(dir_));
  }
  ~TestCache() {
    // The error code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  const std::string& root() const { return root_; }
  const std::string& dir() const { return dir_; }
  fsCache& cache() { return *cache_; }
  std::string at(const std::string& rel) const { return joinPath({dir_, rel}); }

  // Files `data` through the cache's own saver; links `name` when given.
  std::string add(const std::string& data, const std::string& name = "") {
    // The digest is computed from the data itself, so the content is filed under its true name. It
    // is returned because tests build paths, links and index entries from it.
    std::string digest = sha256Hex(data);
    // Without a name the content is filed but nothing links to it, which is how tests get
    // unreferenced content.
    auto saver = name.empty() ? cache_->saveContent("x", digest)
                              : cache_->save(name, digest);
    EXPECT_TRUE(saver.has_value());
    (*saver)->Write(data.data(), data.size());
    EXPECT_FALSE((*saver)->Finalize());
    return digest;
  }
  // Puts a file in place directly, past the cache's saver, creating missing parent directories and
  // replacing what the file held. The stream is a temporary, closed at the end of the statement,
  // so a following age() is not undone by a late flush.
  void write(const std::string& rel, const std::string& data) {
    fs::create_directories(fs::path(at(rel)).parent_path());
    std::ofstream(at(rel), std::ios::binary) << data;
  }
  void setIndex(const std::string& json) { write("index", json); }
  // Sets the modification time of `rel` to `ns` before now.
  void age(const std::string& rel, int64_t ns) {
    // Access and modification time are both set. Call this after the last write to the file, since
    // writing makes it young again. AT_SYMLINK_NOFOLLOW means that a link's own time would change,
    // not its target's.
    struct timespec times[2];
    int64_t t = nowNs() - ns;
    times[0] = times[1] = {t / 1000000000, t % 1000000000};
    ASSERT_EQ(
        ::utimensat(AT_FDCWD, at(rel).c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  }
  CacheScan scan() {
    auto s = scanCache(dir_);
    EXPECT_TRUE(s.has_value()) << s.error().message();
    return std::move(*s);
  }

 private:
  std::string root_, dir_;
  std::unique_ptr<fsCache> cache_;
};

// Builds index text from name and digest pairs: {"a", "d"} gives
// {"Version":0,"Programs":{"a":{"SHA256":"d"}}}. Nothing is escaped, so names and digests must not
// contain quotes or backslashes.
std::string indexOf(
    const std::vector<std::pair<std::string, std::string>>& programs) {
  std::string out = "{\"Version\":0,\"Programs\":{";
  for (size_t i = 0; i < programs.size(); ++i) {
    out += (i ? "," : "") + std::string("\"") + programs[i].first +
           "\":{\"SHA256\":\"" + programs[i].second + "\"}";
  }
  return out + "}}";
}

struct Captured {
  std::vector<std::string> out, err;
  // The two callbacks keep a pointer to this object, so it must stay in place for as long as the
  // Output is used.
  Output output() {
    return Output{[this](const std::string& l) { out.push_back(l); },
                  [this](const std::string& l) { err.push_back(l); }};
  }
};

// Returns a pointer into the scan's own list, valid while the scan lives and its names are
// unchanged, or null when no entry has the name.
const NameEntry* find(const CacheScan& s, const std::string& name) {
  for (const NameEntry& e : s.names) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

TEST(ScanCache, ClassifiesEverything) {
  TestCache t;
  std::string cur = t.add("#!/bin/sh\necho cur\n", "cur");
  std::string old = t.add("#!/bin/sh\necho old\n", "old");
  std::string unl = t.add("#!/bin/sh\necho unl\n", "unl");
  std::string noexec = t.add("#!/bin/sh\necho noexec\n", "noexec");
  std::string spare = t.add("spare");
  // The digest of noexec matches the index, so the missing execute permission alone must make its
  // link kBroken. Its content is present, hence dangling stays false.
  ASSERT_EQ(::chmod(t.cache().contentPath(noexec).c_str(), 0644), 0);
  t.setIndex(indexOf({{"cur", cur},
                      {"old", sha256Hex("newer")},
                      {"noexec", noexec},
                      {"dangling", sha256Hex("gone")}}));
  std::string gone = t.cache().contentPath(sha256Hex("gone"));
  ASSERT_EQ(::symlink(gone.c_str(), t.at("bin/dangling").c_str()), 0);
  ASSERT_EQ(::symlink("/bin/sh", t.at("bin/foreign").c_str()), 0);
  // A relative target into this cache counts as the launcher's own.
  std::string rel = "../sha256/" + cur.substr(0, 2) + "/" + cur;
  ASSERT_EQ(::symlink(rel.c_str(), t.at("bin/relative").c_str()), 0);
  ASSERT_EQ(::symlink(gone.c_str(), t.at("bin/.link-77").c_str()), 0);
  t.write("tmp/jq123", "part");
  t.write("index-99", "{");
  t.write("index.sig", "");
  t.write("index.sig-12", "");
  t.write("bin/plainfile", "x");
  t.write("sha256/zz/file", "x");
  t.write("sha256/" + cur.substr(0, 2) + "/notadigest", "x");
  t.write("tmp/dir/file", "x");
  t.write("notes", "x");

  CacheScan s = t.scan();
  ASSERT_TRUE(s.index);
  // In order of name, as the scan is expected to list them, because the loop below compares
  // position by position.
  const struct {
    const char* name;
    LinkState state;
    bool dangling;
  } want[] = {
      {"cur", LinkState::kCurrent, false},
      {"dangling", LinkState::kBroken, true},
      {"foreign", LinkState::kForeign, false},
      {"noexec", LinkState::kBroken, false},
      {"old", LinkState::kOutdated, false},
      {"relative", LinkState::kUnlisted, false},
      {"unl", LinkState::kUnlisted, false},
  };
  // Fatal on a mismatch, since the loop uses the scan's count to index into want.
  ASSERT_EQ(s.names.size(), std::size(want));
  for (size_t i = 0; i < s.names.size(); ++i) {
    EXPECT_EQ(s.names[i].name, want[i].name);
    EXPECT_EQ(s.names[i].state, want[i].state) << want[i].name;
    EXPECT_EQ(s.names[i].dangling, want[i].dangling) << want[i].name;
  }
  EXPECT_EQ(find(s, "relative")->digest, cur);
  EXPECT_EQ(find(s, "foreign")->digest, "");
  EXPECT_EQ(find(s, "old")->indexDigest, sha256Hex("newer"));
  // A size of -1 tells missing content from an empty file. The 19 bytes of cur are 10 for the
  // "#!/bin/sh" line and 9 for "echo cur", newlines included.
  EXPECT_EQ(find(s, "dangling")->size, -1);
  EXPECT_EQ(find(s, "cur")->size, 19);

  ASSERT_EQ(s.contents.size(), 5u);
  for (const ContentEntry& c : s.contents) {
    // cur is reached by two links, its own name and relative; spare by none. noexec still counts
    // one, as a broken link refers to its content all the same.
    int want = c.digest == cur ? 2 : c.digest == spare ? 0 : 1;
    EXPECT_EQ(c.links, want) << c.digest;
  }
  std::vector<std::string> temps;
  for (const TempEntry& e : s.temporaries) temps.push_back(e.relPath);
  EXPECT_EQ(temps, (std::vector<std::string>{"bin/.link-77", "index-99",
                                             "index.sig-12", "tmp/jq123"}));
  // An unexpected directory is reported by its own path and not by the files in it: tmp/dir/file
  // appears as tmp/dir. The file index.sig is in neither list, so it counts as a known part of the
  // cache.
  EXPECT_EQ(s.unknown, (std::vector<std::string>{
                           "bin/plainfile", "notes",
                           "sha256/" + cur.substr(0, 2) + "/notadigest",
                           "sha256/zz", "tmp/dir"}));
  CacheTotals sum = totals(s);
  EXPECT_EQ(sum.unreferencedFiles, 1);
  EXPECT_EQ(sum.unreferencedBytes, 5);
  // 4 bytes of tmp/jq123, 1 of index-99, 0 of index.sig-12, and for bin/.link-77 the length of its
  // target text, which is the size the system gives a symbolic link.
  EXPECT_EQ(sum.temporaryBytes, 4 + 1 + static_cast<int64_t>(gone.size()));
}

TEST(ScanCache, KnowsItsContentThroughAnotherPath) {
  TestCache t;
  std::string d = t.add("#!/bin/sh\n", "t");
  // The launcher saw the cache through a symbolic link; the tool does not.
  std::string alias = t.root() + "/alias";
  ASSERT_EQ(::symlink(t.dir().c_str(), alias.c_str()), 0);
  // The target text starts with the alias and not with the scanned directory, so comparing path
  // prefixes would take this link for a foreign one, and its content for unreferenced.
  std::string target = joinPath({alias, "sha256", d.substr(0, 2), d});
  ASSERT_EQ(::unlink(t.at("bin/t").c_str()), 0);
  ASSERT_EQ(::symlink(target.c_str(), t.at("bin/t").c_str()), 0);
  CacheScan s = t.scan();
  ASSERT_EQ(s.names.size(), 1u);
  EXPECT_EQ(s.names[0].digest, d);
  EXPECT_EQ(s.contents[0].links, 1);
}

TEST(ScanCache, MissingCacheFails) {
  auto s = scanCache("/nonexistent/lumbrel");
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(),
            "stat /nonexistent/lumbrel: no such file or directory");
}

// Turns the plan into "path what" strings in plan order, so that a comparison checks the order of
// removal as well as the choice.
std::vector<std::string> planned(const CacheScan& s, const PruneOptions& o) {
  std::vector<std::string> out;
  for (const Removal& r : planPrune(s, o, nowNs())) {
    out.push_back(r.relPath + " " + r.what);
  }
  return out;
}

TEST(Prune, KeepsWhatIsYoungOrLinked) {
  TestCache t;
  std::string linked = t.add("#!/bin/sh\n", "t");
  std::string oldFree = t.add("old and free");
  std::string youngFree = t.add("young and free");
  auto content = [](const std::string& d) {
    return "sha256/" + d.substr(0, 2) + "/" + d;
  };
  // Linked content is made old too, to show that age alone does not get it removed. The index
  // below is aged for the same reason.
  t.age(content(linked), 2 * kHour);
  t.age(content(oldFree), 2 * kHour);
  t.write("tmp/old1", "x");
  t.age("tmp/old1", 2 * kHour);
  t.write("tmp/young2", "x");
  t.setIndex("{}");
  t.age("index", 2 * kHour);
  // The target does not exist, yet the link is expected as one outside the cache rather than as a
  // dangling one: where it leads decides.
  ASSERT_EQ(::symlink("/nonexistent", t.at("bin/away").c_str()), 0);

  CacheScan s = t.scan();
  EXPECT_EQ(planned(s, {}), (std::vector<std::string>{
                                "bin/away link outside the cache",
                                content(oldFree) + " unreferenced content",
                                "tmp/old1 temporary file"}));
  // The young free content and tmp/young2; linked content is not kept for
  // its age.
  int64_t kept = -1;
  planPrune(s, {}, nowNs(), &kept);
  EXPECT_EQ(kept, 2);
  PruneOptions all{.all = true};
  std::vector<std::string> contents = {
      content(linked) + " content", content(oldFree) + " unreferenced content",
      content(youngFree) + " unreferenced content"};
  // Content is planned in order of digest, which cannot be seen from the data here, so the
  // expected lines are sorted. Their paths differ before the description is reached.
  std::sort(contents.begin(), contents.end());
  std::vector<std::string> want = {"bin/away link outside the cache",
                                   "bin/t link"};
  want.insert(want.end(), contents.begin(), contents.end());
  want.push_back("tmp/old1 temporary file");
  want.push_back("index index");
  EXPECT_EQ(planned(s, all), want);
  PruneOptions zero{.olderThan = 0};
  // The five are bin/away, both free contents and both files in tmp. The linked content and the
  // index stay, as they need the all option.
  EXPECT_EQ(planned(s, zero).size(), 5u);  // young ones too, not linked

  Captured dry;
  EXPECT_EQ(prune(s, {.dryRun = true}, nowNs(), dry.output()), 0);
  ASSERT_GE(dry.out.size(), 2u);
  // 12 bytes of "old and free" and 1 of tmp/old1; the removed link counts as 0.
  EXPECT_EQ(dry.out[dry.out.size() - 2], "would free 13 B");
  EXPECT_EQ(dry.out.back(), "would keep 2 files younger than 1h");
  EXPECT_TRUE(fs::exists(t.at("tmp/old1")));
}

TEST(Prune, LeavesWhatChangedSinceTheScan) {
  TestCache t;
  std::string gone = t.cache().contentPath(sha256Hex("gone"));
  ASSERT_EQ(::symlink(gone.c_str(), t.at("bin/t").c_str()), 0);
  std::string free = t.add("free");
  std::string rel = "sha256/" + free.substr(0, 2) + "/" + free;
  t.age(rel, 2 * kHour);
  t.write("tmp/old1", "x");
  t.age("tmp/old1", 2 * kHour);
  CacheScan s = t.scan();
  // Makes sure that the link, the content and the temporary file really are planned, so that the
  // empty result further down comes from prune looking again and not from an empty plan.
  ASSERT_EQ(planPrune(s, {}, nowNs()).size(), 3u);

  // Meanwhile a launcher fetched t again, linking it to the content the
  // scan found free, and a new temporary file took the old one's name.
  ASSERT_FALSE(replaceLink(t.cache().contentPath(free), t.at("bin/t")));
  // Unlinking first makes a new file instead of rewriting the old one. It has the same name and
  // the same size of one byte, so neither can tell prune that the file has changed.
  ASSERT_EQ(::unlink(t.at("tmp/old1").c_str()), 0);
  t.write("tmp/old1", "y");

  Captured c;
  EXPECT_EQ(prune(s, {}, nowNs(), c.output()), 0);
  EXPECT_EQ(c.out, (std::vector<std::string>{"nothing to remove"}));
  EXPECT_TRUE(t.cache().hasByName("t"));
  EXPECT_TRUE(fs::exists(t.at("tmp/old1")));
}

TEST(Prune, LeavesWhatADownloadUnderWayHolds) {
  TestCache t;
  const std::string d = sha256Hex("held"), e = sha256Hex("idle");
  const std::vector<std::string> held = {"tmp/" + d + ".lock",
                                         "tmp/" + partialDataName(d),
                                         "tmp/" + partialRecordName(d)};
  const std::vector<std::string> idle = {"tmp/" + e + ".lock",
                                         "tmp/" + partialDataName(e),
                                         "tmp/" + partialRecordName(e)};
  // Both sets are equally old, which leaves the held lock as the one difference that can save a
  // file.
  for (const auto* files : {&held, &idle}) {
    for (const std::string& rel : *files) {
      t.write(rel, "x");
      t.age(rel, 2 * kHour);
    }
  }
  // Old, as a killed holder's lock file is, but held: by the turn of the
  // digest, or (its lock file lost) by the writer of the partial download.
  struct Case {
    const char* what;
    std::string locked;
  };
  // The order matters: the first case leaves the whole held set in place for the second, while the
  // second loses its idle lock file to prune.
  for (const Case& c : {Case{"turn", held[0]}, Case{"partial", held[1]}}) {
    SCOPED_TRACE(c.what);
    // Held until the end of this pass of the loop, thus across both the scan and the prune.
    auto lock = lockIdleFile(t.at(c.locked));
    ASSERT_TRUE(lock);
    Captured out;
    EXPECT_EQ(prune(t.scan(), {}, nowNs(), out.output()), 0);
    for (const std::string& rel : idle) EXPECT_FALSE(fs::exists(t.at(rel)));
    // The partial download and record go with the lock of the turn; an
    // idle lock file goes.
    const bool turn = c.locked == held[0];
    EXPECT_EQ(fs::exists(t.at(held[0])), turn);
    EXPECT_TRUE(fs::exists(t.at(held[1])));
    EXPECT_TRUE(fs::exists(t.at(held[2])));
    // With the turn held, the lock file, the partial download and its record are kept, 3 in all.
    // With the partial download held, its idle lock file is removed and 2 remain.
    EXPECT_EQ(out.out.back(), std::string("kept ") + (turn ? "3" : "2") +
                                  " files of downloads under way");
    // Prune has just removed the idle set, so it is put back, old again, for the next case.
    for (const std::string& rel : idle) {
      t.write(rel, "x");
      t.age(rel, 2 * kHour);
    }
  }
}

// A file on its way to its place goes through a temporary name, its lock
// held by its writer until it is there: in the cache's root as in "tmp".
TEST(Prune, LeavesATemporaryNameWhoseLockIsHeld) {
  TestCache t;
  const std::vector<std::string> held = {"index-1", "tmp/content-1"};
  const std::vector<std::string> idle = {"index-2", "tmp/content-2"};
  // Keeps the locks beyond the loop that takes them; they have to be held while prune runs.
  std::vector<File> locks;
  for (const auto* files : {&held, &idle}) {
    for (const std::string& rel : *files) {
      t.write(rel, "x");
      t.age(rel, 2 * kHour);
      if (files == &held) {
        auto lock = lockIdleFile(t.at(rel));
        ASSERT_TRUE(lock);
        locks.push_back(std::move(*lock));
      }
    }
  }
  Captured out;
  EXPECT_EQ(prune(t.scan(), {}, nowNs(), out.output()), 0);
  for (const std::string& rel : held) EXPECT_TRUE(fs::exists(t.at(rel))) << rel;
  for (const std::string& rel : idle)
    EXPECT_FALSE(fs::exists(t.at(rel))) << rel;
  EXPECT_EQ(out.out.back(), "kept 2 files of downloads under way");
}

TEST(Verify, FindsAndRepairsCorruptContent) {
  TestCache t;
  t.add("#!/bin/sh\necho good\n", "good");
  std::string bad = t.add("#!/bin/sh\necho bad\n", "bad");
  // A second link to the corrupt content, so that the report has to name both users and the repair
  // has to deal with both links.
  ASSERT_EQ(
      ::symlink(t.cache().contentPath(bad).c_str(), t.at("bin/alias").c_str()),
      0);
  std::string missing = t.cache().contentPath(sha256Hex("missing"));
  ASSERT_EQ(::symlink(missing.c_str(), t.at("bin/lost").c_str()), 0);
  {
    std::fstream f(t.cache().contentPath(bad),
                   std::ios::in | std::ios::out | std::ios::binary);
    // Offset 15 is the b of "bad", after 10 bytes of first line and 5 of "echo ". Overwriting it
    // changes the digest but not the size, so the total stays 20 + 19 = 39 bytes.
    f.seekp(15);
    f.put('B');
  }
  std::string badRel = "sha256/" + bad.substr(0, 2) + "/" + bad;
  std::string got = sha256Hex("#!/bin/sh\necho Bad\n");

  HostList none("");
  Captured check;
  // Null for the cache means check and report without changing anything; the corrupt file is still
  // there afterwards.
  EXPECT_EQ(verify(t.scan(), nullptr, none, check.output()), 1);
  EXPECT_EQ(
      check.out,
      (std::vector<std::string>{
          "corrupt " + badRel + ": its SHA-256 is " + got +
              " (used by alias, bad)",
          "missing content: bin/lost -> sha256/" +
              sha256Hex("missing").substr(0, 2) + "/" + sha256Hex("missing"),
          "checked 2 content files (39 B): 1 corrupt, 1 link to "
          "missing content"}));
  EXPECT_TRUE(check.err.empty());
  EXPECT_TRUE(fs::exists(t.cache().contentPath(bad)));

  Captured repair;
  // A server that cannot be asked (a scheme no request can have): nothing
  // is had again, and the links go.
  HostList unaskable("nope://");
  EXPECT_EQ(verify(t.scan(), &t.cache(), unaskable, repair.output()), 1);
  EXPECT_FALSE(fs::exists(t.cache().contentPath(bad)));
  for (const char* name : {"alias", "bad", "lost"}) {
    EXPECT_FALSE(fs::is_symlink(t.at(std::string("bin/") + name))) << name;
  }
  EXPECT_TRUE(t.cache().hasByName("good"));
  // The 4 removed are the corrupt content and the links alias, bad and lost.
  EXPECT_EQ(repair.out.back(),
            "checked 2 content files (39 B): 1 corrupt, 1 link to missing "
            "content; removed 4 files, downloaded 0 again");
  ASSERT_EQ(repair.err.size(), 1u);

  Captured after;
  // With the damaged content and its links gone, the cache checks out with 0, though the repair
  // itself returned 1 because nothing could be downloaded.
  EXPECT_EQ(verify(t.scan(), nullptr, none, after.output()), 0);
  EXPECT_EQ(after.out, (std::vector<std::string>{
                           "checked 1 content file (20 B): 0 corrupt, 0 links "
                           "to missing content"}));
}

TEST(SaveContent, FilesWithoutLinking) {
  TestCache t;
  std::string digest = t.add("#!/bin/sh\n");
  EXPECT_TRUE(t.cache().hasByHash(digest));
  EXPECT_TRUE(fs::is_empty(t.at("bin")));
  // Nothing is left behind in tmp once Finalize has succeeded.
  EXPECT_TRUE(fs::is_empty(t.at("tmp")));
  // An existing link of the name is left as it is.
  std::string old = t.add("#!/bin/sh\necho old\n", "t");
  // The digest is already held and the name t is linked to other content. Saving must succeed and
  // still not move the link, which is what lets a caller download first and replace the link in a
  // step of its own.
  auto saver = t.cache().saveContent("t", digest);
  ASSERT_TRUE(saver.has_value());
  (*saver)->Write("#!/bin/sh\n", 10);
  EXPECT_FALSE((*saver)->Finalize());
  EXPECT_EQ(fs::read_symlink(t.at("bin/t")).string(), contentLinkTarget(old));
}

}  // namespace
}  // namespace lumbrel
