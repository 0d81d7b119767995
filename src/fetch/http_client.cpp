// The HTTP client over libcurl's multi interface. This is the only file that
// talks to libcurl.
//
// One multi handle per client holds the connection pool; every hop of a
// request (redirects are followed here, not by libcurl) is a fresh easy
// handle added to it. Callers drive the transfers: `send` runs them until the
// final response's headers are in, and each body read runs them until bytes
// are buffered. The write callback pauses the transfer once a bounded buffer
// is full, so a body is never held whole.
#include "fetch/http_client.h"

#include "base/crypto.h"
#include "base/quote.h"
#include "fetch/decode.h"
#include "fetch/trust.h"

#include <curl/curl.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <string_view>

namespace lumbrel {
namespace {

using Clock = HttpClient::Clock;

// Body bytes buffered per transfer before it is paused; libcurl hands over
// at most CURL_MAX_WRITE_SIZE at a time on top of this.
constexpr size_t kBufferLimit = 64 * 1024;
// Body bytes of a redirect response read (and dropped) so that its
// connection can be reused; a longer body closes the connection.
constexpr size_t kDrainLimit = 64 * 1024;
// Longest wait for socket activity, so that the handshake limit is checked
// while nothing arrives.
constexpr std::chrono::milliseconds kMaxPoll{250};

bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }

// "could not resolve" for "Could not resolve"; a first word with more
// capitals ("SSL ...", "OpenSSL/3.0: ...") stays as it is.
std::string lowerFirst(std::string s) {
  if (s.empty() || !isUpper(s[0])) return s;
  for (size_t i = 1; i < s.size() && s[i] != ' '; ++i) {
    if (isUpper(s[i])) return s;
  }
  s[0] = char(s[0] - 'A' + 'a');
  return s;
}

std::string asciiLower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return s;
}

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') ||
         (c >= 'A' && c <= 'F');
}

// The scheme of `url` when it begins with one ("http:" gives "http"),
// otherwise "".
std::string schemeOf(const std::string& url) {
  size_t i = 0;
  if (url.empty() || !isalpha(static_cast<unsigned char>(url[0]))) return "";
  while (i < url.size()) {
    char c = url[i];
    if (c == ':') return url.substr(0, i);
    if (!isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' &&
        c != '.') {
      return "";
    }
    ++i;
  }
  return "";
}

// "Get" for "GET": the method with only its first letter in capitals.
std::string opName(const std::string& method) {
  std::string op = asciiLower(method);
  if (!op.empty() && op[0] >= 'a' && op[0] <= 'z') op[0] = char(op[0] - 32);
  return op;
}

std::string getenvString(const char* name) {
  const char* v = getenv(name);
  return v ? v : "";
}

std::string firstEnv(const char* a, const char* b) {
  std::string v = getenvString(a);
  return v.empty() ? getenvString(b) : v;
}

bool isLoopbackHost(std::string host) {
  host = asciiLower(host);
  if (host == "localhost" || host == "[::1]" || host == "::1") return true;
  if (host.ends_with(".localhost")) return true;
  // 127.0.0.0/8 written as a dotted quad.
  if (!host.starts_with("127.")) return false;
  int dots = 0;
  for (char c : host) {
    if (c == '.') {
      ++dots;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return dots == 3;
}

// Whether a header field of the caller's can be sent as it is: a token for
// a name, and a value without line breaks or other control characters
// (horizontal tabs aside).
bool validField(const std::string& name, const std::string& value) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c <= 0x20 || c >= 0x7f || c == ':') return false;
  }
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

// The parts of a URL that the client needs for one hop.
struct Target {
  std::string scheme;  // lower case
  std::string host;
  std::string port;
};

// Splits an absolute http or https URL; the error is the request error's
// cause.
Error parseTarget(const std::string& url, Target* out) {
  std::string scheme = asciiLower(schemeOf(url));
  if (scheme != "http" && scheme != "https") {
    return makeError("unsupported protocol scheme \"" + scheme + "\"");
  }
  if (url.compare(scheme.size() + 1, 3, "///") == 0 ||
      url.compare(scheme.size() + 1, 2, "//") != 0) {
    return makeError("no host in request URL");
  }
  CURLU* u = curl_url();
  if (!u) return makeError("out of memory");
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_PATH_AS_IS);
  Error err;
  if (rc == CURLUE_NO_HOST) {
    err = makeError("no host in request URL");
  } else if (rc != CURLUE_OK) {
    err = makeError(lowerFirst(curl_url_strerror(rc)));
  } else {
    char* part = nullptr;
    if (curl_url_get(u, CURLUPART_HOST, &part, 0) == CURLUE_OK) {
      out->host = part;
      curl_free(part);
    }
    part = nullptr;
    if (curl_url_get(u, CURLUPART_PORT, &part, CURLU_DEFAULT_PORT) ==
        CURLUE_OK) {
      out->port = part;
      curl_free(part);
    }
    out->scheme = scheme;
    if (out->host.empty()) err = makeError("no host in request URL");
  }
  curl_url_cleanup(u);
  return err;
}

// The proxy for a hop, from HTTP_PROXY / HTTPS_PROXY (either spelling, the
// upper-case one first); "" for none. Loopback hosts are never proxied, and
// HTTP_PROXY is not trusted in a CGI environment, where a request header can
// set it.
std::string proxyFor(const Target& t) {
  if (isLoopbackHost(t.host)) return "";
  if (t.scheme == "https") return firstEnv("HTTPS_PROXY", "https_proxy");
  if (!getenvString("REQUEST_METHOD").empty()) {
    return getenvString("http_proxy");
  }
  return firstEnv("HTTP_PROXY", "http_proxy");
}

// The system error named in libcurl's message for a failure: its text
// ("Connection reset by peer") or the "errno N" of the TLS layer; 0 for none.
// The message is written when the failure happens, while CURLINFO_OS_ERRNO
// may be overwritten by the clean-up that follows it (a failed close_notify
// leaves EPIPE).
long errnoInText(const std::string& text) {
  for (int code : {ECONNRESET, ECONNREFUSED, EHOSTUNREACH, ENETUNREACH, EPIPE,
                   ETIMEDOUT, ECONNABORTED}) {
    if (text.find(strerror(code)) != std::string::npos ||
        text.find(sysErrorText(code)) != std::string::npos) {
      return code;
    }
  }
  size_t at = text.rfind("errno ");
  if (at == std::string::npos) return 0;
  long n = 0;
  for (size_t i = at + 6; i < text.size() && n < 100000; ++i) {
    if (!isdigit(static_cast<unsigned char>(text[i]))) break;
    n = n * 10 + (text[i] - '0');
  }
  return n;
}

// `location` resolved against `base`, as a redirect target; "" when it does
// not parse.
std::string resolveReference(const std::string& base,
                             const std::string& location) {
  CURLU* u = curl_url();
  if (!u) return "";
  std::string out;
  const unsigned flags =
      CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE | CURLU_URLENCODE;
  if (curl_url_set(u, CURLUPART_URL, base.c_str(), CURLU_PATH_AS_IS) ==
          CURLUE_OK &&
      curl_url_set(u, CURLUPART_URL, location.c_str(), flags) == CURLUE_OK) {
    char* full = nullptr;
    if (curl_url_get(u, CURLUPART_URL, &full, 0) == CURLUE_OK) {
      out = full;
      curl_free(full);
    }
  }
  curl_url_cleanup(u);
  return out;
}

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    prepareCrypto();
    curl_global_init(CURL_GLOBAL_DEFAULT);
  });
}

}  // namespace

// ---------------------------------------------------------------------------
// Error kinds.

std::string RequestError::message() const {
  return op_ + " " + quoteText(url_) + ": " + cause_.message();
}

std::optional<bool> RequestError::timeout() const {
  return cause_ && cause_.node()->timeout().value_or(false);
}

std::string DNSError::message() const {
  return "lookup " + name_ + ": " + reason_;
}

std::string ConnError::message() const {
  return op_ + " " + addr_ + ": " + cause_.message();
}

std::optional<bool> ConnError::timeout() const {
  return cause_ && cause_.node()->timeout().value_or(false);
}

std::string redactURL(const std::string& url) {
  std::string scheme = schemeOf(url);
  size_t start = scheme.empty() ? 0 : scheme.size() + 1;
  if (url.compare(start, 2, "//") != 0) return url;
  start += 2;
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string::npos) end = url.size();
  size_t at = url.rfind('@', end - 1);
  if (at == std::string::npos || at < start) return url;
  // A user name alone may be a token: nothing of it is shown.
  return url.substr(0, start) + "***" + url.substr(at);
}

// ---------------------------------------------------------------------------
// Requests.

Result<HttpRequest> newRequest(std::string method, std::string url) {
  auto fail = [&](const std::string& reason) -> Result<HttpRequest> {
    return std::unexpected(
        makeError("parse " + quoteText(redactURL(url)) + ": " + reason));
  };
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) {
      return fail("invalid control character in URL");
    }
  }
  // Percent escapes must be complete, except in the query, which is sent as
  // written.
  size_t query = url.find('?');
  size_t fragment = url.find('#');
  for (size_t i = 0; i < url.size(); ++i) {
    if (url[i] != '%') continue;
    bool inQuery = query != std::string::npos && i > query &&
                   (fragment == std::string::npos || i < fragment);
    if (inQuery) continue;
    if (i + 2 >= url.size() || !isHex(url[i + 1]) || !isHex(url[i + 2])) {
      return fail("invalid URL escape \"" + url.substr(i, 3) + "\"");
    }
  }
  std::string scheme = schemeOf(url);
  if (scheme.empty()) {
    if (!url.empty() && url[0] == ':') return fail("missing protocol scheme");
    // A relative reference: its first path segment cannot hold a colon.
    size_t seg = url.find_first_of("/?#");
    if (url.substr(0, seg).find(':') != std::string::npos) {
      return fail("first path segment in URL cannot contain colon");
    }
  } else if (url.compare(scheme.size() + 1, 2, "//") == 0) {
    globalInit();
    CURLU* u = curl_url();
    if (!u) return fail("out of memory");
    CURLUcode rc = curl_url_set(
        u, CURLUPART_URL, url.c_str(),
        CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS | CURLU_NO_AUTHORITY);
    curl_url_cleanup(u);
    if (rc != CURLUE_OK) return fail(lowerFirst(curl_url_strerror(rc)));
  }
  if (method.empty()) method = "GET";
  return HttpRequest{std::move(method), std::move(url)};
}

// ---------------------------------------------------------------------------
// Responses.

namespace {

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
  if (!body_) body_ = std::make_unique<StringReader>("");
}

std::optional<std::string_view> headerValue(const HttpHeaders& headers,
                                            std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (key.size() == name.size() &&
        strncasecmp(key.data(), name.data(), name.size()) == 0) {
      return std::string_view(value);
    }
  }
  return std::nullopt;
}

std::string contentEncoding(const HttpHeaders& headers) {
  std::string codings;
  for (const auto& [key, value] : headers) {
    if (strcasecmp(key.c_str(), "Content-Encoding") != 0) continue;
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

bool HttpResponse::encoded() const {
  return isEncoded(contentEncoding(headers_));
}

HttpResponse::~HttpResponse() = default;

void HttpResponse::close() { body_ = std::make_unique<ClosedBody>(); }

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

// ---------------------------------------------------------------------------
// Retry-After.

namespace {

// Waits asked for are held at this, about 30 years, well within the range
// of any duration they become.
constexpr std::chrono::seconds kMaxRetryAfter{1'000'000'000};

// The number written with exactly the digits of `s`; nullopt when `s` is
// empty or holds anything else.
std::optional<int> digitsValue(std::string_view s) {
  if (s.empty() || s.size() > 4) return std::nullopt;
  int n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

// 1 for "Jan" ... 12 for "Dec"; 0 for anything else.
unsigned monthNumber(std::string_view name) {
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr",
                                                 "May", "Jun", "Jul", "Aug",
                                                 "Sep", "Oct", "Nov", "Dec"};
  for (unsigned i = 0; i < 12; ++i) {
    if (name == kMonths[i]) return i + 1;
  }
  return 0;
}

bool isDayName(std::string_view name, bool full) {
  static constexpr std::string_view kDays[] = {
      "Monday", "Tuesday",  "Wednesday", "Thursday",
      "Friday", "Saturday", "Sunday"};
  for (std::string_view day : kDays) {
    if (full ? name == day : name == day.substr(0, 3)) return true;
  }
  return false;
}

// The instant of a date and a time of day "HH:MM:SS" in UTC.
std::optional<std::chrono::sys_seconds> instant(int year, unsigned month,
                                                std::optional<int> day,
                                                std::string_view time) {
  if (!day || time.size() != 8 || time[2] != ':' || time[5] != ':') {
    return std::nullopt;
  }
  auto h = digitsValue(time.substr(0, 2)), m = digitsValue(time.substr(3, 2)),
       sec = digitsValue(time.substr(6, 2));
  if (!h || !m || !sec || *h > 23 || *m > 59 || *sec > 60) return std::nullopt;
  std::chrono::year_month_day date{std::chrono::year(year),
                                   std::chrono::month(month),
                                   std::chrono::day(unsigned(*day))};
  if (month == 0 || !date.ok()) return std::nullopt;
  return std::chrono::sys_days(date) + std::chrono::hours(*h) +
         std::chrono::minutes(*m) + std::chrono::seconds(*sec);
}

}  // namespace

// The three forms of an HTTP-date:
//   Sun, 06 Nov 1994 08:49:37 GMT     (the preferred one)
//   Sunday, 06-Nov-94 08:49:37 GMT    (obsolete, two-digit year)
//   Sun Nov  6 08:49:37 1994          (obsolete, as C's asctime writes)
std::optional<std::chrono::sys_seconds> parseHTTPDate(std::string_view v) {
  size_t comma = v.find(',');
  if (comma == std::string_view::npos) {
    if (v.size() != 24 || v[3] != ' ' || v[7] != ' ' || v[10] != ' ' ||
        v[19] != ' ' || !isDayName(v.substr(0, 3), false)) {
      return std::nullopt;
    }
    std::string_view day = v.substr(8, 2);
    if (day[0] == ' ') day.remove_prefix(1);
    auto year = digitsValue(v.substr(20, 4));
    if (!year) return std::nullopt;
    return instant(*year, monthNumber(v.substr(4, 3)), digitsValue(day),
                   v.substr(11, 8));
  }
  std::string_view rest = v.substr(comma + 1);
  if (rest.size() == 25 && isDayName(v.substr(0, comma), false) &&
      rest[0] == ' ' && rest[3] == ' ' && rest[7] == ' ' && rest[12] == ' ' &&
      rest.substr(21) == " GMT") {
    auto year = digitsValue(rest.substr(8, 4));
    if (!year) return std::nullopt;
    return instant(*year, monthNumber(rest.substr(4, 3)),
                   digitsValue(rest.substr(1, 2)), rest.substr(13, 8));
  }
  if (rest.size() == 23 && isDayName(v.substr(0, comma), true) &&
      rest[0] == ' ' && rest[3] == '-' && rest[7] == '-' && rest[10] == ' ' &&
      rest.substr(19) == " GMT") {
    auto yy = digitsValue(rest.substr(8, 2));
    if (!yy) return std::nullopt;
    return instant(*yy < 70 ? 2000 + *yy : 1900 + *yy,
                   monthNumber(rest.substr(4, 3)),
                   digitsValue(rest.substr(1, 2)), rest.substr(11, 8));
  }
  return std::nullopt;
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
    int64_t n = 0;
    for (char c : value) {
      n = n * 10 + (c - '0');
      if (n >= kMaxRetryAfter.count()) return kMaxRetryAfter;
    }
    return std::chrono::seconds(n);
  }
  auto date = parseHTTPDate(value);
  if (!date) return std::nullopt;
  // In whole seconds, which hold any date; rounded up.
  std::chrono::seconds wait =
      *date - std::chrono::floor<std::chrono::seconds>(now);
  return std::clamp(wait, std::chrono::seconds(0), kMaxRetryAfter);
}

// ---------------------------------------------------------------------------
// The client.

struct HttpClient::Impl {
  explicit Impl(HttpClientOptions o) : options(o) {
    globalInit();
    multi = curl_multi_init();
    share = curl_share_init();
    if (share)
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Impl() {
    if (multi) curl_multi_cleanup(multi);
    if (share) curl_share_cleanup(share);
  }

  // Runs all transfers until `ready()` holds (true) or the deadline passes
  // (false).
  bool drive(Clock::time_point deadline, const std::function<bool()>& ready);

  HttpClientOptions options;
  CURLM* multi = nullptr;
  CURLSH* share = nullptr;
};

namespace {

// One hop of a request: one easy handle in the client's multi handle.
class Transfer {
 public:
  Transfer(std::shared_ptr<HttpClient::Impl> client, std::string method,
           std::string url, Target target, const HttpRequest& request)
      : client_(std::move(client)),
        method_(std::move(method)),
        url_(std::move(url)),
        target_(std::move(target)),
        extraHeaders_(request.headers),
        compressed_(request.compressed) {
    errbuf_[0] = '\0';
  }
  ~Transfer() { release(); }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Configures the easy handle and adds it to the multi handle.
  Error start();
  // Removes the handle (closing its connection unless the transfer is done)
  // and frees it.
  void release();

  // Marks the transfer as finished with `rc`; called when libcurl reports it.
  void finish(CURLcode rc);

  bool done() const { return done_; }
  bool headersDone() const { return headersDone_; }
  size_t pending() const { return buf_.size() - pos_; }
  CURLcode result() const { return result_; }
  const std::string& url() const { return url_; }

  int statusCode() const;
  // The announced length of the last response's body, when it has one.
  std::optional<int64_t> contentLength() const;
  // The status text of the last response.
  std::string status() const;
  // The absolute URL to follow for a redirect, or "" when this response is
  // not one to follow.
  std::string redirectTarget() const;
  // The header fields of the last response, handed over.
  HttpHeaders takeHeaders() { return std::move(headers_); }

  // The caller begins to wait for the transfer: the stall limit counts from
  // now, or from when bytes last arrived while it waits.
  void waitFromNow() { quietSince_ = Clock::now(); }
  // Whether the transfer, set up and still running, has received nothing
  // for the client's stall limit while it was waited for.
  bool stalled() const;

  // Hands out buffered body bytes; resumes a paused transfer once the buffer
  // is empty.
  size_t take(char* out, size_t len);
  void resume();
  // From now on body bytes are dropped.
  void discardBody();

  // The failure of a finished transfer as an error of its kind.
  Error cause() const;

 private:
  static size_t onHeader(char* data, size_t size, size_t n, void* self);
  static size_t onWrite(char* data, size_t size, size_t n, void* self);
  static int onProgress(void* self, curl_off_t, curl_off_t, curl_off_t,
                        curl_off_t);
  static CURLcode onTLSContext(CURL* easy, void* sslContext, void* self);

  std::shared_ptr<HttpClient::Impl> client_;
  std::string method_, url_;
  Target target_;
  CURL* easy_ = nullptr;
  bool added_ = false;
  bool done_ = false;
  CURLcode result_ = CURLE_OK;
  char errbuf_[CURL_ERROR_SIZE];
  std::string proxy_, noProxy_, caFile_, caDir_;
  HttpHeaders extraHeaders_;
  bool compressed_ = true;
  curl_slist* headerList_ = nullptr;

  std::string statusLine_;
  std::string location_;
  HttpHeaders headers_;
  bool headersDone_ = false;

  // When the transfer was added, and since when it has been waited for
  // without receiving anything.
  Clock::time_point started_, quietSince_;

  std::string buf_;
  size_t pos_ = 0;
  bool paused_ = false;
  bool discard_ = false;
  size_t discarded_ = 0;

  std::optional<Clock::time_point> handshakeStarted_;
  bool handshakeTimedOut_ = false;
};

Error Transfer::start() {
  easy_ = curl_easy_init();
  if (!easy_) return makeError("out of memory");
  const HttpClientOptions& o = client_->options;
  proxy_ = proxyFor(target_);
  noProxy_ = firstEnv("NO_PROXY", "no_proxy");
  // No certificate authority is built into libcurl: HTTPS, to the server
  // or to a proxy, trusts what the environment or the system offers, and
  // fails at once when there is nothing.
  TrustStore trust = systemTrustStore();
  if (trust.empty() &&
      (target_.scheme == "https" || asciiLower(schemeOf(proxy_)) == "https")) {
    return noTrustStoreError();
  }
  caFile_ = std::move(trust.file);
  caDir_ = std::move(trust.dir);

  CURL* e = easy_;
  curl_easy_setopt(e, CURLOPT_URL, url_.c_str());
  curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(e, CURLOPT_PRIVATE, this);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf_);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!caFile_.empty()) {
    curl_easy_setopt(e, CURLOPT_CAINFO, caFile_.c_str());
    curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, caFile_.c_str());
  }
  if (!caDir_.empty()) {
    curl_easy_setopt(e, CURLOPT_CAPATH, caDir_.c_str());
    curl_easy_setopt(e, CURLOPT_PROXY_CAPATH, caDir_.c_str());
  }
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(o.connectTimeout.count()));
  curl_easy_setopt(e, CURLOPT_PROXY, proxy_.c_str());
  curl_easy_setopt(e, CURLOPT_NOPROXY, noProxy_.c_str());
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_USERAGENT, "lumbrel-trampoline");
  if (client_->share) curl_easy_setopt(e, CURLOPT_SHARE, client_->share);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::onWrite);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &Transfer::onProgress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, this);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &Transfer::onTLSContext);
  curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, this);
  // Compressed bodies are decoded by the client itself (fetch/decode.h), so
  // that a truncated or corrupt compressed stream is noticed; libcurl hands
  // out the bytes as sent.
  if (compressed_) {
    extraHeaders_.emplace_back("Accept-Encoding", kAcceptEncoding);
  }
  for (const auto& [name, value] : extraHeaders_) {
    std::string field = name + ": " + value;
    curl_slist* list = curl_slist_append(headerList_, field.c_str());
    if (list == nullptr) return makeError("out of memory");
    headerList_ = list;
  }
  if (headerList_ != nullptr) {
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headerList_);
  }
  if (method_ == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (method_ != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method_.c_str());
  }

  started_ = quietSince_ = Clock::now();
  CURLMcode mc = curl_multi_add_handle(client_->multi, e);
  if (mc != CURLM_OK) return makeError(curl_multi_strerror(mc));
  added_ = true;
  return Error();
}

void Transfer::release() {
  if (added_) curl_multi_remove_handle(client_->multi, easy_);
  added_ = false;
  if (easy_) curl_easy_cleanup(easy_);
  easy_ = nullptr;
  if (headerList_) curl_slist_free_all(headerList_);
  headerList_ = nullptr;
}

void Transfer::finish(CURLcode rc) {
  done_ = true;
  result_ = rc;
  // Done transfers leave the multi handle at once; a finished connection is
  // back in the pool already.
  if (added_) curl_multi_remove_handle(client_->multi, easy_);
  added_ = false;
}

size_t Transfer::onHeader(char* data, size_t size, size_t n, void* self) {
  auto* t = static_cast<Transfer*>(self);
  size_t len = size * n;
  t->quietSince_ = Clock::now();
  std::string_view line(data, len);
  size_t colon = line.find(':');
  if (line.starts_with("HTTP/")) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
      line.remove_suffix(1);
    }
    t->statusLine_ = std::string(line);
    t->location_.clear();
    t->headers_.clear();
    t->headersDone_ = false;
  } else if (colon != std::string_view::npos && colon > 0) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
      value.remove_prefix(1);
    }
    while (!value.empty() && (value.back() == '\n' || value.back() == '\r' ||
                              value.back() == ' ' || value.back() == '\t')) {
      value.remove_suffix(1);
    }
    std::string name(line.substr(0, colon));
    if (strcasecmp(name.c_str(), "location") == 0) {
      t->location_ = std::string(value);
    }
    t->headers_.emplace_back(std::move(name), std::string(value));
  } else if (line == "\r\n" || line == "\n") {
    // The end of a header block. Informational responses are followed by
    // the real one.
    int code = t->statusCode();
    if (code < 100 || code >= 200 || code == 101) t->headersDone_ = true;
  }
  return len;
}

size_t Transfer::onWrite(char* data, size_t size, size_t n, void* self) {
  auto* t = static_cast<Transfer*>(self);
  size_t len = size * n;
  t->quietSince_ = Clock::now();
  if (t->discard_) {
    t->discarded_ += len;
    return t->discarded_ > kDrainLimit ? 0 : len;
  }
  if (t->pending() > 0 && t->pending() + len > kBufferLimit) {
    t->paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  if (t->pos_ > 0) {
    t->buf_.erase(0, t->pos_);
    t->pos_ = 0;
  }
  t->buf_.append(data, len);
  return len;
}

int Transfer::onProgress(void* self, curl_off_t, curl_off_t, curl_off_t,
                         curl_off_t) {
  auto* t = static_cast<Transfer*>(self);
  if (!t->handshakeStarted_) return 0;
  curl_off_t preTransfer = 0;
  curl_easy_getinfo(t->easy_, CURLINFO_PRETRANSFER_TIME_T, &preTransfer);
  // The connection is not ready for the request: the handshake goes on.
  if (preTransfer == 0 && Clock::now() - *t->handshakeStarted_ >
                              t->client_->options.handshakeTimeout) {
    t->handshakeTimedOut_ = true;
    return 1;
  }
  return 0;
}

CURLcode Transfer::onTLSContext(CURL*, void*, void* self) {
  // libcurl sets up the TLS context once the connection below it (TCP, or a
  // proxy tunnel) is established, right before the handshake.
  auto* t = static_cast<Transfer*>(self);
  t->handshakeStarted_ = Clock::now();
  return CURLE_OK;
}

bool Transfer::stalled() const {
  const auto limit = client_->options.stallTimeout;
  if (limit <= std::chrono::milliseconds::zero() || done_ || paused_ ||
      !easy_) {
    return false;
  }
  // Until the request can be sent, the limits on setting up the connection
  // apply instead.
  curl_off_t preTransfer = 0;
  curl_easy_getinfo(easy_, CURLINFO_PRETRANSFER_TIME_T, &preTransfer);
  if (preTransfer == 0) return false;
  auto ready = started_ + std::chrono::microseconds(preTransfer);
  return Clock::now() - std::max(quietSince_, ready) >= limit;
}

int Transfer::statusCode() const {
  // "HTTP/1.1 404 Not Found": the three digits after the version.
  size_t sp = statusLine_.find(' ');
  if (sp == std::string::npos) return 0;
  size_t i = statusLine_.find_first_not_of(' ', sp);
  int code = 0;
  for (int k = 0; k < 3; ++k, ++i) {
    if (i >= statusLine_.size() || !isdigit((unsigned char)statusLine_[i])) {
      return 0;
    }
    code = code * 10 + (statusLine_[i] - '0');
  }
  return code;
}

std::optional<int64_t> Transfer::contentLength() const {
  curl_off_t length = -1;
  if (easy_) {
    curl_easy_getinfo(easy_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  }
  if (length < 0) return std::nullopt;
  return static_cast<int64_t>(length);
}

std::string Transfer::status() const {
  int code = statusCode();
  if (statusLine_.starts_with("HTTP/1.") ||
      statusLine_.starts_with("HTTP/0.")) {
    size_t sp = statusLine_.find(' ');
    size_t i = statusLine_.find_first_not_of(' ', sp);
    if (i != std::string::npos) {
      // The reason phrase is the server's own text and goes into messages,
      // the status line and the trace: escaped here, once, when it holds
      // anything a terminal would act on.
      std::string_view rest = std::string_view(statusLine_).substr(i);
      size_t end = rest.find(' ');
      if (end == std::string_view::npos) return displayText(rest);
      return displayText(rest.substr(0, end)) + " " +
             displayText(rest.substr(end + 1));
    }
  }
  // Later versions have no reason phrase.
  return statusText(code);
}

std::string Transfer::redirectTarget() const {
  switch (statusCode()) {
    case 301:
    case 302:
    case 303:
    case 307:
    case 308:
      break;
    default:
      return "";
  }
  if (location_.empty()) return "";
  return resolveReference(url_, location_);
}

size_t Transfer::take(char* out, size_t len) {
  size_t n = std::min(len, pending());
  memcpy(out, buf_.data() + pos_, n);
  pos_ += n;
  if (pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  }
  return n;
}

void Transfer::resume() {
  if (!paused_ || done_ || !easy_) return;
  paused_ = false;
  // May deliver the held-back bytes through onWrite right away.
  curl_easy_pause(easy_, CURLPAUSE_CONT);
}

void Transfer::discardBody() {
  discard_ = true;
  buf_.clear();
  pos_ = 0;
  resume();
}

Error Transfer::cause() const {
  std::string text = errbuf_[0] ? errbuf_ : curl_easy_strerror(result_);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
    text.pop_back();
  }
  text = lowerFirst(text);
  long err = errnoInText(text);
  if (err == 0 && result_ == CURLE_COULDNT_CONNECT && easy_) {
    // A failed connect leaves its errno out of the message.
    curl_easy_getinfo(easy_, CURLINFO_OS_ERRNO, &err);
  }

  std::string addr;
  char* ip = nullptr;
  long port = 0;
  if (easy_ && curl_easy_getinfo(easy_, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK &&
      ip && *ip) {
    curl_easy_getinfo(easy_, CURLINFO_PRIMARY_PORT, &port);
    addr = strchr(ip, ':') ? "[" + std::string(ip) + "]" : std::string(ip);
    addr += ":" + std::to_string(port);
  } else {
    addr = target_.host + ":" + target_.port;
  }
  auto conn = [&](const char* op) -> Error {
    if (err == 0) return makeError(text);
    return newError<ConnError>(op, addr, sysError(static_cast<int>(err)));
  };

  // A TLS connection that ends without its closing alert.
  bool tlsEOF = text.find("unexpected eof while reading") != std::string::npos;

  switch (result_) {
    case CURLE_OK:
      return Error();
    case CURLE_ABORTED_BY_CALLBACK:
      if (handshakeTimedOut_) {
        return newError<TimeoutError>("TLS handshake timeout");
      }
      return makeError(text);
    case CURLE_GOT_NOTHING:
      return errEOF();
    case CURLE_PARTIAL_FILE:
      return errUnexpectedEOF();
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: {
      DNSError::Flags flags;
      flags.notFound = true;
      std::string name = target_.host;
      if (result_ == CURLE_COULDNT_RESOLVE_PROXY) {
        // "could not resolve proxy: NAME"
        size_t colon = text.rfind(": ");
        if (colon != std::string::npos) name = text.substr(colon + 2);
      }
      return newError<DNSError>(name, "no such host", flags);
    }
    case CURLE_OPERATION_TIMEDOUT:
      if (text.starts_with("resolving")) {
        DNSError::Flags flags;
        flags.timedOut = true;
        return newError<DNSError>(target_.host, text, flags);
      }
      return newError<TimeoutError>(text);
    case CURLE_COULDNT_CONNECT:
      return conn("dial");
    case CURLE_SEND_ERROR:
      return conn("write");
    case CURLE_RECV_ERROR:
      if (tlsEOF) return headersDone_ ? errUnexpectedEOF() : errEOF();
      return conn("read");
    case CURLE_SSL_CONNECT_ERROR:
      if (tlsEOF) return errEOF();
      if (err != 0) return conn("read");
      return makeError("tls: " + text);
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return makeError("tls: failed to verify certificate: " + text);
    default:
      return makeError(text);
  }
}

}  // namespace

bool HttpClient::Impl::drive(Clock::time_point deadline,
                             const std::function<bool()>& ready) {
  for (;;) {
    int running = 0;
    curl_multi_perform(multi, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      void* p = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &p);
      CURLcode rc = msg->data.result;
      if (p) static_cast<Transfer*>(p)->finish(rc);
    }
    if (ready()) return true;
    auto now = Clock::now();
    if (now >= deadline) return false;
    auto wait = kMaxPoll;
    long curlWait = -1;
    curl_multi_timeout(multi, &curlWait);
    if (curlWait >= 0)
      wait = std::min(wait, std::chrono::milliseconds(curlWait));
    auto toDeadline =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    wait = std::min(wait, toDeadline);
    if (wait.count() > 0) {
      curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait.count()),
                      nullptr);
    }
  }
}

namespace {

Error deadlineError() {
  return newError<TimeoutError>("context deadline exceeded");
}

// "transfer stalled: nothing received for 30s" (or "for 500ms").
Error stallError(std::chrono::milliseconds limit) {
  std::string span = limit.count() % 1000 == 0
                         ? std::to_string(limit.count() / 1000) + "s"
                         : std::to_string(limit.count()) + "ms";
  return newError<TimeoutError>("transfer stalled: nothing received for " +
                                span);
}

// The body of a response: reads drive the transfer.
class BodyReader : public Reader {
 public:
  BodyReader(std::shared_ptr<HttpClient::Impl> client,
             std::unique_ptr<Transfer> t, Clock::time_point deadline)
      : client_(std::move(client)), t_(std::move(t)), deadline_(deadline) {}

  Result<size_t> read(char* buf, size_t len) override {
    if (failed_) return std::unexpected(failed_);
    if (len == 0) return 0;
    if (t_->pending() == 0 && !t_->done()) {
      t_->resume();
      t_->waitFromNow();
      Transfer* t = t_.get();
      if (!client_->drive(deadline_, [t] {
            return t->pending() > 0 || t->done() || t->stalled();
          })) {
        t_->release();
        failed_ = deadlineError();
        return std::unexpected(failed_);
      }
      if (t_->pending() == 0 && !t_->done()) {
        t_->release();
        failed_ = stallError(client_->options.stallTimeout);
        return std::unexpected(failed_);
      }
    }
    if (t_->pending() > 0) {
      size_t n = t_->take(buf, len);
      if (t_->pending() == 0) t_->resume();
      return n;
    }
    if (t_->result() == CURLE_OK) return 0;
    failed_ = t_->cause();
    return std::unexpected(failed_);
  }

 private:
  std::shared_ptr<HttpClient::Impl> client_;
  std::unique_ptr<Transfer> t_;
  Clock::time_point deadline_;
  Error failed_;
};

}  // namespace

HttpClient::HttpClient(HttpClientOptions options)
    : impl_(std::make_shared<Impl>(options)) {}

HttpClient::~HttpClient() = default;

Result<std::unique_ptr<HttpResponse>> HttpClient::send(
    const HttpRequest& request, Clock::time_point deadline) {
  std::string method = request.method.empty() ? "GET" : request.method;
  std::string url = request.url;
  const std::string op = opName(method);
  for (const auto& [name, value] : request.headers) {
    if (!validField(name, value)) {
      return std::unexpected(newError<RequestError>(
          op, redactURL(url),
          makeError("invalid header field " + quoteText(name))));
    }
  }
  for (int hop = 0;; ++hop) {
    auto fail = [&](Error cause) -> Result<std::unique_ptr<HttpResponse>> {
      return std::unexpected(
          newError<RequestError>(op, redactURL(url), std::move(cause)));
    };
    if (!impl_->multi) return fail(makeError("out of memory"));
    Target target;
    if (Error e = parseTarget(url, &target)) return fail(e);
    auto t = std::make_unique<Transfer>(impl_, method, url, target, request);
    if (Error e = t->start()) return fail(e);
    Transfer* tp = t.get();
    if (!impl_->drive(deadline, [tp] {
          return tp->headersDone() || tp->done() || tp->stalled();
        })) {
      return fail(deadlineError());
    }
    if (!t->headersDone() && !t->done()) {
      return fail(stallError(impl_->options.stallTimeout));
    }
    if (!t->headersDone()) {
      // No response at all; a transfer that ended with CURLE_OK here got no
      // headers either.
      Error cause = t->cause();
      return fail(cause ? cause : errEOF());
    }
    std::string next = t->redirectTarget();
    if (next.empty()) {
      int code = t->statusCode();
      std::string status = t->status();
      std::optional<int64_t> length = t->contentLength();
      HttpHeaders headers = t->takeHeaders();
      std::unique_ptr<Reader> body =
          std::make_unique<BodyReader>(impl_, std::move(t), deadline);
      // A body sent with a content coding is handed out decoded.
      const std::string coding = contentEncoding(headers);
      if (isEncoded(coding) && method != "HEAD" && code != 204 && code != 304) {
        body = newDecodingReader(coding, std::move(body), redactURL(url));
      }
      HttpRequest last = request;
      last.method = method;
      last.url = url;
      return std::make_unique<HttpResponse>(code, std::move(status),
                                            std::move(last), std::move(body),
                                            length, std::move(headers));
    }
    // A redirect may not take the request off HTTPS: what follows would
    // travel unprotected and could be changed on the way.
    if (target.scheme == "https" && asciiLower(schemeOf(next)) != "https") {
      return fail(makeError("refusing redirect from https to " +
                            quoteText(redactURL(next))));
    }
    int code = t->statusCode();
    if (hop >= impl_->options.maxRedirects) {
      url = next;
      return fail(makeError("stopped after " +
                            std::to_string(impl_->options.maxRedirects) +
                            " redirects"));
    }
    // Read what there is of the redirect's body so that its connection can
    // serve the next hop; failures here do not matter, and a body that
    // stalls only costs the connection.
    t->discardBody();
    t->waitFromNow();
    if (!impl_->drive(deadline, [tp] { return tp->done() || tp->stalled(); })) {
      return fail(deadlineError());
    }
    t.reset();
    if ((code == 301 || code == 302 || code == 303) && method != "GET" &&
        method != "HEAD") {
      method = "GET";
    }
    url = next;
  }
}

}  // namespace lumbrel
