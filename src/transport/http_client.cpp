// The HTTP client over libcurl's multi interface. This is the only file that
// talks to libcurl.
//
// One multi handle per client holds the connection pool; every hop of a
// request (redirects are followed here, not by libcurl) is a fresh easy
// handle added to it. Callers drive the transfers: `send` runs them until the
// final response's headers are in, and each body read runs them until bytes
// are buffered. The write callback pauses the transfer once a bounded buffer
// is full, so a body is never held whole.
#include "transport/http_client.h"

#include <curl/curl.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <string_view>

#include "base/crypto.h"
#include "base/field.h"
#include "base/quote.h"
#include "base/trace.h"
#include "http/decode.h"
#include "http/http_status.h"
#include "http/response_head.h"
#include "http/url.h"
#include "transport/credentials.h"
#include "transport/curl_error.h"
#include "transport/trust.h"

namespace lumbrel {
namespace {

using Clock = HttpClient::Clock;

// libcurl's receive buffer: a large body arrives in fewer, larger reads
// of the socket, and so with fewer system calls.
constexpr long kReceiveBuffer = 256 * 1024;
// Body bytes buffered per transfer before it is paused; libcurl hands over
// at most its receive buffer at a time on top of this.
constexpr size_t kBufferLimit = 256 * 1024;
// Body bytes of a redirect response read (and dropped) so that its
// connection can be reused; a longer body closes the connection.
constexpr size_t kDrainLimit = 64 * 1024;
// Longest wait for socket activity, so that the handshake limit is checked
// while nothing arrives.
constexpr std::chrono::milliseconds kMaxPoll{250};

// "Get" for "GET": the method with only its first letter in capitals.
std::string opName(const std::string& method) {
  std::string op = asciiLower(method);
  if (!op.empty() && op[0] >= 'a' && op[0] <= 'z') op[0] = char(op[0] - 32);
  return op;
}

// Whether a header field of the caller's can be sent as it is: a token for
// a name, and a value that sendableFieldValue accepts.
bool validField(const std::string& name, const std::string& value) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c <= 0x20 || c >= 0x7f || c == ':') return false;
  }
  return sendableFieldValue(value);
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
  auto scheme = targetScheme(url);
  if (!scheme) return scheme.error();
  CURLU* u = curl_url();
  if (!u) return makeError("out of memory");
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_PATH_AS_IS);
  Error err;
  if (rc == CURLUE_NO_HOST) {
    err = noHostError();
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
    out->scheme = *scheme;
    if (out->host.empty()) err = noHostError();
  }
  curl_url_cleanup(u);
  return err;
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

// Whether `url` carries user information, which libcurl sends itself.
bool hasUserInfo(const std::string& url) {
  size_t start = 0, end = 0;
  return authorityOf(url, start, end) && url.find('@', start) < end;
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
// Requests.

Result<HttpRequest> newRequest(std::string method, std::string url) {
  auto fail = [&](const std::string& reason) -> Result<HttpRequest> {
    return std::unexpected(
        makeError("parse " + quoteText(redactURL(url)) + ": " + reason));
  };
  bool hasAuthority = false;
  if (std::string problem = urlTextProblem(url, hasAuthority);
      !problem.empty()) {
    return fail(problem);
  }
  if (hasAuthority) {
    // Refused before anything is looked up: the parser would take part of
    // what is meant as user information for the host.
    if (std::string problem = userInfoProblem(url); !problem.empty()) {
      return fail(problem);
    }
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
  bool headersDone() const { return head_.done; }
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
  HttpHeaders takeHeaders() { return std::move(head_.headers); }
  // With the trace timed, tells how long setting up a new connection took,
  // when the transfer made one.
  void traceConnection() const;

  // The caller begins to wait for the transfer: the stall limit counts from
  // now, or from when bytes last arrived while it waits.
  void waitFromNow() { quietSince_ = Clock::now(); }
  // Whether the transfer, set up and still running, has received nothing
  // for the client's stall limit while it was waited for.
  bool stalled() const;

  // Hands out buffered body bytes; resumes a paused transfer once the buffer
  // is empty.
  size_t take(char* out, size_t len);
  // While nothing is buffered, body bytes that arrive go to `out` first (up
  // to `len`), and only what does not fit to the buffer, until
  // endDirect(), which tells how many went to `out`. Saves a copy per
  // byte of a large body.
  void beginDirect(char* out, size_t len);
  size_t endDirect();
  size_t delivered() const { return directFilled_; }
  void resume();
  // From now on body bytes are dropped.
  void discardBody();

  // The failure of a finished transfer as an error of its kind.
  Error cause() const;

  // For a 401 or 403: which credentials were sent to the server, or where
  // none were found; "" otherwise.
  std::string credentialNote() const;
  bool credentialsSent() const { return !credentialSource_.empty(); }

 private:
  // Looks up the credentials of the hop's server for the transfer to
  // carry; fails when looking them up fails.
  Result<const ServerCredentials*> findCredentials();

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
  // Where the credentials sent came from, as messages name it; where none
  // were found; whether the hop may carry none (plain http to another
  // host than this machine).
  std::string credentialSource_, credentialSearched_;
  bool credentialsBarred_ = false;

  ResponseHead head_;

  // When the transfer was added, and since when it has been waited for
  // without receiving anything.
  Clock::time_point started_, quietSince_;

  std::string buf_;
  size_t pos_ = 0;
  char* direct_ = nullptr;
  size_t directLen_ = 0, directFilled_ = 0;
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
  proxy_ = proxyFor(target_.scheme, target_.host);
  noProxy_ = noProxyHosts();
  // A proxy whose user information is ambiguous is never handed to
  // libcurl, which would look part of it up as the proxy's host: a request
  // that would go through it is refused.
  if (std::string problem = userInfoProblem(proxyURL(proxy_));
      !proxy_.empty() && !problem.empty()) {
    if (!noProxyMatches(noProxy_, target_.host)) {
      return makeError("proxy " + proxyShown(proxy_) + ": " + problem);
    }
    proxy_.clear();
  }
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
  auto credentials = findCredentials();
  if (!credentials) return credentials.error();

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
  // Credentials of the server are for the server: never for a host that a
  // redirect names (redirects are followed here anyway, each hop with its
  // own server's), and header fields never go to a proxy.
  curl_easy_setopt(e, CURLOPT_UNRESTRICTED_AUTH, 0L);
  curl_easy_setopt(e, CURLOPT_HEADEROPT, CURLHEADER_SEPARATE);
  if (const ServerCredentials* c = *credentials) {
    if (c->basic) {
      curl_easy_setopt(e, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
      curl_easy_setopt(e, CURLOPT_USERNAME, c->basic->login.c_str());
      curl_easy_setopt(e, CURLOPT_PASSWORD, c->basic->password.c_str());
    }
    for (const auto& [name, value] : c->fields) {
      std::string field = name + ": " + value;
      curl_slist* list = curl_slist_append(headerList_, field.c_str());
      if (list == nullptr) return makeError("out of memory");
      headerList_ = list;
    }
  }
  if (client_->share) curl_easy_setopt(e, CURLOPT_SHARE, client_->share);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kReceiveBuffer);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::onWrite);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &Transfer::onProgress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, this);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &Transfer::onTLSContext);
  curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, this);
  // Compressed bodies are decoded by the client itself (http/decode.h), so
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

Result<const ServerCredentials*> Transfer::findCredentials() {
  if (hasUserInfo(url_)) {
    credentialSource_ = "the URL";
    return nullptr;
  }
  const auto& store = client_->options.credentials;
  if (!store) return nullptr;
  // Over plain http anyone on the way, a proxy included, reads them: sent
  // only over https, or to this machine, which no proxy stands before.
  if (target_.scheme != "https" && !isLoopbackHost(target_.host)) {
    credentialsBarred_ = true;
    return nullptr;
  }
  auto found = store->lookup(target_.scheme, target_.host, target_.port, url_);
  if (!found) return found;
  credentialSource_ = (*found)->source;
  credentialSearched_ = (*found)->searched;
  return found;
}

std::string Transfer::credentialNote() const {
  const int code = statusCode();
  if (code != 401 && code != 403) return "";
  const bool defaultPort =
      (target_.scheme == "https" && target_.port == "443") ||
      (target_.scheme == "http" && target_.port == "80");
  const std::string server =
      defaultPort ? target_.host : target_.host + ":" + target_.port;
  const std::string status = "(" + std::to_string(code) + ")";
  if (!credentialSource_.empty()) {
    return "credentials from " + credentialSource_ + " for " + server +
           " were refused " + status;
  }
  if (code == 401) {
    if (credentialsBarred_) {
      return server + " requires credentials " + status +
             "; none are sent over plain http but to this machine: use https";
    }
    if (!credentialSearched_.empty()) {
      return server + " requires credentials " + status + "; none found in " +
             credentialSearched_;
    }
    return "";
  }
  // A 403 to a request without credentials: the server's answer comes
  // first.
  if (credentialsBarred_) {
    return "no credentials are sent to " + server +
           " over plain http: use https";
  }
  if (!credentialSearched_.empty()) {
    return "no credentials for " + server + " found in " + credentialSearched_;
  }
  return "";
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
  takeHeadLine(t->head_, std::string_view(data, len));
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
  size_t direct = 0;
  if (t->direct_ != nullptr && t->pending() == 0) {
    direct = std::min(len, t->directLen_ - t->directFilled_);
    memcpy(t->direct_ + t->directFilled_, data, direct);
    t->directFilled_ += direct;
    if (direct == len) return len;
    data += direct;
    len -= direct;
  }
  if (direct == 0 && t->pending() > 0 && t->pending() + len > kBufferLimit) {
    t->paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  if (t->pos_ > 0) {
    t->buf_.erase(0, t->pos_);
    t->pos_ = 0;
  }
  t->buf_.append(data, len);
  return direct + len;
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

void Transfer::traceConnection() const {
  if (!trace::timed() || !easy_) return;
  long made = 0;
  curl_off_t connected = 0, handshaken = 0;
  curl_easy_getinfo(easy_, CURLINFO_NUM_CONNECTS, &made);
  if (made <= 0) return;
  curl_easy_getinfo(easy_, CURLINFO_CONNECT_TIME_T, &connected);
  curl_easy_getinfo(easy_, CURLINFO_APPCONNECT_TIME_T, &handshaken);
  std::string text = "connected to " + target_.host + ":" + target_.port +
                     " in " + trace::preciseMillis(connected / 1e6);
  if (handshaken > 0) {
    text += ", TLS handshake " +
            trace::preciseMillis((handshaken - connected) / 1e6);
  }
  trace::line(text);
}

int Transfer::statusCode() const { return statusCodeOf(head_.statusLine); }

std::optional<int64_t> Transfer::contentLength() const {
  curl_off_t length = -1;
  if (easy_) {
    curl_easy_getinfo(easy_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  }
  if (length < 0) return std::nullopt;
  return static_cast<int64_t>(length);
}

std::string Transfer::status() const { return statusTextOf(head_.statusLine); }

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
  if (head_.location.empty()) return "";
  return resolveReference(url_, head_.location);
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

void Transfer::beginDirect(char* out, size_t len) {
  direct_ = out;
  directLen_ = len;
  directFilled_ = 0;
}

size_t Transfer::endDirect() {
  size_t n = directFilled_;
  direct_ = nullptr;
  directLen_ = directFilled_ = 0;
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

// libcurl's result codes in the groups that fail in different ways.
CurlOutcome::Kind outcomeKind(CURLcode rc) {
  using Kind = CurlOutcome::Kind;
  switch (rc) {
    case CURLE_OK:
      return Kind::kOK;
    case CURLE_ABORTED_BY_CALLBACK:
      return Kind::kAborted;
    case CURLE_GOT_NOTHING:
      return Kind::kGotNothing;
    case CURLE_PARTIAL_FILE:
      return Kind::kPartialFile;
    case CURLE_COULDNT_RESOLVE_HOST:
      return Kind::kResolveHost;
    case CURLE_COULDNT_RESOLVE_PROXY:
      return Kind::kResolveProxy;
    case CURLE_OPERATION_TIMEDOUT:
      return Kind::kTimedOut;
    case CURLE_COULDNT_CONNECT:
      return Kind::kConnect;
    case CURLE_SEND_ERROR:
      return Kind::kSend;
    case CURLE_RECV_ERROR:
      return Kind::kRecv;
    case CURLE_SSL_CONNECT_ERROR:
      return Kind::kTLSConnect;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return Kind::kTLSVerify;
    default:
      return Kind::kOther;
  }
}

Error Transfer::cause() const {
  CurlOutcome o;
  o.kind = outcomeKind(result_);
  o.code = static_cast<int>(result_);
  o.text = errbuf_[0] ? errbuf_ : curl_easy_strerror(result_);
  while (!o.text.empty() && (o.text.back() == '\n' || o.text.back() == '\r')) {
    o.text.pop_back();
  }
  o.text = lowerFirst(o.text);
  if (easy_) curl_easy_getinfo(easy_, CURLINFO_OS_ERRNO, &o.osErrno);
  char* ip = nullptr;
  long port = 0;
  if (easy_ && curl_easy_getinfo(easy_, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK &&
      ip && *ip) {
    curl_easy_getinfo(easy_, CURLINFO_PRIMARY_PORT, &port);
    // Built by appending: g++ 12 warns falsely (-Wrestrict) on a literal
    // added to a temporary string.
    const bool v6 = strchr(ip, ':') != nullptr;
    o.addr.clear();
    if (v6) o.addr += '[';
    o.addr += ip;
    if (v6) o.addr += ']';
    o.addr += ':';
    o.addr += std::to_string(port);
  } else {
    o.addr = target_.host + ":" + target_.port;
  }
  o.host = target_.host;
  if (!proxy_.empty() && !noProxyMatches(noProxy_, target_.host)) {
    o.proxy = proxyShown(proxy_);
  }
  o.handshakeTimedOut = handshakeTimedOut_;
  o.headersDone = head_.done;
  return curlFailure(o);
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
      t_->beginDirect(buf, len);
      t_->resume();
      t_->waitFromNow();
      Transfer* t = t_.get();
      const bool driven = client_->drive(deadline_, [t] {
        return t->delivered() > 0 || t->pending() > 0 || t->done() ||
               t->stalled();
      });
      if (size_t n = t_->endDirect(); n > 0) {
        *received_ += static_cast<int64_t>(n);
        return n;
      }
      if (!driven) {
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
      *received_ += static_cast<int64_t>(n);
      return n;
    }
    if (t_->result() == CURLE_OK) return 0;
    failed_ = t_->cause();
    return std::unexpected(failed_);
  }

  // The bytes read so far, as they came.
  std::shared_ptr<const int64_t> received() const { return received_; }

 private:
  std::shared_ptr<HttpClient::Impl> client_;
  std::unique_ptr<Transfer> t_;
  Clock::time_point deadline_;
  Error failed_;
  std::shared_ptr<int64_t> received_ = std::make_shared<int64_t>(0);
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
    t->traceConnection();
    std::string next = t->redirectTarget();
    if (next.empty()) {
      int code = t->statusCode();
      std::string status = t->status();
      std::optional<int64_t> length = t->contentLength();
      HttpHeaders headers = t->takeHeaders();
      std::string credentialNote = t->credentialNote();
      const bool credentialsSent = t->credentialsSent();
      auto raw = std::make_unique<BodyReader>(impl_, std::move(t), deadline);
      std::shared_ptr<const int64_t> received = raw->received();
      std::unique_ptr<Reader> body = std::move(raw);
      // A body sent with a content coding is handed out decoded.
      const std::string coding = contentEncoding(headers);
      if (isEncoded(coding) && method != "HEAD" && code != 204 && code != 304) {
        body = newDecodingReader(coding, std::move(body), redactURL(url));
      }
      HttpRequest last = request;
      last.method = method;
      last.url = url;
      auto response = std::make_unique<HttpResponse>(
          code, std::move(status), std::move(last), std::move(body), length,
          std::move(headers));
      response->countReceived(std::move(received));
      response->setCredentialNote(std::move(credentialNote), credentialsSent);
      return response;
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
