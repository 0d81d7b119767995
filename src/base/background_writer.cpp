/*
 * Copies the caller's bytes into a ring of buffers that a thread for each sink drains, or writes
 * them straight to the sinks when there are no threads. write() fills a buffer and handOver()
 * publishes it by raising handed_; each lane's drain() loop follows with its own count, and the
 * gap between the two tells whether the next buffer is free. Counts, lengths and the first failure
 * are shared under mu_, while filled_, threaded_ and started_ belong to the caller's side, so
 * write(), flush() and stop() must not run at the same time.
 */
#include "base/background_writer.h"

#include <sched.h>
#include <signal.h>
#include <string.h>

#include <algorithm>

namespace lumbrel {
namespace {

// The threads only hash and write: a small stack does.
constexpr size_t kStackSize = 256 * 1024;

// The failure of a write of `len` bytes that gave `w`, if any.
Error writeFailure(const WriteResult& w, size_t len) {
  if (w.err) return w.err;
  return w.count < len ? errShortWrite() : Error();
}

}  // namespace

bool severalProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // A failed call counts as one processor, which makes unthreaded writing the default.
  return ::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 1;
}

BackgroundWriter::BackgroundWriter(std::initializer_list<Writer*> sinks,
                                   bool threaded)
    : threaded_(threaded) {
  lanes_.reserve(sinks.size());
  for (Writer* sink : sinks) lanes_.push_back(Lane{this, sink});
}

BackgroundWriter::~BackgroundWriter() { stop(); }

Error BackgroundWriter::pass(Lane& lane, const char* buf, size_t len) {
  const auto started = std::chrono::steady_clock::now();
  Error err = writeFailure(lane.sink->write(buf, len), len);
  // Updated without mu_: the lane takes the lock afterwards to raise its count, so a caller back
  // from flush() sees the new value.
  lane.busy += std::chrono::steady_clock::now() - started;
  return err;
}

Error BackgroundWriter::writeDirectly(const char* buf, size_t len) {
  for (Lane& lane : lanes_) {
    if (Error err = pass(lane, buf, len)) return err;
  }
  return Error();
}

WriteResult BackgroundWriter::write(const char* buf, size_t len) {
  if (!threaded_ && filled_ == 0) {
    Error err = writeDirectly(buf, len);
    return {err ? 0 : len, err};
  }
  if (started_) {
    std::lock_guard<std::mutex> lock(mu_);
    if (failed_) return {0, failed_};
  }
  if (!ring_) ring_ = std::make_unique<char[]>(kBuffers * kBufferSize);
  size_t done = 0;
  while (done < len) {
    if (!threaded_) {
      // No threads to be had: the buffered bytes went to the sinks, and so
      // does the rest.
      Error err = writeDirectly(buf + done, len - done);
      return {err ? done : len, err};
    }
    // With 262000 bytes filled and 1000 given, 144 complete the buffer; after the hand-over the
    // other 856 open the next one.
    size_t n = std::min(len - done, kBufferSize - filled_);
    memcpy(filling() + filled_, buf + done, n);
    filled_ += n;
    done += n;
    if (filled_ == kBufferSize) {
      if (Error err = handOver()) return {0, err};
    }
  }
  return {len, Error()};
}

char* BackgroundWriter::filling() {
  return ring_.get() + (handed_ % kBuffers) * kBufferSize;
}

bool BackgroundWriter::start() {
  // The threads take no signal: they are the main thread's to handle.
  sigset_t all, old;
  sigfillset(&all);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kStackSize);
  // A new thread inherits its creator's mask, so signals are blocked before the first thread is
  // created and restored after the last.
  pthread_sigmask(SIG_SETMASK, &all, &old);
  size_t n = 0;
  while (n < lanes_.size() &&
         ::pthread_create(&lanes_[n].thread, &attr, &run, &lanes_[n]) == 0) {
    ++n;
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  pthread_attr_destroy(&attr);
  if (n == lanes_.size()) return true;
  // The threads already created have had nothing handed to them, so the full buffer is still whole
  // for handOver() to write directly.
  join(n);
  return false;
}

void BackgroundWriter::submit() {
  std::lock_guard<std::mutex> lock(mu_);
  lengths_[handed_ % kBuffers] = filled_;
  filled_ = 0;
  ++handed_;
  toDrain_.notify_all();
}

Error BackgroundWriter::handOver() {
  if (threaded_ && !started_) {
    started_ = start();
    if (!started_) threaded_ = false;
  }
  if (!started_) {
    Error err = writeDirectly(filling(), filled_);
    filled_ = 0;
    return err;
  }
  submit();
  // The next buffer to fill must be drained first.
  std::unique_lock<std::mutex> lock(mu_);
  waiting_ = true;
  freed_.wait(lock, [&] {
    // With 4 handed over and the slowest lane at 0, buffer 0 is next to fill but still unread, so
    // this waits; once that lane reaches 1, the gap is 3 and it may be reused.
    return handed_ - drainedByAll() < kBuffers || static_cast<bool>(failed_);
  });
  waiting_ = false;
  return failed_;
}

size_t BackgroundWriter::drainedByAll() const {
  size_t least = handed_;
  for (const Lane& lane : lanes_) least = std::min(least, lane.drained);
  return least;
}

void* BackgroundWriter::run(void* lane) {
  Lane& l = *static_cast<Lane*>(lane);
  l.owner->drain(l);
  return nullptr;
}

void BackgroundWriter::drain(Lane& lane) {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    // Stopping is tested before any pending buffer is taken, which is how stop() drops them.
    toDrain_.wait(lock, [&] { return lane.drained < handed_ || stopping_; });
    if (stopping_) return;
    const size_t slot = lane.drained % kBuffers;
    const size_t len = lengths_[slot];
    // After a failure, what comes is dropped.
    const bool failed = static_cast<bool>(failed_);
    // Sinks write without the lock, so they run side by side; the buffer stays unchanged because
    // this lane has not counted it as drained yet.
    lock.unlock();
    Error err;
    if (!failed) {
      err = pass(lane, ring_.get() + slot * kBufferSize, len);
    }
    lock.lock();
    if (err && !failed_) failed_ = err;
    // Dropped buffers count too, or flush() would wait for ever after a failure.
    ++lane.drained;
    // Only a writer that waits needs the news.
    if (waiting_) freed_.notify_one();
  }
}

Error BackgroundWriter::flush() {
  if (!started_) {
    Error err = filled_ > 0 ? writeDirectly(filling(), filled_) : Error();
    filled_ = 0;
    return err;
  }
  if (filled_ > 0) submit();
  std::unique_lock<std::mutex> lock(mu_);
  waiting_ = true;
  // Unlike handOver(), this does not return early on a failure: no lane may still be using its
  // sink when the caller gets control back.
  freed_.wait(lock, [&] { return drainedByAll() == handed_; });
  waiting_ = false;
  return failed_;
}

void BackgroundWriter::join(size_t lanes) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    toDrain_.notify_all();
  }
  for (size_t i = 0; i < lanes; ++i) ::pthread_join(lanes_[i].thread, nullptr);
  stopping_ = false;
}

void BackgroundWriter::stop() {
  // Both resets matter: write() takes its direct path only with threaded_ false and nothing
  // filled.
  filled_ = 0;
  threaded_ = false;
  if (!started_) return;
  join(lanes_.size());
  started_ = false;
}

}  // namespace lumbrel
