// The status line. The only place that writes it, and with term/width.cpp
// (the window size) the only place that asks the terminal anything (isatty,
// foreground group).
#include "term/progress.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <thread>
#include <utility>
#include <vector>

#include "base/digits.h"
#include "base/duration.h"
#include "base/io.h"
#include "base/settings.h"
#include "base/size.h"
#include "base/trace.h"
#include "term/text.h"
#include "term/width.h"

namespace lumbrel::progress {
namespace {

using namespace std::chrono_literals;

// A download is shown once its run has lasted this long.
constexpr Clock::duration kFirstDraw = 300ms;
// The shortest time between two draws.
constexpr Clock::duration kRedraw = 100ms;
// The rate is measured over about this much of the recent past.
constexpr Clock::duration kRateWindow = 3s;
// The bar is left out rather than drawn narrower than this.
constexpr size_t kMinBar = 10;
// A label is shortened to no fewer columns than this before other parts go.
constexpr size_t kMinLabel = 12;
// Off the status line, a run that has been retrying this long says so once.
constexpr Clock::duration kNoticeAfter = 10s;
// Sizes keep to a few columns on the status line.
constexpr SizeDigits kSizeDigits = SizeDigits::kThreeSignificant;

// The columns a control character typed at the terminal takes as echoed.
constexpr int kEchoRoom = 2;

constexpr char kEraseLine[] = "\x1b[K";

using term::padLeft;
using term::sanitize;
using term::shortenEnd;
using term::shortenMiddle;
using term::textColumns;

// The number of columns a line for a terminal `width` wide may use. The
// cursor stays behind the line, where the terminal driver echoes a control
// character typed meanwhile as two columns ("^C" under echoctl): the line
// leaves room for that echo and the last column, so that neither ever
// wraps onto a new line, which erasing the status line would not reach.
size_t lineLimit(int width) {
  return width > kEchoRoom + 1 ? size_t(width - kEchoRoom - 1) : 1;
}

// ---------------------------------------------------------------------------
// The terminal.

// False only when standard error is the controlling terminal and another
// process group has it in the foreground: a job in the background keeps
// quiet.
bool inForeground() {
  pid_t group = ::tcgetpgrp(STDERR_FILENO);
  return group < 0 || group == ::getpgrp();
}

// Writes all of `text` to standard error; false when a write failed.
bool writeAll(std::string_view text) { return writeFully(STDERR_FILENO, text); }

// ---------------------------------------------------------------------------
// Signals that end the process while the line is shown: the line is erased
// first, so that the shell's prompt does not follow a stale status.

constexpr int kEndSignals[] = {SIGINT, SIGTERM};

struct SignalGuard {
  bool installed[std::size(kEndSignals)] = {};
  struct sigaction previous[std::size(kEndSignals)];
};

SignalGuard& signalGuard() {
  static SignalGuard g;
  return g;
}

// Erases the line, then dies of the signal as if it had no handler.
void eraseAndDie(int sig) {
  static constexpr char kErase[] = "\r\x1b[K";
  (void)!::write(STDERR_FILENO, kErase, sizeof kErase - 1);
  struct sigaction fallback;
  memset(&fallback, 0, sizeof fallback);
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  ::sigaction(sig, &fallback, nullptr);
  // Blocked until the handler returns, then delivered.
  ::raise(sig);
}

// Installs eraseAndDie for the signals that would end the process as they
// are (an ignored or handled signal is left alone).
void guardLine() {
  SignalGuard& g = signalGuard();
  for (size_t i = 0; i < std::size(kEndSignals); ++i) {
    if (g.installed[i]) continue;
    struct sigaction now;
    if (::sigaction(kEndSignals[i], nullptr, &now) != 0 ||
        (now.sa_flags & SA_SIGINFO) != 0 || now.sa_handler != SIG_DFL) {
      continue;
    }
    struct sigaction guard;
    memset(&guard, 0, sizeof guard);
    guard.sa_handler = eraseAndDie;
    sigemptyset(&guard.sa_mask);
    guard.sa_flags = SA_RESTART;
    g.installed[i] = ::sigaction(kEndSignals[i], &guard, &g.previous[i]) == 0;
  }
}

// Puts back what guardLine replaced.
void unguardLine() {
  SignalGuard& g = signalGuard();
  for (size_t i = 0; i < std::size(kEndSignals); ++i) {
    if (!g.installed[i]) continue;
    ::sigaction(kEndSignals[i], &g.previous[i], nullptr);
    g.installed[i] = false;
  }
}

// ---------------------------------------------------------------------------
// The process-wide state.

struct State {
  // The line on the terminal.
  bool shown = false;
  bool broken = false;  // a write failed: nothing more is drawn
  std::optional<Clock::time_point> lastDraw;

  // The run under way.
  bool running = false;
  std::string label;
  // The label as the run was begun, before a server was named in it.
  std::string baseLabel;
  Clock::time_point start;
  std::optional<std::string> naming;

  // The body being read.
  int64_t bytes = 0;
  std::optional<int64_t> total;
  // (time, bytes) at the start of the body and at each draw since, back to
  // about kRateWindow ago.
  std::deque<std::pair<Clock::time_point, int64_t>> samples;

  // The failures of the run.
  std::string failure;
  std::optional<Clock::time_point> firstFailure;
  // Whether the last failure was a refused connection.
  bool refused = false;

  // The run as the notice of a long retry knows it, status line or not.
  bool tracked = false;
  bool noticed = false;
  std::string noticeLabel;
  Clock::time_point noticeStart;
  Clock::duration limit{};
};

State& state() {
  static State s;
  return s;
}

void draw(State& s, const std::string& line, Clock::time_point now) {
  s.lastDraw = now;
  if (s.broken || !inForeground()) return;
  if (!s.shown) guardLine();
  s.shown = true;
  if (!writeAll("\r" + line + kEraseLine)) s.broken = true;
}

int width() {
  return term::terminalColumns(term::windowColumns(), ::getenv("COLUMNS"));
}

bool drawDue(const State& s, Clock::time_point now) {
  return !s.lastDraw || now - *s.lastDraw >= kRedraw;
}

void drawDownload(State& s, Clock::time_point now) {
  s.samples.emplace_back(now, s.bytes);
  while (s.samples.size() > 2 && s.samples[1].first <= now - kRateWindow) {
    s.samples.pop_front();
  }
  std::optional<double> rate;
  auto [since, from] = s.samples.front();
  std::chrono::duration<double> span = now - since;
  if (now - since >= kRedraw) {
    rate = static_cast<double>(s.bytes - from) / span.count();
  }
  draw(s, downloadLine(s.label, s.bytes, s.total, rate, width()), now);
}

// The body has come to `bytes`.
void received(int64_t bytes) {
  State& s = state();
  s.bytes = bytes;
  auto now = Clock::now();
  if (now - s.start < kFirstDraw || !drawDue(s, now)) return;
  drawDownload(s, now);
}

// Draws the retry status when it is due; returns when it is due next.
Clock::time_point showWaiting(Clock::time_point now) {
  State& s = state();
  if (!s.running || !s.firstFailure) return now + kRedraw;
  if (!drawDue(s, now)) return *s.lastDraw + kRedraw;
  // A server that refuses the connection is not there at all (down, or the
  // wrong host or port): when the run will stop trying says more than the
  // error repeated.
  const Clock::duration left = s.noticeStart + s.limit - now;
  if (s.refused && s.limit > Clock::duration::zero() &&
      left > Clock::duration::zero()) {
    draw(s, unreachableLine(s.label, clockIn(left), left, width()), now);
    return now + kRedraw;
  }
  draw(s, retryLine(s.label, s.failure, now - *s.firstFailure, width()), now);
  return now + kRedraw;
}

class StatusTimer final : public retry::Timer {
 public:
  explicit StatusTimer(retry::Duration d)
      : fire_(retry::addDuration(Clock::now(), d)) {}

  bool wait(std::optional<retry::TimePoint> limit) override {
    retry::TimePoint until = limit ? std::min(*limit, fire_) : fire_;
    for (;;) {
      auto now = Clock::now();
      if (now >= until) break;
      std::this_thread::sleep_until(std::min(until, showWaiting(now)));
    }
    return Clock::now() >= fire_;
  }

 private:
  retry::TimePoint fire_;
};

}  // namespace

bool shouldShow(bool terminal, const char* term, const char* setting) {
  if (!terminal || term == nullptr || *term == '\0') return false;
  if (strcmp(term, "dumb") == 0) return false;
  return setting == nullptr || strcmp(setting, "0") != 0;
}

bool enabled() {
  static const bool on =
      !trace::on() && shouldShow(::isatty(STDERR_FILENO) == 1, ::getenv("TERM"),
                                 settings::progress());
  return on;
}

bool noticing() {
  static const bool on = [] {
    const char* setting = settings::progress();
    return !enabled() && (setting == nullptr || strcmp(setting, "0") != 0);
  }();
  return on;
}

namespace {

// How long a run retries before its notice. Test builds may shorten it
// through the environment.
Clock::duration noticeAfter() {
  if (auto ms = settings::testDelay("LUMBREL_TEST_NOTICE_AFTER_MS")) {
    return *ms;
  }
  return kNoticeAfter;
}

}  // namespace

Run::Run(std::string label, retry::Duration limit) : active_(enabled()) {
  State& s = state();
  s.tracked = true;
  s.noticed = false;
  s.noticeLabel = label;
  s.baseLabel = label;
  s.noticeStart = Clock::now();
  s.limit = limit;
  if (!active_) return;
  s.running = true;
  s.label = std::move(label);
  s.start = Clock::now();
  s.failure.clear();
  s.firstFailure.reset();
  s.refused = false;
}

void serverInUse(const std::string& shown) {
  State& s = state();
  if (!s.tracked) return;
  std::string label = s.baseLabel;
  if (!shown.empty()) label += " from " + shown;
  s.noticeLabel = label;
  if (s.running) s.label = std::move(label);
}

Run::~Run() {
  state().tracked = false;
  if (!active_) return;
  erase();
  state().running = false;
}

Naming::Naming(std::string name) : previous_(std::move(state().naming)) {
  state().naming = std::move(name);
}

Naming::~Naming() { state().naming = std::move(previous_); }

std::string contentLabel(const std::string& digest) {
  const State& s = state();
  return s.naming ? *s.naming : digest.substr(0, 12);
}

void failed(const Error& err) {
  State& s = state();
  if (!err) return;
  // Only a failure that is tried again makes a notice: a final one is
  // reported by its run.
  if (s.tracked && !s.noticed && noticing() &&
      as<retry::ErrRetry>(err) != nullptr) {
    auto retrying = Clock::now() - s.noticeStart;
    if (retrying >= noticeAfter()) {
      s.noticed = true;
      (void)writeAll(
          trace::program() + ": " +
          noticeLine(s.noticeLabel, err.message(), retrying, s.limit) + "\n");
    }
  }
  if (!s.running) return;
  s.failure = err.message();
  s.refused = hasErrno(err, ECONNREFUSED);
  if (!s.firstFailure) s.firstFailure = Clock::now();
}

void givesUpWithin(Clock::duration left) {
  State& s = state();
  if (!s.tracked) return;
  Clock::duration end = Clock::now() - s.noticeStart + left;
  if (s.limit <= Clock::duration::zero() || end < s.limit) s.limit = end;
}

Body::Body(Reader& body, std::optional<int64_t> total, int64_t from,
           std::function<int64_t()> counted)
    : body_(body),
      active_(state().running),
      from_(from),
      counted_(std::move(counted)) {
  if (!active_) return;
  State& s = state();
  s.bytes = from;
  s.total = total;
  s.samples.assign(1, {Clock::now(), from});
}

Result<size_t> Body::read(char* buf, size_t len) {
  auto n = body_.read(buf, len);
  if (active_ && n && *n > 0) {
    received(counted_ ? from_ + counted_()
                      : state().bytes + static_cast<int64_t>(*n));
  }
  return n;
}

void waitingForOther() {
  State& s = state();
  if (!s.running) return;
  auto now = Clock::now();
  if (now - s.start < kFirstDraw || !drawDue(s, now)) return;
  draw(s, waitLine(s.label, now - s.start, width()), now);
}

std::unique_ptr<retry::Timer> statusAfter(retry::Duration d) {
  return std::make_unique<StatusTimer>(d);
}

void show(const std::function<std::string(int width)>& line) {
  if (!enabled()) return;
  State& s = state();
  auto now = Clock::now();
  if (drawDue(s, now)) draw(s, line(width()), now);
}

void erase() {
  State& s = state();
  if (!s.shown) return;
  s.shown = false;
  unguardLine();
  if (!writeAll(std::string("\r") + kEraseLine)) s.broken = true;
}

// ---------------------------------------------------------------------------
// Formatting.

std::string downloadLine(std::string_view label, int64_t bytes,
                         std::optional<int64_t> total,
                         std::optional<double> rate, int width) {
  const size_t limit = lineLimit(width);
  const std::string name = sanitize(label);
  // Fixed widths, so the parts do not move as the numbers change.
  std::string amount = padLeft(formatSize(bytes, kSizeDigits), 8);
  if (total) amount += " / " + formatSize(*total, kSizeDigits);
  std::string speed;
  if (rate) {
    speed = padLeft(
        formatSize(static_cast<int64_t>(std::max(0.0, *rate)), kSizeDigits) +
            "/s",
        10);
  }
  double fraction = 0;
  std::string percent;
  if (total) {
    fraction = *total > 0 ? std::clamp(static_cast<double>(bytes) /
                                           static_cast<double>(*total),
                                       0.0, 1.0)
                          : 1.0;
    percent =
        padLeft(std::to_string(static_cast<int>(fraction * 100)) + "%", 4);
  }

  struct Layout {
    bool speed, bar, percent;
  };
  static constexpr Layout kLayouts[] = {
      {true, true, true}, {true, false, true}, {false, false, true}};
  for (const Layout& layout : kLayouts) {
    std::string middle = "  " + amount;
    if (layout.speed && !speed.empty()) middle += "  " + speed;
    bool bar = layout.bar && total;
    std::string end;
    if (layout.percent && total) end = (bar ? "] " : "  ") + percent;
    if (bar) middle += "  [";
    size_t fixed = textColumns(middle) + textColumns(end);
    size_t minName = std::min(textColumns(name), kMinLabel);
    size_t needed = fixed + minName + (bar ? kMinBar : 0);
    if (needed > limit) continue;
    size_t room = limit - fixed;
    std::string shown = shortenEnd(
        name, std::min(textColumns(name), room - (bar ? kMinBar : 0)));
    std::string line = shown + middle;
    if (bar) {
      size_t barCols = room - textColumns(shown);
      size_t filled = static_cast<size_t>(fraction * barCols);
      if (filled >= barCols) {
        line.append(barCols, '=');
      } else {
        line.append(filled, '=');
        line += '>';
        line.append(barCols - filled - 1, ' ');
      }
    }
    return line + end;
  }
  return shortenEnd(name + "  " + formatSize(bytes, kSizeDigits), limit);
}

std::string noticeLine(std::string_view label, std::string_view message,
                       Clock::duration retrying, Clock::duration limit) {
  std::string line = sanitize(label) + ": retrying for " +
                     formatElapsed(retrying) + " after: " + sanitize(message);
  if (limit > Clock::duration::zero()) {
    line += " (gives up after " + formatElapsed(limit) + ")";
  }
  return line;
}

std::string retryLine(std::string_view label, std::string_view message,
                      Clock::duration retrying, int width) {
  const size_t limit = lineLimit(width);
  std::string prefix =
      shortenEnd(sanitize(label), std::max(kMinLabel, limit / 3)) +
      ": retrying for " + formatElapsed(retrying) + " after: ";
  std::string text = sanitize(message);
  size_t used = textColumns(prefix);
  if (used + kMinLabel <= limit) {
    return prefix + shortenMiddle(text, limit - used);
  }
  return shortenEnd(prefix + text, limit);
}

std::string unreachableLine(std::string_view label, std::string_view clock,
                            Clock::duration left, int width) {
  const size_t limit = lineLimit(width);
  return shortenEnd(
      shortenEnd(sanitize(label), std::max(kMinLabel, limit / 3)) +
          ": host unreachable (connection refused), gives up at " +
          sanitize(clock) + " (in " + formatElapsed(left) + ")",
      limit);
}

std::string clockIn(Clock::duration left) {
  const time_t at = std::chrono::system_clock::to_time_t(
      std::chrono::system_clock::now() +
      std::chrono::duration_cast<std::chrono::system_clock::duration>(left));
  struct tm local;
  char text[16];
  if (::localtime_r(&at, &local) == nullptr ||
      ::strftime(text, sizeof text, "%H:%M:%S", &local) == 0) {
    return "?";
  }
  return text;
}

std::string waitLine(std::string_view label, Clock::duration waited,
                     int width) {
  const size_t limit = lineLimit(width);
  return shortenEnd(
      shortenEnd(sanitize(label), std::max(kMinLabel, limit / 3)) +
          ": waiting for another download of it (" + formatElapsed(waited) +
          ")",
      limit);
}

}  // namespace lumbrel::progress
