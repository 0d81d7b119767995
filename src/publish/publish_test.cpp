#include "publish/publish.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "base/layout.h"
#include "base/path.h"
#include "base/sha256.h"
#include "fakes.h"
#include "index/parse.h"
#include "publish/compress.h"
#include "publish/index_json.h"

namespace lumbrel {
namespace {

namespace fs = std::filesystem;

class PublishTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = fs::temp_directory_path() / "publish-test-XXXXXX";
    root_ = mkdtemp(tmpl.data());
    dir_ = root_ + "/pub";
    oldMask_ = ::umask(077);
  }
  void TearDown() override {
    ::umask(oldMask_);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // Writes an input file with `data` and `mode`; returns its path.
  std::string input(const std::string& name, const std::string& data,
                    mode_t mode = 0755) {
    std::string path = root_ + "/" + name;
    std::ofstream(path, std::ios::binary) << data;
    ::chmod(path.c_str(), mode);
    return path;
  }

  static std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  Index index() {
    auto file = File::open(indexPath(dir_), O_RDONLY);
    EXPECT_TRUE(file);
    if (!file) return {};
    auto index = parseIndex(*file);
    EXPECT_TRUE(index) << index.error().message();
    return index.value_or(Index{});
  }

  // Every entry below the publish directory: path to mode and content.
  std::map<std::string, std::string> snapshot() {
    std::map<std::string, std::string> out;
    if (!fs::exists(dir_)) return out;
    for (const auto& e : fs::recursive_directory_iterator(dir_)) {
      struct stat st;
      ::lstat(e.path().c_str(), &st);
      std::string text = std::to_string(st.st_mode) + " ";
      if (S_ISREG(st.st_mode)) text += read(e.path());
      out[fs::relative(e.path(), dir_)] = text;
    }
    return out;
  }

  void publishOk(const Changes& changes) {
    auto done = publish(dir_, changes);
    ASSERT_TRUE(done) << done.error().message();
  }

  std::string root_, dir_;
  mode_t oldMask_;
};

TEST_F(PublishTest, AddCreatesServableTreeDespiteUmask) {
  std::string tool = input("t", "#!tool bytes");
  std::string digest = sha256Hex("#!tool bytes");
  Changes changes;
  changes.sections["dev"] = "Developer tools";
  changes.tools.push_back({"t", tool, "dev", true, ""});
  auto done = publish(dir_, changes);
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(*done, (std::vector<std::string>{"section dev: Developer tools",
                                             "added t " + digest}));

  const std::string content = contentPath(dir_, digest);
  EXPECT_EQ(content, dir_ + "/sha256/" + digest.substr(0, 2) + "/" + digest);
  EXPECT_EQ(read(content), "#!tool bytes");
  Index want;
  want.Programs["t"] = {digest, "dev", true};
  want.Sections["dev"] = "Developer tools";
  EXPECT_EQ(index(), want);
  EXPECT_EQ(read(indexPath(dir_)), encodeIndex(want));

  for (const auto& [path, text] : snapshot()) {
    mode_t mode = std::stoul(text.substr(0, text.find(' ')));
    EXPECT_EQ(mode & 07777, S_ISDIR(mode) ? 0755u : 0644u) << path;
  }
  // 3 directories, 2 files and the index's compressed copies (the content
  // is too short to gain by compression).
  EXPECT_EQ(snapshot().size(), 7u);
  EXPECT_TRUE(fs::exists(indexPath(dir_) + ".gz"));
  EXPECT_TRUE(fs::exists(indexPath(dir_) + ".br"));
  EXPECT_FALSE(fs::exists(content + ".gz"));
}

TEST_F(PublishTest, ReplaceKeepsOldContentUntilPruned) {
  Changes first;
  first.sections["s"] = "S";
  first.tools.push_back({"t", input("v1", "#!version 1"), "s", true, ""});
  publishOk(first);
  const std::string oldDigest = sha256Hex("#!version 1");
  const std::string newDigest = sha256Hex("#!version 2");

  // No section or flag given: the entry keeps those it had.
  Changes second;
  second.tools.push_back({"t", input("v2", "#!version 2"), {}, {}, ""});
  auto done = publish(dir_, second);
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(*done, (std::vector<std::string>{"replaced t " + newDigest +
                                             " (was " + oldDigest + ")"}));
  EXPECT_EQ(index().Programs.at("t"), (Program{newDigest, "s", true}));
  EXPECT_TRUE(fs::exists(contentPath(dir_, oldDigest)));

  // Leftovers of interrupted saves go too; unknown files stay.
  const std::string shard = dir_ + "/sha256/" + newDigest.substr(0, 2);
  std::ofstream(shard + "/" + newDigest + "-123") << "partial";
  std::ofstream(shard + "/README") << "not ours";
  std::ofstream(indexPath(dir_) + "-42") << "partial";
  const std::string oldRel =
      "sha256/" + oldDigest.substr(0, 2) + "/" + oldDigest;
  std::vector<std::string> pruned = {
      indexRelPath() + "-42", oldRel,
      "sha256/" + newDigest.substr(0, 2) + "/" + newDigest + "-123"};
  std::sort(pruned.begin(), pruned.end());

  auto before = snapshot();
  auto dry = prune(dir_, true);
  ASSERT_TRUE(dry) << dry.error().message();
  EXPECT_EQ(*dry, pruned);
  EXPECT_EQ(snapshot(), before);

  auto removed = prune(dir_, false);
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_EQ(*removed, pruned);
  EXPECT_FALSE(fs::exists(contentPath(dir_, oldDigest)));
  if (oldDigest.substr(0, 2) != newDigest.substr(0, 2)) {
    EXPECT_FALSE(fs::exists(dir_ + "/sha256/" + oldDigest.substr(0, 2)));
  }
  EXPECT_EQ(read(contentPath(dir_, newDigest)), "#!version 2");
  EXPECT_TRUE(fs::exists(shard + "/README"));
  EXPECT_TRUE(fs::exists(indexPath(dir_)));

  auto again = prune(dir_, false);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());
}

TEST_F(PublishTest, PruneNeedsAnIndex) {
  fs::create_directories(dir_ + "/sha256/ab");
  std::string digest(64, 'a');
  digest.replace(0, 2, "ab");
  std::ofstream(dir_ + "/sha256/ab/" + digest) << "x";
  auto done = prune(dir_, false);
  ASSERT_FALSE(done);
  EXPECT_NE(done.error().message().find("no index"), std::string::npos);
  EXPECT_TRUE(fs::exists(dir_ + "/sha256/ab/" + digest));
  EXPECT_FALSE(prune(root_ + "/missing", false));
}

TEST_F(PublishTest, SameContentIsNotCopiedAgain) {
  std::string tool = input("t", "#!same");
  Changes changes;
  changes.tools.push_back({"a", tool, {}, {}, ""});
  publishOk(changes);
  struct stat before;
  ASSERT_EQ(::stat(contentPath(dir_, sha256Hex("#!same")).c_str(), &before), 0);
  struct stat indexBefore;
  ASSERT_EQ(::stat(indexPath(dir_).c_str(), &indexBefore), 0);

  // The same tool again changes nothing at all.
  auto done = publish(dir_, changes);
  ASSERT_TRUE(done);
  EXPECT_EQ(*done, std::vector<std::string>{"unchanged a"});
  struct stat after;
  ASSERT_EQ(::stat(indexPath(dir_).c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, indexBefore.st_ino);

  changes.tools[0].name = "b";
  publishOk(changes);
  ASSERT_EQ(::stat(contentPath(dir_, sha256Hex("#!same")).c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(index().Programs.size(), 2u);
}

// Content of the right size but other bytes (as a power loss or a
// damaged disk leaves it) is replaced, not trusted.
TEST_F(PublishTest, DamagedContentIsReplaced) {
  const std::string data = "#!the tool's bytes";
  std::string tool = input("t", data);
  Changes changes;
  changes.tools.push_back({"a", tool, {}, {}, ""});
  publishOk(changes);
  const std::string content = contentPath(dir_, sha256Hex(data));
  for (const std::string& damage :
       {std::string(data.size(), '\0'), std::string("short")}) {
    SCOPED_TRACE(damage.size());
    std::ofstream(content, std::ios::binary | std::ios::trunc) << damage;
    auto done = publish(dir_, changes);
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_EQ(*done,
              (std::vector<std::string>{
                  "unchanged a", "repaired content " + sha256Hex(data)}));
    EXPECT_EQ(read(content), data);
    struct stat st;
    ASSERT_EQ(::stat(content.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
  }
}

TEST_F(PublishTest, CopyFaults) {
  const std::string data(10000, 'x'), other = data + "y";
  auto gzipped = [](const std::string& bytes) {
    StringReader in(bytes);
    KeepingWriter out;
    EXPECT_FALSE(gzipStream(in, out));
    return out.out;
  };
  const std::string dest = input("file", data, 0644);
  const struct {
    const char* suffix;
    std::string copy;
    std::string fault;
  } cases[] = {
      {".gz", gzipped(data), ""},
      {".gz", gzipped(other),
       "decodes to other bytes (sha256 " + sha256Hex(other) + ")"},
      {".gz", data, "does not decode as gzip: incorrect header check"},
      {".br", gzipped(data), "does not decode as br: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    input(std::string("file") + c.suffix, c.copy, 0644);
    auto fault = copyFault(dest, c.suffix, sha256Hex(data));
    ASSERT_TRUE(fault) << fault.error().message();
    EXPECT_TRUE(fault->starts_with(c.fault)) << *fault;
    EXPECT_EQ(fault->empty(), c.fault.empty());
  }
  EXPECT_FALSE(copyFault(dest + "-gone", ".gz", sha256Hex(data)));
}

TEST_F(PublishTest, RemoveAndExact) {
  Changes changes;
  changes.sections = {{"x", "X"}, {"y", "Y"}};
  changes.tools = {{"a", input("a", "#!a"), "x", {}, ""},
                   {"b", input("b", "#!b"), "y", {}, ""},
                   {"c", input("c", "#!c"), {}, {}, ""}};
  publishOk(changes);

  Changes removal;
  removal.removals = {"a", "c"};
  auto done = publish(dir_, removal);
  ASSERT_TRUE(done);
  EXPECT_EQ(*done, (std::vector<std::string>{"removed a", "removed c"}));
  EXPECT_EQ(index().Programs.size(), 1u);

  Changes exact;
  exact.exact = true;
  exact.sections = {{"z", "Z"}};
  exact.tools = {{"d", input("d", "#!d"), "z", false, ""}};
  done = publish(dir_, exact);
  ASSERT_TRUE(done);
  EXPECT_EQ(*done, (std::vector<std::string>{
                       "section z: Z", "dropped section x", "dropped section y",
                       "added d " + sha256Hex("#!d"), "removed b"}));
  Index want;
  want.Programs["d"] = {sha256Hex("#!d"), "z", false};
  want.Sections["z"] = "Z";
  EXPECT_EQ(index(), want);
}

TEST_F(PublishTest, BadInputChangesNothing) {
  Changes setup;
  setup.sections["s"] = "S";
  setup.tools.push_back({"t", input("t", "#!t"), "s", {}, ""});
  publishOk(setup);
  const std::string good = input("good", "#!good");
  fs::create_directory(root_ + "/dir");
  ::chmod((root_ + "/dir").c_str(), 0755);

  auto make = [](std::vector<ToolChange> tools,
                 std::vector<std::string> removals = {},
                 std::map<std::string, std::string> sections = {}) {
    Changes c;
    c.tools = std::move(tools);
    c.removals = std::move(removals);
    c.sections = std::move(sections);
    return c;
  };
  struct Case {
    const char* what;
    Changes changes;
    std::string message;
  };
  const Case cases[] = {
      {"empty name", make({{"", good, {}, {}, ""}}),
       "invalid tool name \"\": it is empty"},
      {"slash", make({{"a/b", good, {}, {}, ""}}),
       "invalid tool name \"a/b\": it contains \"/\""},
      {"dot", make({{".", good, {}, {}, ""}}),
       "invalid tool name \".\": \".\" and \"..\" are not tool names"},
      {"dot dot", make({{"..", good, {}, {}, ""}}),
       "invalid tool name \"..\": \".\" and \"..\" are not tool names"},
      {"not utf-8", make({{"a\xff", good, {}, {}, ""}}),
       "invalid tool name \"a\\xff\": it is not valid UTF-8"},
      {"escape in name", make({{"a\x1b[2J", good, {}, {}, ""}}),
       "invalid tool name \"a\\x1b[2J\": it contains a control character"},
      {"C1 in name", make({{"\xc2\x9bm", good, {}, {}, ""}}),
       "invalid tool name \"\\u009bm\": it contains a control character"},
      // Only a name that is in the index can be removed, whatever it holds.
      {"remove escape", make({}, {"t\a"}), "no tool \"t\\a\" in the index"},
      {"tab in section key", make({{"n", good, "k\t", {}, ""}}),
       "section key \"k\\t\" contains a control character"},
      {"no execute bit", make({{"n", input("plain", "p", 0644), {}, {}, ""}}),
       root_ + "/plain: not executable (no execute permission bit set)"},
      {"empty file", make({{"n", input("empty", ""), {}, {}, ""}}),
       root_ + "/empty: is empty"},
      {"neither ELF nor script",
       make({{"n", input("data", "data"), {}, {}, ""}}),
       root_ + "/data: neither an ELF executable nor a script starting with "
               "#!"},
      {"leading dash", make({{"-n", good, {}, {}, ""}}),
       "invalid tool name \"-n\": it starts with \"-\", which the launcher "
       "takes for an option"},
      {"blank in section key", make({}, {}, {{"a b", "T"}}),
       "section key \"a b\" contains a blank"},
      {"directory", make({{"d", root_ + "/dir", {}, {}, ""}}),
       root_ + "/dir: is a directory, not a file"},
      {"fifo", make({{"f", root_ + "/fifo", {}, {}, ""}}),
       root_ + "/fifo: not a regular file"},
      {"missing file", make({{"m", root_ + "/missing", {}, {}, ""}}),
       "stat " + root_ + "/missing: no such file or directory"},
      {"unknown section", make({{"u", good, "nope", {}, ""}}),
       "unknown section \"nope\" for tool \"u\": give the section a title "
       "first (the section command, or a \"section\" line of the manifest)"},
      {"twice", make({{"a", good, {}, {}, ""}, {"a", good, {}, {}, ""}}),
       "tool \"a\" is given twice"},
      {"remove unknown", make({}, {"t", "nope"}),
       "no tool \"nope\" in the index"},
      {"publish and remove", make({{"t", good, {}, {}, ""}}, {"t"}),
       "tool \"t\" is both published and removed"},
      {"bad title", make({}, {}, {{"k", "\xc0"}}),
       "section title \"\\xc0\" is not valid UTF-8"},
      {"BEL in title", make({}, {}, {{"k", "Tools\a"}}),
       "section title \"Tools\\a\" contains a control character"},
      {"CR in key", make({}, {}, {{"k\r", "Tools"}}),
       "section key \"k\\r\" contains a control character"},
      // The good tool comes first: its content must not stay behind.
      {"second bad",
       make({{"g", good, {}, {}, ""}, {"h", root_ + "/dir", {}, {}, ""}}),
       root_ + "/dir: is a directory, not a file"},
  };
  ASSERT_EQ(::mkfifo((root_ + "/fifo").c_str(), 0755), 0);
  const auto before = snapshot();
  for (const Case& c : cases) {
    auto done = publish(dir_, c.changes);
    ASSERT_FALSE(done) << c.what;
    EXPECT_EQ(done.error().message(), c.message) << c.what;
    EXPECT_EQ(snapshot(), before) << c.what;
  }
}

TEST_F(PublishTest, CorruptIndexIsLeftAlone) {
  const std::string documents[] = {"", "{\"Programs\": [", "[]",
                                   "{\"Version\": 2}"};
  const std::string good = input("good", "#!good");
  for (const std::string& document : documents) {
    fs::create_directories(parentPath(indexPath(dir_)));
    std::ofstream(indexPath(dir_)) << document;
    const auto before = snapshot();
    Changes changes;
    changes.tools.push_back({"g", good, {}, {}, ""});
    auto done = publish(dir_, changes);
    ASSERT_FALSE(done) << document;
    EXPECT_TRUE(done.error().message().starts_with(
        indexPath(dir_) + ": the existing index does not decode: "))
        << done.error().message();
    EXPECT_EQ(snapshot(), before) << document;
    EXPECT_FALSE(prune(dir_, false)) << document;
    EXPECT_EQ(snapshot(), before) << document;
  }
}

TEST_F(PublishTest, FailedStoreTakesBackStoredContent) {
  // Two tools whose digests fall into different fan-out directories; the
  // second one's is blocked by a file.
  std::string a = "#!a", b;
  for (int i = 0;
       b.empty() || sha256Hex(a).substr(0, 2) == sha256Hex(b).substr(0, 2);
       ++i) {
    b = "#!b" + std::to_string(i);
  }
  fs::create_directories(dir_ + "/sha256");
  std::ofstream(dir_ + "/sha256/" + sha256Hex(b).substr(0, 2)) << "blocker";
  Changes changes;
  changes.tools = {{"a", input("a", a), {}, {}, ""},
                   {"b", input("b", b), {}, {}, ""}};
  auto done = publish(dir_, changes);
  ASSERT_FALSE(done);
  EXPECT_NE(done.error().message().find("mkdir"), std::string::npos)
      << done.error().message();
  EXPECT_FALSE(fs::exists(contentPath(dir_, sha256Hex(a))));
  EXPECT_FALSE(fs::exists(indexPath(dir_)));
}

TEST_F(PublishTest, SignatureFileKeepsTheOldLinesWhileTheIndexIsReplaced) {
  auto key = SigningKey::generate(root_ + "/key");
  ASSERT_TRUE(key);
  std::vector<SigningKey> signers;
  signers.push_back(std::move(*key));
  Changes first;
  first.tools.push_back({"x", input("x", "#!/bin/sh\n"), {}, {}, ""});
  first.compress = false;
  ASSERT_TRUE(publish(dir_, first, signers));
  const std::string oldIndex = read(indexPath(dir_));
  const std::string oldLine = read(signaturePath(dir_));
  // A directory where a stale compressed copy would be: the new index
  // cannot be put in place, and the signature file stays as it is then.
  fs::create_directories(indexPath(dir_) + ".gz/d");
  Changes second;
  second.tools.push_back({"y", input("y", "#!/bin/sh\n"), {}, {}, ""});
  second.compress = false;
  ASSERT_FALSE(publish(dir_, second, signers));
  EXPECT_EQ(read(indexPath(dir_)), oldIndex);
  auto lines = parseSignatureFile(read(signaturePath(dir_)));
  ASSERT_TRUE(lines);
  ASSERT_EQ(lines->size(), 2u);
  // The new index's line, signed later, then the old one unchanged: it is
  // not signed anew, which would date the old index as new.
  EXPECT_NE((*lines)[0].sha256, sha256Hex(oldIndex));
  EXPECT_GT((*lines)[0].signedAt, (*lines)[1].signedAt);
  EXPECT_EQ(formatSignatureLine((*lines)[1]), oldLine);
  const std::vector<PublicKey> keys = {signers[0].publicKey()};
  EXPECT_EQ(checkIndexSignature(oldIndex, indexRelPath(),
                                read(signaturePath(dir_)), keys),
            SignatureVerdict::kValid);
}

// Sets the clock of signatures (LUMBREL_TEST_NOW) while it lives.
class SignatureClock {
 public:
  explicit SignatureClock(int64_t now) { set(now); }
  ~SignatureClock() { ::unsetenv("LUMBREL_TEST_NOW"); }
  void set(int64_t now) {
    ::setenv("LUMBREL_TEST_NOW", std::to_string(now).c_str(), 1);
  }
};

// The lines of the signature file at `path`.
std::vector<SignatureLine> signatureLines(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  auto lines = parseSignatureFile(text.str());
  EXPECT_TRUE(lines);
  return lines.value_or(std::vector<SignatureLine>());
}

TEST_F(PublishTest, SignedTimeFollowsOnlyTheSigningKeysAndNeverTheFuture) {
  auto a = SigningKey::generate(root_ + "/a");
  auto b = SigningKey::generate(root_ + "/b");
  ASSERT_TRUE(a && b);
  std::vector<SigningKey> signers, others;
  signers.push_back(std::move(*a));
  others.push_back(std::move(*b));
  const int64_t now = 1000000;
  SignatureClock clock(now);
  Changes first;
  first.tools.push_back({"x", input("x", "#!/bin/sh\n"), {}, {}, ""});
  first.compress = false;
  ASSERT_TRUE(publish(dir_, first, signers));
  const std::string doc = read(indexPath(dir_));
  const std::string sig = signaturePath(dir_);
  // A line of another key (for other index bytes) dated far ahead, which
  // whoever can write the file, but has not the key, can add: it sets
  // nothing.
  writeFile(sig, read(sig) + *signIndex("{}", indexRelPath(), others,
                                        now + 400000, std::nullopt));
  ASSERT_TRUE(signPublished(dir_, signers));
  auto lines = signatureLines(sig);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].signedAt, now + 1);
  // A line of the signing key itself from more than ten minutes ahead is
  // refused, naming it, by sign and by a publish alike, changing nothing.
  const int64_t ahead = now + kClockSlack + 100;
  writeFile(sig, *signIndex(doc, indexRelPath(), signers, ahead, std::nullopt));
  const auto before = snapshot();
  Changes second;
  second.tools.push_back({"y", input("y", "#!/bin/sh\n"), {}, {}, ""});
  second.compress = false;
  for (const auto& refused :
       {signPublished(dir_, signers), publish(dir_, second, signers)}) {
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message().find(
                  signatureRelPath() + " holds a signature by " +
                  keyToken(signers[0].publicKey()) +
                  " signed at 1970-01-12T13:58:20Z, ahead of this machine's "
                  "clock (now 1970-01-12T13:46:40Z)"),
              0u)
        << refused.error().message();
  }
  EXPECT_EQ(snapshot(), before);
  // Within ten minutes, it is a clock that differs a little.
  writeFile(sig,
            *signIndex(doc, indexRelPath(), signers, now + 60, std::nullopt));
  ASSERT_TRUE(signPublished(dir_, signers));
  EXPECT_EQ(signatureLines(sig)[0].signedAt, now + 61);
  // After an incident, told so, it signs at its clock.
  writeFile(sig, *signIndex(doc, indexRelPath(), signers, ahead, std::nullopt));
  SignOptions reset;
  reset.resetSignedTime = true;
  ASSERT_TRUE(signPublished(dir_, signers, reset));
  EXPECT_EQ(signatureLines(sig)[0].signedAt, now);
  // No time that a signature file cannot hold is ever written.
  clock.set(253402300799 - 100);
  reset.validFor = 3600;
  auto late = signPublished(dir_, signers, reset);
  ASSERT_FALSE(late);
  EXPECT_NE(late.error().message().find("up to 9999-12-31T23:59:59Z"),
            std::string::npos)
      << late.error().message();
}

TEST_F(PublishTest, SignCoversEveryPlatformAndANewOneTakesTheTreesPeriod) {
  auto a = SigningKey::generate(root_ + "/a");
  ASSERT_TRUE(a);
  std::vector<SigningKey> signers;
  signers.push_back(std::move(*a));
  const std::string own = buildPlatform().name;
  const std::string other = &buildPlatform() == &kPlatforms[0]
                                ? kPlatforms[1].name
                                : kPlatforms[0].name;
  const int64_t now = 2000000, day = 86400;
  SignatureClock clock(now);
  Changes first;
  first.tools.push_back({"x", input("x", "#!/bin/sh\n"), {}, {}, ""});
  first.compress = false;
  first.signing.validFor = day;
  ASSERT_TRUE(publish(dir_, first, signers));
  // The first signed publish of another platform takes the tree's period.
  Changes second = first;
  second.platform = other;
  second.signing.validFor.reset();
  ASSERT_TRUE(publish(dir_, second, signers));
  auto lines = signatureLines(signaturePath(dir_, other));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].path, indexRelPath(other));
  EXPECT_EQ(lines[0].expires, lines[0].signedAt + day);
  // sign renews both, each with its own path.
  clock.set(now + 3600);
  auto notes = signPublished(dir_, signers);
  ASSERT_TRUE(notes) << notes.error().message();
  for (const std::string& platform : {own, other}) {
    lines = signatureLines(signaturePath(dir_, platform));
    ASSERT_EQ(lines.size(), 1u) << platform;
    EXPECT_EQ(lines[0].path, indexRelPath(platform));
    EXPECT_EQ(lines[0].signedAt, now + 3600) << platform;
    EXPECT_EQ(lines[0].expires, now + 3600 + day) << platform;
    EXPECT_NE(
        std::find(notes->begin(), notes->end(),
                  platform + ": signed by " + keyToken(signers[0].publicKey())),
        notes->end())
        << platform;
  }
  // Narrowed to one platform, and with a new period, the other stays.
  const std::string before = read(signaturePath(dir_, own));
  clock.set(now + 7200);
  SignOptions longer;
  longer.validFor = 7 * day;
  ASSERT_TRUE(signPublished(dir_, signers, longer, other));
  EXPECT_EQ(read(signaturePath(dir_, own)), before);
  EXPECT_EQ(signatureLines(signaturePath(dir_, other))[0].expires,
            now + 7200 + 7 * day);
}

TEST(CheckToolNameTest, AcceptsWhatTheLauncherCanRun) {
  for (const char* name : {"a", "x-", "...", "a.b", "with blank", "caf\xc3\xa9",
                           "lumbrel-zsh", "q\"uote\\", "\xc2\xa0nbsp"}) {
    EXPECT_FALSE(checkToolName(name)) << name;
  }
  for (const char* name :
       {"\t", "a\nb", "\x7f", "\xc2\x80", "end\x1b", "-x", "--help"}) {
    EXPECT_TRUE(checkToolName(name)) << name;
  }
}

}  // namespace
}  // namespace lumbrel
