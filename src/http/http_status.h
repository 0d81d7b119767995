// Status codes of responses: their standard phrases, the error for a
// response whose status is not the expected one, and the wait a busy server
// asks for.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "transport/http_client.h"

namespace lumbrel {

// "404 Not Found" for 404: the code and the standard reason phrase, or the
// code alone for a code without one.
std::string statusText(int code);

// The wait that a Retry-After value asks for: delta-seconds ("120"), or an
// HTTP-date (any of its three forms) less `now`, zero for a date that has
// passed; nullopt for anything else. Surrounding blanks are ignored; very
// large values are held at about 30 years.
std::optional<std::chrono::seconds> parseRetryAfter(
    std::string_view value, std::chrono::system_clock::time_point now);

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
// For a 401, or a 403 to a request with credentials, that has a credential
// note: "METHOD URL failed: NOTE"; for a 403 to one without, the note
// follows the body: "... (BODY); NOTE".
// Marked with retry::ErrRetry for 408, 429 and 500 and above; for 429 and
// 503 with a Retry-After header (delta-seconds or an HTTP-date, against the
// system clock) the marker asks for a pause at least that long. Never empty.
Error httpUnexpected(HttpResponse& response);

// Whether the chain of `err` holds an HttpStatusError with status `code`.
bool hasStatus(const Error& err, int code);

}  // namespace lumbrel
