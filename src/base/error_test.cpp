/*
 * Checks identity against equal text, searches through several links by sentinel, errno and kind,
 * the composed messages, and the three answers timeout() can give. The expected system texts are
 * the English ones with the first letter lowered.
 */
#include "base/error.h"

#include <errno.h>
#include <gtest/gtest.h>

namespace lumbrel {
namespace {

TEST(ErrorTest, EmptyIsSuccess) {
  Error e;
  EXPECT_FALSE(e);
  EXPECT_EQ(e.message(), "");
  EXPECT_FALSE(is(e, errEOF()));
}

TEST(ErrorTest, SentinelsByIdentityAnywhereInChain) {
  Error wrapped = annotate("read body", errUnexpectedEOF());
  // Puts the sentinel two causes deep, so the search has to pass both wrappers.
  Error outer = wrapError("outer", wrapped);
  EXPECT_TRUE(is(outer, errUnexpectedEOF()));
  EXPECT_FALSE(is(outer, errEOF()));
  // The same text is not the same error.
  EXPECT_FALSE(is(makeError("EOF"), errEOF()));
  EXPECT_EQ(errEOF().message(), "EOF");
  EXPECT_EQ(errUnexpectedEOF().message(), "unexpected EOF");
  EXPECT_EQ(wrapped.message(), "read body: unexpected EOF");
}

TEST(ErrorTest, SystemAndFileErrors) {
  Error e = fileError("open", "/x/y", ENOENT);
  EXPECT_EQ(e.message(), "open /x/y: no such file or directory");
  EXPECT_TRUE(hasErrno(e, ENOENT));
  EXPECT_FALSE(hasErrno(e, EEXIST));
  const SysError* s = as<SysError>(e);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->code(), ENOENT);
  EXPECT_EQ(fileError2("rename", "/a", "/b", EXDEV).message(),
            "rename /a /b: invalid cross-device link");
  EXPECT_EQ(sysError(ECONNRESET).message(), "connection reset by peer");
  EXPECT_EQ(sysError(ETIMEDOUT).node()->timeout(), true);
  EXPECT_EQ(sysError(EAGAIN).node()->timeout(), true);
  EXPECT_EQ(sysError(EPERM).node()->timeout(), false);
  // A FileError passes on its cause's answer: false for ENOENT here, true for ETIMEDOUT below.
  EXPECT_EQ(e.node()->timeout(), false);
  EXPECT_EQ(fileError("read", "/f", ETIMEDOUT).node()->timeout(), true);
  EXPECT_EQ(makeError("x").node()->timeout(), std::nullopt);
}

TEST(ErrorTest, AsFindsFirstOfKind) {
  Error inner = fileError("open", "/inner", EACCES);
  // With two FileErrors in the chain the outer path wins, while the errno is found two links
  // further in.
  Error outer = newError<FileError>("stat", "/outer", "", inner);
  EXPECT_EQ(as<FileError>(outer)->path(), "/outer");
  EXPECT_EQ(as<SysError>(outer)->code(), EACCES);
  EXPECT_EQ(as<SysError>(makeError("plain")), nullptr);
}

}  // namespace
}  // namespace lumbrel
