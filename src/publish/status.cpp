#include "publish/status.h"

#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>

#include "base/settings.h"
#include "term/progress.h"

namespace lumbrel::publishstatus {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Nothing is shown of a publish shorter than this.
constexpr Clock::duration kFirstDraw = 300ms;
// How often the ticker looks at the step under way.
constexpr Clock::duration kTick = 100ms;

// Shared by the thread that publishes and the ticker; term/progress is
// used under `lock` only.
struct State {
  std::mutex lock;
  std::condition_variable wake;
  bool shown = false;
  bool stopping = false;
  Clock::time_point start;
  bool stepping = false;
  std::string label;
  int64_t total = 0;
  std::function<uint64_t()> done;
};

State& state() {
  static State s;
  return s;
}

// How long a publish lasts before it is shown. Test builds may change it
// through the environment.
Clock::duration firstDraw() {
  if (auto ms = settings::testDelay("LUMBREL_TEST_PUBLISH_FIRST_DRAW_MS")) {
    return *ms;
  }
  return kFirstDraw;
}

// Draws the step under way when it is time; `s.lock` is held.
void drawLocked(State& s) {
  if (!s.shown || !s.stepping || Clock::now() - s.start < firstDraw()) return;
  const auto done = static_cast<int64_t>(s.done());
  progress::show([&](int width) {
    return progress::downloadLine(s.label, done, s.total, std::nullopt, width);
  });
}

}  // namespace

Shown::Shown() {
  if (!progress::enabled()) return;
  State& s = state();
  {
    std::lock_guard<std::mutex> hold(s.lock);
    s.shown = true;
    s.stopping = false;
    s.start = Clock::now();
  }
  auto tick = [&s] {
    std::unique_lock<std::mutex> hold(s.lock);
    while (!s.wake.wait_for(hold, kTick, [&s] { return s.stopping; })) {
      drawLocked(s);
    }
  };
  try {
    ticker_ = std::thread(tick);
  } catch (const std::system_error&) {
    // No ticker: steps are drawn when they start.
  }
}

Shown::~Shown() {
  State& s = state();
  {
    std::lock_guard<std::mutex> hold(s.lock);
    if (!s.shown) return;
    s.stopping = true;
  }
  s.wake.notify_all();
  if (ticker_.joinable()) ticker_.join();
  std::lock_guard<std::mutex> hold(s.lock);
  s.shown = false;
  s.stepping = false;
  s.done = nullptr;
  progress::erase();
}

Step::Step(const std::string& phase, const std::string& name, int64_t total,
           std::function<uint64_t()> done) {
  State& s = state();
  std::lock_guard<std::mutex> hold(s.lock);
  if (!s.shown) return;
  s.stepping = true;
  s.label = phase + " " + name;
  s.total = total;
  s.done = std::move(done);
  drawLocked(s);
}

Step::~Step() {
  State& s = state();
  std::lock_guard<std::mutex> hold(s.lock);
  s.stepping = false;
  s.done = nullptr;
}

}  // namespace lumbrel::publishstatus
