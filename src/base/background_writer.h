// Passing bytes on to slow sinks (hashing them, writing them to a file) on
// threads of their own, so that the caller can receive the next bytes
// meanwhile.
#pragma once

#include <pthread.h>
#include <stddef.h>

#include <chrono>
#include <condition_variable>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <vector>

#include "base/error.h"
#include "base/io.h"

namespace lumbrel {

// Whether the process may run on more than one processor at a time.
bool severalProcessors();

// A Writer that passes what it is given on to each of its sinks, in the
// same order, through a ring of a few fixed buffers: a write copies into
// the buffer being filled and returns, while each sink drains the full
// buffers on a thread of its own, and waits only while every buffer is
// still to be drained by some sink. The threads start with the first full
// buffer, so a short stream never starts one. Without them (one
// processor, or no thread to be had) each write goes to the sinks at once,
// one after the other, as if this writer were not there.
//
// With the threads, a failure of a sink ends the passing on: it is
// reported by the next write (with a count of 0) and by every flush().
class BackgroundWriter : public Writer {
 public:
  // Buffers small enough to stay in the processor's cache between the
  // copy into them and the sinks' reads of them.
  static constexpr size_t kBuffers = 4;
  static constexpr size_t kBufferSize = 256 * 1024;

  // The sinks must outlive the writer; each is used by its thread alone
  // until flush() or stop() returns. With `threaded` false, there are
  // never threads.
  explicit BackgroundWriter(std::initializer_list<Writer*> sinks,
                            bool threaded = severalProcessors());
  // Stops: what was not passed on yet is dropped.
  ~BackgroundWriter() override;
  BackgroundWriter(const BackgroundWriter&) = delete;
  BackgroundWriter& operator=(const BackgroundWriter&) = delete;

  WriteResult write(const char* buf, size_t len) override;
  // Passes on everything written so far and waits until every sink has
  // it: the first failure, if any.
  Error flush();
  // Ends the threads; what was not passed on yet is dropped. Writes after
  // it go to the sinks at once.
  void stop();
  // How long the sink given `i`-th has spent in its writes so far, on its
  // thread or not: read once flush() or stop() has returned.
  std::chrono::nanoseconds busy(size_t i) const { return lanes_[i].busy; }

 private:
  // A sink and the thread that drains buffers into it.
  struct Lane {
    BackgroundWriter* owner;
    Writer* sink;
    pthread_t thread{};
    size_t drained = 0;  // buffers it has drained
    std::chrono::nanoseconds busy{0};
  };

  static void* run(void* lane);
  // A lane's loop: drains buffers until stopped.
  void drain(Lane& lane);
  // Writes `len` bytes to every sink, one after the other: the first
  // failure.
  Error writeDirectly(const char* buf, size_t len);
  // lane.sink->write(buf, len), timed: its failure, if any.
  static Error pass(Lane& lane, const char* buf, size_t len);
  // The buffer being filled.
  char* filling();
  // Starts a thread for each lane; false, with none left running, when
  // one cannot be had.
  bool start();
  // Hands the buffer being filled to the threads.
  void submit();
  // Hands the full buffer being filled to the threads, starting them
  // first (without them, writes it to the sinks), and waits until the next
  // buffer is free: the first failure, if any.
  Error handOver();
  // The buffers that every lane has drained. Under mu_.
  size_t drainedByAll() const;
  // Tells the threads to end, and waits for them.
  void join(size_t lanes);

  std::vector<Lane> lanes_;
  bool threaded_;
  std::unique_ptr<char[]> ring_;  // kBuffers buffers, made on first use
  size_t lengths_[kBuffers] = {};
  size_t filled_ = 0;  // bytes in the buffer being filled
  // Buffers handed over so far; the one being filled is handed_ %
  // kBuffers.
  size_t handed_ = 0;
  bool started_ = false, stopping_ = false;
  Error failed_;
  bool waiting_ = false;  // whether the writer waits for a free buffer
  std::mutex mu_;
  // Signalled to the threads when a buffer is handed over or they are to
  // end; to the writer when a buffer is drained while it waits.
  std::condition_variable toDrain_, freed_;
};

}  // namespace lumbrel
