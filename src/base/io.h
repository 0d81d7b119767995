// Byte streams and files.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace lumbrel {

class Sha256;

// A readable byte stream.
class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to `len` (> 0) bytes into `buf`. Returns the count read, 0 only
  // at the end of the stream, or an error.
  virtual Result<size_t> read(char* buf, size_t len) = 0;
};

struct WriteResult {
  size_t count = 0;
  Error err;
};

// A byte sink.
class Writer {
 public:
  virtual ~Writer() = default;
  // Writes `len` bytes; a count short of `len` comes with an error.
  virtual WriteResult write(const char* buf, size_t len) = 0;
};

// Copies `src` into `dst` until `src` ends. Read and write failures are
// returned unchanged; a short write without an error gives errShortWrite().
Error copyStream(Reader& src, Writer& dst);

// Reads all of `src` into `out`, at most `limit` bytes; reports whether the
// stream ended within the limit.
Result<bool> readUpTo(Reader& src, size_t limit, std::string& out);

// Writes all of `text` to the descriptor `fd`, continuing after partial and
// interrupted writes; false when a write failed or made no progress.
bool writeFully(int fd, std::string_view text);

// Passes on at most `limit` bytes of another stream; once they are read, a
// stream that holds more fails every read with `over`, one that ends there
// ends.
class LimitReader : public Reader {
 public:
  LimitReader(Reader& src, size_t limit, Error over)
      : src_(src), left_(limit), over_(std::move(over)) {}
  Result<size_t> read(char* buf, size_t len) override;

 private:
  Reader& src_;
  size_t left_;
  Error over_;
};

// Passes on another stream and hashes what it passes on.
class HashingReader : public Reader {
 public:
  HashingReader(Reader& src, Sha256& hash) : src_(src), hash_(hash) {}
  Result<size_t> read(char* buf, size_t len) override;

 private:
  Reader& src_;
  Sha256& hash_;
};

// Passes reads on and counts the bytes in `read`, when not null.
class CountingReader : public Reader {
 public:
  CountingReader(Reader& src, std::atomic<uint64_t>* read)
      : src_(src), read_(read) {}
  Result<size_t> read(char* buf, size_t len) override;

 private:
  Reader& src_;
  std::atomic<uint64_t>* read_;
};

// Passes bytes on to another sink and hashes those it accepted.
class HashingWriter : public Writer {
 public:
  HashingWriter(Writer& sink, Sha256& hash) : sink_(sink), hash_(hash) {}
  WriteResult write(const char* buf, size_t len) override;

 private:
  Writer& sink_;
  Sha256& hash_;
};

// Discards what it is given.
class NullWriter : public Writer {
 public:
  WriteResult write(const char*, size_t len) override { return {len, {}}; }
};

// A Reader over a string, for tests and small documents.
class StringReader : public Reader {
 public:
  explicit StringReader(std::string data) : data_(std::move(data)) {}
  Result<size_t> read(char* buf, size_t len) override;

 private:
  std::string data_;
  size_t pos_ = 0;
};

// An open file descriptor, closed on destruction. Errors name the path.
class File : public Reader, public Writer {
 public:
  File() = default;
  File(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  ~File() override;

  // open(2) with the given flags and creation mode.
  static Result<File> open(const std::string& path, int flags, int mode = 0);

  bool isOpen() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  // Gives up the descriptor without closing it.
  int release();

  Result<size_t> read(char* buf, size_t len) override;
  // Writes everything, retrying partial writes and EINTR.
  WriteResult write(const char* buf, size_t len) override;
  // fchmod(2).
  Error chmod(int mode);
  // Closes the descriptor; the File is closed afterwards even on error.
  Error close();

 private:
  int fd_ = -1;
  std::string path_;
};

// The bytes of the file at `path` when it opens and holds at most
// `maxBytes`; none when it does not open, is larger or cannot be read.
std::optional<std::string> readSmallFile(const std::string& path,
                                         size_t maxBytes);

}  // namespace lumbrel
