// A general retry loop with growing, jittered pauses, retry and restart
// markers and an overall time limit. Knows nothing of networks or files.
#pragma once

#include "base/error.h"

namespace lumbrel::retry {

// Marks an error as worth another attempt after a pause. Its message is the
// cause's; its cause (Unwrap) is the wrapped error.
class ErrRetry : public ErrorNode {
 public:
  explicit ErrRetry(Error err) : err_(std::move(err)) {}
  std::string message() const override { return err_.message(); }
  Error cause() const override { return err_; }

 private:
  Error err_;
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

}  // namespace lumbrel::retry
