/*
 * Holds the steps that download runs have in common: the retry policy, the wait for a turn, the
 * requests, and the sorting of failures into transient and final. GET and HEAD requests both pass
 * through sendMethod, which refuses them offline, sends them over one shared client and marks what
 * went wrong. What one attempt teaches the next is kept by the caller, in the RunAsk that
 * bodyError changes and the last failure that keepFailure updates. The client lives from the first
 * request until closeDownloads.
 */
#include "fetch/download_run.h"

#include <stdlib.h>

#include "base/quote.h"
#include "base/settings.h"
#include "base/trace.h"
#include "fetch/fetch.h"
#include "http/decode.h"
#include "http/http_status.h"
#include "http/url.h"
#include "term/progress.h"
#include "transport/credentials.h"
#include "transport/curl_error.h"
#include "transport/net.h"

namespace lumbrel {
namespace {

// An error that the base URL itself causes. Its message is its cause's.
class BaseURLFault : public ErrorNode {
 public:
  explicit BaseURLFault(Error err) : err_(std::move(err)) {}
  std::string message() const override { return err_.message(); }
  // Handing on the wrapped error keeps a retry mark beneath this one within reach of tests of
  // kind.
  Error cause() const override { return err_; }

 private:
  Error err_;
};

// Whether a request that got no response failed because of the URL's
// scheme or host part, or because the server does not speak TLS where the
// URL asks for it.
bool urlAtFault(const Error& err) {
  if (as<TargetError>(err) != nullptr) return true;
  auto* failed = as<CurlError>(err);
  // Other transport failures may lie with the network or the server, so they do not count against
  // the URL.
  return failed != nullptr && failed->peerNotTLS();
}

// The end of a run at its time limit, with the failure of its last
// attempt. Still the deadline error (its cause), for every test of kind.
class GaveUp : public ErrorNode {
 public:
  GaveUp(Error deadline, Error last)
      : deadline_(std::move(deadline)), last_(std::move(last)) {}
  std::string message() const override {
    return deadline_.message() + " (last attempt: " + last_.message() + ")";
  }
  // Only the deadline is the cause. The last attempt's failure appears in the message alone, so
  // its kind, such as a retry mark, does not become the run's.
  Error cause() const override { return deadline_; }

 private:
  Error deadline_, last_;
};

// How long a download may receive nothing before its attempt fails as a
// time-out, to be retried. Test builds may shorten it through the
// environment.
std::chrono::milliseconds stallTimeout() {
  // Read when client() builds the client, so a change made later has no effect until
  // closeDownloads has dropped it.
  if (auto ms = settings::testDelay("LUMBREL_TEST_STALL_TIMEOUT_MS")) {
    return *ms;
  }
  return std::chrono::seconds(LUMBREL_STALL_TIMEOUT_S);
}

// Where the credentials of private servers come from: NETRC or ~/.netrc,
// and LUMBREL_CREDENTIAL_HELPER. Nothing is read here; the store reads
// them when a request to a server first needs them.
std::shared_ptr<CredentialStore> credentialStore() {
  CredentialSources sources;
  // A file named by the settings replaces the one in the home directory; the two are not merged.
  if (auto file = settings::netrcFile()) {
    sources.netrc = *file;
    sources.netrcShown = displayText(*file);
  } else if (auto home = settings::homeNetrc()) {
    sources.netrc = *home;
    sources.netrcShown = "~/.netrc";
  }
  sources.helper = settings::credentialHelper();
  if (auto ms =
          settings::testDelay("LUMBREL_TEST_CREDENTIAL_HELPER_TIMEOUT_MS")) {
    sources.helperLimit = *ms;
  }
  return std::make_shared<CredentialStore>(std::move(sources));
}

// The client of every download, made on first use and kept until
// closeDownloads().
HttpClient* downloadClient = nullptr;

HttpClient& client() {
  if (downloadClient == nullptr) {
    downloadClient = new HttpClient(
        {.stallTimeout = stallTimeout(), .credentials = credentialStore()});
  }
  return *downloadClient;
}

// The request bound: the time left in the run's scope.
HttpClient::Clock::time_point requestDeadline(const retry::Scope& scope) {
  // A scope without a deadline gives the latest time point there is, which leaves the request
  // unbounded by the run.
  return scope.deadline().value_or(HttpClient::Clock::time_point::max());
}

}  // namespace

Result<retry::Policy> runPolicy() {
  // A time limit that cannot be taken from the settings ends the run here, before any request.
  auto timeout = downloadTimeout();
  if (!timeout) return std::unexpected(timeout.error());
  retry::Policy policy = retry::downloadPolicy;
  policy.Timeout = *timeout;
  retry::TimerSource after = retry::steadyAfter;
  if (progress::enabled()) after = progress::statusAfter;
  if (trace::on()) {
    // The timer is chosen first and captured by value, since the policy outlives this function.
    // The trace thus wraps whichever timer was picked, and the status line keeps working with the
    // trace on.
    policy.After = [after](retry::Duration d) {
      trace::line("next attempt in " +
                  trace::millis(std::chrono::duration<double>(d).count()));
      return after(d);
    };
  } else {
    policy.After = after;
  }
  // Comes last so that it overrides the limit set above.
  if (auto ms = settings::testDelay("LUMBREL_TEST_RUN_TIMEOUT_MS")) {
    policy.Timeout = *ms;
  }
  return policy;
}

Error withLastAttempt(Error err, const Error& last) {
  // The error stays as it is unless the time limit ended the run and a different failure came
  // before. When `err` is `last` itself, wrapping it would only tell the same failure twice.
  if (!err || !last || err == last || !is(err, retry::errDeadlineExceeded())) {
    return err;
  }
  trace::line("giving up: the time limit has passed");
  return newError<GaveUp>(std::move(err), last);
}

void attemptFailed(const Error& err) {
  progress::failed(err);
  if (!err || !trace::on()) return;
  // These marks decide only the wording of the trace line; nothing is retried from here.
  bool again = as<retry::ErrRetry>(err) != nullptr ||
               as<retry::ErrRestart>(err) != nullptr;
  trace::line(std::string(again ? "transient failure, retrying: "
                                : "final failure, not retried: ") +
              err.message());
}

void keepFailure(Error& last, const Error& err, const retry::Scope& scope) {
  // If attempt 1 fails with a 503 and the time limit cuts off attempt 2, the 503 stays. With no
  // earlier failure the cut-off one is kept, and an empty `err` in a scope still running clears
  // `last`.
  if (err && last && scope.ended()) return;
  last = err;
}

retry::Duration runLimit(const retry::Policy& policy) {
  // A timeout of zero or less means no limit.
  return policy.Timeout > retry::Duration::zero() ? policy.Timeout
                                                  : retry::kMaxDuration;
}

std::unique_ptr<DownloadTurn> awaitTurn(cache& c, const std::string& what,
                                        const retry::Scope& run,
                                        const std::function<bool()>& arrived) {
  auto deadline = run.deadline().value_or(retry::TimePoint::max());
  // The callback may run many times during the wait: the trace gets one line, the status line is
  // refreshed at each call.
  bool told = false;
  return c.awaitTurn(what, deadline, [&] {
    if (!told) {
      trace::line(what + ": another process downloads it; waiting");
      told = true;
    }
    progress::waitingForOther();
    // An empty `arrived` is allowed and never ends the wait early.
    return arrived && arrived();
  });
}

Error waitedTooLong(const std::string& label) {
  return annotate(label + ": waiting for another download of it",
                  retry::errDeadlineExceeded());
}

Error bodyError(const Error& err, RunAsk& ask) {
  if (as<DecodeError>(err) == nullptr) return netRetriableError(err);
  // A decoding failure is retried at most once for each RunAsk: the first clears `compressed` and
  // comes back marked, a second finds it cleared and comes back unmarked, hence final.
  if (!ask.compressed) return err;
  ask.compressed = false;
  return retry::Retriable(err);
}

std::optional<int64_t> decodedLength(const HttpResponse& response) {
  // A gzip body announced with 1000 bytes may decode to 4000, so the announced length says nothing
  // about the bytes read.
  if (response.encoded()) return std::nullopt;
  return response.contentLength();
}

progress::Body countedBody(HttpResponse& response, int64_t from) {
  std::optional<int64_t> total = response.contentLength();
  // Counts bytes on the wire, since the length announced for an encoded body is in those. It needs
  // a response that can tell how many it received.
  if (response.encoded() && response.received()) {
    if (total) *total += from;
    // The returned Body keeps this pointer for its counter, so the response must outlive it.
    const HttpResponse* r = &response;
    return progress::Body(response.body(), total, from,
                          [r] { return r->received().value_or(0); });
  }
  // An encoded body without a wire count gets no total at all. For a plain one the announced
  // length covers the rest only: 900 bytes to come after `from` = 100 make a total of 1000.
  total = decodedLength(response);
  if (total) *total += from;
  return progress::Body(response.body(), total, from);
}

bool baseURLAtFault(const Error& err) {
  return as<BaseURLFault>(err) != nullptr;
}

namespace {

Result<std::unique_ptr<HttpResponse>> sendMethod(const char* method,
                                                 const std::string& url,
                                                 HttpHeaders fields,
                                                 bool compressed,
                                                 const retry::Scope& scope) {
  // Every request of the programs passes here: offline, none leaves.
  if (settings::offline()) {
    trace::line("offline: not asking for " + redactURL(url));
    return std::unexpected(newError<Offline>(url));
  }
  auto request = newRequest(method, url);
  // Marked as the base URL's fault but not as transient: building the same request again would
  // fail the same way.
  if (!request) return std::unexpected(newError<BaseURLFault>(request.error()));
  request->headers = std::move(fields);
  request->compressed = compressed;
  const auto started = std::chrono::steady_clock::now();
  auto sent = client().send(*request, requestDeadline(scope));
  if (trace::on()) {
    std::string took =
        trace::millis(std::chrono::duration<double>(
                          std::chrono::steady_clock::now() - started)
                          .count());
    // A request error repeats the URL; its cause is what is new.
    std::string outcome;
    if (sent) {
      outcome = (*sent)->status();
    } else if (auto* failed = as<RequestError>(sent.error())) {
      outcome = failed->cause().message();
    } else {
      outcome = sent.error().message();
    }
    std::string from;
    for (const auto& [field, value] : request->headers) {
      // Shows in the trace which part of the file a request asked for.
      if (field == "Range") from = " (" + value + ")";
    }
    trace::line(method + (" " + redactURL(url)) + from + ": " + outcome + " (" +
                took + ")");
  }
  if (!sent) {
    // The retry mark goes on first and the base URL's mark around it, so a failure can carry both:
    // tried again, and still explained by explainBaseURL at the end. The URL test looks at the
    // error as it was sent back, before any marking.
    Error err = netRetriableError(sent.error());
    if (urlAtFault(sent.error())) err = newError<BaseURLFault>(err);
    return std::unexpected(err);
  }
  // A response of any status counts as sent, a 404 too; judging the status is left to the caller.
  return sent;
}

}  // namespace

Result<std::unique_ptr<HttpResponse>> sendGet(const std::string& url,
                                              HttpHeaders fields,
                                              bool compressed,
                                              const retry::Scope& scope) {
  return sendMethod("GET", url, std::move(fields), compressed, scope);
}

Result<std::unique_ptr<HttpResponse>> sendHead(const std::string& url,
                                               const retry::Scope& scope) {
  // Asks for no compression, so that an announced length is that of the plain body.
  return sendMethod("HEAD", url, {}, false, scope);
}

Result<std::unique_ptr<HttpResponse>> getOK(const std::string& url,
                                            const retry::Scope& scope,
                                            const RunAsk& ask,
                                            HttpHeaders headers,
                                            bool notModifiedOK) {
  auto sent = sendGet(url, std::move(headers), ask.compressed, scope);
  if (!sent) return sent;
  HttpResponse& response = **sent;
  // A 206 is refused here as well, so a request for a range has to use sendGet and check the
  // status itself.
  if (response.statusCode() != 200 &&
      !(notModifiedOK && response.statusCode() == 304)) {
    // The error is built before the close because it reads the response's body.
    Error err = httpUnexpected(response);
    response.close();
    return std::unexpected(err);
  }
  return sent;
}

void closeDownloads() {
  delete downloadClient;
  // Resetting the pointer makes a second call harmless and lets a later request build a new
  // client.
  downloadClient = nullptr;
}

Error explainBaseURL(Error err, bool fromEnvironment) {
  // Other errors pass unchanged, so the hint about LUMBREL_BIN_HOST appears only where changing
  // the base URL could help.
  if (as<BaseURLFault>(err) == nullptr) return err;
  std::string note =
      fromEnvironment
          ? std::string(" (the base URL comes from LUMBREL_BIN_HOST)")
          : std::string(" (the base URL is the built-in default " +
                        std::string(LUMBREL_DEFAULT_BIN_HOST) +
                        "; LUMBREL_BIN_HOST replaces it)");
  // The original error stays wrapped inside, so the note changes the message and not the kind.
  return wrapError(err.message() + note, err);
}

}  // namespace lumbrel
