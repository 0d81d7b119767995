#include "base/background_writer.h"

#include <sched.h>
#include <signal.h>
#include <string.h>

#include <algorithm>

namespace lumbrel {
namespace {

// The thread only hashes and writes: a small stack does.
constexpr size_t kStackSize = 256 * 1024;

}  // namespace

bool severalProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  return ::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 1;
}

BackgroundWriter::BackgroundWriter(Writer& sink, bool threaded)
    : sink_(sink), threaded_(threaded) {}

BackgroundWriter::~BackgroundWriter() { stop(); }

WriteResult BackgroundWriter::write(const char* buf, size_t len) {
  if (!threaded_ && filled_ == 0) return sink_.write(buf, len);
  if (started_) {
    std::lock_guard<std::mutex> lock(mu_);
    if (failed_) return {0, failed_};
  }
  if (!ring_) ring_ = std::make_unique<char[]>(kBuffers * kBufferSize);
  size_t done = 0;
  while (done < len) {
    if (!threaded_) {
      // No thread to be had: the buffered bytes went to the sink, and so
      // does the rest.
      WriteResult rest = sink_.write(buf + done, len - done);
      rest.count += done;
      return rest;
    }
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

Error BackgroundWriter::writeFilled() {
  WriteResult w = sink_.write(filling(), filled_);
  const size_t len = filled_;
  filled_ = 0;
  if (w.err) return w.err;
  return w.count < len ? errShortWrite() : Error();
}

void BackgroundWriter::submit() {
  std::lock_guard<std::mutex> lock(mu_);
  lengths_[handed_ % kBuffers] = filled_;
  filled_ = 0;
  ++handed_;
  changed_.notify_all();
}

Error BackgroundWriter::handOver() {
  if (threaded_ && !started_) {
    // The thread takes no signal: they are the main thread's to handle.
    sigset_t all, old;
    sigfillset(&all);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kStackSize);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    started_ = ::pthread_create(&thread_, &attr, &run, this) == 0;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    pthread_attr_destroy(&attr);
    if (!started_) threaded_ = false;
  }
  if (!started_) return writeFilled();
  submit();
  // The next buffer to fill must be drained first.
  std::unique_lock<std::mutex> lock(mu_);
  changed_.wait(lock, [&] { return handed_ - drained_ < kBuffers || failed_; });
  return failed_;
}

void* BackgroundWriter::run(void* self) {
  static_cast<BackgroundWriter*>(self)->drain();
  return nullptr;
}

void BackgroundWriter::drain() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    changed_.wait(lock, [&] { return drained_ < handed_ || stopping_; });
    if (stopping_) return;
    const size_t slot = drained_ % kBuffers;
    const size_t len = lengths_[slot];
    // After a failure, what comes is dropped.
    const bool failed = static_cast<bool>(failed_);
    lock.unlock();
    Error err;
    if (!failed) {
      WriteResult w = sink_.write(ring_.get() + slot * kBufferSize, len);
      err = w.err ? w.err : w.count < len ? errShortWrite() : Error();
    }
    lock.lock();
    if (err) failed_ = err;
    ++drained_;
    changed_.notify_all();
  }
}

Error BackgroundWriter::flush() {
  if (!started_) return filled_ > 0 ? writeFilled() : Error();
  if (filled_ > 0) submit();
  std::unique_lock<std::mutex> lock(mu_);
  changed_.wait(lock, [&] { return drained_ == handed_; });
  return failed_;
}

void BackgroundWriter::stop() {
  filled_ = 0;
  threaded_ = false;
  if (!started_) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    changed_.notify_all();
  }
  ::pthread_join(thread_, nullptr);
  started_ = false;
}

}  // namespace lumbrel
