/*
 * Opens pipes to get descriptors with known numbers, then checks that the listing follows their
 * opening and closing and that marking changes only those missing from the kept list.
 */
#include "launcher/descriptors.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

namespace lumbrel {
namespace {

bool contains(const std::vector<int>& fds, int fd) {
  return std::find(fds.begin(), fds.end(), fd) != fds.end();
}

bool closeOnExec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

TEST(DescriptorsTest, OpenDescriptorsAreListed) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::vector<int> open = openDescriptors();
  EXPECT_TRUE(std::is_sorted(open.begin(), open.end()));
  EXPECT_TRUE(contains(open, fds[0]));
  EXPECT_TRUE(contains(open, fds[1]));
  ::close(fds[0]);
  ::close(fds[1]);
  open = openDescriptors();
  // Nothing else opens a descriptor between the closing and the new listing, so the two numbers
  // must be gone from it.
  EXPECT_FALSE(contains(open, fds[0]));
  EXPECT_FALSE(contains(open, fds[1]));
}

// Descriptors that were there before stay as they are, close-on-exec or
// not; those opened since are all marked.
TEST(DescriptorsTest, OnlyNewOnesAreMarked) {
  int before[2], after[2];
  ASSERT_EQ(::pipe(before), 0);
  // Only one end gets the flag, so the checks below see both that marking does not add it to a
  // kept descriptor and that it does not remove it.
  ASSERT_EQ(::fcntl(before[1], F_SETFD, FD_CLOEXEC), 0);
  std::vector<int> kept = openDescriptors();
  ASSERT_EQ(::pipe(after), 0);
  ASSERT_FALSE(closeOnExec(after[0]));

  closeOnExecExcept(kept);
  EXPECT_FALSE(closeOnExec(before[0]));
  EXPECT_TRUE(closeOnExec(before[1]));
  EXPECT_TRUE(closeOnExec(after[0]));
  EXPECT_TRUE(closeOnExec(after[1]));
  for (int fd : {before[0], before[1], after[0], after[1]}) ::close(fd);
}

}  // namespace
}  // namespace lumbrel
