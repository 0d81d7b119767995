// Fakes shared by the unit tests.
#pragma once

#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/io.h"

namespace lumbrel {

// A Reader that serves `data` in pieces of at most `piece` bytes, then ends,
// or fails with `failure` when one is given. Counts the bytes served.
class PieceReader : public Reader {
 public:
  explicit PieceReader(std::string data, size_t piece = SIZE_MAX,
                       Error failure = Error())
      : data_(std::move(data)), piece_(piece), failure_(std::move(failure)) {}

  Result<size_t> read(char* buf, size_t len) override {
    if (pos_ == data_.size() && failure_) return std::unexpected(failure_);
    size_t n = std::min({len, piece_, data_.size() - pos_});
    memcpy(buf, data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  // Bytes handed out so far.
  size_t served() const { return pos_; }

 private:
  std::string data_;
  size_t piece_;
  Error failure_;
  size_t pos_ = 0;
};

// A Writer that keeps everything it is given in `out`.
class KeepingWriter : public Writer {
 public:
  WriteResult write(const char* buf, size_t len) override {
    out.append(buf, len);
    return {len, {}};
  }
  std::string out;
};

// A fresh temporary directory, removed with everything in it at the end.
class TempDir {
 public:
  TempDir() {
    std::string tmpl =
        std::filesystem::temp_directory_path() / "lumbrel-test-XXXXXX";
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string operator/(const std::string& name) const {
    return path_ + "/" + name;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The bytes of the file at `path`; empty when it cannot be read.
inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The names in the directory `dir`, sorted.
inline std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Replaces the file at `path` with `data`.
inline void writeFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

// Sets the file-creation mask for the life of the object.
class Umask {
 public:
  explicit Umask(mode_t mask) : old_(::umask(mask)) {}
  ~Umask() { ::umask(old_); }

 private:
  mode_t old_;
};

// The permission bits of the file at `path`; -1 when it cannot be read.
inline int modeOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

}  // namespace lumbrel

// ---------------------------------------------------------------------------
// A loopback TCP server for the HTTP client's tests.

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>

namespace lumbrel {

// A TCP server on 127.0.0.1 at a port the kernel picks. Its thread accepts
// connections and hands each, one at a time, to the handler; the connection
// is closed when the handler returns. Destruction unblocks a handler that
// waits on its connection and stops the thread.
class LoopbackServer {
 public:
  using Handler = std::function<void(int fd)>;

  explicit LoopbackServer(Handler handler) : handler_(std::move(handler)) {
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listen_, 16) != 0 ||
        getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      abort();
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { run(); });
  }

  ~LoopbackServer() {
    stopping_ = true;
    shutdown(listen_, SHUT_RDWR);
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (active_ >= 0) shutdown(active_, SHUT_RDWR);
    }
    thread_.join();
    close(listen_);
  }

  int port() const { return port_; }
  // "http://127.0.0.1:PORT" followed by `path`.
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // Connections accepted so far.
  int connections() const { return connections_; }

 private:
  void run() {
    while (!stopping_) {
      int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      ++connections_;
      {
        std::lock_guard<std::mutex> lock(mu_);
        active_ = fd;
      }
      if (!stopping_) handler_(fd);
      {
        std::lock_guard<std::mutex> lock(mu_);
        active_ = -1;
      }
      close(fd);
    }
  }

  Handler handler_;
  int listen_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::mutex mu_;
  int active_ = -1;
};

// Reads one request head, through its blank line, into `head`; false when
// the peer closed the connection (or it failed) first.
inline bool readRequestHead(int fd, std::string* head) {
  head->clear();
  char c;
  while (!head->ends_with("\r\n\r\n")) {
    ssize_t n = recv(fd, &c, 1, 0);
    if (n <= 0) return false;
    head->push_back(c);
  }
  return true;
}

// The target of a request head: "/x" for "GET /x HTTP/1.1".
inline std::string requestTarget(const std::string& head) {
  size_t a = head.find(' ');
  size_t b = head.find(' ', a + 1);
  if (a == std::string::npos || b == std::string::npos) return "";
  return head.substr(a + 1, b - a - 1);
}

// Writes all of `data`; false when the connection failed.
inline bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Makes the coming close of `fd` reset the connection (SO_LINGER 0).
inline void resetOnClose(int fd) {
  linger l{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

// Blocks until the peer closes the connection (or it is shut down), dropping
// whatever arrives.
inline void waitForPeerClose(int fd) {
  char buf[4096];
  while (recv(fd, buf, sizeof buf, 0) > 0) {
  }
}

// "HTTP/1.1 STATUS" with a Content-Length for `body`, `headers` (each line
// ending in "\r\n") and the body.
inline std::string httpResponse(const std::string& status,
                                const std::string& body,
                                const std::string& headers = "") {
  return "HTTP/1.1 " + status +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
         headers + "\r\n" + body;
}

// A handler that serves requests on a kept-alive connection: `respond` gets
// each request head and returns false to end the connection.
inline LoopbackServer::Handler httpHandler(
    std::function<bool(int fd, const std::string& head)> respond) {
  return [respond = std::move(respond)](int fd) {
    std::string head;
    while (readRequestHead(fd, &head)) {
      if (!respond(fd, head)) return;
    }
  };
}

}  // namespace lumbrel
