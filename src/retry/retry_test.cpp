/*
 * Exercises the retry loop and its scopes, mostly on simulated time. A Fake bundles a hand-moved
 * clock, a root scope on it and a policy whose timers and random draws are recorded; Do runs
 * scripted attempts against it, and a wait on a fake timer moves the clock instead of sleeping.
 * Tests then compare the recorded pauses, the number of attempts and the elapsed time exactly,
 * down to the nanosecond. The scope tests move the same clock by hand, and the two real-clock
 * tests at the end check the steady timer with loose bounds.
 */
#include "retry/retry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lumbrel::retry {
namespace {

using namespace std::chrono_literals;

// A clock that moves only when a fake timer waits.
class FakeClock final : public Clock {
 public:
  // Far enough above zero that adding kMaxDuration overflows, so the cases with huge pauses also
  // go through the clamping in addDuration.
  static constexpr TimePoint kStart = TimePoint(std::chrono::hours(1000));
  TimePoint now() const override { return now_; }
  // Taking the later time keeps the clock monotonic: a limit or firing time already past, as with
  // a negative timeout or delay, leaves it where it is.
  void advanceTo(TimePoint t) { now_ = std::max(now_, t); }
  Duration elapsed() const { return now_ - kStart; }

 private:
  TimePoint now_ = kStart;
};

// A timer on a FakeClock: waiting moves the clock to the firing time or to
// the limit, whichever is earlier.
class FakeTimer final : public Timer {
 public:
  // The firing time is fixed when the timer is made, not when wait is called, as with the steady
  // timer. addDuration holds it in range for a pause of kMaxDuration.
  FakeTimer(FakeClock& clock, Duration d)
      : clock_(clock), fire_(addDuration(clock.now(), d)) {}
  // Never blocks. False means that the limit came first; the loop in pause then asks the scope for
  // its reason again, which by now should be set. When both times coincide this returns true, and
  // it is pause that lets the scope win.
  bool wait(std::optional<TimePoint> limit) override {
    clock_.advanceTo(limit ? std::min(*limit, fire_) : fire_);
    return clock_.now() >= fire_;
  }

 private:
  FakeClock& clock_;
  TimePoint fire_;
};

// Everything Do needs, on a fake clock: a root scope, a timer source that
// records the durations asked of it, and a fixed random draw that is counted.
struct Fake {
  // Must stay declared before root, which keeps a reference to it.
  FakeClock clock;
  RootScope root{clock};
  std::vector<Duration> timers;
  // At 0.5 the spread factor is exactly 1 for the default jitter: 1 × 0.125 + 1 − 0.125. Tests
  // that leave r alone therefore get pauses equal to the nominal delay.
  double r = 0.5;
  int draws = 0;

  // Replaces the timer and random sources of a copy of the policy and leaves its other fields
  // alone. Both lambdas hold `this`, so the Fake must stay in place and outlive the returned
  // policy.
  Policy with(Policy p) {
    p.After = [this](Duration d) {
      timers.push_back(d);
      return std::make_unique<FakeTimer>(clock, d);
    };
    p.Random = [this] {
      ++draws;
      return r;
    };
    return p;
  }
};

// One shared object, so that an error returned by Do can be compared with plain() from any later
// call.
const Error& plain() {
  static const Error e = makeError("boom");
  return e;
}
// Unlike Retriable, this does not pass an empty error through, so it has to be given a real one.
Error restart(Error e) { return newError<ErrRestart>(std::move(e)); }

// An attempt that returns `script` one after the other, then `rest`.
std::function<Error(const Scope&)> scripted(std::vector<Error> script,
                                            int& calls, Error rest = Error()) {
  // `calls` is held by reference and goes on counting after the script runs out, so it must
  // outlive the run. With the default `rest` the run ends in success: a script of n retriable
  // errors makes n + 1 calls.
  return [script = std::move(script), &calls, rest](const Scope&) {
    int i = calls++;
    return i < static_cast<int>(script.size()) ? script[i] : rest;
  };
}

// A draw and a timer belong to a pause, and a pause follows a failure or a positive StartDelay;
// neither occurs here.
TEST(RetryTest, ImmediateSuccessMakesNoPauseDrawOrTimer) {
  Fake f;
  int calls = 0;
  Error err =
      Do(f.root, f.with({.Delay = 1s, .Timeout = 5s}), scripted({}, calls));
  EXPECT_FALSE(err);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(f.draws, 0);
  EXPECT_TRUE(f.timers.empty());
  EXPECT_EQ(f.clock.elapsed(), 0ns);
}

// Cases with several bad fields fix the order of the checks: delay, scale, jitter. The jitters
// −0.5 and −1.5 show that −1 alone means no spread, not negative values in general.
TEST(RetryTest, RefusesBadPolicyBeforeAnything) {
  struct Case {
    Policy policy;
    const char* message;
  } cases[] = {
      {{.Scale = 0.5, .Jitter = 2}, "no delay is specified"},
      {{.Delay = 1s, .Scale = 0.5, .Jitter = 2}, "scale can't be less than 1"},
      {{.Delay = 1s, .Scale = 0.999}, "scale can't be less than 1"},
      {{.Delay = 1s, .Jitter = 1.5}, "jitter has to be within [0,1]"},
      {{.Delay = 1s, .Jitter = -0.5}, "jitter has to be within [0,1]"},
      {{.Delay = 1s, .Jitter = -1.5}, "jitter has to be within [0,1]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Fake f;
    Policy p = c.policy;
    // A start pause and an expired timeout would show up as a recorded timer or a deadline error
    // if the policy were checked after either took effect.
    p.StartDelay = 1s;
    p.Timeout = -1s;
    int calls = 0;
    Error err = Do(f.root, f.with(p), scripted({}, calls));
    EXPECT_EQ(err.message(), c.message);
    // The refusal carries no marker, so an outer Do whose attempt returned it would stop instead
    // of trying again.
    EXPECT_EQ(as<ErrRetry>(err), nullptr);
    EXPECT_EQ(as<ErrRestart>(err), nullptr);
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(f.timers.empty());
  }
}

// The factor is 2r × jitter + 1 − jitter. With r = 0 and the default 0.125 it is 0.875, giving
// 87.5 ms of 100 ms; with jitter 1 and r = 0.75 it is 1.5, giving 1500 ms of 1 s. The results
// ending in 999999 depend on the order of the double operations and on truncation, so rearranging
// the formula may change them.
TEST(RetryTest, PauseIsTheNominalDelaySpreadByJitter) {
  struct Case {
    double jitter;
    Duration delay;
    double r;
    Duration pause;
  } cases[] = {
      {-1, 1s, 0.999, 1s},                    // no spread at all
      {0, 100ms, 0, 87500us},                 // default 0.125: lowest
      {0, 100ms, 0.5, 100ms},                 // middle
      {0, 100ms, 0.1, 89999999ns},            // double steps, truncated
      {0.1, 1s, 0.7, 1039999999ns},           // double steps, truncated
      {1, 1s, 0, 0s},                         // full spread: from zero
      {1, 1s, 0.75, 1500ms},                  // up to twice the delay
      {1, kMaxDuration, 0.75, kMaxDuration},  // held in range
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.jitter << " " << c.r);
    Fake f;
    f.r = c.r;
    int calls = 0;
    Error err = Do(f.root, f.with({.Delay = c.delay, .Jitter = c.jitter}),
                   scripted({Retriable(plain())}, calls));
    EXPECT_FALSE(err);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(f.draws, 1);
    EXPECT_EQ(f.timers, std::vector<Duration>{c.pause});
  }
}

// GrowAfter is zero here, so the delay grows after each pause. MaxDelay limits the grown value,
// not the first one: a Delay of 10 s is used once before 3 s applies, and again after a restart. A
// restart's own pause uses Delay, and growth resumes after it, hence 1, 2, 1, 2 s.
TEST(RetryTest, NominalDelayGrowsAndRestarts) {
  Error retry = Retriable(plain());
  struct Case {
    const char* name;
    Policy policy;
    std::vector<Error> script;
    std::vector<Duration> pauses;
  } cases[] = {
      {"grows up to MaxDelay",
       {.Delay = 1s, .Scale = 2, .Jitter = -1, .MaxDelay = 5s},
       {retry, retry, retry, retry, retry},
       {1s, 2s, 4s, 5s, 5s}},
      {"Scale zero: no growth",
       {.Delay = 1s, .Jitter = -1},
       {retry, retry, retry},
       {1s, 1s, 1s}},
      {"restart resets",
       {.Delay = 1s, .Scale = 2, .Jitter = -1},
       {retry, retry, restart(plain()), retry},
       {1s, 2s, 1s, 2s}},
      {"ErrRetry around ErrRestart restarts",
       {.Delay = 1s, .Scale = 2, .Jitter = -1},
       {retry, retry, Retriable(restart(plain())), retry},
       {1s, 2s, 1s, 2s}},
      {"Delay above MaxDelay",
       {.Delay = 10s, .Jitter = -1, .MaxDelay = 3s},
       {retry, retry, restart(plain()), retry},
       {10s, 3s, 10s, 3s}},
      {"spread goes above MaxDelay",
       {.Delay = 4s, .Jitter = 1, .MaxDelay = 2s},
       {retry, retry},
       {6s, 3s}},
      {"growth held in range",
       {.Delay = Duration(int64_t{1} << 62), .Scale = 3, .Jitter = -1},
       {retry, retry},
       {Duration(int64_t{1} << 62), kMaxDuration}},
      {"negative Delay taken as is",
       {.Delay = -1s, .Scale = 2, .Jitter = -1},
       {retry, retry},
       {-1s, -2s}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fake f;
    // Matters just for the case with Jitter 1, where the factor is 1.5: 4 s becomes 6 s, then the
    // nominal delay drops to the bound of 2 s and becomes 3 s. The other cases switch the spread
    // off.
    f.r = 0.75;
    int calls = 0;
    Error err = Do(f.root, f.with(c.policy), scripted(c.script, calls));
    EXPECT_FALSE(err);
    EXPECT_EQ(calls, static_cast<int>(c.script.size()) + 1);
    EXPECT_EQ(f.timers, c.pauses);
    EXPECT_EQ(f.draws, static_cast<int>(c.pauses.size()));
  }
}

// The hundredth pause of 100 ms brings the failing time to exactly 10 s, which already counts, so
// pause 101 is the first of 200 ms. From 3200 ms doubling would give 6400 ms, which MaxDelay cuts
// to 5 s.
TEST(RetryTest, GrowthWaitsUntilTheRunHasBeenFailingForGrowAfter) {
  const Policy p{.Delay = 100ms,
                 .Scale = 2,
                 .Jitter = -1,
                 .MaxDelay = 5s,
                 .GrowAfter = 10s};
  std::vector<Duration> steady(100, 100ms);
  auto then = [&](std::vector<Duration> more) {
    std::vector<Duration> all = steady;
    all.insert(all.end(), more.begin(), more.end());
    return all;
  };
  Error retry = Retriable(plain());
  struct Case {
    const char* name;
    // Spent before the first error is returned, so it must not count towards GrowAfter; if it did,
    // 30 s would start the doubling after the first pause.
    Duration firstAttempt;  // how long the first attempt takes
    std::vector<Error> script;
    std::vector<Duration> pauses;
  } cases[] = {
      {"100 ms for 10 s, then doubling up to 5 s", 0s,
       std::vector<Error>(107, retry),
       then({200ms, 400ms, 800ms, 1600ms, 3200ms, 5s, 5s})},
      // Counted from the first failure, not from the start of the run.
      {"a slow first attempt", 30s, std::vector<Error>(101, retry),
       then({200ms})},
      {"a restart starts the count again", 0s,
       [&] {
         std::vector<Error> s(102, retry);
         s.push_back(restart(plain()));
         s.insert(s.end(), 101, retry);
         return s;
       }(),
       [&] {
         std::vector<Duration> all = then({200ms, 400ms});
         all.insert(all.end(), steady.begin(), steady.end());
         all.insert(all.end(), {200ms, 400ms});
         return all;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fake f;
    size_t calls = 0;
    Error err = Do(f.root, f.with(p), [&](const Scope&) {
      // Plays a slow attempt by moving the clock from inside it; the script is otherwise served as
      // in scripted().
      if (calls == 0) f.clock.advanceTo(f.clock.now() + c.firstAttempt);
      size_t i = calls++;
      return i < c.script.size() ? c.script[i] : Error();
    });
    EXPECT_FALSE(err);
    EXPECT_EQ(f.timers, c.pauses);
  }
}

// A marker sets a minimum for one pause and leaves the nominal delay alone: after 2 s the next
// pause is 100 ms again. The whole chain is searched, so an inner 3 s beats an outer 1 s.
TEST(RetryTest, MarkersMayAskForALongerPause) {
  Error e = plain();
  struct Case {
    const char* name;
    std::vector<Error> script;
    std::vector<Duration> pauses;
  } cases[] = {
      {"longer than the policy's",
       {RetriableAfter(e, 2s), Retriable(e)},
       {2s, 100ms}},
      {"shorter than the policy's", {RetriableAfter(e, 50ms)}, {100ms}},
      {"zero asks nothing", {RetriableAfter(e, 0s)}, {100ms}},
      {"the largest in the chain",
       {annotate("a", RetriableAfter(RetriableAfter(e, 3s), 1s))},
       {3s}},
      {"with a restart", {restart(RetriableAfter(e, 4s))}, {4s}},
      {"up to the time left", {RetriableAfter(e, 10s)}, {10s}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fake f;
    int calls = 0;
    Error err =
        Do(f.root, f.with({.Delay = 100ms, .Jitter = -1, .Timeout = 20s}),
           scripted(c.script, calls));
    EXPECT_FALSE(err);
    EXPECT_EQ(f.timers, c.pauses);
  }
}

// Two pauses of 100 ms leave 59.8 s of the 60 s, less than the two minutes asked, so no third
// timer is started.
TEST(RetryTest, AskedPausePastTheDeadlineEndsTheRunAtOnce) {
  Fake f;
  Error asked = RetriableAfter(plain(), 2min);
  int calls = 0;
  Error err =
      Do(f.root, f.with({.Delay = 100ms, .Timeout = 60s}),
         scripted({Retriable(plain()), Retriable(plain())}, calls, asked));
  // The attempt's own error, which tells why, not the deadline.
  EXPECT_EQ(err, asked);
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(f.timers.size(), 2u);
  EXPECT_LT(f.clock.elapsed(), 1s);

  // Exactly the time left: the pause is taken, and the deadline ends it.
  Fake g;
  calls = 0;
  err = Do(g.root, g.with({.Delay = 100ms, .Timeout = 60s}),
           scripted({}, calls, RetriableAfter(plain(), 60s)));
  // Asking for 60 s with 60 s left is not too much, so the pause begins. Timer and deadline then
  // fall due together, and pause checks the scope before it looks at whether the timer fired.
  EXPECT_EQ(err, errDeadlineExceeded());
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(g.timers, std::vector<Duration>{60s});
}

// Do looks for markers through wrapping errors, so an attempt may add context around them. A
// marked error leads to a second call, which succeeds; an unmarked one ends the run at the first.
TEST(RetryTest, MarkersAreFoundAtAnyDepthAndOthersReturnedUnchanged) {
  Error e = plain();
  struct Case {
    Error err;
    bool retried;
  } cases[] = {
      {Retriable(e), true},
      {wrapError("get", Retriable(e)), true},
      {annotate("b", annotate("a", Retriable(e))), true},
      {annotate("a", restart(e)), true},
      {newError<ErrRestart>(Retriable(e)), true},
      {e, false},
      {annotate("a", e), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err.message());
    Fake f;
    int calls = 0;
    Error err = Do(f.root, f.with({.Delay = 1s}), scripted({c.err}, calls));
    if (c.retried) {
      EXPECT_FALSE(err);
      EXPECT_EQ(calls, 2);
    } else {
      EXPECT_EQ(err, c.err);  // the same object
      EXPECT_EQ(calls, 1);
      EXPECT_TRUE(f.timers.empty());
    }
  }
}

// A marker adds nothing to the message, so the text a caller reads is the same with or without it.
TEST(RetryTest, MarkersKeepTheCause) {
  Error inner = annotate("get", plain());
  Error r = Retriable(inner);
  EXPECT_EQ(r.message(), "get: boom");
  EXPECT_EQ(r.cause(), inner);
  EXPECT_FALSE(Retriable(Error()));
  Error after = RetriableAfter(inner, 5s);
  EXPECT_EQ(after.message(), "get: boom");
  EXPECT_EQ(after.cause(), inner);
  EXPECT_EQ(as<ErrRetry>(after)->atLeast(), 5s);
  EXPECT_FALSE(RetriableAfter(Error(), 5s));
  Error s = restart(inner);
  EXPECT_EQ(s.message(), "get: boom");
  EXPECT_EQ(s.cause(), inner);

  // Retriable of a success is a success.
  Fake f;
  int calls = 0;
  // If Retriable wrapped the empty error, Do would see a failure at each call and, having no
  // Timeout, never return.
  Error err = Do(f.root, f.with({.Delay = 1s}), [&](const Scope&) {
    ++calls;
    return Retriable(Error());
  });
  EXPECT_FALSE(err);
  EXPECT_EQ(calls, 1);
}

// A timeout of −1 ns is not zero, so the run gets a scope whose deadline lies just before now. Do
// consults the scope in pauses, not before an attempt: without a start pause one attempt still
// runs, and its success or unmarked error is returned.
TEST(RetryTest, NegativeTimeoutHasEndedAlready) {
  struct Case {
    Duration startDelay;
    Error attemptErr;
    int calls;
    Error result;
  } cases[] = {
      {0s, Retriable(plain()), 1, errDeadlineExceeded()},
      {-1s, Retriable(plain()), 1, errDeadlineExceeded()},
      {0s, plain(), 1, plain()},  // results are taken even after the limit
      {0s, Error(), 1, Error()},
      {1s, Error(), 0, errDeadlineExceeded()},  // ends in the start pause
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.startDelay << " " << c.calls);
    Fake f;
    int calls = 0;
    Error err =
        Do(f.root,
           f.with({.Delay = 1s, .StartDelay = c.startDelay, .Timeout = -1ns}),
           scripted({}, calls, c.attemptErr));
    EXPECT_EQ(err, c.result);
    EXPECT_EQ(calls, c.calls);
    // pause asks for the scope's reason before its first wait, so the clock has not moved even
    // though a timer was made.
    EXPECT_EQ(f.clock.elapsed(), 0s);
  }
}

TEST(RetryTest, StartPauseIsExactAndCountsAgainstTimeout) {
  Fake f;
  // The lowest draw would shorten a jittered pause to 0.875 of its length, 3 s to 2.625 s, so a
  // recorded 3 s proves that no spread was applied. The scope is made before the start pause,
  // which leaves 7 s of 10 s for the attempt.
  f.r = 0;
  std::vector<std::optional<Duration>> left;
  Error err =
      Do(f.root, f.with({.Delay = 1s, .StartDelay = 3s, .Timeout = 10s}),
         [&](const Scope& s) {
           left.push_back(s.remaining());
           return Error();
         });
  EXPECT_FALSE(err);
  EXPECT_EQ(f.timers, std::vector<Duration>{3s});
  EXPECT_EQ(f.draws, 0);
  EXPECT_EQ(left, (std::vector<std::optional<Duration>>{7s}));
}

// Pauses of 4 s give attempts at 0, 4 and 8 s, and the third pause is cut at 10 s. With a restart
// at 8 s the new deadline is 18 s; the pause after the restart already counts against it, so the
// next attempt has 6 s left, not 10.
TEST(RetryTest, EachRestartGrantsAFreshTimeout) {
  Error retry = Retriable(plain());
  struct Case {
    std::vector<Error> script;
    std::vector<Duration> left;  // time left in the scope at each attempt
    Duration elapsed;
  } cases[] = {
      {{}, {10s, 6s, 2s}, 10s},
      {{retry, retry, restart(plain())}, {10s, 6s, 2s, 6s, 2s}, 18s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script.size());
    Fake f;
    std::vector<Duration> left;
    size_t calls = 0;
    Error err = Do(f.root, f.with({.Delay = 4s, .Jitter = -1, .Timeout = 10s}),
                   [&](const Scope& s) {
                     // Timeout is set, so the scope has a deadline and remaining() holds a value.
                     left.push_back(*s.remaining());
                     size_t i = calls++;
                     return i < c.script.size() ? c.script[i] : retry;
                   });
    EXPECT_EQ(err, errDeadlineExceeded());
    EXPECT_EQ(left, c.left);
    EXPECT_EQ(f.clock.elapsed(), c.elapsed);
  }
}

// No scope of the run's own is made, so the attempt sees the very object passed to Do. A thousand
// attempts have 999 pauses between them, each of one hour because Scale defaults to 1.
TEST(RetryTest, WithoutTimeoutTheAttemptGetsTheParent) {
  Fake f;
  int calls = 0;
  Error err = Do(f.root, f.with({.Delay = 1h}), [&](const Scope& s) {
    EXPECT_EQ(&s, &f.root);
    return ++calls < 1000 ? Retriable(plain()) : plain();
  });
  EXPECT_EQ(err, plain());
  EXPECT_EQ(calls, 1000);
  EXPECT_EQ(f.clock.elapsed(), 999h);
}

// A scope that ends at a given time with a given reason.
class EndingScope final : public Scope {
 public:
  // Refers to the clock, which must outlive the scope. The deadline has to match the time at which
  // reason() turns non-empty, or pause would wake at the limit and find no reason to stop.
  EndingScope(const FakeClock& clock, TimePoint end, Error reason)
      : clock_(clock), end_(end), reason_(std::move(reason)) {}
  const Clock& clock() const override { return clock_; }
  std::optional<TimePoint> deadline() const override { return end_; }
  Error reason() const override {
    return clock_.now() >= end_ ? reason_ : Error();
  }

 private:
  const FakeClock& clock_;
  TimePoint end_;
  Error reason_;
};

TEST(ScopeTest, RootNeverEnds) {
  EXPECT_FALSE(rootScope().ended());
  EXPECT_EQ(rootScope().deadline(), std::nullopt);
  EXPECT_EQ(rootScope().remaining(), std::nullopt);
}

TEST(ScopeTest, ChildEndsAtItsLimitOrWithItsParent) {
  FakeClock clock;
  RootScope root(clock);
  ChildScope child(root, 5s);
  EXPECT_EQ(child.deadline(), FakeClock::kStart + 5s);
  clock.advanceTo(FakeClock::kStart + 4s);
  EXPECT_FALSE(child.ended());
  EXPECT_EQ(child.remaining(), 1s);
  clock.advanceTo(FakeClock::kStart + 5s);
  Error reason = child.reason();
  EXPECT_EQ(reason, errDeadlineExceeded());
  EXPECT_EQ(reason.message(), "context deadline exceeded");
  EXPECT_EQ(reason.node()->timeout(), true);

  Error gone = makeError("parent gone");
  EndingScope parent(clock, clock.now() + 2s, gone);
  // The parent ends in 2 s. `longer` takes over that earlier deadline and the parent's reason;
  // `shorter` ran out after 1 s and keeps its own deadline error, although by the time it is
  // asked, at 3 s, the parent has ended too.
  ChildScope longer(parent, 10s), shorter(parent, 1s);
  EXPECT_EQ(longer.deadline(), clock.now() + 2s);
  clock.advanceTo(clock.now() + 3s);
  EXPECT_EQ(longer.reason(), gone);
  EXPECT_EQ(shorter.reason(), errDeadlineExceeded());

  // Released long before its hour is up, so its reason must not look like a timeout.
  ChildScope released(root, 1h);
  released.release();
  EXPECT_TRUE(released.ended());
  EXPECT_FALSE(is(released.reason(), errDeadlineExceeded()));
}

// Attempts run at 0, 1, 2, 3 and 4 s. The fifth pause would fire at 5 s, just as the parent ends,
// and the end wins. The child's limit of 100 s is later, so the parent's reason comes through
// unchanged.
TEST(ScopeTest, DoEndsWithTheParentsReason) {
  Fake f;
  Error gone = makeError("parent gone");
  EndingScope parent(f.clock, f.clock.now() + 5s, gone);
  int calls = 0;
  Error err = Do(parent, f.with({.Delay = 1s, .Jitter = -1, .Timeout = 100s}),
                 scripted({}, calls, Retriable(plain())));
  EXPECT_EQ(err, gone);
  EXPECT_EQ(calls, 5);
  EXPECT_EQ(f.clock.elapsed(), 5s);
}

// The value that came with the final, unmarked error is kept: a failed run still returns "c", not
// an empty string.
TEST(RetryTest, Do1ReturnsTheLastValueWithTheResult) {
  Fake f;
  Error retry = Retriable(plain());
  std::vector<std::pair<std::string, Error>> script = {
      {"a", retry}, {"b", retry}, {"c", plain()}};
  size_t calls = 0;
  auto [value, err] = Do1(f.root, f.with({.Delay = 1s}),
                          [&](const Scope&) { return script[calls++]; });
  EXPECT_EQ(value, "c");
  EXPECT_EQ(err, plain());

  // A Result attempt.
  calls = 0;
  auto [n, err2] =
      Do1(f.root, f.with({.Delay = 1s}), [&](const Scope&) -> Result<int> {
        // The failed Result sets the stored value back to 0; the second attempt then replaces it
        // with 7.
        if (calls++ == 0) return std::unexpected(retry);
        return 7;
      });
  EXPECT_EQ(n, 7);
  EXPECT_FALSE(err2);

  // No attempt ran.
  auto [none, err3] = Do1<std::string>(
      f.root, f.with({.Delay = 1s, .StartDelay = 1s, .Timeout = -1s}),
      [](const Scope&) { return std::pair<std::string, Error>("x", Error()); });
  // The expired timeout ends the run in the start pause, so the attempt's "x" is never stored and
  // the default value comes back.
  EXPECT_EQ(none, "");
  EXPECT_EQ(err3, errDeadlineExceeded());
}

// Also pins the download policy's values, so changing one of them means changing this test.
TEST(RetryRealClockTest, DownloadPolicyPausesAboutATenthOfASecond) {
  EXPECT_EQ(downloadPolicy.Delay, 100ms);
  EXPECT_EQ(downloadPolicy.Scale, 2);
  EXPECT_EQ(downloadPolicy.MaxDelay, 5s);
  EXPECT_EQ(downloadPolicy.GrowAfter, 10s);
  EXPECT_EQ(downloadPolicy.Timeout, 600s);
  auto start = std::chrono::steady_clock::now();
  int calls = 0;
  Error err =
      Do(rootScope(), downloadPolicy,
         scripted({Retriable(plain()), Retriable(plain()), Retriable(plain())},
                  calls));
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(err);
  EXPECT_EQ(calls, 4);
  // Three pauses of 87.5 to 112.5 ms, checked loosely.
  EXPECT_GE(elapsed, 200ms);
  EXPECT_LT(elapsed, 2s);
}

// The steady timer sleeps until the earlier of limit and firing time, so the 50 ms deadline cuts
// the one-hour pause. Ten seconds is generous for a slow machine yet far below the hour.
TEST(RetryRealClockTest, PauseEndsWithTheScope) {
  auto start = std::chrono::steady_clock::now();
  int calls = 0;
  Error err = Do(rootScope(), {.Delay = 1h, .Timeout = 50ms},
                 scripted({}, calls, Retriable(plain())));
  EXPECT_EQ(err, errDeadlineExceeded());
  EXPECT_EQ(calls, 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

}  // namespace
}  // namespace lumbrel::retry
