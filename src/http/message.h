// HTTP messages as the client hands them out: header fields, a request,
// and a response whose head has arrived, with its body to read. No transfer
// here: the client (transport/http_client.h) makes them.
#pragma once

#include <stdint.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/io.h"

namespace lumbrel {

// The header fields of a response, names and values as received (values
// without surrounding blanks), in their order.
using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// The value of the first field of `headers` named `name` (in any case), if
// any.
std::optional<std::string_view> headerValue(const HttpHeaders& headers,
                                            std::string_view name);

// The content codings of a response: the values of all its
// Content-Encoding fields, joined with ", " (several fields are one list).
std::string contentEncoding(const HttpHeaders& headers);

// A request: method and URL, no body. Besides `headers`, the client sends
// only its usual fields; with `compressed` that includes Accept-Encoding
// (http/decode.h), and the body of the response is decoded as it is read.
struct HttpRequest {
  std::string method = "GET";
  std::string url;
  // Header fields of the caller's own, sent on every hop of the request
  // after the client's usual ones, which a field of the same name replaces.
  HttpHeaders headers = {};
  // Whether to ask for a compressed body.
  bool compressed = true;
};

// A response whose status line and headers have arrived. The body is read
// piece by piece; reading it drives the transfer, and the client holds only a
// bounded part of it at any time. The body is closed on destruction.
class HttpResponse {
 public:
  HttpResponse(int statusCode, std::string status, HttpRequest request,
               std::unique_ptr<Reader> body,
               std::optional<int64_t> contentLength = std::nullopt,
               HttpHeaders headers = {});
  ~HttpResponse();
  HttpResponse(const HttpResponse&) = delete;
  HttpResponse& operator=(const HttpResponse&) = delete;

  int statusCode() const { return statusCode_; }
  // The status text: the code, a blank and the reason phrase as received
  // ("404 Not Found"), or the standard phrase when the protocol sends none.
  // A received phrase that a terminal would not show as it is (controls,
  // quotes, backslashes, bytes that are not UTF-8) comes as displayText
  // gives it: quoted and escaped.
  const std::string& status() const { return status_; }
  // The request that produced this response: after redirects, the last one.
  const HttpRequest& request() const { return request_; }
  // The length of the body as the response announces it (Content-Length),
  // when it does. For an encoded body it counts the encoded bytes.
  std::optional<int64_t> contentLength() const { return contentLength_; }
  // Whether the body came with a content coding (Content-Encoding) and is
  // handed out decoded: its bytes are not those the server sent, and byte
  // ranges of the response would count the encoded ones.
  bool encoded() const;
  // The bytes of the body received so far as the server sent them (for an
  // encoded body, the encoded ones), when the client counts them.
  std::optional<int64_t> received() const;
  // Has received() report `count`, kept by the reader of the body.
  void countReceived(std::shared_ptr<const int64_t> count) {
    received_ = std::move(count);
  }
  // The header fields of the response.
  const HttpHeaders& headers() const { return headers_; }
  // The value of the first header field named `name` (in any case), if any.
  std::optional<std::string> header(std::string_view name) const;
  // The body, decoded. Ends with 0 after the last byte; a body shorter than
  // announced fails with errUnexpectedEOF() in the chain, one that does not
  // decode with a DecodeError (http/decode.h).
  Reader& body() { return *body_; }
  // Releases the transfer; reads fail afterwards. Idempotent.
  void close();
  // For a 401 or 403: what the client knows of the credentials it sent the
  // server ("credentials from ~/.netrc for HOST were refused (401)") or
  // looked for, never a secret; empty when it tells nothing.
  const std::string& credentialNote() const { return credentialNote_; }
  // Whether the request carried credentials.
  bool credentialsSent() const { return credentialsSent_; }
  void setCredentialNote(std::string note, bool sent) {
    credentialNote_ = std::move(note);
    credentialsSent_ = sent;
  }

 private:
  int statusCode_;
  std::string status_;
  HttpRequest request_;
  std::unique_ptr<Reader> body_;
  std::optional<int64_t> contentLength_;
  HttpHeaders headers_;
  std::shared_ptr<const int64_t> received_;
  std::string credentialNote_;
  bool credentialsSent_ = false;
};

}  // namespace lumbrel
