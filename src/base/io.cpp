/*
 * Moves bytes between streams, strings and file descriptors. The wrapping readers and writers
 * forward each call to a stream they hold by reference, then hash, count or limit the bytes that
 * really moved, so they can be stacked but must not outlive that stream. A successful read of 0
 * means the end and is kept apart from an error. File owns its descriptor, with -1 for none, and
 * repeats an open, read or write that a signal interrupted.
 */
#include "base/io.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/sha256.h"

namespace lumbrel {

Error copyStream(Reader& src, Writer& dst) {
  char buf[64 * 1024];
  for (;;) {
    auto n = src.read(buf, sizeof buf);
    if (!n) return n.error();
    if (*n == 0) return Error();
    WriteResult w = dst.write(buf, *n);
    if (w.err) return w.err;
    if (w.count != *n) return errShortWrite();
  }
}

Result<bool> readUpTo(Reader& src, size_t limit, std::string& out) {
  char buf[16 * 1024];
  while (out.size() < limit) {
    // The last request shrinks so that `out` never grows past `limit`: with an empty `out` and a
    // limit of 20000, a full first read of 16384 leaves 3616 to ask for.
    size_t want = std::min(sizeof buf, limit - out.size());
    auto n = src.read(buf, want);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return true;
    out.append(buf, *n);
  }
  return false;
}

bool writeFully(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    // Zero counts as failure too, since repeating a write that makes no progress could loop
    // forever.
    if (n <= 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

Result<size_t> HashingReader::read(char* buf, size_t len) {
  auto n = src_.read(buf, len);
  if (n) hash_.update(buf, *n);
  return n;
}

Result<size_t> CountingReader::read(char* buf, size_t len) {
  auto n = src_.read(buf, len);
  if (n && read_ != nullptr) *read_ += *n;
  return n;
}

WriteResult HashingWriter::write(const char* buf, size_t len) {
  WriteResult r = sink_.write(buf, len);
  // Hashes `r.count` bytes rather than `len`, so after a short write the digest still matches what
  // the sink took.
  hash_.update(buf, r.count);
  return r;
}

Result<size_t> LimitReader::read(char* buf, size_t len) {
  if (left_ == 0) {
    // Whether there is more than the limit: one byte tells.
    char probe;
    // The probed byte is taken from `src_` and dropped. An end or a read error is returned as it
    // came, and `left_` stays 0, so a later read probes again.
    auto n = src_.read(&probe, 1);
    if (n && *n > 0) return std::unexpected(over_);
    return n;
  }
  // Asking for no more than `left_` keeps the subtraction below from wrapping around.
  auto n = src_.read(buf, std::min(len, left_));
  if (n) left_ -= *n;
  return n;
}

Result<size_t> StringReader::read(char* buf, size_t len) {
  // Once `pos_` reaches the size this gives 0, which is the end of the stream.
  size_t n = std::min(len, data_.size() - pos_);
  memcpy(buf, data_.data() + pos_, n);
  pos_ += n;
  return n;
}

File::File(File&& other) noexcept
    : fd_(other.fd_), path_(std::move(other.path_)) {
  // Without this both objects would close the same descriptor.
  other.fd_ = -1;
}

File& File::operator=(File&& other) noexcept {
  // Moving a File onto itself would otherwise close its descriptor and then lose it.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

Result<File> File::open(const std::string& path, int flags, int mode) {
  int fd;
  do {
    // O_CLOEXEC is added whatever the caller passes, so programs executed later do not inherit the
    // descriptor.
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(fileError("open", path, errno));
  return File(fd, path);
}

int File::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

Result<size_t> File::read(char* buf, size_t len) {
  for (;;) {
    ssize_t n = ::read(fd_, buf, len);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    return std::unexpected(fileError("read", path_, errno));
  }
}

WriteResult File::write(const char* buf, size_t len) {
  size_t done = 0;
  while (done < len) {
    ssize_t n = ::write(fd_, buf + done, len - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // `done` tells the caller how much was written before the failure.
      return {done, fileError("write", path_, errno)};
    }
    if (n == 0) return {done, errShortWrite()};
    done += static_cast<size_t>(n);
  }
  return {done, Error()};
}

Error File::chmod(int mode) {
  if (::fchmod(fd_, static_cast<mode_t>(mode)) != 0) {
    return fileError("chmod", path_, errno);
  }
  return Error();
}

Error File::close() {
  if (fd_ < 0) return fileError("close", path_, EBADF);
  // Giving up the descriptor first keeps the destructor from closing the same number again, which
  // may by then belong to another file.
  int fd = release();
  // The descriptor is gone after close(2) whatever it reports, EINTR
  // included, so it is never retried.
  if (::close(fd) != 0) return fileError("close", path_, errno);
  return Error();
}

std::optional<std::string> readSmallFile(const std::string& path,
                                         size_t maxBytes) {
  auto file = File::open(path, O_RDONLY | O_CLOEXEC);
  if (!file) return std::nullopt;
  std::string bytes;
  auto ended = readUpTo(*file, maxBytes, bytes);
  if (!ended || !*ended) return std::nullopt;
  return bytes;
}

}  // namespace lumbrel
