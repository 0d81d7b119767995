// Passing bytes on to a slow sink (hashing and writing a file) on a second
// thread, so that the caller can receive the next bytes meanwhile.
#pragma once

#include <pthread.h>
#include <stddef.h>

#include <condition_variable>
#include <memory>
#include <mutex>

#include "base/error.h"
#include "base/io.h"

namespace lumbrel {

// Whether the process may run on more than one processor at a time.
bool severalProcessors();

// A Writer that passes what it is given on to `sink` in the same order,
// through a ring of a few fixed buffers that a second thread drains: a
// write copies into the buffer being filled and returns, and waits only
// while every buffer is still to be drained. The thread starts with the
// first full buffer, so a short stream never starts one. Without it (one
// processor, or no thread to be had) each write goes to the sink at once,
// as if this writer were not there.
//
// With the thread, a failure of the sink ends the passing on: it is
// reported by the next write (with a count of 0) and by every flush().
class BackgroundWriter : public Writer {
 public:
  static constexpr size_t kBuffers = 4;
  static constexpr size_t kBufferSize = 256 * 1024;

  // `sink` must outlive the writer; the thread alone uses it until flush()
  // or stop() returns. With `threaded` false, there is never a thread.
  explicit BackgroundWriter(Writer& sink, bool threaded = severalProcessors());
  // Stops: what was not passed on yet is dropped.
  ~BackgroundWriter() override;
  BackgroundWriter(const BackgroundWriter&) = delete;
  BackgroundWriter& operator=(const BackgroundWriter&) = delete;

  WriteResult write(const char* buf, size_t len) override;
  // Passes on everything written so far and waits until the sink has it:
  // the sink's first failure, if any.
  Error flush();
  // Ends the thread; what was not passed on yet is dropped. Writes after it
  // go to the sink at once.
  void stop();

 private:
  static void* run(void* self);
  // The thread's loop: drains buffers until stopped.
  void drain();
  // The buffer being filled.
  char* filling();
  // Writes the buffer being filled to the sink directly, and empties it.
  Error writeFilled();
  // Hands the buffer being filled to the thread.
  void submit();
  // Hands the full buffer being filled to the thread, starting it first
  // (without one, writes it to the sink), and waits until the next buffer
  // is free: the sink's first failure, if any.
  Error handOver();

  Writer& sink_;
  bool threaded_;
  std::unique_ptr<char[]> ring_;  // kBuffers buffers, made on first use
  size_t lengths_[kBuffers] = {};
  size_t filled_ = 0;  // bytes in the buffer being filled
  // Buffers handed over and drained so far; the one being filled is
  // handed_ % kBuffers.
  size_t handed_ = 0, drained_ = 0;
  bool started_ = false, stopping_ = false;
  Error failed_;
  pthread_t thread_{};
  std::mutex mu_;
  std::condition_variable changed_;
};

}  // namespace lumbrel
