#include "retry/retry.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <thread>

#include "base/random.h"

namespace lumbrel::retry {
namespace {

const Error& errReleased() {
  static const Error e = makeError("scope released");
  return e;
}

// A product of durations held within the range of Duration, truncated
// toward zero.
Duration toDuration(double t) {
  if (std::isnan(t)) return Duration::zero();
  if (t >= 0x1p63) return Duration::max();
  if (t < -0x1p63) return Duration::min();
  return Duration(static_cast<int64_t>(t));
}

class SteadyClock final : public Clock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
};

class SteadyTimer final : public Timer {
 public:
  explicit SteadyTimer(Duration d)
      : fire_(addDuration(std::chrono::steady_clock::now(), d)) {}

  bool wait(std::optional<TimePoint> limit) override {
    TimePoint until = limit ? std::min(*limit, fire_) : fire_;
    std::this_thread::sleep_until(until);
    return std::chrono::steady_clock::now() >= fire_;
  }

 private:
  TimePoint fire_;
};

// Waits for the timer from `after(d)` or the end of `scope`, whichever comes
// first. Returns the scope's reason when it ended, nothing when the timer
// fired.
Error pause(const TimerSource& after, Duration d, const Scope& scope) {
  std::unique_ptr<Timer> timer = after(d);
  bool fired = false;
  for (;;) {
    // When both are due, the end of the scope wins.
    if (Error reason = scope.reason()) return reason;
    if (fired) return Error();
    fired = timer->wait(scope.deadline());
  }
}

// The pause for a nominal delay: nominal × (1 − jitter + 2·jitter·r), in
// exactly this order of double operations.
Duration spread(Duration nominal, double jitter, double r) {
  double t = r + r;
  t *= jitter;
  t += 1.0;
  t -= jitter;
  t *= static_cast<double>(nominal.count());
  return toDuration(t);
}

// The longest pause that the ErrRetry markers in the chain of `err` ask for;
// zero when none asks.
Duration askedPause(const Error& err) {
  Duration longest = Duration::zero();
  for (Error e = err; e; e = e.cause()) {
    if (auto* r = dynamic_cast<const ErrRetry*>(e.node())) {
      longest = std::max(longest, r->atLeast());
    }
  }
  return longest;
}

}  // namespace

const Error& errDeadlineExceeded() {
  static const Error e = newError<DeadlineExceeded>();
  return e;
}

const Clock& steadyClock() {
  static const SteadyClock clock;
  return clock;
}

TimePoint addDuration(TimePoint t, Duration d) {
  int64_t sum;
  if (__builtin_add_overflow(t.time_since_epoch().count(), d.count(), &sum)) {
    return d.count() > 0 ? TimePoint::max() : TimePoint::min();
  }
  return TimePoint(Duration(sum));
}

std::optional<Duration> Scope::remaining() const {
  std::optional<TimePoint> end = deadline();
  if (!end) return std::nullopt;
  int64_t left;
  int64_t now = clock().now().time_since_epoch().count();
  if (__builtin_sub_overflow(end->time_since_epoch().count(), now, &left)) {
    return now < 0 ? Duration::max() : Duration::min();
  }
  return Duration(left);
}

const Scope& rootScope() {
  static const RootScope root(steadyClock());
  return root;
}

ChildScope::ChildScope(const Scope& parent, Duration limit)
    : parent_(parent), deadline_(addDuration(parent.clock().now(), limit)) {}

std::optional<TimePoint> ChildScope::deadline() const {
  std::optional<TimePoint> up = parent_.deadline();
  return up ? std::min(*up, deadline_) : deadline_;
}

Error ChildScope::reason() const {
  if (released_) return released_;
  // A parent whose time runs out no later than ours ends us with its reason.
  std::optional<TimePoint> up = parent_.deadline();
  if (up && *up <= deadline_) {
    if (Error reason = parent_.reason()) return reason;
  }
  if (clock().now() >= deadline_) return errDeadlineExceeded();
  return parent_.reason();
}

void ChildScope::release() {
  if (released_) return;
  Error reason = this->reason();
  released_ = reason ? reason : errReleased();
}

std::unique_ptr<Timer> steadyAfter(Duration d) {
  return std::make_unique<SteadyTimer>(d);
}

Error Do(const Scope& parent, Policy policy,
         const std::function<Error(const Scope&)>& attempt) {
  if (policy.Delay == Duration::zero()) {
    return makeError("no delay is specified");
  }
  if (policy.Scale == 0) policy.Scale = 1;
  if (policy.Scale < 1) return makeError("scale can't be less than 1");
  if (policy.Jitter == -1) {
    policy.Jitter = 0;
  } else if (policy.Jitter == 0) {
    policy.Jitter = 0.125;
  }
  if (policy.Jitter < 0 || policy.Jitter > 1) {
    return makeError("jitter has to be within [0,1]");
  }
  if (policy.MaxDelay == Duration::zero()) policy.MaxDelay = kMaxDuration;
  if (!policy.After) policy.After = steadyAfter;
  if (!policy.Random) policy.Random = randomUnit;

  // The run's own scope, when it has a time limit; released on every way
  // out by its destruction.
  std::unique_ptr<ChildScope> child;
  if (policy.Timeout != Duration::zero()) {
    child = std::make_unique<ChildScope>(parent, policy.Timeout);
  }
  auto scope = [&]() -> const Scope& { return child ? *child : parent; };

  if (policy.StartDelay > Duration::zero()) {
    if (Error reason = pause(policy.After, policy.StartDelay, scope())) {
      return reason;
    }
  }

  const Clock& clock = parent.clock();
  Duration nominal = policy.Delay;
  // Since when the run has been failing: its first failure, or the last
  // restart.
  std::optional<TimePoint> failingSince;
  for (;;) {
    Error err = attempt(scope());
    if (!err) return Error();
    bool restart = as<ErrRestart>(err) != nullptr;
    if (!restart && as<ErrRetry>(err) == nullptr) return err;
    if (restart) {
      nominal = policy.Delay;
      failingSince.reset();
      if (child) {
        child->release();
        child = std::make_unique<ChildScope>(parent, policy.Timeout);
      }
    }
    if (!failingSince) failingSince = clock.now();
    Duration d = spread(nominal, policy.Jitter, policy.Random());
    Duration asked = askedPause(err);
    if (asked > Duration::zero() && asked > d) {
      // A wait that cannot end before the deadline is not begun.
      std::optional<Duration> left = scope().remaining();
      if (left && asked > *left) return err;
      d = asked;
    }
    if (Error reason = pause(policy.After, d, scope())) return reason;
    if (clock.now() - *failingSince >= policy.GrowAfter) {
      nominal = std::min(
          policy.MaxDelay,
          toDuration(static_cast<double>(nominal.count()) * policy.Scale));
    }
  }
}

}  // namespace lumbrel::retry
