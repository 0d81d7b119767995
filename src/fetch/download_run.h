// What the download runs of the index and of contents share: the policy
// and the turn of a run, the requests of its attempts, and how their
// failures count.
#pragma once

#include <stdint.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "cache/cache.h"
#include "retry/retry.h"
#include "term/progress.h"
#include "transport/http_client.h"

namespace lumbrel {

// Closes the response body as the very last action of an attempt.
struct BodyCloser {
  HttpResponse& response;
  ~BodyCloser() { response.close(); }
};

// What the attempts of one run ask of the server beyond the URL.
struct RunAsk {
  // Whether to ask for compressed bodies: until a body does not decode.
  bool compressed = true;
  // Whether the index request may be conditional: until a cached index
  // that the server confirmed fails its checks.
  bool conditional = true;
  // Whether the server asked is the one whose index validators the cache
  // keeps (the primary): only its validators are sent, and only its
  // responses leave one.
  bool validators = true;
};

// The policy of every download run, limited to downloadTimeout(). Test
// builds may replace the limit through the environment; release builds have
// no such setting. On a terminal the pauses show the retry status; with the
// trace on, each pause is told.
Result<retry::Policy> runPolicy();

// The run's result `err`, told with the last attempt's failure when the
// run ended at its time limit.
Error withLastAttempt(Error err, const Error& last);

// Records the failure of an attempt for the status line and the trace.
void attemptFailed(const Error& err);

// Keeps the failure `err` of an attempt in `scope` as the run's `last` for
// withLastAttempt, unless the run's time limit cut that attempt short and an
// earlier attempt failed on its own: that failure says more.
void keepFailure(Error& last, const Error& err, const retry::Scope& scope);

// The limit of a run that first waits for its turn and then downloads:
// both count against the run's time limit.
retry::Duration runLimit(const retry::Policy& policy);

// Waits, within the run's scope, for this process's turn to download `what`
// into the cache, showing the wait on the status line. `arrived` tells
// whether what the turn is for has turned up meanwhile, which ends the wait
// early. Null when the wait ended without the turn.
std::unique_ptr<DownloadTurn> awaitTurn(cache& c, const std::string& what,
                                        const retry::Scope& run,
                                        const std::function<bool()>& arrived);

// The error of a run whose time ran out while another process downloaded.
Error waitedTooLong(const std::string& label);

// A body that does not decode by its Content-Encoding is fetched again, and
// for the rest of the run without asking for compression: a server or proxy
// that mangles compressed bodies, now and then or always, still serves
// plain ones. A body that does not decode although no compression was
// asked for is final. Other failures of reading a body are classified as
// usual (netRetriableError).
Error bodyError(const Error& err, RunAsk& ask);

// The length of the body as read: the announced length, unless it counts
// encoded bytes while the body is read decoded.
std::optional<int64_t> decodedLength(const HttpResponse& response);

// The body of `response` as the status line counts it, continuing a
// download of `from` bytes: the bytes read against the announced length, or
// for a body read decoded, the bytes on the wire against its Content-Length.
progress::Body countedBody(HttpResponse& response, int64_t from = 0);

// Whether `err` comes from the base URL itself: a request that could not be
// sent for its URL's scheme or host part, or a server that does not speak
// TLS where the URL asks for it.
bool baseURLAtFault(const Error& err);

// Sends a GET of `url` with `fields`, asking for a compressed body when
// `compressed`, bounded by the scope. Returns the
// response, or the attempt's error: an unbuildable request unmarked, no
// response marked when transient. With LUMBREL_OFFLINE set nothing is
// sent: an Offline error, unmarked.
Result<std::unique_ptr<HttpResponse>> sendGet(const std::string& url,
                                              HttpHeaders fields,
                                              bool compressed,
                                              const retry::Scope& scope);

// sendGet for a HEAD of `url`, asking for the plain body's head.
Result<std::unique_ptr<HttpResponse>> sendHead(const std::string& url,
                                               const retry::Scope& scope);

// Sends a GET of `url` with the header fields `headers`, bounded by the
// scope. Returns the response when its status is 200 (or 304, with
// `notModifiedOK`); otherwise the attempt's error: an unbuildable request
// unmarked, no response marked when transient, an unexpected status as
// httpUnexpected gives it (its body read, then closed).
Result<std::unique_ptr<HttpResponse>> getOK(const std::string& url,
                                            const retry::Scope& scope,
                                            const RunAsk& ask,
                                            HttpHeaders headers = {},
                                            bool notModifiedOK = false);

}  // namespace lumbrel
