// The status line of lumbrel-publish on a terminal: what it works on (a
// tool's name), the step ("hashing", "copying", "compressing") and the bytes
// done of the file's size, as in
//
//   compressing jq  12.3 MiB / 40.0 MiB  [==========>               ]  30%
//
// drawn through term/progress, so under the same conditions as the
// launcher's (standard error is a terminal, TERM, LUMBREL_PROGRESS, no
// trace): once the publish has lasted 300 ms, then at most 10 times a
// second by a thread of its own, and erased when it ends.
#pragma once

#include <stdint.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace lumbrel::publishstatus {

// While it lives, steps are shown. One at a time.
class Shown {
 public:
  Shown();
  ~Shown();
  Shown(const Shown&) = delete;
  Shown& operator=(const Shown&) = delete;

 private:
  std::thread ticker_;
};

// One step of the work, shown while it lives: `phase` of `name`, `done()`
// bytes (called from another thread) of `total`. Steps do not nest.
class Step {
 public:
  Step(const std::string& phase, const std::string& name, int64_t total,
       std::function<uint64_t()> done);
  // With the count in `done`.
  Step(const std::string& phase, const std::string& name, int64_t total,
       const std::atomic<uint64_t>& done)
      : Step(phase, name, total, [&done] { return done.load(); }) {}
  ~Step();
  Step(const Step&) = delete;
  Step& operator=(const Step&) = delete;
};

}  // namespace lumbrel::publishstatus
