// Error values: a message and an optional cause, forming a chain.
//
// An empty Error means success. Kinds of error are subclasses of ErrorNode;
// `as<T>` finds the first error of a kind in a chain and `is` tests for a
// particular error (such as a sentinel) by identity anywhere in a chain.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace lumbrel {

class Error;

// One link of an error chain.
class ErrorNode {
 public:
  virtual ~ErrorNode() = default;
  // The full text of this error.
  virtual std::string message() const = 0;
  // The wrapped cause, or an empty Error.
  virtual Error cause() const;
  // Whether this error is a timeout; nullopt when this kind cannot tell.
  virtual std::optional<bool> timeout() const { return std::nullopt; }
};

class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<const ErrorNode> node)
      : node_(std::move(node)) {}

  // True when this holds an error.
  explicit operator bool() const { return node_ != nullptr; }
  // The error's text; empty for no error.
  std::string message() const { return node_ ? node_->message() : ""; }
  // The wrapped cause (Unwrap); empty at the end of the chain.
  Error cause() const;
  const ErrorNode* node() const { return node_.get(); }

  // Identity: the same error object, not an equal message.
  friend bool operator==(const Error& a, const Error& b) {
    return a.node_ == b.node_;
  }

 private:
  std::shared_ptr<const ErrorNode> node_;
};

inline Error ErrorNode::cause() const { return Error(); }
inline Error Error::cause() const { return node_ ? node_->cause() : Error(); }

template <typename T>
using Result = std::expected<T, Error>;

// An error with the given text and no cause.
Error makeError(std::string message);
// An error with the given text (the whole text; nothing of the cause is
// added) that wraps `cause`.
Error wrapError(std::string message, Error cause);
// `prefix + ": " + cause.message()`, wrapping `cause`.
Error annotate(const std::string& prefix, Error cause);

// The end-of-stream sentinel ("EOF"): a stream ended where a value or a
// response should have begun.
const Error& errEOF();
// The unexpected-end-of-stream sentinel ("unexpected EOF"): a stream ended
// inside a value, or a body was shorter than announced.
const Error& errUnexpectedEOF();
// A sink took fewer bytes than it was given without reporting an error.
const Error& errShortWrite();

// Whether `target` (by identity) is `err` or any cause reached from it.
bool is(const Error& err, const Error& target);

// The first error of kind T in the chain of `err`, or nullptr.
template <typename T>
const T* as(const Error& err) {
  for (Error e = err; e; e = e.cause()) {
    if (auto* t = dynamic_cast<const T*>(e.node())) return t;
  }
  return nullptr;
}

// Convenience for building a node of kind T.
template <typename T, typename... Args>
Error newError(Args&&... args) {
  return Error(std::make_shared<const T>(std::forward<Args>(args)...));
}

// A Linux system error: keeps its errno; its text is the system's, in lower
// case ("no such file or directory"). ETIMEDOUT and EAGAIN are timeouts.
class SysError : public ErrorNode {
 public:
  explicit SysError(int err) : errno_(err) {}
  std::string message() const override;
  std::optional<bool> timeout() const override;
  int code() const { return errno_; }

 private:
  int errno_;
};

Error sysError(int err);
// The system's text for an errno, first letter in lower case.
std::string sysErrorText(int err);
// Whether the chain of `err` carries the system error `code`.
bool hasErrno(const Error& err, int code);

// A failed operation on a path: "op path: reason" or "op path1 path2: reason".
class FileError : public ErrorNode {
 public:
  FileError(std::string op, std::string path, std::string path2, Error cause)
      : op_(std::move(op)),
        path_(std::move(path)),
        path2_(std::move(path2)),
        cause_(std::move(cause)) {}
  std::string message() const override;
  Error cause() const override { return cause_; }
  std::optional<bool> timeout() const override;
  const std::string& op() const { return op_; }
  const std::string& path() const { return path_; }
  const std::string& path2() const { return path2_; }

 private:
  std::string op_, path_, path2_;
  Error cause_;
};

Error fileError(std::string op, std::string path, int err);
Error fileError2(std::string op, std::string path1, std::string path2, int err);

}  // namespace lumbrel
