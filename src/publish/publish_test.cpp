/*
 * Drives publish and publishPlatforms on a real directory and compares three things: the lines
 * returned, the index decoded again and the tree on disk. The failure tests take a snapshot of the
 * tree before the call and require the same one after it, so a stray file, a changed mode or a
 * changed byte counts as a fault. Most input files are tiny scripts starting with "#!", which pass
 * the file check on every platform because the machine is compared only for ELF files. They lie
 * beside the publish directory, so writing them does not disturb a snapshot.
 */
#include "publish/publish.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "base/path.h"
#include "base/sha256.h"
#include "fakes.h"
#include "index/signature.h"
#include "publish/compress.h"
#include "publish/index_json.h"
#include "publish/prune.h"
#include "publish/publish_fixture.h"

namespace lumbrel {
namespace {

namespace fs = std::filesystem;

// The fixture sets umask 077, under which files and directories made with ordinary modes come out
// as 0600 and 0700. The modes expected below therefore hold only if publish sets them itself.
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
  // Comparing bytes as well as the decoded index pins the encoding, since a signature covers the
  // bytes and not their meaning.
  EXPECT_EQ(read(indexPath(dir_)), encodeIndex(want));

  // The served tree is readable by a server; the publisher's record is
  // for the publisher alone.
  for (const auto& [path, text] : snapshot()) {
    // A snapshot entry starts with st_mode in decimal, then a space: a regular file of mode 0644
    // reads "33188 ", which is 0100644 in octal. The file type bits stay in the number for
    // S_ISDIR, and the mask 07777 drops them for the comparison.
    mode_t mode = std::stoul(text.substr(0, text.find(' ')));
    const bool record = path.starts_with(kRecordDir);
    EXPECT_EQ(mode & 07777, S_ISDIR(mode) ? (record ? 0700u : 0755u)
                                          : (record ? 0600u : 0644u))
        << path;
  }
  // 3 directories, 2 files and the index's compressed copies (the content
  // is too short to gain by compression), and the record in its directory.
  EXPECT_EQ(snapshot().size(), 7u + 2u);
  EXPECT_TRUE(fs::exists(dir_ + "/" + kRecordFile));
  EXPECT_TRUE(fs::exists(indexPath(dir_) + ".gz"));
  EXPECT_TRUE(fs::exists(indexPath(dir_) + ".br"));
  EXPECT_FALSE(fs::exists(content + ".gz"));
}

TEST_F(PublishTest, SameContentIsNotCopiedAgain) {
  std::string tool = input("t", "#!same");
  Changes changes;
  changes.tools.push_back({"a", tool, {}, {}, ""});
  publishOk(changes);
  // Inode numbers show whether a file was rewritten: a new file renamed into place brings its own
  // inode, even when its bytes are the same.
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

  // The entry "a" stays, as the changes are not exact, so two names now share one digest and one
  // content file.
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
  // The first damage keeps all 18 bytes of length, so a check of size alone would miss it; the
  // second is 5 bytes long. Writing also alters the file's times, so its stamp no longer matches
  // the publish record and the content is hashed again.
  for (const std::string& damage :
       {std::string(data.size(), '\0'), std::string("short")}) {
    SCOPED_TRACE(damage.size());
    std::ofstream(content, std::ios::binary | std::ios::trunc) << damage;
    auto done = publish(dir_, changes);
    ASSERT_TRUE(done) << done.error().message();
    // The index still names the right digest, so its entry counts as unchanged. The repair is told
    // after it because content is stored once the changes have been applied.
    EXPECT_EQ(*done,
              (std::vector<std::string>{
                  "unchanged a", "repaired content " + sha256Hex(data)}));
    EXPECT_EQ(read(content), data);
    struct stat st;
    ASSERT_EQ(::stat(content.c_str(), &st), 0);
    // The replacement is a new file made under umask 077, so its mode has to be set again too.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
  }
}

TEST_F(PublishTest, CopyFaults) {
  const std::string data(10000, 'x'), other = data + "y";
  // gzipStream returns an Error, which is false on success, hence EXPECT_FALSE.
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
    // The start of the fault expected; empty stands for a sound copy. For br only the prefix is
    // given, which leaves the decoder's own wording open.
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
    // The copy lies beside the content under the same name plus the suffix, and each .gz case
    // overwrites the one before.
    input(std::string("file") + c.suffix, c.copy, 0644);
    auto fault = copyFault(dest, c.suffix, sha256Hex(data));
    ASSERT_TRUE(fault) << fault.error().message();
    EXPECT_TRUE(fault->starts_with(c.fault)) << *fault;
    // Every string starts with the empty one, so without this line a fault found in the sound copy
    // would go unnoticed.
    EXPECT_EQ(fault->empty(), c.fault.empty());
  }
  // A copy that is not there is an error of the call, unlike a damaged one, whose fault is
  // returned as a value.
  EXPECT_FALSE(copyFault(dest + "-gone", ".gz", sha256Hex(data)));
}

TEST_F(PublishTest, RemoveAndExact) {
  Changes changes;
  changes.sections = {{"x", "X"}, {"y", "Y"}};
  changes.tools = {{"a", input("a", "#!a"), "x", {}, ""},
                   {"b", input("b", "#!b"), "y", {}, ""},
                   {"c", input("c", "#!c"), {}, {}, ""}};
  publishOk(changes);

  // Removing "a" leaves section x in the index without a tool; the exact publish below still finds
  // it there to drop.
  Changes removal;
  removal.removals = {"a", "c"};
  auto done = publish(dir_, removal);
  ASSERT_TRUE(done);
  EXPECT_EQ(*done, (std::vector<std::string>{"removed a", "removed c"}));
  EXPECT_EQ(index().Programs.size(), 1u);

  // With exact set, the changes describe the whole index: sections x and y and tool b go because
  // they are not mentioned. The lines come in a fixed order: titles, dropped sections, added
  // tools, removed tools.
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

// Each case has a single fault, so the whole message can be compared. The setup gives the index a
// tool and a section, so that there is something to damage and something to remove.
TEST_F(PublishTest, BadInputChangesNothing) {
  Changes setup;
  setup.sections["s"] = "S";
  setup.tools.push_back({"t", input("t", "#!t"), "s", {}, ""});
  publishOk(setup);
  const std::string good = input("good", "#!good");
  // The directory gets mode 0755 despite the umask, so that it is refused for being a directory
  // and not for lacking an execute bit.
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
  // Building the table already writes the input files it names, but they go to root_, outside the
  // snapshot. The FIFO is only named here and is made before the loop.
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
  // Its execute bits are set, so only its type can be the reason for the refusal.
  ASSERT_EQ(::mkfifo((root_ + "/fifo").c_str(), 0755), 0);
  const auto before = snapshot();
  // One snapshot serves all cases, since none may change the tree. A case that succeeds ends the
  // test, because the later comparisons would then mean nothing.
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
  // Opening the stream truncates the file, so each document replaces the one before. The tool
  // names no section, so the failure comes from loading the index under the lock, not from the
  // section check.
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
    // Prune must fail here as well: if it took an unreadable index for an empty one, all content
    // would look unused.
    EXPECT_FALSE(prune(dir_, false)) << document;
    EXPECT_EQ(snapshot(), before) << document;
  }
}

TEST_F(PublishTest, FailedStoreTakesBackStoredContent) {
  // Two tools whose digests fall into different fan-out directories; the
  // second one's is blocked by a file.
  std::string a = "#!a", b;
  // The empty b forces a first pass, which tries "#!b0"; the loop goes on until the first two
  // digits of the digests differ. With equal digits the blocker would stop both tools, and there
  // would be no stored content to take back.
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
  // The checks made before writing do not look at the fan-out directories, so the failure comes in
  // the middle of storing. The index is written only after that and must not exist.
  auto done = publish(dir_, changes);
  ASSERT_FALSE(done);
  EXPECT_NE(done.error().message().find("mkdir"), std::string::npos)
      << done.error().message();
  EXPECT_FALSE(fs::exists(contentPath(dir_, sha256Hex(a))));
  EXPECT_FALSE(fs::exists(indexPath(dir_)));
}

TEST_F(PublishTest, SeveralPlatformsAtOnce) {
  auto key = SigningKey::generate(root_ + "/key");
  ASSERT_TRUE(key);
  std::vector<SigningKey> signers;
  signers.push_back(std::move(*key));
  Changes amd, arm;
  amd.platform = "linux-amd64";
  arm.platform = "linux-arm64";
  amd.compress = arm.compress = {false, false};
  amd.tools = {{"a", input("a", "#!a"), {}, {}, ""}};
  arm.tools = {{"a", input("b", "#!b"), {}, {}, ""}};
  auto done = publishPlatforms(dir_, {amd, arm}, signers, true);
  ASSERT_TRUE(done) << done.error().message();
  // Each platform gives three lines with the added tool first, so those of the second platform
  // start at index 3.
  ASSERT_EQ(done->size(), 6u);
  EXPECT_EQ((*done)[0], "added a " + sha256Hex("#!a") + " (linux-amd64)");
  EXPECT_EQ((*done)[3], "added a " + sha256Hex("#!b") + " (linux-arm64)");
  for (const std::string& line : *done) {
    EXPECT_TRUE(line.ends_with(" (linux-amd64)") ||
                line.ends_with(" (linux-arm64)"))
        << line;
  }
  // Each index is signed.
  for (const char* platform : {"linux-amd64", "linux-arm64"}) {
    auto lines = parseSignatureFile(read(signaturePath(dir_, platform)));
    ASSERT_TRUE(lines) << platform;
    EXPECT_EQ(lines->size(), 1u);
  }

  // A fault of the second platform leaves the first unwritten too, and
  // the faults of both are told together.
  const auto before = snapshot();
  amd.tools = {{"c", root_ + "/missing-c", {}, {}, ""}};
  arm.tools = {{"c", root_ + "/missing-d", {}, {}, ""}};
  done = publishPlatforms(dir_, {amd, arm}, signers, true);
  ASSERT_FALSE(done);
  EXPECT_NE(done.error().message().find("missing-c"), std::string::npos);
  EXPECT_NE(done.error().message().find("missing-d"), std::string::npos);
  // Now only the second platform is at fault. Publishing them one by one would already have
  // written the first, so the unchanged snapshot shows that all are checked beforehand.
  amd.tools = {{"c", input("c", "#!c"), {}, {}, ""}};
  ASSERT_FALSE(publishPlatforms(dir_, {amd, arm}, signers, true));
  EXPECT_EQ(snapshot(), before);

  // A dry run writes nothing and tells each platform's lines.
  amd.dryRun = arm.dryRun = true;
  arm.tools.clear();
  arm.removals = {"a"};
  // A dry run returns before storing and signing, so each platform gives one line here instead of
  // three. Without namePlatforms the lines carry no suffix.
  done = publishPlatforms(dir_, {amd, arm}, signers, false);
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(*done, (std::vector<std::string>{"added c " + sha256Hex("#!c"),
                                             "removed a"}));
  EXPECT_EQ(snapshot(), before);
}

}  // namespace
}  // namespace lumbrel
