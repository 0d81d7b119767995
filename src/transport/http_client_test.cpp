#include "transport/http_client.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "base/quote.h"
#include "fakes.h"

namespace lumbrel {
namespace {

using namespace std::chrono_literals;
using Clock = HttpClient::Clock;

// Sets an environment variable for the scope, restoring it afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The proxy variables cleared, so that the host's settings do not interfere.
struct NoProxyEnv {
  ScopedEnv a{"HTTP_PROXY", nullptr}, b{"http_proxy", nullptr},
      c{"HTTPS_PROXY", nullptr}, d{"https_proxy", nullptr},
      e{"NO_PROXY", nullptr}, f{"no_proxy", nullptr};
};

Result<std::unique_ptr<HttpResponse>> get(
    HttpClient& client, const std::string& url,
    Clock::time_point deadline = Clock::time_point::max()) {
  auto req = newRequest("GET", url);
  if (!req) return std::unexpected(req.error());
  return client.send(*req, deadline);
}

std::string readAll(Reader& r, size_t piece = 4096) {
  std::string out, buf(piece, '\0');
  for (;;) {
    auto n = r.read(buf.data(), buf.size());
    EXPECT_TRUE(n.has_value()) << n.error().message();
    if (!n || *n == 0) return out;
    EXPECT_LE(*n, piece);
    out.append(buf.data(), *n);
  }
}

// A port on 127.0.0.1 where nothing listens.
int closedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

class HttpTest : public ::testing::Test {
 protected:
  NoProxyEnv env_;
  HttpClient client_;
};

TEST_F(HttpTest, StatusTextAsReceived) {
  struct Case {
    std::string line;
    int code;
    std::string status;
  } cases[] = {
      {"404 Not Found", 404, "404 Not Found"},
      {"200 Fine, Thanks", 200, "200 Fine, Thanks"},
      {"503 Busy Right Now", 503, "503 Busy Right Now"},
      {"404", 404, "404"},
      // The server's own text, shown escaped when a terminal would act on
      // it.
      {"404 Not Found\x1b]0;title\a\x1b]52;c;aGk=\a", 404,
       "404 \"Not Found\\x1b]0;title\\a\\x1b]52;c;aGk=\\a\""},
      {"500 \"Bad\"", 500, "500 \"\\\"Bad\\\"\""},
  };
  for (const auto& c : cases) {
    LoopbackServer server(httpHandler([&](int fd, const std::string&) {
      return sendAll(fd, httpResponse(c.line, "body"));
    }));
    auto resp = get(client_, server.url("/a//b"));
    ASSERT_TRUE(resp.has_value()) << resp.error().message();
    EXPECT_EQ((*resp)->statusCode(), c.code);
    EXPECT_EQ((*resp)->status(), c.status);
    EXPECT_EQ((*resp)->request().method, "GET");
    EXPECT_EQ((*resp)->request().url, server.url("/a//b"));
    EXPECT_EQ(readAll((*resp)->body()), "body");
  }
}

TEST_F(HttpTest, PathSentAsWritten) {
  std::string target;
  LoopbackServer server(httpHandler([&](int fd, const std::string& head) {
    target = requestTarget(head);
    return sendAll(fd, httpResponse("200 OK", ""));
  }));
  auto resp = get(client_, server.url("//sha256/./ab/../x?q=%zz"));
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  EXPECT_EQ(target, "//sha256/./ab/../x?q=%zz");
}

TEST_F(HttpTest, BodyStreamsInPieces) {
  std::string body(3 << 20, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = char(i * 7 + i / 4099);
  struct Case {
    std::string name;
    bool chunked;
  } cases[] = {{"content-length", false}, {"chunked", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server(httpHandler([&](int fd, const std::string&) {
      if (!c.chunked) {
        if (!sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n")) {
          return false;
        }
        for (size_t at = 0; at < body.size(); at += 10007) {
          if (!sendAll(fd, std::string_view(body).substr(at, 10007))) {
            return false;
          }
        }
        return true;
      }
      if (!sendAll(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"))
        return false;
      for (size_t at = 0; at < body.size(); at += 30011) {
        std::string_view piece = std::string_view(body).substr(at, 30011);
        char size[32];
        snprintf(size, sizeof size, "%zx\r\n", piece.size());
        if (!sendAll(fd, size) || !sendAll(fd, piece) || !sendAll(fd, "\r\n"))
          return false;
      }
      return sendAll(fd, "0\r\n\r\n");
    }));
    auto resp = get(client_, server.url("/big"));
    ASSERT_TRUE(resp.has_value()) << resp.error().message();
    std::string got = readAll((*resp)->body(), 1000);
    EXPECT_TRUE(got == body) << got.size();
    auto end = (*resp)->body().read(got.data(), 1);
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(*end, 0u);
  }
}

// Serves "/r/N": a redirect to "/r/N-1", alternately relative and absolute,
// down to "/r/0", which answers 200.
LoopbackServer::Handler redirectChain(const int* port) {
  return httpHandler([port](int fd, const std::string& head) {
    std::string target = requestTarget(head);
    int n = std::stoi(target.substr(3));
    if (n == 0) return sendAll(fd, httpResponse("200 OK", "end"));
    std::string next = "/r/" + std::to_string(n - 1);
    if (n % 2) next = "http://127.0.0.1:" + std::to_string(*port) + next;
    return sendAll(fd, httpResponse(n % 3 ? "302 Found" : "301 Moved",
                                    "moved\n", "Location: " + next + "\r\n"));
  });
}

TEST_F(HttpTest, RedirectsFollowedUpToTen) {
  int port = 0;
  LoopbackServer server(redirectChain(&port));
  port = server.port();

  auto resp = get(client_, server.url("/r/10"));
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  EXPECT_EQ((*resp)->statusCode(), 200);
  EXPECT_EQ((*resp)->request().url, server.url("/r/0"));
  EXPECT_EQ(readAll((*resp)->body()), "end");
  // One connection served the whole chain.
  EXPECT_EQ(server.connections(), 1);

  auto tooMany = get(client_, server.url("/r/11"));
  ASSERT_FALSE(tooMany.has_value());
  ASSERT_NE(as<RequestError>(tooMany.error()), nullptr);
  EXPECT_EQ(tooMany.error().message(),
            "Get \"" + server.url("/r/0") + "\": stopped after 10 redirects");
  EXPECT_FALSE(tooMany.error().node()->timeout().value());
}

TEST_F(HttpTest, RedirectBodiesOfAnySizeAreSkipped) {
  // Redirect bodies that arrive after the head, small and larger than what
  // the client drains for reuse.
  std::string big(200000, 'r');
  LoopbackServer server(httpHandler([&](int fd, const std::string& head) {
    std::string target = requestTarget(head);
    if (target == "/end") return sendAll(fd, httpResponse("200 OK", "end"));
    std::string body = target == "/dir/big" ? big : std::string(20000, 's');
    std::string next = target == "/dir/big" ? "small" : "/end";
    return sendAll(fd, "HTTP/1.1 307 Temporary Redirect\r\nLocation: " + next +
                           "\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n") &&
           sendAll(fd, body);
  }));
  auto resp = get(client_, server.url("/dir/big"));
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  EXPECT_EQ((*resp)->request().url, server.url("/end"));
  EXPECT_EQ(readAll((*resp)->body()), "end");
}

TEST_F(HttpTest, RedirectToOtherSchemeFails) {
  LoopbackServer server(httpHandler([](int fd, const std::string&) {
    return sendAll(
        fd, httpResponse("302 Found", "", "Location: ftp://127.0.0.1/x\r\n"));
  }));
  auto resp = get(client_, server.url("/"));
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(resp.error().message(),
            "Get \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\"");
}

TEST_F(HttpTest, RedirectWithoutLocationIsTheResponse) {
  LoopbackServer server(httpHandler([](int fd, const std::string&) {
    return sendAll(fd, httpResponse("302 Found", "nowhere"));
  }));
  auto resp = get(client_, server.url("/"));
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  EXPECT_EQ((*resp)->status(), "302 Found");
  EXPECT_EQ(readAll((*resp)->body()), "nowhere");
}

TEST_F(HttpTest, HeadersOfTheFinalResponse) {
  LoopbackServer server(httpHandler([](int fd, const std::string& head) {
    if (requestTarget(head) == "/from") {
      return sendAll(fd, httpResponse("302 Found", "",
                                      "Location: /to\r\nRetry-After: 9\r\n"));
    }
    return sendAll(fd, httpResponse("429 Too Many Requests", "",
                                    "retry-after:\t 120 \r\n"
                                    "X-Note: a: b\r\nX-Note: second\r\n"));
  }));
  auto resp = get(client_, server.url("/from"));
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  const HttpResponse& r = **resp;
  EXPECT_EQ(r.header("Retry-After"), "120");
  EXPECT_EQ(r.header("x-note"), "a: b");
  EXPECT_EQ(r.header("Location"), std::nullopt);
  EXPECT_EQ(r.header("X-Missing"), std::nullopt);
  EXPECT_EQ(r.headers(), (HttpHeaders{{"Content-Length", "0"},
                                      {"retry-after", "120"},
                                      {"X-Note", "a: b"},
                                      {"X-Note", "second"}}));
}

TEST_F(HttpTest, RequestFieldsSentOnEveryHop) {
  std::vector<std::string> heads;
  LoopbackServer server(httpHandler([&](int fd, const std::string& head) {
    heads.push_back(head);
    if (requestTarget(head) == "/from") {
      return sendAll(fd, httpResponse("302 Found", "", "Location: /to\r\n"));
    }
    return sendAll(fd, httpResponse("206 Partial Content", "rest"));
  }));
  auto req = newRequest("GET", server.url("/from"));
  ASSERT_TRUE(req.has_value());
  req->headers = {{"Range", "bytes=10-"}, {"If-Range", "\"v1\""}};
  auto resp = client_.send(*req);
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  EXPECT_EQ((*resp)->statusCode(), 206);
  EXPECT_EQ((*resp)->request().headers, req->headers);
  EXPECT_EQ(readAll((*resp)->body()), "rest");
  ASSERT_EQ(heads.size(), 2u);
  for (const std::string& head : heads) {
    EXPECT_NE(head.find("\r\nRange: bytes=10-\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("\r\nIf-Range: \"v1\"\r\n"), std::string::npos) << head;
  }
}

TEST_F(HttpTest, MalformedRequestFieldsAreRefused) {
  for (const HttpHeaders& fields :
       {HttpHeaders{{"Range", "bytes=0-\r\nX-Evil: 1"}},
        HttpHeaders{{"Bad Name", "x"}}, HttpHeaders{{"", "x"}}}) {
    auto req = newRequest("GET", "http://127.0.0.1:1/");
    ASSERT_TRUE(req.has_value());
    req->headers = fields;
    auto resp = client_.send(*req);
    ASSERT_FALSE(resp.has_value());
    EXPECT_NE(resp.error().message().find("invalid header field"),
              std::string::npos)
        << resp.error().message();
  }
}

TEST_F(HttpTest, StalledTransfersFail) {
  HttpClient client({.stallTimeout = 300ms});
  // No response after the request.
  LoopbackServer head([](int fd) { waitForPeerClose(fd); });
  auto none = get(client, head.url("/x"));
  ASSERT_FALSE(none.has_value());
  ASSERT_NE(as<RequestError>(none.error()), nullptr);
  EXPECT_EQ(none.error().message(),
            "Get \"" + head.url("/x") +
                "\": transfer stalled: nothing received for 300ms");
  EXPECT_TRUE(none.error().node()->timeout().value());

  // The head and part of the body, then nothing.
  LoopbackServer body([](int fd) {
    std::string head;
    readRequestHead(fd, &head);
    sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789");
    waitForPeerClose(fd);
  });
  auto resp = get(client, body.url("/y"));
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  std::string got(10, '\0');
  auto n = (*resp)->body().read(got.data(), got.size());
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(got.substr(0, *n), std::string("0123456789").substr(0, *n));
  Result<size_t> more;
  while ((more = (*resp)->body().read(got.data(), got.size())) && *more > 0) {
  }
  ASSERT_FALSE(more.has_value());
  EXPECT_EQ(as<RequestError>(more.error()), nullptr);
  EXPECT_NE(as<TimeoutError>(more.error()), nullptr);
  EXPECT_EQ(more.error().message(),
            "transfer stalled: nothing received for 300ms");
}

TEST_F(HttpTest, SlowButSteadyTransfersAndSlowReadersDoNotStall) {
  HttpClient client({.stallTimeout = 1s});
  // Pieces with pauses shorter than the limit, longer than it in all.
  LoopbackServer trickle([](int fd) {
    std::string head;
    readRequestHead(fd, &head);
    sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n");
    for (int i = 0; i < 5; ++i) {
      std::this_thread::sleep_for(300ms);
      sendAll(fd, "x");
    }
    waitForPeerClose(fd);
  });
  auto resp = get(client, trickle.url("/t"));
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  EXPECT_EQ(readAll((*resp)->body()), "xxxxx");

  // A reader that takes its time between reads.
  std::string big(1 << 20, 'b');
  LoopbackServer fast(httpHandler([&](int fd, const std::string&) {
    return sendAll(fd, httpResponse("200 OK", big));
  }));
  auto slow = get(client, fast.url("/b"));
  ASSERT_TRUE(slow.has_value()) << slow.error().message();
  std::string first(1000, '\0');
  auto n = (*slow)->body().read(first.data(), first.size());
  ASSERT_TRUE(n.has_value());
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(first.substr(0, *n) + readAll((*slow)->body()), big);
}

TEST_F(HttpTest, ConnectionsAreReused) {
  LoopbackServer server(httpHandler([](int fd, const std::string& head) {
    return sendAll(fd, httpResponse("200 OK", requestTarget(head)));
  }));
  for (std::string path : {"/1", "/2", "/3"}) {
    auto resp = get(client_, server.url(path));
    ASSERT_TRUE(resp.has_value()) << resp.error().message();
    EXPECT_EQ(readAll((*resp)->body()), path);
  }
  EXPECT_EQ(server.connections(), 1);
}

TEST_F(HttpTest, ClosingMidBodyDropsTheConnection) {
  std::string big(1 << 20, 'x');
  LoopbackServer server(httpHandler([&](int fd, const std::string& head) {
    return sendAll(fd, httpResponse("200 OK", requestTarget(head) == "/big"
                                                  ? big
                                                  : std::string("small")));
  }));
  auto first = get(client_, server.url("/big"));
  ASSERT_TRUE(first.has_value()) << first.error().message();
  char c;
  ASSERT_EQ(*(*first)->body().read(&c, 1), 1u);
  (*first)->close();
  auto again = (*first)->body().read(&c, 1);
  EXPECT_FALSE(again.has_value());
  (*first)->close();

  auto second = get(client_, server.url("/small"));
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_EQ(readAll((*second)->body()), "small");
}

// A request that gets no response: how the failure is reported.
TEST_F(HttpTest, NoResponseFailures) {
  struct Case {
    std::string name;
    LoopbackServer::Handler handler;
    std::function<void(const Error&)> check;
  } cases[] = {
      {"closed before responding",
       [](int fd) {
         std::string head;
         readRequestHead(fd, &head);
       },
       [](const Error& err) {
         auto* req = as<RequestError>(err);
         ASSERT_NE(req, nullptr);
         EXPECT_TRUE(is(req->cause(), errEOF()));
         EXPECT_FALSE(err.node()->timeout().value());
       }},
      {"reset before responding",
       [](int fd) {
         std::string head;
         readRequestHead(fd, &head);
         resetOnClose(fd);
       },
       [](const Error& err) {
         ASSERT_NE(as<RequestError>(err), nullptr);
         EXPECT_TRUE(hasErrno(err, ECONNRESET)) << err.message();
         EXPECT_NE(as<ConnError>(err), nullptr);
         EXPECT_FALSE(is(err, errEOF()));
       }},
      {"headers cut short",
       [](int fd) {
         std::string head;
         readRequestHead(fd, &head);
         sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Len");
       },
       [](const Error& err) { ASSERT_NE(as<RequestError>(err), nullptr); }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server(c.handler);
    auto resp = get(client_, server.url("/x"));
    ASSERT_FALSE(resp.has_value());
    EXPECT_TRUE(resp.error().message().starts_with("Get \"" + server.url("/x") +
                                                   "\": "))
        << resp.error().message();
    c.check(resp.error());
  }
}

TEST_F(HttpTest, ConnectionRefused) {
  std::string url =
      "http://user:secret@127.0.0.1:" + std::to_string(closedPort()) + "/x";
  auto resp = get(client_, url);
  ASSERT_FALSE(resp.has_value());
  const Error& err = resp.error();
  ASSERT_NE(as<RequestError>(err), nullptr);
  EXPECT_NE(as<ConnError>(err), nullptr);
  EXPECT_TRUE(hasErrno(err, ECONNREFUSED)) << err.message();
  EXPECT_FALSE(err.node()->timeout().value());
  EXPECT_TRUE(err.message().starts_with("Get \"" + redactURL(url) + "\": "))
      << err.message();
  EXPECT_EQ(err.message().find("secret"), std::string::npos);
  EXPECT_EQ(err.message().find("user"), std::string::npos);
  EXPECT_NE(err.message().find("//***@127.0.0.1"), std::string::npos);
}

TEST_F(HttpTest, BodyFailures) {
  struct Case {
    std::string name;
    std::string response;
    std::string body;
    bool reset;
    std::function<void(const Error&)> check;
  } cases[] = {
      {"shorter than its length",
       "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789", "0123456789",
       false,
       [](const Error& err) { EXPECT_TRUE(is(err, errUnexpectedEOF())); }},
      {"chunked, cut inside a chunk",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
       "a\r\n0123456789\r\n40\r\nabc",
       "0123456789abc", false,
       [](const Error& err) { EXPECT_TRUE(is(err, errUnexpectedEOF())); }},
      {"reset", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789",
       "0123456789", true,
       [](const Error& err) {
         EXPECT_TRUE(hasErrno(err, ECONNRESET)) << err.message();
         EXPECT_FALSE(is(err, errUnexpectedEOF()));
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server([&](int fd) {
      std::string head;
      readRequestHead(fd, &head);
      sendAll(fd, c.response);
      if (c.reset) resetOnClose(fd);
    });
    auto resp = get(client_, server.url("/x"));
    ASSERT_TRUE(resp.has_value()) << resp.error().message();
    std::string got;
    std::optional<Error> failure;
    while (!failure) {
      char buf[64];
      auto n = (*resp)->body().read(buf, sizeof buf);
      if (!n) {
        failure = n.error();
      } else {
        ASSERT_NE(*n, 0u);
        got.append(buf, *n);
      }
    }
    EXPECT_TRUE(c.body.starts_with(got)) << got;
    // Body failures are not request failures.
    EXPECT_EQ(as<RequestError>(*failure), nullptr);
    c.check(*failure);
  }
}

TEST_F(HttpTest, DeadlineBoundsTheWholeRequest) {
  // The server sends the head and part of the body, then stalls until the
  // client gives up.
  LoopbackServer stallBody([](int fd) {
    std::string head;
    readRequestHead(fd, &head);
    sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789");
    waitForPeerClose(fd);
  });
  auto resp = get(client_, stallBody.url("/x"), Clock::now() + 500ms);
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  std::string got;
  char buf[64];
  std::optional<Error> failure;
  while (!failure) {
    auto n = (*resp)->body().read(buf, sizeof buf);
    if (!n) {
      failure = n.error();
    } else {
      ASSERT_NE(*n, 0u);
      got.append(buf, *n);
    }
  }
  EXPECT_EQ(got, "0123456789");
  EXPECT_TRUE(failure->node()->timeout().value()) << failure->message();

  // No response before the deadline.
  LoopbackServer stallHead([](int fd) { waitForPeerClose(fd); });
  auto none = get(client_, stallHead.url("/y"), Clock::now() + 500ms);
  ASSERT_FALSE(none.has_value());
  ASSERT_NE(as<RequestError>(none.error()), nullptr);
  EXPECT_TRUE(none.error().node()->timeout().value());
}

TEST_F(HttpTest, HandshakeTimeout) {
  HttpClientOptions options;
  options.handshakeTimeout = 300ms;
  HttpClient client(options);
  // Accepts the connection and never answers the client's hello.
  LoopbackServer server([](int fd) { waitForPeerClose(fd); });
  auto resp = get(client, "https://127.0.0.1:" + std::to_string(server.port()));
  ASSERT_FALSE(resp.has_value());
  const Error& err = resp.error();
  ASSERT_NE(as<RequestError>(err), nullptr);
  EXPECT_TRUE(err.node()->timeout().value()) << err.message();
  EXPECT_NE(as<TimeoutError>(err), nullptr);
  EXPECT_NE(err.message().find("TLS handshake timeout"), std::string::npos)
      << err.message();
}

TEST_F(HttpTest, UnresolvableHost) {
  auto resp = get(client_, "http://no-such-host.invalid/x");
  ASSERT_FALSE(resp.has_value());
  ASSERT_NE(as<RequestError>(resp.error()), nullptr);
  auto* dns = as<DNSError>(resp.error());
  ASSERT_NE(dns, nullptr) << resp.error().message();
  EXPECT_TRUE(dns->isNotFound() || dns->isTimeout() || dns->isTemporary());
}

TEST_F(HttpTest, ProxyFromEnvironment) {
  std::string seen;
  LoopbackServer proxy(httpHandler([&](int fd, const std::string& head) {
    seen = requestTarget(head);
    return sendAll(fd, httpResponse("200 OK", "via proxy"));
  }));
  {
    // The upper-case spelling counts.
    ScopedEnv p("HTTP_PROXY", proxy.url("").c_str());
    auto resp = get(client_, "http://lumbrel.invalid/x");
    ASSERT_TRUE(resp.has_value()) << resp.error().message();
    EXPECT_EQ(seen, "http://lumbrel.invalid/x");
    EXPECT_EQ(readAll((*resp)->body()), "via proxy");
  }
  {
    // NO_PROXY sends the request directly, where the name does not resolve.
    ScopedEnv p("http_proxy", proxy.url("").c_str());
    ScopedEnv n("NO_PROXY", "example.com,lumbrel.invalid");
    auto resp = get(client_, "http://lumbrel.invalid/x");
    ASSERT_FALSE(resp.has_value());
    EXPECT_NE(as<DNSError>(resp.error()), nullptr) << resp.error().message();
  }
  {
    // Loopback addresses are never proxied.
    std::string dead = "http://127.0.0.1:" + std::to_string(closedPort());
    ScopedEnv p("HTTP_PROXY", dead.c_str());
    LoopbackServer direct(httpHandler([](int fd, const std::string&) {
      return sendAll(fd, httpResponse("200 OK", "direct"));
    }));
    auto resp = get(client_, direct.url("/"));
    ASSERT_TRUE(resp.has_value()) << resp.error().message();
    EXPECT_EQ(readAll((*resp)->body()), "direct");
  }
}

TEST(HttpRequestTest, Parse) {
  for (std::string url : {"", "relative/path", "/abs?x=%zz", "http://h:1/x",
                          "https://h/a//b", "ftp://h/x", "mailto:x@y"}) {
    auto req = newRequest("GET", url);
    ASSERT_TRUE(req.has_value()) << url << ": " << req.error().message();
    EXPECT_EQ(req->url, url);
    EXPECT_EQ(req->method, "GET");
  }
  for (std::string url : {"http://[::1", "http://h:port/", "http://h/%zz",
                          ":foo", "http://a b/", "a:b:c/d\x01", "1:2"}) {
    auto req = newRequest("GET", url);
    ASSERT_FALSE(req.has_value()) << url;
    EXPECT_TRUE(
        req.error().message().starts_with("parse " + quoteText(url) + ": "))
        << req.error().message();
  }
}

TEST(HttpRequestTest, AmbiguousUserInformationIsRefused) {
  for (std::string url : {"https://user:t0k/en@srv/x", "https://t0k/en@srv:8/x",
                          "https://t0k?en@srv/x", "http://t0k#en@srv/x",
                          "https://a:b@c:d@srv/x"}) {
    auto req = newRequest("GET", url);
    ASSERT_FALSE(req.has_value()) << url;
    const std::string m = req.error().message();
    EXPECT_TRUE(m.starts_with("parse \"http")) << m;
    EXPECT_NE(m.find("@srv"), std::string::npos) << m;
    EXPECT_NE(m.find(": ambiguous user information: "), std::string::npos) << m;
    for (const char* secret : {"t0k", "en@", "a:b", "c:d"}) {
      EXPECT_EQ(m.find(secret), std::string::npos) << m;
    }
  }
}

TEST_F(HttpTest, AmbiguousProxyIsNeverUsed) {
  LoopbackServer proxy(httpHandler([&](int fd, const std::string&) {
    return sendAll(fd, httpResponse("200 OK", "via proxy"));
  }));
  const std::string port = std::to_string(proxy.port());
  ScopedEnv p("HTTP_PROXY", ("http://t0k/en@127.0.0.1:" + port).c_str());
  auto resp = get(client_, "http://lumbrel.invalid/x");
  ASSERT_FALSE(resp.has_value());
  const std::string m = resp.error().message();
  EXPECT_TRUE(m.starts_with(
      "Get \"http://lumbrel.invalid/x\": proxy http://***@127.0.0.1:" + port +
      ": ambiguous user information: "))
      << m;
  EXPECT_EQ(m.find("t0k"), std::string::npos) << m;
  EXPECT_EQ(as<DNSError>(resp.error()), nullptr);
  EXPECT_EQ(proxy.connections(), 0);
  // Where NO_PROXY sends the request directly, the proxy does not matter.
  ScopedEnv n("NO_PROXY", "lumbrel.invalid");
  resp = get(client_, "http://lumbrel.invalid/x");
  ASSERT_FALSE(resp.has_value());
  EXPECT_NE(as<DNSError>(resp.error()), nullptr) << resp.error().message();
  EXPECT_EQ(proxy.connections(), 0);
}

TEST_F(HttpTest, UnsupportedSchemesFailAtSend) {
  struct Case {
    std::string url, message;
  } cases[] = {
      {"", "Get \"\": unsupported protocol scheme \"\""},
      {"relative/x", "Get \"relative/x\": unsupported protocol scheme \"\""},
      {"ftp://u:p@h/x",
       "Get \"ftp://***@h/x\": unsupported protocol "
       "scheme \"ftp\""},
      {"HTTPS:///x", "Get \"HTTPS:///x\": no host in request URL"},
  };
  for (const auto& c : cases) {
    auto resp = get(client_, c.url);
    ASSERT_FALSE(resp.has_value()) << c.url;
    EXPECT_EQ(resp.error().message(), c.message);
    ASSERT_NE(as<RequestError>(resp.error()), nullptr);
    EXPECT_NE(as<TargetError>(resp.error()), nullptr);
    EXPECT_FALSE(resp.error().node()->timeout().value());
  }
}

// The open descriptors of the process.
std::set<int> openFds() {
  std::set<int> fds;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    fds.insert(std::stoi(e.path().filename().string()));
  }
  return fds;
}

// Destroying a client closes its connections and its own descriptors.
TEST(HttpClientLifeTest, DestroyReleasesDescriptors) {
  NoProxyEnv env;
  LoopbackServer server(httpHandler([&](int fd, const std::string&) {
    return sendAll(fd, httpResponse("200 OK", "body"));
  }));
  const std::set<int> before = openFds();
  auto owner = std::make_unique<HttpClient>();
  auto resp = get(*owner, server.url("/"));
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  EXPECT_EQ(readAll((*resp)->body()), "body");
  resp->reset();
  // The client's descriptors: all new ones but the server's end of the
  // connection.
  std::vector<int> client;
  for (int fd : openFds()) {
    if (before.contains(fd)) continue;
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0 &&
        addr.sin_family == AF_INET && ntohs(addr.sin_port) == server.port()) {
      continue;
    }
    client.push_back(fd);
  }
  EXPECT_FALSE(client.empty());
  owner.reset();
  for (int fd : client) {
    EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "descriptor " << fd << " still open";
  }
}

}  // namespace
}  // namespace lumbrel
