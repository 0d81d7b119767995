#include "http/http_status.h"

#include <algorithm>

#include "base/digits.h"
#include "base/io.h"
#include "base/quote.h"
#include "http/http_date.h"
#include "retry/retry.h"

namespace lumbrel {

namespace {

// Bytes of a body shown in the message; one more is read to tell whether
// the body goes on.
constexpr size_t kShownBody = 64 * 1024;

// Waits asked for are held at this, about 30 years, well within the range
// of any duration they become.
constexpr std::chrono::seconds kMaxRetryAfter{1'000'000'000};

}  // namespace

std::string statusText(int code) {
  static constexpr struct {
    int code;
    const char* phrase;
  } kPhrases[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Content Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Content"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  std::string text = std::to_string(code);
  for (const auto& p : kPhrases) {
    if (p.code == code) return text + " " + p.phrase;
  }
  return text;
}

std::optional<std::chrono::seconds> parseRetryAfter(
    std::string_view value, std::chrono::system_clock::time_point now) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
    value.remove_prefix(1);
  }
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) {
    value.remove_suffix(1);
  }
  if (value.empty()) return std::nullopt;
  if (value.find_first_not_of("0123456789") == std::string_view::npos) {
    // All digits: more than fit are held like any very large value.
    auto n = parseDecimal(value);
    if (!n || *n >= static_cast<uint64_t>(kMaxRetryAfter.count())) {
      return kMaxRetryAfter;
    }
    return std::chrono::seconds(*n);
  }
  auto date = parseHTTPDate(value);
  if (!date) return std::nullopt;
  // In whole seconds, which hold any date; rounded up.
  std::chrono::seconds wait =
      *date - std::chrono::floor<std::chrono::seconds>(now);
  return std::clamp(wait, std::chrono::seconds(0), kMaxRetryAfter);
}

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
  // A refusal of credentials, or a demand for them, says what was sent or
  // where none were found rather than what the server wrote about it; a
  // 403 to a request without any (a server may forbid for other reasons)
  // keeps the server's answer and adds where none were found.
  std::string outcome = response.status() + " (" + quoteText(body) + ")";
  const std::string& note = response.credentialNote();
  if (!note.empty() && (code == 401 || response.credentialsSent())) {
    outcome = note;
  } else if (!note.empty() && code == 403) {
    outcome += "; " + note;
  }
  Error err = newError<HttpStatusError>(
      request.method + " " + redactURL(request.url) + " failed: " + outcome,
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
