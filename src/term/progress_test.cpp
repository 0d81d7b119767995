#include "term/progress.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace lumbrel::progress {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kMiB = 1024 * 1024;

TEST(ProgressTest, ShouldShow) {
  struct Case {
    bool terminal;
    const char* term;
    const char* setting;
    bool want;
  } cases[] = {
      {true, "xterm", nullptr, true},   {true, "xterm", "1", true},
      {true, "xterm", "", true},        {true, "xterm", "0", false},
      {false, "xterm", nullptr, false}, {true, "dumb", nullptr, false},
      {true, "", nullptr, false},       {true, nullptr, nullptr, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shouldShow(c.terminal, c.term, c.setting), c.want)
        << c.terminal << " " << (c.term ? c.term : "(unset)") << " "
        << (c.setting ? c.setting : "(unset)");
  }
}

TEST(ProgressTest, NoticeLine) {
  EXPECT_EQ(noticeLine("jq", "GET u failed: 503", 10s, 10min),
            "jq: retrying for 10s after: GET u failed: 503 (gives up after "
            "10m00s)");
  EXPECT_EQ(noticeLine("a\x1b", "m\n", 61s, 0s),
            "a?: retrying for 1m01s after: m?");
}

TEST(ProgressTest, DownloadLine) {
  const int64_t got = 12 * kMiB + 300000;
  const double rate = 3.4 * kMiB;
  struct Case {
    const char* label;
    int64_t bytes;
    std::optional<int64_t> total;
    std::optional<double> rate;
    int width;
    const char* want;
  } cases[] = {
      {"jq", got, 40 * kMiB, rate, 80,
       "jq  12.3 MiB / 40.0 MiB  3.40 MiB/s  "
       "[==========>                      ]  30%"},
      {"jq", got, 40 * kMiB, rate, 60,
       "jq  12.3 MiB / 40.0 MiB  3.40 MiB/s  [===>         ]  30%"},
      // Too narrow for a bar: the rate goes next, then the percentage.
      {"jq", got, 40 * kMiB, rate, 50,
       "jq  12.3 MiB / 40.0 MiB  3.40 MiB/s   30%"},
      {"jq", got, 40 * kMiB, rate, 40, "jq  12.3 MiB / 40.0 MiB   30%"},
      {"jq", got, 40 * kMiB, rate, 20, "jq  12.3 MiB"},
      {"jq", got, 40 * kMiB, rate, 12, "jq  12..."},
      {"jq", got, 40 * kMiB, rate, 1, "j"},
      // Unknown total, no rate yet.
      {"index", 5000, std::nullopt, std::nullopt, 80, "index  4.88 KiB"},
      // Done, and a body longer than announced: a full bar, never more.
      {"jq", 100, 100, 10.0, 60,
       "jq     100 B / 100 B      10 B/s  [================] 100%"},
      {"jq", 150, 100, 10.0, 60,
       "jq     150 B / 100 B      10 B/s  [================] 100%"},
      {"jq", 0, 0, std::nullopt, 40, "jq       0 B / 0 B  [==========] 100%"},
      // A long label is shortened before the bar goes.
      {"a-very-long-tool-name-that-goes-on", 0, 100, 0.0, 80,
       "a-very-long-tool-name-tha...       0 B / 100 B       0 B/s  "
       "[>         ]   0%"},
      // Controls and broken UTF-8 are shown as "?"; wide characters take
      // two columns.
      {"j\x1bq\xff\x85", 50, 100, 10.0, 60,
       "j?q??      50 B / 100 B      10 B/s  [======>      ]  50%"},
      {"\xe6\x97\xa5\xe6\x9c\xac", 50, 100, 10.0, 60,
       "\xe6\x97\xa5\xe6\x9c\xac      50 B / 100 B      10 B/s  "
       "[=======>      ]  50%"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(downloadLine(c.label, c.bytes, c.total, c.rate, c.width), c.want)
        << c.label << " at " << c.width;
  }
}

// Whatever the width, an ASCII line stays within width - 3 columns, and a
// bar's filling is the fraction received.
TEST(ProgressTest, DownloadLineFitsEveryWidth) {
  const char* labels[] = {"", "jq", "a-tool-with-a-rather-long-name-indeed"};
  for (const char* label : labels) {
    for (int64_t bytes : {int64_t{0}, int64_t{333}, int64_t{1000}}) {
      for (int width = 1; width <= 240; ++width) {
        std::string line = downloadLine(label, bytes, 1000, 1e6, width);
        SCOPED_TRACE(line);
        EXPECT_LE(line.size(), size_t(std::max(1, width - 3)));
        size_t open = line.find('['), close = line.find(']');
        if (open == std::string::npos) continue;
        ASSERT_NE(close, std::string::npos);
        size_t barCols = close - open - 1;
        EXPECT_GE(barCols, 10u);
        size_t filled =
            size_t(std::count(line.begin() + open, line.begin() + close, '='));
        EXPECT_EQ(filled, size_t(bytes) * barCols / 1000);
      }
    }
  }
}

TEST(ProgressTest, RetryLine) {
  const std::string message =
      "GET \"https://u:***@127.0.0.1:4443/sha256/ab/"
      "abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789\" "
      "failed: 503 Service Unavailable (\"\")";
  struct Case {
    std::string label;
    std::string message;
    Clock::duration retrying;
    int width;
    std::string want;
  } cases[] = {
      {"index", "lookup nowhere.invalid: no such host", 3s, 80,
       "index: retrying for 3s after: lookup nowhere.invalid: no such host"},
      {"jq", message, 75s, 200, "jq: retrying for 1m15s after: " + message},
      // Shortened in the middle: the start and the status both stay.
      {"jq", message, 75s, 80,
       "jq: retrying for 1m15s after: GET \"https://u:***@127...rvice "
       "Unavailable (\"\")"},
      {"jq", message, 75s, 42, "jq: retrying for 1m15s after: GET \"h..."},
      {"jq", "a\nb\tc\x7f", 0s, 80, "jq: retrying for 0s after: a?b?c?"},
      {std::string(100, 'x'), "no such host", 0s, 60,
       std::string(16, 'x') + "...: retrying for 0s after: no such host"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(retryLine(c.label, c.message, c.retrying, c.width), c.want)
        << c.width;
  }
  for (int width = 1; width <= 240; ++width) {
    std::string line = retryLine("jq", message, 3725s, width);
    EXPECT_LE(line.size(), size_t(std::max(1, width - 3))) << line;
  }
}

TEST(ProgressTest, WaitLine) {
  struct Case {
    std::string label;
    Clock::duration waited;
    int width;
    std::string want;
  } cases[] = {
      {"jq", 3s, 80, "jq: waiting for another download of it (3s)"},
      {"index", 65s, 80, "index: waiting for another download of it (1m05s)"},
      {"jq", 3s, 32, "jq: waiting for another do..."},
      {"j\x1bq", 0s, 80, "j?q: waiting for another download of it (0s)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(waitLine(c.label, c.waited, c.width), c.want) << c.width;
  }
  for (int width = 1; width <= 120; ++width) {
    EXPECT_LE(waitLine("jq", 3725s, width).size(),
              size_t(std::max(1, width - 3)));
  }
}

TEST(ProgressTest, UnreachableLine) {
  struct Case {
    std::string label;
    std::string clock;
    Clock::duration left;
    int width;
    std::string want;
  } cases[] = {
      {"jq", "09:52:13", 598s, 100,
       "jq: host unreachable (connection refused), gives up at 09:52:13 (in "
       "9m58s)"},
      {"index", "23:59:59", 5s, 100,
       "index: host unreachable (connection refused), gives up at 23:59:59 "
       "(in 5s)"},
      {"jq", "09:52:13", 598s, 40, "jq: host unreachable (connection r..."},
      {"j\x1bq", "1\n2", 1s, 100,
       "j?q: host unreachable (connection refused), gives up at 1?2 (in 1s)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(unreachableLine(c.label, c.clock, c.left, c.width), c.want)
        << c.width;
  }
  for (int width = 1; width <= 120; ++width) {
    EXPECT_LE(unreachableLine("jq", "09:52:13", 3725s, width).size(),
              size_t(std::max(1, width - 3)));
  }
}

TEST(ProgressTest, ClockIn) {
  const std::string at = clockIn(90s);
  ASSERT_EQ(at.size(), 8u) << at;
  EXPECT_EQ(at[2], ':');
  EXPECT_EQ(at[5], ':');
}

}  // namespace
}  // namespace lumbrel::progress
