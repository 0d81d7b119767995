/*
 * Runs the index reads and updates on real files in temporary directories. The early tests fix
 * when a read gives none, by content, by size and by signature; the later ones fix what an update
 * leaves on disk after success, a failed stream and an undecodable document. The last one forks
 * writers and readers onto one path to show that replacement is atomic between processes.
 */
#include "cache/index_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/atomic.h"
#include "base/layout.h"
#include "fakes.h"
#include "index/parse.h"
#include "index/signature.h"

namespace lumbrel {
namespace {

TEST(IndexFileTest, ReadGivesNoneOnEveryFailure) {
  TempDir dir;
  EXPECT_EQ(readIndexFile(dir / "absent"), nullptr);
  writeFile(dir / "empty", "");
  EXPECT_EQ(readIndexFile(dir / "empty"), nullptr);
  // Well-formed JSON, but without Programs: parsing as JSON is not enough.
  writeFile(dir / "bad", R"({"Version":1})");
  EXPECT_EQ(readIndexFile(dir / "bad"), nullptr);
  // open(2) accepts a directory for reading, so a failure to open cannot be relied on here.
  EXPECT_EQ(readIndexFile(dir.path()), nullptr);  // a directory

  // The counterpart of the cases above, which a reader that always gave none would pass as well.
  writeFile(dir / "good", R"({"Programs":{"a":{"SHA256":"x"}}})");
  IndexPtr index = readIndexFile(dir / "good");
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(index->Programs.at("a").SHA256, "x");
}

TEST(IndexFileTest, LargerThanTheLimitIsNone) {
  TempDir dir;
  const std::string doc = R"({"Programs":{"a":{"SHA256":"x"}}})";
  writeFile(dir / "index", doc);
  // The limit is inclusive: the document is 33 bytes, so 33 admits it and 32 does not.
  EXPECT_NE(readIndexFile(dir / "index", doc.size()), nullptr);
  EXPECT_EQ(readIndexFile(dir / "index", doc.size() - 1), nullptr);
  // White space after the document counts too.
  writeFile(dir / "index", doc + "\n");
  // Now 34 bytes against a limit of 33, although the JSON itself would fit.
  EXPECT_EQ(readIndexFile(dir / "index", doc.size()), nullptr);
}

TEST(IndexFileTest, SignedReadNeedsAValidSignatureOfTheBytes) {
  TempDir dir;
  auto key = SigningKey::generate(dir / "key");
  auto other = SigningKey::generate(dir / "other");
  ASSERT_TRUE(key && other);
  // Taken before the key is moved into signers below.
  const std::vector<PublicKey> trusted = {key->publicKey()};
  const std::string doc = R"({"Programs":{"a":{"SHA256":"x"}}})";
  std::vector<SigningKey> signers;
  signers.push_back(std::move(*key));
  std::vector<SigningKey> others;
  others.push_back(std::move(*other));
  writeFile(dir / "index", doc);
  const std::string index = dir / "index", sig = dir / "index.sig";
  const std::string own = indexRelPath();
  // The index of another platform: a signature for it is none for this one.
  const std::string otherPath =
      indexRelPath(&buildPlatform() == &kPlatforms[0] ? kPlatforms[1].name
                                                      : kPlatforms[0].name);
  EXPECT_EQ(readSignedIndexFile(index, sig, trusted), nullptr);  // no file
  // From here each refused case differs from the accepted one in a single respect: first the
  // signer, whose key is not in trusted.
  writeFile(sig, *signIndex(doc, own, others, 1000, std::nullopt));
  EXPECT_EQ(readSignedIndexFile(index, sig, trusted), nullptr);
  // The right key, but over 34 bytes where the file holds 33.
  writeFile(sig, *signIndex(doc + " ", own, signers, 1000, std::nullopt));
  EXPECT_EQ(readSignedIndexFile(index, sig, trusted), nullptr);
  // The right key and bytes, signed for a different index path.
  writeFile(sig, *signIndex(doc, otherPath, signers, 1000, std::nullopt));
  EXPECT_EQ(readSignedIndexFile(index, sig, trusted), nullptr);
  // Everything matches, and the times given here must come back through valid.
  writeFile(sig, *signIndex(doc, own, signers, 1000, 2000));
  SignatureLine valid;
  IndexPtr read =
      readSignedIndexFile(index, sig, trusted, indexMaxBytes(), &valid);
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->Programs.at("a").SHA256, "x");
  EXPECT_EQ(valid.signedAt, 1000);
  EXPECT_EQ(valid.expires, 2000);
  // A valid signature does not lift the size limit.
  EXPECT_EQ(readSignedIndexFile(index, sig, trusted, doc.size() - 1), nullptr);
}

TEST(IndexFileTest, UpdateStoresAndDecodes) {
  TempDir dir;
  // Under this mask a file created with 0666 would end up 0600, so the 0644 expected below shows
  // that the mode is set explicitly.
  Umask mask(077);
  // The directory "cache" does not exist yet; the update has to create it.
  const std::string path = dir / "cache/index";
  // Text after the document does not stop the decoding, and must be stored too.
  const std::string doc = R"({"Programs":{"a":{"SHA256":"x"}}} trailing)";
  StringReader body(doc);
  auto got = updateIndexFile(path, body);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_NE(*got, nullptr);
  EXPECT_EQ((*got)->Programs.at("a").SHA256, "x");
  EXPECT_EQ(readFile(path), doc);  // byte for byte
  EXPECT_EQ(modeOf(path), 0644);
  // No temporary file is left beside the index.
  EXPECT_EQ(entries(dir / "cache"), std::vector<std::string>{"index"});
}

TEST(IndexFileTest, UpdateWithFailingStreamKeepsIndex) {
  TempDir dir;
  const std::string path = dir / "index";
  writeFile(path, "{}");
  const Error failure = makeError("connection reset");
  // The stream breaks off inside the document, after some bytes have already been delivered.
  PieceReader body(R"({"Programs":{"a":)", 5, failure);
  auto got = updateIndexFile(path, body);
  ASSERT_FALSE(got);
  // The stream's own error comes back, not the one for a failed parse.
  EXPECT_EQ(got.error(), failure);
  EXPECT_EQ(readFile(path), "{}");
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"index"});
}

TEST(IndexFileTest, UpdateWithUndecodableDocumentStoresIt) {
  TempDir dir;
  const std::string path = dir / "index";
  writeFile(path, "{}");
  // The store succeeds and only the decoding fails, so the old "{}" is gone afterwards and a later
  // read gives none.
  StringReader body(R"({"Version":2})");
  auto got = updateIndexFile(path, body);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "failed to parse downloaded index");
  EXPECT_EQ(readFile(path), R"({"Version":2})");
  EXPECT_EQ(readIndexFile(path), nullptr);
}

// Several processes replace the index while others read it: every read sees
// one complete document, and the file is never missing.
TEST(IndexFileTest, ConcurrentReplaceAndRead) {
  // 75 replacements in total run against 450 reads.
  constexpr int kDocs = 3, kWriters = 3, kReaders = 3;
  constexpr int kWrites = 25, kReads = 150;
  TempDir dir;
  const std::string path = dir / "index";
  std::vector<std::string> docs;
  std::vector<Index> want;
  for (int d = 0; d < kDocs; ++d) {
    // The id names the document, so a reader can tell which one it got.
    std::string doc =
        R"({"Sections":{"id":")" + std::to_string(d) + R"("},"Programs":{)";
    for (int i = 0; i < 1500; ++i) {
      if (i) doc += ',';
      // Document 0 repeats 'a' in every digest, document 1 'b', document 2 'c'. A mixture of two
      // would therefore differ from each expected index. The 1500 entries make about 130 KB, which
      // gives a partly written file a real chance of being seen.
      doc += "\"tool" + std::to_string(i) + R"(":{"SHA256":")" +
             std::string(64, static_cast<char>('a' + d)) + "\"}";
    }
    doc += "}}";
    StringReader r(doc);
    auto index = parseIndex(r);
    ASSERT_TRUE(index);
    docs.push_back(doc);
    want.push_back(*index);
  }
  // In place before the first fork, so a reader that finds no file has seen a fault in the
  // replacement.
  writeFile(path, docs[0]);

  std::vector<pid_t> children;
  for (int w = 0; w < kWriters; ++w) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0; i < kWrites; ++i) {
        // Writers start at different documents: writer 1 stores 1, 2, 0, 1 and so on, so
        // neighbouring replacements tend to change the content.
        StringReader body(docs[(w + i) % kDocs]);
        // A failed expectation in a child would not reach the parent's test result, so children
        // report by exit code: 1 for a failed update, 2 for no index, 3 for wrong content. _exit
        // also skips the exit handlers inherited from the parent.
        if (!updateIndexFile(path, body)) _exit(1);
      }
      _exit(0);
    }
    children.push_back(pid);
  }
  for (int r = 0; r < kReaders; ++r) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0; i < kReads; ++i) {
        IndexPtr index = readIndexFile(path);
        if (!index) _exit(2);
        const std::string& id = index->Sections.at("id");
        // An id of "2" selects want[2], and the whole index must equal it.
        if (*index != want.at(std::stoi(id))) _exit(3);
      }
      _exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // A child killed by a signal has no exit code, so WIFEXITED is tested first.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "child status " << status;
  }
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"index"});
}

}  // namespace
}  // namespace lumbrel
