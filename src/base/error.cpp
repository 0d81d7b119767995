/*
 * Builds and searches chains of errors. The factory functions allocate nodes through newError, a
 * wrapping node stores its cause, and the searches follow cause() from the outermost error until
 * an empty Error ends the loop. Each sentinel is a function-local static, created on first use, so
 * that one node gives it its identity.
 */
#include "base/error.h"

#include <errno.h>
#include <string.h>

namespace lumbrel {
namespace {

class PlainError : public ErrorNode {
 public:
  PlainError(std::string message, Error cause)
      : message_(std::move(message)), cause_(std::move(cause)) {}
  std::string message() const override { return message_; }
  Error cause() const override { return cause_; }

 private:
  std::string message_;
  Error cause_;
};

}  // namespace

Error makeError(std::string message) {
  return newError<PlainError>(std::move(message), Error());
}

Error wrapError(std::string message, Error cause) {
  return newError<PlainError>(std::move(message), std::move(cause));
}

Error annotate(const std::string& prefix, Error cause) {
  // Composed before the next line moves `cause` away.
  std::string text = prefix + ": " + cause.message();
  return wrapError(std::move(text), std::move(cause));
}

const Error& errEOF() {
  static const Error e = makeError("EOF");
  return e;
}

const Error& errUnexpectedEOF() {
  static const Error e = makeError("unexpected EOF");
  return e;
}

const Error& errShortWrite() {
  static const Error e = makeError("short write");
  return e;
}

bool is(const Error& err, const Error& target) {
  for (Error e = err; e; e = e.cause()) {
    // Compares node pointers. An empty `err` never gets here, so the result is then false even for
    // an empty `target`.
    if (e == target) return true;
  }
  return false;
}

std::string sysErrorText(int err) {
  char buf[256];
  // GNU strerror_r: returns a pointer to the text, possibly not `buf`.
  std::string text = strerror_r(err, buf, sizeof buf);
  // Lowers an ASCII capital only: "No such file or directory" becomes "no such file or directory".
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

std::string SysError::message() const { return sysErrorText(errno_); }

std::optional<bool> SysError::timeout() const {
  return errno_ == ETIMEDOUT || errno_ == EAGAIN;
}

Error sysError(int err) { return newError<SysError>(err); }

bool hasErrno(const Error& err, int code) {
  for (Error e = err; e; e = e.cause()) {
    auto* s = dynamic_cast<const SysError*>(e.node());
    if (s && s->code() == code) return true;
  }
  return false;
}

std::string FileError::message() const {
  std::string text = op_ + " " + path_;
  // An empty second path marks an operation on one path and adds no extra space.
  if (!path2_.empty()) text += " " + path2_;
  return text + ": " + cause_.message();
}

std::optional<bool> FileError::timeout() const {
  // A cause that cannot tell counts as no timeout; without a cause, node() is not dereferenced.
  return cause_ && cause_.node()->timeout().value_or(false);
}

Error fileError(std::string op, std::string path, int err) {
  return newError<FileError>(std::move(op), std::move(path), "", sysError(err));
}

Error fileError2(std::string op, std::string path1, std::string path2,
                 int err) {
  return newError<FileError>(std::move(op), std::move(path1), std::move(path2),
                             sysError(err));
}

}  // namespace lumbrel
