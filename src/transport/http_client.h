// The HTTP client: plain requests over HTTP and HTTPS with a general client's
// defaults (certificates verified against the system's trust store, redirects
// followed, proxies from the environment, connections kept for reuse).
//
// Failures keep their kind so that callers can tell transient conditions from
// final ones: a request that gets no response fails with a RequestError whose
// chain of causes carries one of the kinds below, the end-of-stream sentinel
// errEOF() (connection closed before any response) or a final error: a
// TargetError for a URL's scheme or host (http/url.h), a CurlError with
// libcurl's result code (transport/curl_error.h; certificate failures among
// them), or a plain message (too many redirects, a redirect off HTTPS). A body
// read fails with the same causes, unwrapped; a body cut short of its announced
// length fails with errUnexpectedEOF(). A transfer that stalls fails with a
// TimeoutError.
#pragma once

#include <stdint.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "http/message.h"
#include "http/url.h"

namespace lumbrel {

class CredentialStore;

// A request failed as a whole, without a response. Its message is the method
// with only its first letter in capitals, a blank, the URL in double quotes
// (as redactURL shows it), ": " and the cause's message. It is a timeout
// when its direct cause is one.
class RequestError : public ErrorNode {
 public:
  RequestError(std::string op, std::string url, Error cause)
      : op_(std::move(op)), url_(std::move(url)), cause_(std::move(cause)) {}
  std::string message() const override;
  Error cause() const override { return cause_; }
  std::optional<bool> timeout() const override;
  const std::string& op() const { return op_; }
  // The redacted URL.
  const std::string& url() const { return url_; }

 private:
  std::string op_, url_;
  Error cause_;
};

// A host name was not resolved: "lookup NAME: REASON".
class DNSError : public ErrorNode {
 public:
  struct Flags {
    bool timedOut = false;
    bool temporary = false;
    bool notFound = false;
  };
  DNSError(std::string name, std::string reason, Flags flags)
      : name_(std::move(name)), reason_(std::move(reason)), flags_(flags) {}
  std::string message() const override;
  std::optional<bool> timeout() const override { return flags_.timedOut; }
  const std::string& name() const { return name_; }
  bool isTimeout() const { return flags_.timedOut; }
  bool isTemporary() const { return flags_.temporary; }
  bool isNotFound() const { return flags_.notFound; }

 private:
  std::string name_, reason_;
  Flags flags_;
};

// A connection-level failure: "OP ADDRESS: CAUSE", where OP is "dial",
// "read" or "write" and the cause usually a SysError. A timeout when its
// cause is one.
class ConnError : public ErrorNode {
 public:
  ConnError(std::string op, std::string addr, Error cause)
      : op_(std::move(op)), addr_(std::move(addr)), cause_(std::move(cause)) {}
  std::string message() const override;
  Error cause() const override { return cause_; }
  std::optional<bool> timeout() const override;
  const std::string& op() const { return op_; }

 private:
  std::string op_, addr_;
  Error cause_;
};

// A time limit of the client or of the caller's deadline passed; always a
// timeout.
class TimeoutError : public ErrorNode {
 public:
  explicit TimeoutError(std::string message) : message_(std::move(message)) {}
  std::string message() const override { return message_; }
  std::optional<bool> timeout() const override { return true; }

 private:
  std::string message_;
};

// A request for `url`. Fails when the URL does not parse (the message is
// `parse "URL": REASON`). A URL without a scheme, the empty one included,
// parses as a bare path; sending it fails.
Result<HttpRequest> newRequest(std::string method, std::string url);

struct HttpClientOptions {
  // Limit on setting up a connection (name resolution, connect, handshake).
  std::chrono::milliseconds connectTimeout{30000};
  // Limit on the secure handshake, from the established connection on.
  std::chrono::milliseconds handshakeTimeout{10000};
  // Redirects followed at most; one more fails the request.
  int maxRedirects = 10;
  // Limit on receiving nothing once the connection is set up: while the
  // caller waits for a response's headers or for body bytes and none arrive
  // for this long, the request or the read fails with a TimeoutError
  // ("transfer stalled: ..."). Time the caller spends between reads does not
  // count. Zero: none.
  std::chrono::milliseconds stallTimeout{0};
  // Where the credentials of servers come from (transport/credentials.h);
  // null: none are sent but those in a URL's user information. Each hop of
  // a request carries those of its own server only, and only over https
  // or to a loopback host; a 401 or 403 response carries a credential note
  // (HttpResponse::credentialNote).
  std::shared_ptr<CredentialStore> credentials = nullptr;
};

// A client with its own connection pool. Not thread-safe: one thread uses a
// client and the bodies of its responses.
class HttpClient {
 public:
  using Clock = std::chrono::steady_clock;

  explicit HttpClient(HttpClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request, following redirects, and returns once the final
  // response's headers have arrived. Looking up a server's credentials may
  // fail the request (a final RequestError). A redirect from HTTPS to any other
  // scheme is refused (a final RequestError naming both URLs). `deadline`
  // (max() for none) bounds the whole request including reading the body;
  // passing it is a timeout. No response: a RequestError.
  Result<std::unique_ptr<HttpResponse>> send(
      const HttpRequest& request,
      Clock::time_point deadline = Clock::time_point::max());

  struct Impl;  // The connection pool and transfers; internal.

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace lumbrel
