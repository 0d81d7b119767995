// The buffer-bound forms of the path, environment, location and own-path
// functions. Their rules are tested through the std::string wrappers in
// base/path_test.cpp, cache/cache_test.cpp and launcher/entry_test.cpp;
// these tests cover what only the bounded forms have: buffers that are too
// small, work in place, large environments.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/duration.h"
#include "warm/duration.h"
#include "warm/env.h"
#include "warm/location.h"
#include "warm/path.h"
#include "warm/self.h"
#include "warm/shim.h"
#include "warm/sys.h"

namespace lumbrel::lite {
namespace {

std::string str(Str s) { return std::string(s.data, s.size); }

// The warm path's reading of a duration is the one parseDuration makes: the
// same cases, read both ways, agree to the nanosecond, and a refused text
// leaves the result alone.
TEST(LiteDurationTest, AgreesWithParseDuration) {
  constexpr int64_t kUntouched = -7;
  const struct {
    const char* text;
    int64_t want;  // kUntouched: refused
  } cases[] = {
      {"0", 0},
      {"90", 90000000000},
      {"1500ms", 1500000000},
      {"30s", 30000000000},
      {"15m", 900000000000},
      {"1h", 3600000000000},
      {"2d", 172800000000000},
      {"007s", 7000000000},
      {"9223372036s", 9223372036000000000},
      {"9223372036854ms", 9223372036854000000},
      {"106751d", 106751 * int64_t{86400000000000}},
      {"", kUntouched},
      {"s", kUntouched},
      {"-1", kUntouched},
      {"+1", kUntouched},
      {"1.5h", kUntouched},
      {"1w", kUntouched},
      {"1 h", kUntouched},
      {" 1", kUntouched},
      {"1h30m", kUntouched},
      {"1H", kUntouched},
      {"1msx", kUntouched},
      {"9223372037s", kUntouched},
      {"9223372036855ms", kUntouched},
      {"106752d", kUntouched},
      {"99999999999999999999", kUntouched},
      {"18446744073709551616", kUntouched},
  };
  for (const auto& c : cases) {
    int64_t got = kUntouched;
    const bool ok = parseDuration(Str(c.text), &got);
    EXPECT_EQ(got, c.want) << c.text;
    EXPECT_EQ(ok, c.want != kUntouched) << c.text;
    auto full = lumbrel::parseDuration(c.text);
    EXPECT_EQ(full.has_value(), ok) << c.text;
    if (full) {
      EXPECT_EQ(full->count(), got) << c.text;
    }
  }
}

TEST(LitePathTest, BufferBounds) {
  // "/a/b" needs five bytes with its terminator.
  char buf[8];
  EXPECT_EQ(PathBuilder(buf, 5).add("/a//").add("b/").finish(), 4u);
  EXPECT_STREQ(buf, "/a/b");
  EXPECT_EQ(PathBuilder(buf, 4).add("/a//").add("b/").finish(), kNone);
  EXPECT_STREQ(buf, "");
  // Only the cleaned length counts, not the length of the input.
  EXPECT_EQ(cleanPath("a/b/../../../c/./", buf, 5), 4u);
  EXPECT_STREQ(buf, "../c");
  // The empty path cleans to ".", which needs two bytes.
  EXPECT_EQ(cleanPath("", buf, 1), kNone);
  EXPECT_EQ(cleanPath("", buf, 2), 1u);
  EXPECT_STREQ(buf, ".");
  // Joining nothing but empty elements is the empty path.
  EXPECT_EQ(PathBuilder(buf, 1).add("").add("").finish(), 0u);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(PathBuilder(buf, 0).add("a").finish(), kNone);
}

TEST(LitePathTest, InPlace) {
  struct Case {
    const char* in;
    const char* clean;
    const char* parent;
  } cases[] = {
      {"/a/./b//c/", "/a/b/c", "/a/b/c"},
      {"a/../../b/..", "..", "../b"},
      {"./x/y/../z", "x/z", "x"},
      {"//a", "/a", "/"},
      {"a", "a", "."},
      {"", ".", "."},
      {"../../..//x", "../../../x", "../../.."},
  };
  for (const Case& c : cases) {
    std::string buf = std::string(c.in) + '\0';
    buf.resize(buf.size() + 1);
    size_t n = cleanPath(Str(buf.data(), strlen(c.in)), buf.data(), buf.size());
    ASSERT_NE(n, kNone) << c.in;
    EXPECT_EQ(std::string(buf.data(), n), c.clean) << c.in;

    buf = std::string(c.in) + '\0';
    buf.resize(buf.size() + 1);
    n = parentPath(Str(buf.data(), strlen(c.in)), buf.data(), buf.size());
    ASSERT_NE(n, kNone) << c.in;
    EXPECT_EQ(std::string(buf.data(), n), c.parent) << c.in;
  }
}

TEST(LitePathTest, LastElementIsAView) {
  const char* p = "/a/bc//";
  Str last = lastElement(p);
  EXPECT_EQ(str(last), "bc");
  EXPECT_EQ(last.data, p + 3);
}

TEST(LitePathTest, ToolNames) {
  for (const char* name : {"jq", "a.b", "x-", "..."}) {
    EXPECT_TRUE(isToolName(name)) << name;
  }
  for (const char* name :
       {"", ".", "..", "a/b", "/", "-x", "--help", "--version"}) {
    EXPECT_FALSE(isToolName(name)) << name;
  }
}

TEST(LiteShimTest, NamesFromTheExecutedPath) {
  struct Case {
    const char* path;
    const char* name;  // empty: the launcher's own invocation
  } cases[] = {
      {"jq", "jq"},
      {"/home/u/.local/share/lumbrel/shims/jq", "jq"},
      {"./lumbrel-zsh", "lumbrel-zsh"},
      {"/dev/fd/5/bin/jq", "jq"},
      {"/dev/fd3", "fd3"},
      {"lumbrel-trampoline", ""},
      {"/usr/bin/lumbrel-trampoline", ""},
      {"lumbrel-trampoline-old", ""},
      {"lumbrel-trampoline.arm64", ""},
      {"-bash", ""},
      {"shims/", ""},
      {"", ""},
      // Descriptors executed (fexecve, or without execveat).
      {"/dev/fd/3", ""},
      {"/proc/self/fd/12", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(str(shimName(c.path)), c.name) << c.path;
  }
}

TEST(LiteShimTest, CachedToolPaths) {
  const std::string digest(64, 'a');
  const std::string content = "/home/u/.cache/lumbrel/sha256/aa/" + digest;
  EXPECT_TRUE(isCachedTool(Str(content.c_str())));
  EXPECT_TRUE(isCachedTool("/memfd:jq"));
  const std::string otherDir = "/x/sha256/ab/" + digest;
  const std::string noDir = "/x/sha25/aa/" + digest;
  for (const std::string& path :
       {otherDir, noDir, std::string("/usr/bin/lumbrel-trampoline"),
        std::string("/x/sha256/aa/") + digest.substr(1)}) {
    EXPECT_FALSE(isCachedTool(Str(path.c_str()))) << path;
  }
}

// The environment as the reference rule takes it, with a set of names.
std::vector<std::string> referenceCopy(const std::vector<std::string>& env) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const std::string& e : env) {
    if (e.empty()) continue;
    size_t eq = e.find('=');
    if (eq != std::string::npos && !seen.insert(e.substr(0, eq)).second) {
      continue;
    }
    out.push_back(e);
  }
  return out;
}

TEST(LiteEnvTest, LargeEnvironmentWithManyDuplicates) {
  // Enough entries to need a table far larger than the smallest, with names
  // that collide in it and names that are prefixes of one another.
  std::vector<std::string> env;
  for (int i = 0; i < 5000; ++i) {
    env.push_back("V" + std::to_string(i % 1700) + "=" + std::to_string(i));
    if (i % 7 == 0) env.push_back("");
    if (i % 11 == 0) env.push_back("V" + std::to_string(i % 1700));
    if (i % 13 == 0) env.push_back("V" + std::to_string(i % 170) + "0=x");
  }
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  size_t count = countEntries(envp.data());
  ASSERT_EQ(count, env.size());
  size_t tableSize = envTableSize(count);
  EXPECT_EQ(tableSize & (tableSize - 1), 0u);
  EXPECT_GE(tableSize, 2 * count);
  std::vector<char*> out(count);
  // The table's contents on entry do not matter.
  std::vector<unsigned> table(tableSize, 12345);
  size_t kept =
      copyEnvironment(envp.data(), out.data(), table.data(), table.size());
  std::vector<std::string> got(out.begin(), out.begin() + kept);
  EXPECT_EQ(got, referenceCopy(env));
}

TEST(LiteEnvTest, DropsEveryEntryOfOneName) {
  struct Case {
    std::vector<const char*> in;
    const char* drop;
    std::vector<std::string> want;
  } cases[] = {
      {{"A=1", "T=old", "B=2", "T=older"}, "T", {"A=1", "B=2"}},
      // Only that name: not a longer or shorter one, nor an entry without
      // "=" (which is no variable of that name).
      {{"TT=1", "T", "X=T=", "=T", "T=x"}, "T", {"TT=1", "T", "X=T=", "=T"}},
      // Names dropped take no part in the choice among duplicates.
      {{"T=1", "A=1", "A=2", "T=2", "", "B="}, "T", {"A=1", "B="}},
      // Nothing is dropped for the empty name.
      {{"=x", "T=1", "T=2"}, "", {"=x", "T=1"}},
  };
  for (const Case& c : cases) {
    std::vector<char*> envp;
    for (const char* e : c.in) envp.push_back(const_cast<char*>(e));
    envp.push_back(nullptr);
    std::vector<char*> out(c.in.size());
    std::vector<unsigned> table(envTableSize(c.in.size()));
    size_t kept = copyEnvironment(envp.data(), out.data(), table.data(),
                                  table.size(), c.drop);
    EXPECT_EQ(std::vector<std::string>(out.begin(), out.begin() + kept), c.want)
        << "drop " << c.drop;
  }
}

TEST(LiteEnvTest, NullAndEmpty) {
  EXPECT_EQ(countEntries(nullptr), 0u);
  EXPECT_EQ(lookupEnv(nullptr, "HOME"), nullptr);
  unsigned table[8];
  EXPECT_EQ(copyEnvironment(nullptr, nullptr, table, 8), 0u);
  const char* entries[] = {"HOME", "HOME=", nullptr};
  char** envp = const_cast<char**>(entries);
  // "HOME" alone is no variable; "HOME=" is one with an empty value.
  ASSERT_NE(lookupEnv(envp, "HOME"), nullptr);
  EXPECT_STREQ(lookupEnv(envp, "HOME"), "");
}

class LiteLocationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/lumbrel-lite-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::string dir;
};

// Only a symbolic link in a directory marked as one of shims is a shim: a
// renamed copy of the launcher, or a link elsewhere, stays the launcher.
TEST_F(LiteLocationTest, ShimIsTheExecutedLink) {
  std::ofstream(dir + "/lt") << "x";
  ASSERT_EQ(::symlink("lt", (dir + "/jq").c_str()), 0);
  ASSERT_EQ(::symlink("lt", (dir + "/lumbrel-trampoline").c_str()), 0);
  EXPECT_EQ(str(shimOf((dir + "/jq").c_str())), "");
  std::ofstream(dir + "/.lumbrel-shims") << "";
  EXPECT_EQ(str(shimOf((dir + "/jq").c_str())), "jq");
  EXPECT_EQ(str(shimOf((dir + "/lt").c_str())), "");
  EXPECT_EQ(str(shimOf((dir + "/lumbrel-trampoline").c_str())), "");
  EXPECT_EQ(str(shimOf((dir + "/missing").c_str())), "");
  EXPECT_EQ(str(shimOf(nullptr)), "");
}

TEST_F(LiteLocationTest, FindNearestDirReports) {
  std::ofstream(dir + "/file") << "x";
  char buf[PATH_MAX];
  size_t len = 99;
  std::string start = dir + "/a/b//c";
  EXPECT_EQ(findNearestDir(Str(start.c_str()), buf, sizeof buf, &len), 0);
  EXPECT_EQ(std::string(buf, len), dir);
  EXPECT_EQ(strlen(buf), len);

  start = dir + "/file/x";
  EXPECT_EQ(findNearestDir(Str(start.c_str()), buf, sizeof buf, &len), ENOTDIR);
  EXPECT_EQ(std::string(buf, len), start);

  start = dir + "/file";
  EXPECT_EQ(findNearestDir(Str(start.c_str()), buf, sizeof buf, &len),
            kNotDirectory);
  EXPECT_EQ(std::string(buf, len), start);

  // A path that does not fit is not walked at all.
  EXPECT_EQ(findNearestDir(Str(start.c_str()), buf, start.size(), &len),
            ENAMETOOLONG);
  EXPECT_EQ(len, 0u);
}

TEST_F(LiteLocationTest, CandidatesFromTheGivenEnvironment) {
  std::filesystem::create_directories(dir + "/x");
  std::string xdg = "XDG_CACHE_HOME=" + dir + "/x";
  // A HOME so long that its candidate cannot be a path at all.
  std::string longHome = "HOME=/" + std::string(PATH_MAX, 'h');
  std::string tmp = "TMPDIR=" + dir + "//";
  // A cache set up by an earlier run, and one that others may write.
  std::filesystem::create_directories(dir + "/set/lumbrel/bin");
  std::filesystem::create_directories(dir + "/set/lumbrel/tmp");
  std::filesystem::create_directories(dir + "/open/lumbrel");
  ::chmod((dir + "/open/lumbrel").c_str(), 0777);
  struct Case {
    std::vector<std::string> env;
    std::string want;
    int candidate;
    bool ready = false;
  } cases[] = {
      // The order of the candidates, not of the entries, decides.
      {{tmp, "HOME=" + dir, xdg}, dir + "/x/lumbrel", 0},
      // An empty XDG_CACHE_HOME and a candidate too long to be a path are
      // passed over; joining cleans the value.
      {{"XDG_CACHE_HOME=", longHome, tmp}, dir + "/lumbrel", 2},
      // Cleaning is lexical: "none" need not exist.
      {{"TMPDIR=" + dir + "/none/../x"}, dir + "/x/lumbrel", 2},
      // The first of two entries of one name counts.
      {{"TMPDIR=" + dir + "/x", "TMPDIR=" + dir}, dir + "/x/lumbrel", 2},
      // Relative candidates are passed over: they would depend on the
      // current directory.
      {{"XDG_CACHE_HOME=x", "HOME=", tmp}, dir + "/lumbrel", 2},
      // So is a directory that others may write.
      {{"XDG_CACHE_HOME=" + dir + "/open", "HOME=" + dir + "/set"},
       dir + "/set/.cache/lumbrel",
       1},
      {{"XDG_CACHE_HOME=" + dir + "/set", tmp}, dir + "/set/lumbrel", 0, true},
  };
  for (Case& c : cases) {
    std::vector<char*> envp;
    for (std::string& e : c.env) envp.push_back(e.data());
    envp.push_back(nullptr);
    char buf[kCacheDirBufferSize];
    CacheDirFacts facts;
    size_t len = findCacheDir(envp.data(), buf, sizeof buf, &facts);
    EXPECT_EQ(std::string(buf, len), c.want) << c.env[0];
    EXPECT_EQ(facts.candidate, c.candidate) << c.env[0];
    EXPECT_EQ(facts.ready, c.ready) << c.env[0];
    EXPECT_EQ(facts.shared, c.candidate == 2) << c.env[0];
    // An existing directory comes open: the one examined.
    struct stat named, held;
    bool exists = ::lstat(c.want.c_str(), &named) == 0;
    ASSERT_EQ(facts.fd >= 0, exists) << c.env[0];
    if (exists) {
      ASSERT_EQ(::fstat(facts.fd, &held), 0);
      EXPECT_EQ(held.st_ino, named.st_ino) << c.env[0];
      ::close(facts.fd);
    }
    // The buffer size for this environment is just as good.
    size_t size = cacheDirBufferSize(envp.data());
    EXPECT_LE(size, kCacheDirBufferSize);
    std::vector<char> fitted(size);
    len = findCacheDir(envp.data(), fitted.data(), fitted.size());
    EXPECT_EQ(std::string(fitted.data(), len), c.want) << c.env[0];
  }
  // The search may begin further down the list.
  std::string set = "XDG_CACHE_HOME=" + dir + "/set";
  char* envp[] = {set.data(), tmp.data(), nullptr};
  char buf[kCacheDirBufferSize];
  CacheDirFacts facts;
  size_t len = findCacheDir(envp, buf, sizeof buf, &facts, 1);
  EXPECT_EQ(std::string(buf, len), dir + "/lumbrel");
  EXPECT_EQ(facts.candidate, 2);
  if (facts.fd >= 0) ::close(facts.fd);
  // A buffer too small for every candidate gives none.
  const char* none[] = {nullptr};
  char small[4];
  EXPECT_EQ(findCacheDir(const_cast<char**>(none), small, sizeof small), 0u);
  EXPECT_STREQ(small, "");
}

TEST_F(LiteLocationTest, Tests) {
  std::string exe = dir + "/exe", plain = dir + "/plain";
  std::ofstream(exe) << "x";
  std::ofstream(plain) << "x";
  ::chmod(exe.c_str(), 0755);
  ::chmod(plain.c_str(), 0644);
  std::string link = dir + "/link";
  ASSERT_EQ(::symlink(exe.c_str(), link.c_str()), 0);
  std::string dangling = dir + "/dangling";
  ASSERT_EQ(::symlink((dir + "/gone").c_str(), dangling.c_str()), 0);
  EXPECT_TRUE(isExecutable(link.c_str()));
  EXPECT_FALSE(isExecutable(dangling.c_str()));
  if (::geteuid() != 0) {
    EXPECT_FALSE(isExecutable(plain.c_str()));
  }
}

TEST(LiteOwnDirectoryTest, OwnerAndModeDecide) {
  struct Case {
    mode_t mode;
    unsigned uid;
    bool own;
  } cases[] = {
      {S_IFDIR | 0755, 1000, true},   {S_IFDIR | 0700, 1000, true},
      {S_IFDIR | 01755, 1000, true},  {S_IFDIR | 0775, 1000, false},
      {S_IFDIR | 0757, 1000, false},  {S_IFDIR | 01777, 1000, false},
      {S_IFDIR | 0755, 65534, false}, {S_IFLNK | 0777, 1000, false},
      {S_IFREG | 0755, 1000, false},
  };
  for (const Case& c : cases) {
    struct stat st = {};
    st.st_mode = c.mode;
    st.st_uid = c.uid;
    EXPECT_EQ(isOwnDirectory(st, 1000), c.own) << std::oct << c.mode;
  }
}

TEST_F(LiteLocationTest, CacheTree) {
  const unsigned uid = ::geteuid();
  std::string base = dir + "/c";
  char scratch[PATH_MAX];
  bool complete = true;
  auto check = [&] {
    return checkCacheTree(Str(base.c_str()), uid, scratch, sizeof scratch,
                          &complete);
  };
  EXPECT_EQ(check(), DirState::kMissing);
  EXPECT_FALSE(complete);
  std::filesystem::create_directories(base + "/bin");
  EXPECT_EQ(check(), DirState::kOwn);
  EXPECT_FALSE(complete);
  EXPECT_STREQ(scratch, base.c_str());
  std::filesystem::create_directories(base + "/tmp");
  std::filesystem::create_directories(base + "/sha256/ab");
  EXPECT_EQ(check(), DirState::kOwn);
  EXPECT_TRUE(complete);
  // Only the directory and its three parts are examined.
  ::chmod((base + "/sha256/ab").c_str(), 0777);
  EXPECT_EQ(check(), DirState::kOwn);

  ::chmod((base + "/sha256").c_str(), 0775);
  EXPECT_EQ(check(), DirState::kRefused);
  EXPECT_EQ(std::string(scratch), base + "/sha256");
  ::chmod((base + "/sha256").c_str(), 0755);
  // A symbolic link, even to a directory of the user's own.
  std::filesystem::remove(base + "/bin");
  ASSERT_EQ(::symlink((base + "/tmp").c_str(), (base + "/bin").c_str()), 0);
  EXPECT_EQ(check(), DirState::kRefused);
  EXPECT_EQ(std::string(scratch), base + "/bin");
  std::filesystem::remove(base + "/bin");
  EXPECT_EQ(check(), DirState::kOwn);
  // The descriptor examined, open for the caller.
  int fd = -1;
  EXPECT_EQ(checkCacheTree(Str(base.c_str()), uid, scratch, sizeof scratch,
                           &complete, &fd),
            DirState::kOwn);
  ASSERT_GE(fd, 0);
  struct stat held, named;
  ASSERT_EQ(::fstat(fd, &held), 0);
  ASSERT_EQ(::stat(base.c_str(), &named), 0);
  EXPECT_EQ(held.st_ino, named.st_ino);
  EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  ::close(fd);
  // The directory itself a symbolic link: refused, nothing left open.
  ASSERT_EQ(::symlink(base.c_str(), (dir + "/alias").c_str()), 0);
  fd = -1;
  EXPECT_EQ(checkCacheTree(Str((dir + "/alias").c_str()), uid, scratch,
                           sizeof scratch, &complete, &fd),
            DirState::kRefused);
  EXPECT_EQ(fd, -1);
  if (uid == 0) {
    ASSERT_EQ(::chown((base + "/tmp").c_str(), 65534, 65534), 0);
    EXPECT_EQ(check(), DirState::kRefused);
    EXPECT_EQ(std::string(scratch), base + "/tmp");
  }
  // No room for the parts' paths: refused, never read past the buffer.
  EXPECT_EQ(checkCacheTree(Str(base.c_str()), uid, scratch, base.size() + 7,
                           &complete),
            DirState::kRefused);
}

TEST_F(LiteLocationTest, DirectSystemCallsAgreeWithTheCLibrary) {
  std::string file = dir + "/file";
  std::ofstream(file) << "x";
  struct stat mine, theirs;
  ASSERT_EQ(sys::stat(file.c_str(), &mine), 0);
  ASSERT_EQ(::stat(file.c_str(), &theirs), 0);
  EXPECT_EQ(mine.st_ino, theirs.st_ino);
  EXPECT_EQ(mine.st_mode, theirs.st_mode);
  EXPECT_EQ(mine.st_size, 1);
  struct statfs fs;
  ASSERT_EQ(sys::statfs(dir.c_str(), &fs), 0);
  EXPECT_GT(fs.f_bsize, 0);
  // Failures come back as negated error numbers.
  EXPECT_EQ(sys::stat((dir + "/gone").c_str(), &mine), -ENOENT);
  EXPECT_EQ(sys::access((file + "/x").c_str(), X_OK), -ENOTDIR);
  char target[16];
  EXPECT_EQ(sys::readlink(file.c_str(), target, sizeof target), -EINVAL);
  std::string link = dir + "/link";
  ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
  ASSERT_EQ(sys::lstat(link.c_str(), &mine), 0);
  EXPECT_TRUE(S_ISLNK(mine.st_mode));
  EXPECT_EQ(sys::geteuid(), ::geteuid());
}

TEST(LiteLocationLinkTest, ContentLinks) {
  const std::string d(64, 'a');
  struct Case {
    std::string target;
    bool want;
  };
  const Case cases[] = {
      {"../sha256/aa/" + d, true},
      {"../sha256/ab/" + d, false},          // not its subdirectory
      {"/c/lumbrel/sha256/aa/" + d, false},  // an older launcher's
      {"../sha256/aa/" + d + "/", false},
      {"../sha256/aa/" + d.substr(1) + "A", false},
      {"../sha256//aa/" + d.substr(1), false},
      {"../../sha256/aa/" + d, false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isContentLink(Str(c.target.data(), c.target.size())), c.want)
        << c.target;
  }
  struct stat st {};
  st.st_uid = 0;
  EXPECT_TRUE(mayMakeCacheIn(st, 1000));
  st.st_uid = 1000;
  EXPECT_TRUE(mayMakeCacheIn(st, 1000));
  st.st_uid = 1001;
  EXPECT_FALSE(mayMakeCacheIn(st, 1000));
  EXPECT_FALSE(mayMakeCacheIn(st, 0));
}

TEST(LiteSelfTest, ReadAndStrip) {
  char buf[PATH_MAX];
  long n = readSelfLink(buf, sizeof buf);
  ASSERT_GT(n, 0);
  ASSERT_LT(n, static_cast<long>(sizeof buf));
  EXPECT_TRUE(std::string(buf, n).ends_with("/unit_tests"));
  // A buffer that is too small is filled to the brim: the caller must grow.
  char small[4];
  EXPECT_EQ(readSelfLink(small, sizeof small), 4);
  EXPECT_EQ(stripDeleted("/a/b (deleted)"), 4u);
  EXPECT_EQ(stripDeleted(" (deleted)"), 0u);
  EXPECT_EQ(stripDeleted("/a/b(deleted)"), 13u);
}

}  // namespace
}  // namespace lumbrel::lite
