#include "cache/cache.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/path.h"
#include "base/sha256.h"
#include "cache/fs_cache.h"
#include "fakes.h"
#include "fetch/fetch.h"

namespace lumbrel {
namespace {

namespace fs = std::filesystem;

// Sets or unsets environment variables for one test.
class EnvGuard {
 public:
  ~EnvGuard() {
    for (auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  void set(const std::string& name, const char* value) {
    if (!saved_.contains(name)) {
      const char* old = ::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      ::setenv(name.c_str(), value, 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

void writeFile(const std::string& path, const std::string& data, int mode) {
  std::ofstream(path) << data;
  ::chmod(path.c_str(), static_cast<mode_t>(mode));
}

TEST(LocationTest, FindNearestDir) {
  TempDir t;
  writeFile(t / "file", "x", 0644);
  EXPECT_EQ(*findNearestDir(t / "a/b/c"), t.path());
  EXPECT_EQ(*findNearestDir(t.path()), t.path());
  auto notDir = findNearestDir(t / "file");
  ASSERT_FALSE(notDir);
  EXPECT_EQ(notDir.error().message(),
            "expected " + (t / "file") + " to be a directory");
  // A component that is a regular file is not "does not exist".
  auto below = findNearestDir(t / "file/x");
  ASSERT_FALSE(below);
  EXPECT_TRUE(hasErrno(below.error(), ENOTDIR));
  EXPECT_EQ(*findNearestDir("no-such-dir-here/x"), ".");
  ::symlink(t.path().c_str(), (t / "link").c_str());
  EXPECT_EQ(*findNearestDir(t / "link/new"), t / "link");
}

TEST(LocationTest, CandidateOrder) {
  TempDir t;
  fs::create_directories(t / "xdg");
  fs::create_directories(t / "home");
  fs::create_directories(t / "tmpdir");
  writeFile(t / "file", "x", 0644);
  EnvGuard env;
  env.set("XDG_CACHE_HOME", (t / "xdg").c_str());
  env.set("HOME", (t / "home").c_str());
  env.set("TMPDIR", (t / "tmpdir").c_str());
  EXPECT_EQ(findCacheDir(), t / "xdg/lumbrel");

  env.set("XDG_CACHE_HOME", "");  // contributes no candidate
  EXPECT_EQ(findCacheDir(), t / "home/.cache/lumbrel");
  env.set("HOME", (t / "home/").c_str());  // a trailing slash changes nothing
  EXPECT_EQ(findCacheDir(), t / "home/.cache/lumbrel");

  // A candidate whose nearest existing path is a file fails; the next is
  // tested.
  env.set("HOME", (t / "file").c_str());
  EXPECT_EQ(findCacheDir(), t / "tmpdir/lumbrel");
  env.set("HOME", nullptr);
  env.set("TMPDIR", (t / "file/").c_str());
  env.set("XDG_CACHE_HOME", nullptr);
  EXPECT_EQ(findCacheDir(), "/tmp/lumbrel");
  env.set("TMPDIR", nullptr);
  EXPECT_EQ(findCacheDir(), "/tmp/lumbrel");
}

TEST(LocationTest, RelativeCandidatesArePassedOver) {
  TempDir t;
  fs::create_directories(t / "rel/lumbrel/bin");
  fs::create_directories(t / "tmpdir");
  EnvGuard env;
  env.set("XDG_CACHE_HOME", "rel");
  env.set("HOME", "");
  env.set("TMPDIR", (t / "tmpdir").c_str());
  char old[4096];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(::chdir(t.path().c_str()), 0);
  std::string got = findCacheDir();
  ASSERT_EQ(::chdir(old), 0);
  EXPECT_EQ(got, t / "tmpdir/lumbrel");
}

TEST(LocationTest, PermissionsDecide) {
  if (::geteuid() == 0) {
    // Root passes every access test; the mount tests cover refusals.
    GTEST_SKIP() << "access tests are meaningless as root";
  }
  TempDir t;
  fs::create_directories(t / "ro");
  ::chmod((t / "ro").c_str(), 0555);
  EXPECT_FALSE(execAllowedOnFs(t / "ro/lumbrel"));
  EXPECT_TRUE(execAllowedOnFs(t / "new/lumbrel"));
}

class FSCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = newFSCache(dir / "cache");
    ASSERT_TRUE(c) << c.error().message();
    cache = std::move(*c);
  }
  // Stores `data` under `name` through a saver.
  Error store(const std::string& name, const std::string& data,
              const std::string& digest) {
    auto saver = cache->save(name, digest);
    if (!saver) return saver.error();
    WriteResult w = (*saver)->Write(data.data(), data.size());
    if (w.err) return w.err;
    Error err = (*saver)->Finalize();
    (*saver)->Abandon();
    return err;
  }
  size_t tmpEntries() {
    size_t n = 0;
    for (auto it = fs::directory_iterator(dir / "cache/tmp");
         it != fs::directory_iterator(); ++it) {
      ++n;
    }
    return n;
  }

  TempDir dir;
  std::unique_ptr<fsCache> cache;
  const std::string tool = "#!/bin/sh\necho hi\n";
  const std::string digest = sha256Hex(tool);
};

TEST_F(FSCacheTest, ValidatorPairsWithItsIndexOnly) {
  const std::string doc = R"({"Version": 0, "Programs": {}})";
  StringReader body(doc);
  ASSERT_TRUE(cache->updateIndex(body));
  EXPECT_FALSE(cache->getValidatedIndex());  // none kept yet

  const IndexValidator v{"\"e1\"", "Tue, 15 Dec 2026 10:00:00 GMT"};
  ASSERT_FALSE(cache->saveIndexValidator(v, sha256Hex(doc)));
  auto got = cache->getValidatedIndex();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->bytes, doc);
  EXPECT_EQ(got->validator, v);
  EXPECT_EQ(::access((dir / "cache/index.validator").c_str(), F_OK), 0);

  // Another index in place (another launcher's): the validator is not its.
  StringReader other(doc + "\n");
  ASSERT_TRUE(cache->updateIndex(other));
  EXPECT_FALSE(cache->getValidatedIndex());

  // Kept for the index that is there, then forgotten.
  ASSERT_FALSE(cache->saveIndexValidator(v, sha256Hex(doc + "\n")));
  EXPECT_TRUE(cache->getValidatedIndex());
  ASSERT_FALSE(cache->saveIndexValidator(std::nullopt, ""));
  EXPECT_FALSE(cache->getValidatedIndex());
  EXPECT_NE(::access((dir / "cache/index.validator").c_str(), F_OK), 0);

  // A value that a request cannot carry is neither kept nor, when an older
  // version kept it, handed out.
  ASSERT_FALSE(cache->saveIndexValidator(IndexValidator{"\"e\x01\"", ""},
                                         sha256Hex(doc + "\n")));
  EXPECT_FALSE(cache->getValidatedIndex());
  writeFile(dir / "cache/index.validator",
            "sha256 " + sha256Hex(doc + "\n") + "\netag \"e\x01\"\n", 0644);
  EXPECT_FALSE(cache->getValidatedIndex());
}

TEST_F(FSCacheTest, LayoutAfterFinalize) {
  EXPECT_TRUE(fs::is_directory(dir / "cache/bin"));
  EXPECT_TRUE(fs::is_directory(dir / "cache/tmp"));
  EXPECT_TRUE(fs::is_directory(dir / "cache/sha256"));
  EXPECT_TRUE(entries(dir / "cache/sha256").empty());
  EXPECT_FALSE(cache->hasByName("t"));
  EXPECT_FALSE(cache->hasByHash(digest));

  ASSERT_FALSE(store("t", tool, digest));
  std::string content =
      dir / ("cache/sha256/" + digest.substr(0, 2) + "/" + digest);
  struct stat st;
  ASSERT_EQ(::stat(content.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // Relative: the content of this directory, whatever path leads to it.
  const std::string link = "../sha256/" + digest.substr(0, 2) + "/" + digest;
  EXPECT_EQ(fs::read_symlink(dir / "cache/bin/t"), link);
  EXPECT_TRUE(cache->hasByName("t"));
  EXPECT_TRUE(cache->hasByHash(digest));
  EXPECT_EQ(tmpEntries(), 0u);

  // A second name for the same digest is linked without content.
  ASSERT_FALSE(cache->linkNameToHash("u", digest));
  EXPECT_EQ(fs::read_symlink(dir / "cache/bin/u"), link);
}

TEST_F(FSCacheTest, MismatchFilesNothing) {
  Error err = store("t", tool + "x", digest);
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find(digest), std::string::npos);
  EXPECT_NE(err.message().find(sha256Hex(tool + "x")), std::string::npos);
  EXPECT_TRUE(entries(dir / "cache/sha256").empty());
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "cache/bin/t")));
  EXPECT_EQ(tmpEntries(), 0u);
}

TEST_F(FSCacheTest, SaverStates) {
  auto saver = cache->save("t", digest);
  ASSERT_TRUE(saver);
  // The download has no name while it runs (the test directory's file
  // system offers unnamed files).
  ASSERT_EQ(tmpEntries(), 0u);
  (*saver)->Write(tool.data(), 3);
  (*saver)->Abandon();
  EXPECT_EQ(tmpEntries(), 0u);  // an abandoned download leaves nothing
  EXPECT_TRUE(hasErrno((*saver)->Finalize(), EINVAL));
  EXPECT_EQ((*saver)->Finalize().message(), "invalid argument");
  EXPECT_TRUE(hasErrno((*saver)->Write("x", 1).err, EINVAL));
  (*saver)->Abandon();

  auto done = cache->save("t", digest);
  ASSERT_TRUE(done);
  (*done)->Write(tool.data(), tool.size());
  ASSERT_FALSE((*done)->Finalize());
  (*done)->Abandon();  // does nothing after Finalize
  EXPECT_TRUE(cache->hasByName("t"));
  EXPECT_TRUE(hasErrno((*done)->Finalize(), EINVAL));
}

TEST_F(FSCacheTest, PartialDownloadIsKeptForALaterRun) {
  const std::string big(3 * 1024 * 1024 + 17, 'b');
  const std::string bigDigest = sha256Hex(big);
  const PartialRecord record{true, "\"v1\"", static_cast<int64_t>(big.size())};
  const std::string data = dir / ("cache/tmp/" + partialDataName(bigDigest));
  const std::string kept = dir / ("cache/tmp/" + partialRecordName(bigDigest));
  {
    auto saver = cache->save("t", bigDigest);
    ASSERT_TRUE(saver);
    (*saver)->keepPartial(record);
    ASSERT_FALSE((*saver)->Write(big.data(), 2 * 1024 * 1024 + 5).err);
    // The end of the process, or of the run.
  }
  EXPECT_EQ(readFile(kept), partialRecordText(bigDigest, record));
  EXPECT_EQ(fs::file_size(data), 2u * 1024 * 1024 + 5);

  // A later run continues after those bytes, and the digest covers all.
  auto saver = cache->save("t", bigDigest);
  ASSERT_TRUE(saver);
  auto held = (*saver)->takePartial();
  ASSERT_TRUE(held);
  EXPECT_EQ(held->record, record);
  EXPECT_EQ(held->bytes, 2 * 1024 * 1024 + 5);
  const size_t from = static_cast<size_t>(held->bytes);
  ASSERT_FALSE((*saver)->Write(big.data() + from, big.size() - from).err);
  ASSERT_FALSE((*saver)->Finalize());
  EXPECT_TRUE(cache->hasByName("t"));
  EXPECT_EQ(tmpEntries(), 0u);
}

TEST_F(FSCacheTest, UnusablePartialDownloadIsRemoved) {
  const std::string rel = "cache/tmp/" + partialDataName(digest);
  const std::string recordRel = "cache/tmp/" + partialRecordName(digest);
  const PartialRecord record{false, "Tue, 15 Dec 2026 09:00:00 GMT",
                             static_cast<int64_t>(tool.size())};
  const std::string good = partialRecordText(digest, record);
  ASSERT_FALSE(good.empty());
  struct Case {
    const char* what;
    std::string record;
    std::string data;   // "" for none
    bool link = false;  // the data is a symbolic link to another file
  };
  const std::vector<Case> cases = {
      {"no record", "", "#!/bin"},
      {"damaged record", good.substr(0, good.size() / 2), "#!/bin"},
      {"record of other content", partialRecordText(sha256Hex("other"), record),
       "#!/bin"},
      {"as long as the content", good, tool},
      {"no bytes", good, ""},
      {"validator that a request cannot carry",
       "lumbrel partial 1\nsha256 " + digest + "\nlength " +
           std::to_string(tool.size()) + "\netag \"a\x01\"\n",
       "#!/bin"},
      {"a symbolic link", good, "#!/bin", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.record.empty()) writeFile(dir / recordRel, c.record, 0600);
    if (c.link) {
      writeFile(dir / "elsewhere", c.data, 0600);
      ::symlink((dir / "elsewhere").c_str(), (dir / rel).c_str());
    } else if (!c.data.empty()) {
      writeFile(dir / rel, c.data, 0600);
    }
    auto saver = cache->save("t", digest);
    ASSERT_TRUE(saver);
    EXPECT_FALSE((*saver)->takePartial());
    EXPECT_EQ(tmpEntries(), 0u);
    if (c.link) {
      EXPECT_EQ(readFile(dir / "elsewhere"), c.data);
    }
  }
  // A hard link to a file elsewhere is not written through.
  writeFile(dir / recordRel, good, 0600);
  writeFile(dir / "elsewhere", "#!/bin", 0600);
  ASSERT_EQ(::link((dir / "elsewhere").c_str(), (dir / rel).c_str()), 0);
  auto saver = cache->save("t", digest);
  ASSERT_TRUE(saver);
  EXPECT_FALSE((*saver)->takePartial());
  EXPECT_EQ(readFile(dir / "elsewhere"), "#!/bin");
}

TEST_F(FSCacheTest, PartialDownloadStillWrittenIsNotTakenOver) {
  const std::string big(3 * 1024 * 1024 + 17, 'b');
  const std::string bigDigest = sha256Hex(big);
  const PartialRecord record{true, "\"v1\"", static_cast<int64_t>(big.size())};
  const std::string data = dir / ("cache/tmp/" + partialDataName(bigDigest));
  auto first = cache->save("t", bigDigest);
  ASSERT_TRUE(first);
  (*first)->keepPartial(record);
  ASSERT_FALSE((*first)->Write(big.data(), 1024 * 1024).err);
  {
    // Another saver of the digest (the first one's turn was taken from
    // it) neither continues that file nor replaces it.
    auto second = cache->save("t", bigDigest);
    ASSERT_TRUE(second);
    EXPECT_FALSE((*second)->takePartial());
    (*second)->keepPartial(record);
    ASSERT_FALSE((*second)->Write("x", 1).err);
    (*second)->Abandon();
  }
  // The first saver's bytes reach the file on a thread of its own.
  for (int i = 0; i < 500 && fs::file_size(data) < 1024u * 1024; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(fs::file_size(data), 1024u * 1024);
  // The name leads to another file by then: that file is never filed under
  // the digest, and stays.
  writeFile(dir / "other", "#!/bin/sh\necho other\n", 0600);
  ASSERT_EQ(::rename((dir / "other").c_str(), data.c_str()), 0);
  ASSERT_FALSE(
      (*first)->Write(big.data() + 1024 * 1024, big.size() - 1024 * 1024).err);
  EXPECT_TRUE((*first)->Finalize());
  EXPECT_FALSE(fs::exists(cache->contentPath(bigDigest)));
  EXPECT_EQ(readFile(data), "#!/bin/sh\necho other\n");
}

TEST_F(FSCacheTest, KeptForALaterRunWithinTheBoundOnly) {
  const int64_t bound = partialBound(dir / "cache/tmp");
  ASSERT_GT(bound, 0);
  EXPECT_LE(bound, int64_t{4} << 30);
  struct Case {
    const char* what;
    int64_t length;
    size_t written;
  };
  for (const Case& c : {Case{"longer than the bound", bound + 1, 4},
                        Case{"more bytes than the length", 4, 6}}) {
    SCOPED_TRACE(c.what);
    auto saver = cache->save("t", digest);
    ASSERT_TRUE(saver);
    (*saver)->keepPartial({true, "\"v1\"", c.length});
    ASSERT_FALSE((*saver)->Write(tool.data(), c.written).err);
    (*saver)->Abandon();
    EXPECT_EQ(tmpEntries(), 0u);
  }
}

TEST_F(FSCacheTest, DiscardedPartialDownloadLeavesNothing) {
  const PartialRecord record{true, "\"v1\"", static_cast<int64_t>(tool.size())};
  auto saver = cache->save("t", digest);
  ASSERT_TRUE(saver);
  (*saver)->keepPartial(record);
  (*saver)->Write(tool.data(), 4);
  EXPECT_EQ(tmpEntries(), 2u);
  (*saver)->Discard();
  EXPECT_EQ(tmpEntries(), 0u);

  // Bytes of other content fail the digest check and go too.
  auto other = cache->save("t", digest);
  ASSERT_TRUE(other);
  (*other)->keepPartial(record);
  (*other)->Write("#!/bin/sh\necho no\n", 18);
  EXPECT_TRUE(as<DigestMismatch>((*other)->Finalize()));
  EXPECT_EQ(tmpEntries(), 0u);
}

TEST(PartialRecordTest, WrittenAndReadBack) {
  const std::string d = sha256Hex("x");
  const std::vector<std::pair<PartialRecord, bool>> cases = {
      {{true, "\"abc\"", 100}, true},
      {{false, "Tue, 15 Dec 2026 09:00:00 GMT", 1}, true},
      {{true, "", 100}, false},
      {{true, "\"a\nb\"", 100}, false},
      {{true, "\"a\x01\"", 100}, false},
      {{true, std::string(1025, 'e'), 100}, false},
      {{true, "\"abc\"", 0}, false},
  };
  for (const auto& [record, writable] : cases) {
    std::string text = partialRecordText(d, record);
    EXPECT_EQ(!text.empty(), writable) << record.validator;
    if (!writable) continue;
    EXPECT_EQ(parsePartialRecord(text, d), record);
    EXPECT_FALSE(parsePartialRecord(text, sha256Hex("y")));
    EXPECT_FALSE(parsePartialRecord(text + "\n", d));
    EXPECT_FALSE(parsePartialRecord(text.substr(0, text.size() - 1), d));
  }
  EXPECT_FALSE(parsePartialRecord(
      "lumbrel partial 1\nsha256 " + d + "\nlength 0100\netag \"a\"\n", d));
}

TEST_F(FSCacheTest, MessagesNameTheDirectoryItself) {
  // The cache reaches its directory through a descriptor; what it says
  // names the directory's path.
  fs::remove(dir / "cache/tmp");
  auto saver = cache->save("t", digest);
  ASSERT_FALSE(saver);
  EXPECT_EQ(saver.error().message(),
            "open " + (dir / "cache/tmp") + ": no such file or directory");
}

TEST_F(FSCacheTest, SaveRefusesSlashInName) {
  auto saver = cache->save("a/b", digest);
  ASSERT_FALSE(saver);
  auto saver2 = cache->save("../bin/x", digest);
  ASSERT_FALSE(saver2);
  EXPECT_EQ(tmpEntries(), 0u);
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "cache/bin/x")));
  EXPECT_FALSE(fs::exists(dir / "cache/tmp/a"));
}

TEST_F(FSCacheTest, LinkRules) {
  ASSERT_FALSE(store("t", tool, digest));
  std::string other = sha256Hex("other");

  // An existing link leading to executable content: another process won
  // the race with a ready tool, which is success.
  ASSERT_FALSE(cache->linkNameToHash("t", digest));

  // A dangling link is replaced in one step.
  ::symlink("/nonexistent/content", (dir / "cache/bin/d").c_str());
  EXPECT_FALSE(cache->hasByName("d"));
  ASSERT_FALSE(cache->linkNameToHash("d", digest));
  EXPECT_TRUE(cache->hasByName("d"));

  // Any other entry fails with "file exists" and is left alone.
  writeFile(dir / "cache/bin/f", "data", 0644);
  Error err = cache->linkNameToHash("f", digest);
  ASSERT_TRUE(err);
  EXPECT_TRUE(hasErrno(err, EEXIST));
  std::string content =
      dir / ("cache/sha256/" + digest.substr(0, 2) + "/" + digest);
  EXPECT_EQ(err.message(), "symlink ../sha256/" + digest.substr(0, 2) + "/" +
                               digest + " " + (dir / "cache/bin/f") +
                               ": file exists");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / "cache/bin/f")));
  (void)other;

  // Content without execute permission makes hasByHash false.
  ::chmod(content.c_str(), 0644);
  EXPECT_FALSE(cache->hasByHash(digest));
  EXPECT_FALSE(cache->hasByName("t"));
}

TEST_F(FSCacheTest, RemoveCorrupt) {
  ASSERT_FALSE(store("t", tool, digest));
  const std::string content =
      dir / ("cache/sha256/" + digest.substr(0, 2) + "/" + digest);
  // Intact content, and names without content of their own, stay.
  EXPECT_FALSE(cache->removeCorrupt("t"));
  EXPECT_FALSE(cache->removeCorrupt("absent"));
  EXPECT_FALSE(cache->removeCorrupt("a/b"));
  EXPECT_TRUE(cache->hasByName("t"));

  // A link made by someone else to a file named like a digest elsewhere:
  // never removed.
  fs::create_directories(dir / "elsewhere");
  const std::string foreign = dir / ("elsewhere/" + digest);
  writeFile(foreign, "damaged", 0755);
  ::symlink(foreign.c_str(), (dir / "cache/bin/f").c_str());
  EXPECT_FALSE(cache->removeCorrupt("f"));
  EXPECT_TRUE(fs::exists(foreign));

  // Zeros of the same size, as a power loss may leave them: removed, and
  // the name is no longer runnable.
  writeFile(content, std::string(tool.size(), '\0'), 0755);
  EXPECT_TRUE(cache->hasByName("t"));
  EXPECT_TRUE(cache->removeCorrupt("t"));
  EXPECT_FALSE(fs::exists(content));
  EXPECT_FALSE(cache->hasByName("t"));
  EXPECT_FALSE(cache->hasByHash(digest));
  EXPECT_FALSE(cache->removeCorrupt("t"));
  // Downloaded again, the dangling link is replaced.
  ASSERT_FALSE(store("t", tool, digest));
  EXPECT_TRUE(cache->hasByName("t"));
  EXPECT_EQ(fs::read_symlink(dir / "cache/bin/t"),
            "../sha256/" + digest.substr(0, 2) + "/" + digest);
}

TEST_F(FSCacheTest, OneTurnAtATime) {
  using Clock = std::chrono::steady_clock;
  // A second cache over the same directory: its lock files are opened
  // anew, so its turns exclude this one's as another process's would.
  auto opened = fsCache::open(cache->baseDir());
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  fsCache& other = **opened;
  const std::string lock = dir / ("cache/tmp/" + digest + ".lock");
  auto first = cache->awaitTurn(digest, Clock::now(), nullptr);
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(fs::exists(lock));

  // Another turn for the same waits, until the deadline or until told.
  int waited = 0;
  EXPECT_EQ(
      other.awaitTurn(digest, Clock::now() + std::chrono::milliseconds(20),
                      [&] {
                        ++waited;
                        return false;
                      }),
      nullptr);
  EXPECT_GE(waited, 1);
  waited = 0;
  EXPECT_EQ(other.awaitTurn(digest, Clock::time_point::max(),
                            [&] { return ++waited == 3; }),
            nullptr);
  EXPECT_EQ(waited, 3);

  // Turns for other things do not wait.
  EXPECT_NE(other.awaitTurn("index", Clock::now(), nullptr), nullptr);

  // The end of a turn removes its lock file, and the next one may begin.
  first.reset();
  EXPECT_FALSE(fs::exists(lock));
  auto second = other.awaitTurn(digest, Clock::now(), nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_TRUE(fs::exists(lock));
  second.reset();
  EXPECT_EQ(tmpEntries(), 0u);

  // A lock file left by a holder that died is taken over.
  writeFile(lock, "", 0600);
  EXPECT_NE(cache->awaitTurn(digest, Clock::now(), nullptr), nullptr);
  EXPECT_FALSE(fs::exists(lock));
}

TEST_F(FSCacheTest, TurnWithoutLockFile) {
  // No lock file can be made: the turn is given without one.
  fs::remove(dir / "cache/tmp");
  writeFile(dir / "cache/tmp", "", 0600);
  EXPECT_NE(cache->awaitTurn(digest, std::chrono::steady_clock::now(), nullptr),
            nullptr);
}

TEST_F(FSCacheTest, IndexVersionChangesWithTheIndex) {
  EXPECT_EQ(cache->indexVersion(), "");
  const std::string doc = R"({"Version": 0, "Programs": {}})";
  StringReader first(doc);
  ASSERT_TRUE(cache->updateIndex(first));
  std::string v1 = cache->indexVersion();
  EXPECT_NE(v1, "");
  EXPECT_EQ(cache->indexVersion(), v1);
  StringReader second(doc);
  ASSERT_TRUE(cache->updateIndex(second));
  EXPECT_NE(cache->indexVersion(), v1);
}

TEST_F(FSCacheTest, EmptyNameIsNoTool) {
  EXPECT_FALSE(cache->hasByName(""));
  Error err = cache->exec({""}, {});
  EXPECT_EQ(err.message(), "no such file or directory");
}

TEST(FSCacheMovedTest, TheDirectoryOpenedIsTheOneUsed) {
  TempDir t;
  auto c = newFSCache(t / "rel/cache");
  ASSERT_TRUE(c);
  // Moved away after it was opened (as another user might, given a
  // directory above it): the cache stays where it was opened.
  ASSERT_EQ(::rename((t / "rel").c_str(), (t / "moved").c_str()), 0);
  fs::create_directories(t / "rel/cache/bin");
  std::string data = "x";
  auto saver = (*c)->save("t", sha256Hex(data));
  ASSERT_TRUE(saver);
  (*saver)->Write(data.data(), data.size());
  Error err = (*saver)->Finalize();
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(
      fs::read_symlink(t / "moved/cache/bin/t"),
      "../sha256/" + sha256Hex(data).substr(0, 2) + "/" + sha256Hex(data));
  EXPECT_TRUE((*c)->hasByName("t"));
  EXPECT_TRUE(fs::is_empty(t / "rel/cache/bin"));
}

TEST(NewFSCacheTest, ModesOfTheDirectoriesMade) {
  TempDir t;
  mode_t mask = ::umask(022);
  bool privateMade = bool(newFSCache(t / "a/private", 0700));
  bool sharedMade = bool(newFSCache(t / "b/lumbrel"));
  ::umask(mask);
  ASSERT_TRUE(privateMade);
  ASSERT_TRUE(sharedMade);
  struct Case {
    std::string path;
    mode_t mode;
  } cases[] = {
      {t / "a", 0700},
      {t / "a/private", 0700},
      {t / "a/private/bin", 0755},
      {t / "a/private/tmp", 0755},
      {t / "b", 0755},
      {t / "b/lumbrel", 0755},
  };
  for (const Case& c : cases) {
    struct stat st;
    ASSERT_EQ(::lstat(c.path.c_str(), &st), 0) << c.path;
    EXPECT_EQ(st.st_mode & 07777, c.mode) << c.path;
  }
  // A directory that exists keeps its mode: caches made by earlier
  // versions stay as they are.
  ASSERT_TRUE(newFSCache(t / "b/lumbrel", 0700));
  struct stat st;
  ASSERT_EQ(::lstat((t / "b/lumbrel").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST(NewFSCacheTest, ForeignDirectoryIsRefused) {
  TempDir t;
  fs::create_directories(t / "open");
  ::chmod((t / "open").c_str(), 0777);
  fs::create_directories(t / "linked/tmp");
  fs::create_directory_symlink(t / "linked/tmp", t / "linked/bin");
  std::vector<std::pair<std::string, std::string>> cases = {
      {t / "open",
       "refusing cache directory " + (t / "open") + ": writable by others"},
      {t / "linked",
       "refusing cache directory " + (t / "linked/bin") + ": a symbolic link"},
  };
  if (::geteuid() == 0) {
    fs::create_directories(t / "theirs");
    ASSERT_EQ(::chown((t / "theirs").c_str(), 65534, 65534), 0);
    cases.push_back({t / "theirs", "refusing cache directory " +
                                       (t / "theirs") +
                                       ": owned by another user"});
  }
  for (const auto& [dir, message] : cases) {
    auto c = newFSCache(dir);
    ASSERT_FALSE(c) << dir;
    EXPECT_NE(as<ForeignCacheDirError>(c.error()), nullptr) << dir;
    EXPECT_EQ(c.error().message(), message);
  }
}

TEST(NewFSCacheTest, CreationFailureIsReturned) {
  TempDir t;
  writeFile(t / "bin", "x", 0644);
  std::string base = t.path();
  // "bin" exists as a file.
  auto c = newFSCache(base);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "mkdir " + (t / "bin") + ": not a directory");
}

}  // namespace
}  // namespace lumbrel

namespace lumbrel {
namespace {

TEST(FSCacheHostileTest, NamesNeverLinkOutsideBin) {
  TempDir t;
  auto c = newFSCache(t / "cache");
  ASSERT_TRUE(c);
  std::string data = "x";
  std::string digest = sha256Hex(data);
  auto saver = (*c)->save("t", digest);
  ASSERT_TRUE(saver);
  (*saver)->Write(data.data(), data.size());
  ASSERT_FALSE((*saver)->Finalize());
  for (const char* name : {"../../escape", "../escape", "a/b"}) {
    Error err = (*c)->linkNameToHash(name, digest);
    ASSERT_TRUE(err) << name;
    EXPECT_TRUE(hasErrno(err, EINVAL));
  }
  // ".." is the cache directory itself, which stays as it is.
  (void)(*c)->linkNameToHash("..", digest);
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(t / "cache")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(t / "escape")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(t / "cache/escape")));
}

TEST(FSCacheHostileTest, PathNamesAreNotFound) {
  TempDir t;
  auto c = newFSCache(t / "cache");
  ASSERT_TRUE(c);
  std::string data = "#!/bin/sh\n";
  std::string digest = sha256Hex(data);
  auto saver = (*c)->save("t", digest);
  ASSERT_TRUE(saver);
  (*saver)->Write(data.data(), data.size());
  ASSERT_FALSE((*saver)->Finalize());
  // Several of these lead from "bin" to something executable; none may
  // run. The empty base URL would fail any request, which must not even be
  // tried.
  for (std::string name : {std::string(""), std::string("."), std::string(".."),
                           std::string("a/b"), std::string("../bin/t"),
                           "../sha256/" + digest.substr(0, 2) + "/" + digest,
                           std::string("../../../../../../usr/bin/id")}) {
    HostList none("");
    Error err = get(**c, none, name);
    EXPECT_EQ(err.message(), name + ": command not found");
  }
  EXPECT_FALSE(fs::exists(t / "cache/index"));
}

}  // namespace
}  // namespace lumbrel
