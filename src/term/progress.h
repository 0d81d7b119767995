// The status line of downloads on a terminal.
//
// While a download runs, one line on standard error names what is fetched
// (a tool, or the index) and shows the bytes received, the total when
// known, the rate and a bar; while the retry engine waits after a failure,
// it shows the failure and for how long the run has been retrying (or, when
// the server refused the connection, that it is unreachable and when the
// run gives up). The line
// is drawn only when standard error is a terminal, TERM is set and is not
// "dumb", and LUMBREL_PROGRESS is not "0"; otherwise nothing here writes a
// byte. It is redrawn at most 10 times a second, a download's only once its
// run has lasted 300 ms, not while the process is in the background, and it
// is erased when the run ends and by erase() before any other output.
// While it is shown, SIGINT and SIGTERM (when they would end the process
// anyway) erase it before the process dies of them. With the trace on
// (LUMBREL_DEBUG) there is no status line.
//
// Where the line is not shown, a run that has been retrying for 10 s writes
// one notice instead, unless LUMBREL_PROGRESS is "0": "PROGRAM: LABEL:
// retrying for 10s after: MESSAGE (gives up after LIMIT)", once per run.
//
// The state is process-wide; one thread uses it.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io.h"
#include "retry/retry.h"

namespace lumbrel::progress {

using Clock = std::chrono::steady_clock;

// Whether this process shows the status line: decided on first use from
// standard error and the environment, then fixed.
bool enabled();

// Whether this process writes the notice of a long retry: the status line
// is not shown and LUMBREL_PROGRESS is not "0".
bool noticing();

// The decision behind enabled(): standard error is a terminal, `term` (the
// value of TERM, null when unset) is non-empty and not "dumb", and
// `setting` (LUMBREL_PROGRESS) is not "0".
bool shouldShow(bool terminal, const char* term, const char* setting);

// The current run asks the server `shown` (as messages name it): its label
// says "from SHOWN" until the run ends or another server is asked; empty
// text takes the words away.
void serverInUse(const std::string& shown);

// One retried download run (the index, or one tool's content) shown under
// `label`, which gives up after `limit`. While it lives, bodies read
// through a Body and the pauses of statusAfter's timers draw the status
// line; its end erases the line. Runs do not nest. Without the status line
// it only keeps what the notice of a long retry needs.
class Run {
 public:
  explicit Run(std::string label, retry::Duration limit = retry::Duration{});
  ~Run();
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

 private:
  bool active_;
};

// While it lives, content downloads are labelled with `name`, the tool
// they fetch.
class Naming {
 public:
  explicit Naming(std::string name);
  ~Naming();
  Naming(const Naming&) = delete;
  Naming& operator=(const Naming&) = delete;

 private:
  std::optional<std::string> previous_;
};

// The label of a content download of `digest`: the name of the innermost
// Naming, else the digest's first 12 characters.
std::string contentLabel(const std::string& digest);

// Records the failure of an attempt of the current run; the retry status
// shows its message (which, like every error message, hides passwords).
// Without the status line, writes the notice when the failure is to be
// tried again (it carries ErrRetry) and the run has been going long enough.
void failed(const Error& err);

// The current run gives up `left` from now at the latest, before its time
// limit: the notice of a long retry names the earlier end.
void givesUpWithin(Clock::duration left);

// The notice of a long retry, without its program prefix and newline:
// "LABEL: retrying for DURATION after: MESSAGE (gives up after LIMIT)",
// the limit left out when zero. Control characters appear as "?".
std::string noticeLine(std::string_view label, std::string_view message,
                       Clock::duration retrying, Clock::duration limit);

// A response body read by a download attempt of the current run, `total`
// bytes long when known: reads pass through unchanged and are counted for
// the status line, from `from` on for a body that continues a download
// which holds that many bytes already (`total` counts them too). With
// `counted`, the line shows `from` plus what it returns instead of the bytes
// read: for a body read decoded, the bytes as they came over the wire, with
// `total` their announced length.
class Body : public Reader {
 public:
  Body(Reader& body, std::optional<int64_t> total, int64_t from = 0,
       std::function<int64_t()> counted = {});
  Body(const Body&) = delete;
  Body& operator=(const Body&) = delete;
  Result<size_t> read(char* buf, size_t len) override;

 private:
  Reader& body_;
  bool active_;
  int64_t from_;
  std::function<int64_t()> counted_;
};

// The current run waits for another process's download of the same thing;
// called now and then while it waits, this shows so (once the run has
// lasted as long as a download before it is first shown).
void waitingForOther();

// A timer source for the retry engine (on the steady clock) whose timers
// redraw the retry status while they wait.
std::unique_ptr<retry::Timer> statusAfter(retry::Duration d);

// Draws the status line of work other than a download (lumbrel-publish's):
// `line` gives its text for a terminal `width` columns wide. Only when the
// line is shown (enabled()), and at most 10 times a second; erase() takes
// it away.
void show(const std::function<std::string(int width)>& line);

// Erases the status line when one is shown; otherwise writes nothing.
void erase();

// ---------------------------------------------------------------------------
// Formatting, pure.

// The download status for a terminal `width` columns wide: label, bytes
// (of `total`), rate in bytes per second, and when the total is known a bar
// and the percentage. Never longer than width - 3 columns (the last column
// stays free, and so do the two that the echo of a typed control character
// such as "^C" takes, so the terminal does not wrap); what does not fit is left
// out (the bar, the rate, the percentage, in that order) or shortened (the
// label). Control characters and bytes that are not UTF-8 appear as "?".
std::string downloadLine(std::string_view label, int64_t bytes,
                         std::optional<int64_t> total,
                         std::optional<double> rate, int width);

// The status of a run that waits for another process's download for a
// terminal `width` columns wide: "LABEL: waiting for another download of
// it (DURATION)", shortened at its end to fit width - 3 columns. Control
// characters and bytes that are not UTF-8 appear as "?".
std::string waitLine(std::string_view label, Clock::duration waited, int width);

// The retry status for a terminal `width` columns wide:
// "LABEL: retrying for DURATION after: MESSAGE", the message shortened in
// its middle to fit width - 3 columns. Control characters and bytes that
// are not UTF-8 appear as "?".
std::string retryLine(std::string_view label, std::string_view message,
                      Clock::duration retrying, int width);

// The retry status after the server refused the connection, for a
// terminal `width` columns wide: "LABEL: host unreachable (connection
// refused), gives up at CLOCK (in DURATION)", where `clock` is the wall
// clock time at which the run ends and `left` the time until then;
// shortened at its end to fit width - 3 columns. Control characters and
// bytes that are not UTF-8 appear as "?".
std::string unreachableLine(std::string_view label, std::string_view clock,
                            Clock::duration left, int width);

// The wall clock time `left` from now, as "HH:MM:SS" in local time.
std::string clockIn(Clock::duration left);

}  // namespace lumbrel::progress
