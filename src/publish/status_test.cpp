#include "publish/status.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>

#include "term/progress.h"

namespace lumbrel {
namespace {

// A pseudo-terminal's controlling side and the path of its other side; -1
// when the machine has none.
struct Pty {
  int master = -1;
  std::string slave;
};

Pty openPty() {
  Pty pty;
  int fd = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return pty;
  const char* name = nullptr;
  if (::grantpt(fd) != 0 || ::unlockpt(fd) != 0 ||
      (name = ::ptsname(fd)) == nullptr) {
    ::close(fd);
    return pty;
  }
  pty.master = fd;
  pty.slave = name;
  return pty;
}

// Reads what `fd` has until it holds `want`, for up to `limit`; appends it
// to `out`. Whether `out` holds `want`.
bool readUntil(int fd, std::string& out, const std::string& want,
               std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (out.find(want) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    out.append(buf, static_cast<size_t>(n));
  }
  return true;
}

// With standard error on a terminal: a step whose count another thread
// moves on is drawn again by the ticker, and the line is erased at the
// end. Says on the real standard error what went wrong, and exits 0 when
// nothing did.
[[noreturn]] void drawOnTerminal(const Pty& pty) {
  const int saved = ::dup(STDERR_FILENO);
  const int slave = ::open(pty.slave.c_str(), O_RDWR | O_NOCTTY);
  ::dup2(slave, STDERR_FILENO);
  ::setenv("TERM", "xterm", 1);
  ::unsetenv("LUMBREL_PROGRESS");
  ::unsetenv("LUMBREL_DEBUG");
  std::string problem, out;
  if (!progress::enabled()) {
    problem = "the status line is off on a terminal";
  } else {
    publishstatus::Shown shown;
    std::atomic<uint64_t> done = 0;
    {
      publishstatus::Step step("compressing", "jq", 100, done);
      // Only the ticker draws after this.
      done = 50;
      if (!readUntil(pty.master, out, "compressing jq",
                     std::chrono::seconds(10)) ||
          !readUntil(pty.master, out, "50%", std::chrono::seconds(10))) {
        problem = "the step was not drawn at 50%";
      }
    }
  }
  // The erasure: the line's start, then the end of the line cleared.
  if (problem.empty() &&
      !readUntil(pty.master, out, "\r\x1b[K", std::chrono::seconds(10))) {
    problem = "the line was not erased";
  }
  ::dup2(saved, STDERR_FILENO);
  ::fprintf(stderr, "%s\n",
            problem.empty() ? "drawn and erased" : problem.c_str());
  ::_exit(problem.empty() ? 0 : 1);
}

TEST(PublishStatusTest, TickerDrawsTheStepUnderWay) {
  // The status line is decided once per process: the check runs in a
  // process of its own, started anew.
  const Pty pty = openPty();
  if (pty.master < 0) GTEST_SKIP() << "no pseudo-terminal to be had";
  const std::string style = GTEST_FLAG_GET(death_test_style);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(drawOnTerminal(pty), ::testing::ExitedWithCode(0),
              "drawn and erased");
  GTEST_FLAG_SET(death_test_style, style);
  ::close(pty.master);
}

}  // namespace
}  // namespace lumbrel
