#include "trampoline/http.h"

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
  Error err =
      makeError(request.method + " " + redactURL(request.url) +
                " failed: " + response.status() + " (" + quoteText(body) + ")");
  int code = response.statusCode();
  if (code == 408 || code == 429 || code >= 500) return retry::Retriable(err);
  return err;
}

}  // namespace lumbrel
