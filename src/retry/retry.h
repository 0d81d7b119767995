// A general retry loop with growing, jittered pauses, retry and restart
// markers and an overall time limit. Knows nothing of networks or files.
//
// An attempt runs under a Scope, which may end (at a deadline on a Clock, or
// when released) and then gives the reason. The loop pauses between attempts
// on a one-shot Timer from the policy's timer source; the pause ends early
// when the scope ends.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "base/error.h"

namespace lumbrel::retry {

// Signed 64-bit count of nanoseconds.
using Duration = std::chrono::nanoseconds;
// A point on a monotonic clock, in nanoseconds.
using TimePoint = std::chrono::steady_clock::time_point;
static_assert(std::is_same_v<TimePoint::duration, Duration>);

// The largest duration: 9223372036854775807 ns.
inline constexpr Duration kMaxDuration = Duration::max();

// Marks an error as worth another attempt after a pause, which may be asked
// to last at least `atLeast` (zero: the policy's pause alone). Its message is
// the cause's; its cause (Unwrap) is the wrapped error.
class ErrRetry : public ErrorNode {
 public:
  explicit ErrRetry(Error err, Duration atLeast = Duration::zero())
      : err_(std::move(err)), atLeast_(atLeast) {}
  std::string message() const override { return err_.message(); }
  Error cause() const override { return err_; }
  Duration atLeast() const { return atLeast_; }

 private:
  Error err_;
  Duration atLeast_;
};

// Marks an error as a reason to start over: the delay returns to its first
// value and the time limit starts afresh.
class ErrRestart : public ErrorNode {
 public:
  explicit ErrRestart(Error err) : err_(std::move(err)) {}
  std::string message() const override { return err_.message(); }
  Error cause() const override { return err_; }

 private:
  Error err_;
};

// No error for no error; otherwise `err` wrapped in ErrRetry.
inline Error Retriable(Error err) {
  if (!err) return err;
  return newError<ErrRetry>(std::move(err));
}

// Retriable, asking that the pause before the next attempt last at least
// `atLeast`.
inline Error RetriableAfter(Error err, Duration atLeast) {
  if (!err) return err;
  return newError<ErrRetry>(std::move(err), atLeast);
}

// The reason of a scope whose time limit ran out: "context deadline
// exceeded". A timeout.
class DeadlineExceeded : public ErrorNode {
 public:
  std::string message() const override { return "context deadline exceeded"; }
  std::optional<bool> timeout() const override { return true; }
};

// The one deadline error, recognised with `is`.
const Error& errDeadlineExceeded();

// A monotonic clock.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
};

// The platform's monotonic clock (std::chrono::steady_clock).
const Clock& steadyClock();

// `t + d`, held within the range of TimePoint.
TimePoint addDuration(TimePoint t, Duration d);

// Something that can end and then tells why. Scopes are not thread-safe.
class Scope {
 public:
  virtual ~Scope() = default;
  // The clock that deadline() is on.
  virtual const Clock& clock() const = 0;
  // When the scope ends by time at the latest (its own or an ancestor's
  // limit, whichever is earlier); nullopt when no time limit applies.
  virtual std::optional<TimePoint> deadline() const = 0;
  // Why the scope has ended; nothing while it has not.
  virtual Error reason() const = 0;

  bool ended() const { return static_cast<bool>(reason()); }
  // deadline() less the clock's now (zero or negative once passed, held
  // within range); nullopt when no time limit applies.
  std::optional<Duration> remaining() const;
};

// A scope that never ends, on `clock`.
class RootScope final : public Scope {
 public:
  explicit RootScope(const Clock& clock) : clock_(clock) {}
  const Clock& clock() const override { return clock_; }
  std::optional<TimePoint> deadline() const override { return std::nullopt; }
  Error reason() const override { return Error(); }

 private:
  const Clock& clock_;
};

// The root scope on the steady clock.
const Scope& rootScope();

// A scope that ends once `limit` has passed since it was made (on the
// parent's clock), when its parent ends, or when released, whichever comes
// first. Its reason is errDeadlineExceeded() when its own time ran out
// first, otherwise the parent's reason. The parent must outlive it.
// Destroying it releases it (it holds nothing else).
class ChildScope final : public Scope {
 public:
  ChildScope(const Scope& parent, Duration limit);
  ChildScope(const ChildScope&) = delete;
  ChildScope& operator=(const ChildScope&) = delete;

  const Clock& clock() const override { return parent_.clock(); }
  std::optional<TimePoint> deadline() const override;
  Error reason() const override;
  // Ends the scope now (idempotent); its reason becomes "scope released"
  // unless it had already ended.
  void release();

 private:
  const Scope& parent_;
  TimePoint deadline_;
  Error released_;
};

// A started one-shot timer: the event that a duration has passed.
class Timer {
 public:
  virtual ~Timer() = default;
  // Blocks until the timer has fired or, when `limit` is given, until the
  // timer's clock reaches `limit`, whichever comes first. Returns true when
  // the timer has fired. `limit` must be on the timer's clock.
  virtual bool wait(std::optional<TimePoint> limit) = 0;
};

// Given a duration, starts a one-shot timer that fires once it has passed
// (at once for zero or negative durations).
using TimerSource = std::function<std::unique_ptr<Timer>(Duration)>;

// The platform's one-shot timer on steadyClock(); waiting sleeps the thread.
std::unique_ptr<Timer> steadyAfter(Duration d);

// How Do paces a run. Zero fields take the defaults named beside them.
struct Policy {
  // Nominal pause after the first failed attempt and after each restart.
  // Zero is refused.
  Duration Delay{0};
  // Factor applied to the nominal delay after each pause; zero: 1.
  double Scale = 0;
  // Relative random spread of each pause around the nominal delay, within
  // [0, 1]; zero: 0.125; exactly -1: no spread.
  double Jitter = 0;
  // Exact pause before the first attempt; zero or negative: none.
  Duration StartDelay{0};
  // Upper bound on the nominal delay as it grows; zero: kMaxDuration.
  Duration MaxDelay{0};
  // How long the run must have been failing (since the first failed attempt,
  // or the last restart) before the nominal delay grows by Scale; zero or
  // negative: it grows after every pause.
  Duration GrowAfter{0};
  // Limit on the whole run, counted from the start of Do and again from each
  // restart; zero: none of the run's own.
  Duration Timeout{0};
  // The timer source; unset: steadyAfter. Its timers must be on the clock of
  // the scope given to Do.
  TimerSource After{};
  // Source of uniform numbers in [0, 1), one draw per pause; unset:
  // lumbrel::randomUnit.
  std::function<double()> Random{};
};

// The program's policy for downloads: pauses of 87.5 to 112.5 ms while the
// run has been failing for less than 10 s, then doubling after each pause up
// to a nominal 5 s (4.375 to 5.625 s), for up to ten minutes.
inline const Policy downloadPolicy{
    .Delay = std::chrono::milliseconds(100),
    .Scale = 2,
    .MaxDelay = std::chrono::seconds(5),
    .GrowAfter = std::chrono::seconds(10),
    .Timeout = std::chrono::seconds(600),
};

// Runs `attempt` until it returns no error (then returns no error), an error
// without an ErrRetry or ErrRestart marker anywhere in its chain (then
// returns that error unchanged), or the run's scope ends during a pause (then
// returns the scope's reason). Pauses between attempts are the nominal delay
// spread by Jitter, made longer where the error's ErrRetry markers ask for
// more (the largest atLeast among them); when that minimum reaches past the
// run's deadline the run ends at once with the attempt's error, as it is.
// The nominal delay grows by Scale after each pause, once the run has been
// failing for GrowAfter, up to MaxDelay, and returns to Delay on ErrRestart,
// which also grants a fresh Timeout. The run's scope is a child of `parent`
// limited to Timeout (when set), released on return; attempts get it. A bad
// policy is refused with a plain error ("no delay is specified", "scale can't
// be less than 1", "jitter has to be within [0,1]", checked in that order)
// before any attempt.
Error Do(const Scope& parent, Policy policy,
         const std::function<Error(const Scope&)>& attempt);

namespace detail {

template <typename R>
struct AttemptValue;
template <typename T>
struct AttemptValue<std::pair<T, Error>> {
  using type = T;
};
template <typename T>
struct AttemptValue<Result<T>> {
  using type = T;
};
template <typename R>
inline constexpr bool kIsPair = false;
template <typename T>
inline constexpr bool kIsPair<std::pair<T, Error>> = true;

}  // namespace detail

// Do for an attempt that returns a value with its error: `attempt` is called
// with a const Scope& and returns std::pair<V, Error> or Result<V>. Each
// attempt's value (V{} for a Result holding an error) is stored, whatever the
// error; returns the last one stored (T{} when no attempt ran) with the
// result of the run. T defaults to V.
template <typename T = void, typename F>
auto Do1(const Scope& parent, Policy policy, F&& attempt) {
  using R = std::remove_cvref_t<std::invoke_result_t<F&, const Scope&>>;
  using V = std::conditional_t<std::is_void_v<T>,
                               typename detail::AttemptValue<R>::type, T>;
  V slot{};
  Error err = Do(parent, std::move(policy), [&](const Scope& scope) -> Error {
    R got = attempt(scope);
    if constexpr (detail::kIsPair<R>) {
      slot = std::move(got.first);
      return std::move(got.second);
    } else {
      if (got) {
        slot = std::move(*got);
        return Error();
      }
      slot = V{};
      return std::move(got.error());
    }
  });
  return std::pair<V, Error>(std::move(slot), std::move(err));
}

}  // namespace lumbrel::retry
