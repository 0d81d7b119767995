// Responses and their header fields: what the client hands out once a
// response's headers are in, apart from the transfer that reads its body.
#include "http/message.h"

#include <strings.h>

#include "http/decode.h"

namespace lumbrel {

namespace {

// Takes the place of the body after close(), so body() still has a reader to refer to and a read
// fails instead of looking like the end of the data.
class ClosedBody : public Reader {
 public:
  Result<size_t> read(char*, size_t) override {
    return std::unexpected(makeError("read on closed response body"));
  }
};

}  // namespace

HttpResponse::HttpResponse(int statusCode, std::string status,
                           HttpRequest request, std::unique_ptr<Reader> body,
                           std::optional<int64_t> contentLength,
                           HttpHeaders headers)
    : statusCode_(statusCode),
      status_(std::move(status)),
      request_(std::move(request)),
      body_(std::move(body)),
      contentLength_(contentLength),
      headers_(std::move(headers)) {
  // Keeps body_ non-null, as body() dereferences it unchecked; a missing body reads as empty.
  if (!body_) body_ = std::make_unique<StringReader>("");
}

std::optional<std::string_view> headerValue(const HttpHeaders& headers,
                                            std::string_view name) {
  for (const auto& [key, value] : headers) {
    // Sizes are compared first because `name` need not end in a NUL, and so that a mere prefix
    // does not match.
    if (key.size() == name.size() &&
        strncasecmp(key.data(), name.data(), name.size()) == 0) {
      // A view into `headers`, valid only while that field is left unchanged.
      return std::string_view(value);
    }
  }
  return std::nullopt;
}

std::string contentEncoding(const HttpHeaders& headers) {
  std::string codings;
  for (const auto& [key, value] : headers) {
    if (strcasecmp(key.c_str(), "Content-Encoding") != 0) continue;
    // Fields "gzip" and "br" give "gzip, br", in the order received.
    if (!codings.empty()) codings += ", ";
    codings += value;
  }
  return codings;
}

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  auto value = headerValue(headers_, name);
  if (!value) return std::nullopt;
  return std::string(*value);
}

std::optional<int64_t> HttpResponse::received() const {
  // No counter is different from a count of zero.
  if (!received_) return std::nullopt;
  return *received_;
}

bool HttpResponse::encoded() const {
  return isEncoded(contentEncoding(headers_));
}

HttpResponse::~HttpResponse() = default;

// Destroys the previous reader, so references obtained earlier from body() dangle.
void HttpResponse::close() { body_ = std::make_unique<ClosedBody>(); }

}  // namespace lumbrel
