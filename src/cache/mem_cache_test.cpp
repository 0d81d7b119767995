/*
 * Tests the memory cache on small images and fake write functions: filing content under its
 * digest, linking names, replacing the index with its signature, writing an image out in pieces,
 * and the errors of exec. The store helper takes one saver from save to Abandon, and the tests
 * then look at the cache's own tables as well as its methods. Each test makes the objects it
 * needs, so none depends on what another left behind.
 */
#include "cache/mem_cache.h"

#include <errno.h>
#include <gtest/gtest.h>

#include "base/sha256.h"
#include "cache/cache.h"

namespace lumbrel {
namespace {

// Returns what Finalize gave, so a digest mismatch reaches the test as an Error. Abandon follows
// on success and failure alike, which shows that it takes back nothing that was filed.
Error store(memCache& c, const std::string& name, const std::string& data,
            const std::string& digest) {
  auto saver = c.save(name, digest);
  EXPECT_TRUE(saver);
  (*saver)->Write(data.data(), data.size());
  Error err = (*saver)->Finalize();
  (*saver)->Abandon();
  return err;
}

TEST(MemCacheTest, Tables) {
  auto c = newMemCache();
  const std::string data = "image";
  const std::string digest = sha256Hex(data);
  EXPECT_EQ(c->getIndex(), nullptr);
  EXPECT_FALSE(c->hasByName("t"));
  EXPECT_FALSE(c->hasByHash(digest));

  // A mismatch files nothing.
  Error err = store(*c, "t", data + "x", digest);
  // An Error counts as true when it holds a failure, so ASSERT_TRUE here expects one, and
  // ASSERT_FALSE below expects success.
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find(digest), std::string::npos);
  EXPECT_NE(err.message().find(sha256Hex(data + "x")), std::string::npos);
  EXPECT_FALSE(c->hasByName("t"));
  EXPECT_FALSE(c->hasByHash(digest));

  // Abandon after Finalize keeps what was filed; two names share one image.
  ASSERT_FALSE(store(*c, "t", data, digest));
  ASSERT_FALSE(c->linkNameToHash("u", digest));
  EXPECT_TRUE(c->hasByName("t") && c->hasByName("u"));
  EXPECT_EQ(c->byHash.size(), 1u);
  EXPECT_EQ(c->byName["u"], digest);
  EXPECT_EQ(c->byHash[digest]->size, data.size());

  // A link without an image.
  ASSERT_FALSE(c->linkNameToHash("ghost", sha256Hex("none")));
  EXPECT_TRUE(c->hasByName("ghost"));
  EXPECT_FALSE(c->hasByHash(sha256Hex("none")));

  // An empty saver finalises to the digest of empty input.
  EXPECT_FALSE(store(*c, "e", "", sha256Hex("")));
  EXPECT_TRUE(c->hasByHash(sha256Hex("")));
}

TEST(MemCacheTest, SaveContentLinksNoName) {
  auto c = newMemCache();
  const std::string data = "pinned image";
  const std::string digest = sha256Hex(data);
  auto saver = c->saveContent("t", digest);
  ASSERT_TRUE(saver);
  (*saver)->Write(data.data(), data.size());
  ASSERT_FALSE((*saver)->Finalize());
  EXPECT_TRUE(c->hasByHash(digest));
  EXPECT_FALSE(c->hasByName("t"));
  // Stricter than the line above: no entry under some other name either.
  EXPECT_TRUE(c->byName.empty());
}

TEST(MemCacheTest, UpdateIndexKeepsEarlierOnFailure) {
  auto c = newMemCache();
  StringReader good(R"({"Programs":{"t":{"SHA256":"ab"}}})");
  auto first = c->updateIndex(good);
  ASSERT_TRUE(first);
  IndexPtr kept = c->getIndex();
  ASSERT_TRUE(kept);
  StringReader bad(R"({"Version":3})");
  auto second = c->updateIndex(bad);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "unknown index version 3");
  // Compares pointers, not contents: the failed parse must leave the very same index object in
  // place.
  EXPECT_EQ(c->getIndex(), kept);
  StringReader cut(R"({"Programs":{)");
  auto third = c->updateIndex(cut);
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error(), errUnexpectedEOF());  // the decoder's own error
  EXPECT_EQ(c->getIndex(), kept);
}

TEST(MemCacheTest, SignedIndexKeepsItsValidLineUntilReplaced) {
  auto c = newMemCache();
  StringReader doc(R"({"Programs":{}})");
  ASSERT_TRUE(c->updateIndex(doc));
  EXPECT_EQ(c->getSignedIndex({}), nullptr);  // not signed yet
  SignatureLine line;
  line.signedAt = 1000;
  line.expires = 2000;
  ASSERT_FALSE(c->saveIndexSignature("", line));
  SignatureLine held;
  EXPECT_EQ(c->getSignedIndex({}, &held), c->getIndex());
  EXPECT_EQ(held.signedAt, 1000);
  EXPECT_EQ(held.expires, 2000);
  StringReader next(R"({"Programs":{}})");
  ASSERT_TRUE(c->updateIndex(next));
  // The new document has the same text, yet the kept line is gone: it belongs to the one index it
  // was saved for.
  EXPECT_EQ(c->getSignedIndex({}), nullptr);
}

TEST(MemCacheTest, WriteImageHandlesPartialWrites) {
  Image image;
  // Makes four chunks, three of 1 MiB and one of 17 bytes. The first append of 5 bytes leaves a
  // chunk partly filled, so the second has to top it up before it starts another.
  std::string data(3 * 1024 * 1024 + 17, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  image.append(data.data(), 5);
  image.append(data.data() + 5, data.size() - 5);
  ASSERT_EQ(image.size, data.size());

  std::string written;
  int calls = 0;
  auto trickle = [&](int, const char* p, size_t len) -> long {
    ++calls;
    if (calls % 3 == 0) {  // an interrupted call now and then
      errno = EINTR;
      return -1;
    }
    // A chunk of 1048576 bytes takes ten writes of 100000 and one of 48576, so writeImage must
    // continue from the right offset within a chunk.
    size_t n = std::min<size_t>(len, 100000);
    written.append(p, n);
    return static_cast<long>(n);
  };
  ASSERT_FALSE(writeImage(0, image, trickle));
  EXPECT_TRUE(written == data);

  // Without the check for zero, writeImage would call this for ever.
  auto stuck = [](int, const char*, size_t) -> long { return 0; };
  EXPECT_EQ(writeImage(0, image, stuck), errShortWrite());
  auto full = [](int, const char*, size_t) -> long {
    errno = ENOSPC;
    return -1;
  };
  EXPECT_EQ(writeImage(0, image, full).message(), "no space left on device");
}

TEST(MemCacheTest, ExecFailures) {
  // Some kernels (and qemu's user mode) have no execveat.
  if (Error err = probeSyscalls()) GTEST_SKIP() << err.message();
  // A successful exec would replace the test process, so the cases here are ones that fail and
  // return.
  auto c = newMemCache();
  // No link: an empty memory file is not an executable.
  EXPECT_EQ(c->exec({"t"}, {}).message(), "exec format error");
  // A script runs from its memory file, but not without its interpreter.
  std::string script = "#!/no/such/shell\n";
  ASSERT_FALSE(store(*c, "s", script, sha256Hex(script)));
  EXPECT_TRUE(hasErrno(c->exec({"s"}, {}), ENOENT));
  // A name over the kernel's limit fails at memfd_create.
  EXPECT_TRUE(hasErrno(c->exec({std::string(300, 'n')}, {}), EINVAL));
}

}  // namespace
}  // namespace lumbrel
