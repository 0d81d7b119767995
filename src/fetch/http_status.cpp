#include "fetch/http_status.h"

#include "base/io.h"
#include "base/quote.h"
#include "retry/retry.h"

namespace lumbrel {

namespace {

// Bytes of a body shown in the message; one more is read to tell whether
// the body goes on.
constexpr size_t kShownBody = 64 * 1024;

}  // namespace

Error httpUnexpected(HttpResponse& response) {
  std::string body;
  auto ended = readUpTo(response.body(), kShownBody + 1, body);
  if (!ended) {
    body = "<failed to read body>";
  } else if (body.size() > kShownBody) {
    body.resize(kShownBody);
    body += "...";
  }
  const HttpRequest& request = response.request();
  const int code = response.statusCode();
  // Busy servers may say when to come back.
  std::optional<std::chrono::seconds> retryAfter;
  if (code == 429 || code == 503) {
    if (auto value = response.header("Retry-After")) {
      retryAfter = parseRetryAfter(*value, std::chrono::system_clock::now());
    }
  }
  Error err = newError<HttpStatusError>(
      request.method + " " + redactURL(request.url) +
          " failed: " + response.status() + " (" + quoteText(body) + ")",
      code, retryAfter);
  if (code == 408 || code == 429 || code >= 500) {
    return retry::RetriableAfter(
        err, retryAfter.value_or(std::chrono::seconds::zero()));
  }
  return err;
}

bool hasStatus(const Error& err, int code) {
  auto* status = as<HttpStatusError>(err);
  return status && status->statusCode() == code;
}

}  // namespace lumbrel
