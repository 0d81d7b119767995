// The error for a response whose status is not the expected one.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "base/error.h"
#include "fetch/http_client.h"

namespace lumbrel {

// A response with an unexpected status: the message httpUnexpected builds,
// the status code, and the wait the server asked for before another try
// (its Retry-After), if it asked. Wraps no cause.
class HttpStatusError : public ErrorNode {
 public:
  HttpStatusError(std::string message, int statusCode,
                  std::optional<std::chrono::seconds> retryAfter)
      : message_(std::move(message)),
        statusCode_(statusCode),
        retryAfter_(retryAfter) {}
  std::string message() const override { return message_; }
  int statusCode() const { return statusCode_; }
  std::optional<std::chrono::seconds> retryAfter() const { return retryAfter_; }

 private:
  std::string message_;
  int statusCode_;
  std::optional<std::chrono::seconds> retryAfter_;
};

// "METHOD URL failed: STATUS (BODY)" for the response as an HttpStatusError,
// the URL as redactURL shows it and BODY its first 65536 bytes quoted ("..."
// inside the quotes when there were more, "<failed to read body>" when
// reading failed). Reads at most 65537 bytes of the body and leaves it open.
// Marked with retry::ErrRetry for 408, 429 and 500 and above; for 429 and
// 503 with a Retry-After header (delta-seconds or an HTTP-date, against the
// system clock) the marker asks for a pause at least that long. Never empty.
Error httpUnexpected(HttpResponse& response);

// Whether the chain of `err` holds an HttpStatusError with status `code`.
bool hasStatus(const Error& err, int code);

}  // namespace lumbrel
