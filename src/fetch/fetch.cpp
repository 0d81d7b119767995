#include "fetch/fetch.h"

#include <stdint.h>
#include <stdlib.h>

#include <functional>

#include "base/duration.h"
#include "base/layout.h"
#include "base/quote.h"
#include "base/sha256.h"
#include "base/trace.h"
#include "fetch/decode.h"
#include "fetch/http_client.h"
#include "fetch/http_status.h"
#include "fetch/index_validator.h"
#include "fetch/net.h"
#include "fetch/progress.h"
#include "fetch/resume.h"
#include "index/parse.h"
#include "index/signature.h"
#include "retry/retry.h"
#include "warm/path.h"

namespace lumbrel {
namespace {

// The policy of every download run, limited to downloadTimeout(). Test
// builds may replace the limit through the environment; release builds have
// no such setting. On a terminal the pauses show the retry status; with the
// trace on, each pause is told.
Result<retry::Policy> runPolicy() {
  auto timeout = downloadTimeout();
  if (!timeout) return std::unexpected(timeout.error());
  retry::Policy policy = retry::downloadPolicy;
  policy.Timeout = *timeout;
  retry::TimerSource after = retry::steadyAfter;
  if (progress::enabled()) after = progress::statusAfter;
  if (trace::on()) {
    policy.After = [after](retry::Duration d) {
      trace::line("next attempt in " +
                  trace::millis(std::chrono::duration<double>(d).count()));
      return after(d);
    };
  } else {
    policy.After = after;
  }
#ifdef LUMBREL_TEST_SETTINGS
  if (const char* ms = ::getenv("LUMBREL_TEST_RUN_TIMEOUT_MS")) {
    policy.Timeout = std::chrono::milliseconds(::atoll(ms));
  }
#endif
  return policy;
}

// An error that the base URL itself causes. Its message is its cause's.
class BaseURLFault : public ErrorNode {
 public:
  explicit BaseURLFault(Error err) : err_(std::move(err)) {}
  std::string message() const override { return err_.message(); }
  Error cause() const override { return err_; }

 private:
  Error err_;
};

// Whether a request that got no response failed because of the URL's
// scheme or host part, or because the server does not speak TLS where the
// URL asks for it.
bool urlAtFault(const Error& err) {
  for (Error e = err; e; e = e.cause()) {
    std::string m = e.message();
    if (m.starts_with("unsupported protocol scheme") ||
        m.starts_with("no host in request URL") ||
        m.find("wrong version number") != std::string::npos ||
        m.find("packet length too long") != std::string::npos) {
      return true;
    }
  }
  return false;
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
  Error cause() const override { return deadline_; }

 private:
  Error deadline_, last_;
};

// The run's result `err`, told with the last attempt's failure when the
// run ended at its time limit.
Error withLastAttempt(Error err, const Error& last) {
  if (!err || !last || err == last || !is(err, retry::errDeadlineExceeded())) {
    return err;
  }
  trace::line("giving up: the time limit has passed");
  return newError<GaveUp>(std::move(err), last);
}

// Records the failure of an attempt for the status line and the trace.
void attemptFailed(const Error& err) {
  progress::failed(err);
  if (!err || !trace::on()) return;
  bool again = as<retry::ErrRetry>(err) != nullptr ||
               as<retry::ErrRestart>(err) != nullptr;
  trace::line(std::string(again ? "transient failure, retrying: "
                                : "final failure, not retried: ") +
              err.message());
}

// How long a download may receive nothing before its attempt fails as a
// time-out, to be retried. Test builds may shorten it through the
// environment.
std::chrono::milliseconds stallTimeout() {
#ifdef LUMBREL_TEST_SETTINGS
  if (const char* ms = ::getenv("LUMBREL_TEST_STALL_TIMEOUT_MS")) {
    return std::chrono::milliseconds(::atoll(ms));
  }
#endif
  return std::chrono::seconds(LUMBREL_STALL_TIMEOUT_S);
}

// The client of every download, made on first use and kept until
// closeDownloads().
HttpClient* downloadClient = nullptr;

HttpClient& client() {
  if (downloadClient == nullptr) {
    downloadClient = new HttpClient({.stallTimeout = stallTimeout()});
  }
  return *downloadClient;
}

// The request bound: the time left in the run's scope.
HttpClient::Clock::time_point requestDeadline(const retry::Scope& scope) {
  return scope.deadline().value_or(HttpClient::Clock::time_point::max());
}

// Closes the response body as the very last action of an attempt.
struct BodyCloser {
  HttpResponse& response;
  ~BodyCloser() { response.close(); }
};

// The limit of a run that first waits for its turn and then downloads:
// both count against the run's time limit.
retry::Duration runLimit(const retry::Policy& policy) {
  return policy.Timeout > retry::Duration::zero() ? policy.Timeout
                                                  : retry::kMaxDuration;
}

// Waits, within the run's scope, for this process's turn to download `what`
// into the cache, showing the wait on the status line. `arrived` tells
// whether what the turn is for has turned up meanwhile, which ends the wait
// early. Null when the wait ended without the turn.
std::unique_ptr<DownloadTurn> awaitTurn(cache& c, const std::string& what,
                                        const retry::Scope& run,
                                        const std::function<bool()>& arrived) {
  auto deadline = run.deadline().value_or(retry::TimePoint::max());
  return c.awaitTurn(what, deadline, [&] {
    progress::waitingForOther();
    return arrived && arrived();
  });
}

// The error of a run whose time ran out while another process downloaded.
Error waitedTooLong(const std::string& label) {
  return annotate(label + ": waiting for another download of it",
                  retry::errDeadlineExceeded());
}

// What a cut-off content transfer leaves for the next attempt of its run:
// the saver with the bytes received so far, and the validator of the
// representation they are the start of. A download whose response named
// no validator (or was content-encoded) keeps nothing: it starts over.
struct Partial {
  std::unique_ptr<cacheSaver> saver;
  int64_t bytes = 0;
  bool validated = false;  // whether `validator` holds one
  Validator validator;

  ~Partial() { drop(); }
  // Whether the next attempt may ask for the rest.
  bool resumable() const { return saver && bytes > 0 && validated; }
  // Gives up what was received.
  void drop() {
    if (saver) saver->Abandon();
    saver.reset();
    bytes = 0;
    validated = false;
  }
};

// What the attempts of one run ask of the server beyond the URL.
struct RunAsk {
  // Whether to ask for compressed bodies: until a body does not decode.
  bool compressed = true;
  // Whether the index request may be conditional: until a cached index
  // that the server confirmed fails its checks.
  bool conditional = true;
};

// A body that does not decode by its Content-Encoding is fetched again, and
// for the rest of the run without asking for compression: a server or proxy
// that mangles compressed bodies, now and then or always, still serves
// plain ones. A body that does not decode although no compression was
// asked for is final. Other failures of reading a body are classified as
// usual (netRetriableError).
Error bodyError(const Error& err, RunAsk& ask) {
  if (as<DecodeError>(err) == nullptr) return netRetriableError(err);
  if (!ask.compressed) return err;
  ask.compressed = false;
  return retry::Retriable(err);
}

// A decoded body whose digest is not the expected one may be a damaged
// compressed copy (a gzip copy of other bytes, a brotli one with no
// checksum at all) beside a sound file: it is fetched again, and for the
// rest of the run without asking for compression. Any other mismatch is
// final, as are the other failures of filing the content.
Error digestError(const Error& err, bool decoded, RunAsk& ask) {
  if (!decoded || !ask.compressed || as<DigestMismatch>(err) == nullptr) {
    return err;
  }
  ask.compressed = false;
  return retry::Retriable(err);
}

// The total for the status line: the announced length, unless it counts
// encoded bytes while the body is read decoded.
std::optional<int64_t> decodedLength(const HttpResponse& response) {
  if (response.encoded()) return std::nullopt;
  return response.contentLength();
}

// Sends a GET of `url` with `fields`, asking for a compressed body when
// `compressed`, bounded by the scope. Returns the
// response, or the attempt's error: an unbuildable request unmarked, no
// response marked when transient.
Result<std::unique_ptr<HttpResponse>> sendGet(const std::string& url,
                                              HttpHeaders fields,
                                              bool compressed,
                                              const retry::Scope& scope) {
  auto request = newRequest("GET", url);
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
      if (field == "Range") from = " (" + value + ")";
    }
    trace::line("GET " + redactURL(url) + from + ": " + outcome + " (" +
                took + ")");
  }
  if (!sent) {
    Error err = netRetriableError(sent.error());
    if (urlAtFault(sent.error())) err = newError<BaseURLFault>(err);
    return std::unexpected(err);
  }
  return sent;
}

// Sends a GET of `url` with the header fields `headers`, bounded by the
// scope. Returns the response when its status is 200 (or 304, with
// `notModifiedOK`); otherwise the attempt's error: an unbuildable request
// unmarked, no response marked when transient, an unexpected status as
// httpUnexpected gives it (its body read, then closed).
Result<std::unique_ptr<HttpResponse>> getOK(const std::string& url,
                                            const retry::Scope& scope,
                                            const RunAsk& ask,
                                            HttpHeaders headers = {},
                                            bool notModifiedOK = false) {
  auto sent = sendGet(url, std::move(headers), ask.compressed, scope);
  if (!sent) return sent;
  HttpResponse& response = **sent;
  if (response.statusCode() != 200 &&
      !(notModifiedOK && response.statusCode() == 304)) {
    Error err = httpUnexpected(response);
    response.close();
    return std::unexpected(err);
  }
  return sent;
}

// Sends the request of a content attempt: for the rest of the bytes when
// `partial` holds some, for all of them otherwise. A server that cannot
// continue them (a range it does not satisfy, a response that is not their
// continuation) is asked again at once for everything; one that sends
// everything (200) starts over. Returns the response to read, or the
// attempt's error; `partial` then holds what the response continues, if
// anything.
Result<std::unique_ptr<HttpResponse>> sendContent(const std::string& url,
                                                  const retry::Scope& scope,
                                                  const RunAsk& ask,
                                                  Partial& partial) {
  for (;;) {
    const bool ranged = partial.resumable();
    if (!ranged) partial.drop();
    // The rest of a body is asked for as it was sent (uncompressed): byte
    // ranges of a compressed body would count its compressed bytes.
    HttpHeaders fields;
    if (ranged) {
      fields = rangeFields(partial.bytes, partial.validator);
      fields.emplace_back("Accept-Encoding", "identity");
    }
    auto sent = sendGet(url, std::move(fields), ask.compressed && !ranged,
                        scope);
    if (!sent || !ranged) return sent;
    HttpResponse& response = **sent;
    const int code = response.statusCode();
    if (code == 206 &&
        continuesAt(response.headers(), partial.bytes, partial.validator)) {
      return sent;
    }
    if (code == 206 || code == 416) {
      response.close();
      partial.drop();
      continue;
    }
    // Everything anew, or a failure after which the bytes may still be
    // continued.
    if (code == 200) partial.drop();
    return sent;
  }
}

Error contentAttempt(const SaverFactory& save, const std::string& url,
                     RunAsk& ask, const retry::Scope& scope,
                     Partial& partial) {
  auto sent = sendContent(url, scope, ask, partial);
  if (!sent) return sent.error();
  HttpResponse& response = **sent;
  BodyCloser closer{response};
  const bool continued = partial.saver != nullptr;
  if (response.statusCode() != (continued ? 206 : 200)) {
    return httpUnexpected(response);
  }
  if (!continued) {
    auto saver = save();
    if (!saver) return saver.error();
    partial.saver = std::move(*saver);
    auto validator = resumeValidator(response.headers());
    partial.validated = validator.has_value();
    if (validator) partial.validator = std::move(*validator);
  }
  std::optional<int64_t> total = decodedLength(response);
  if (total) *total += partial.bytes;
  progress::Body body(response.body(), total, partial.bytes);
  std::string buf(64 * 1024, '\0');
  for (;;) {
    auto n = body.read(buf.data(), buf.size());
    if (!n) {
      // What arrived stays for the next attempt to continue, when it can;
      // a body that does not decode leaves nothing worth continuing.
      if (!partial.resumable() || as<DecodeError>(n.error()) != nullptr) {
        partial.drop();
      }
      return bodyError(n.error(), ask);
    }
    if (*n == 0) break;
    WriteResult w = partial.saver->Write(buf.data(), *n);
    if (w.err || w.count < *n) {
      partial.drop();
      return netRetriableError(w.err ? w.err : errShortWrite());
    }
    partial.bytes += static_cast<int64_t>(*n);
  }
  Error err = partial.saver->Finalize();
  partial.drop();
  return digestError(err, response.encoded(), ask);
}

// The final error for an index that exceeds the limit.
Error indexTooLarge(const std::string& url, size_t limit) {
  return makeError("GET " + redactURL(url) + " failed: index larger than " +
                   sizeLimitText(limit));
}

// Whether a response names a validator for its body.
bool namesValidator(const HttpResponse& response) {
  return response.header("ETag") || response.header("Last-Modified");
}

// The validator worth keeping that a response gives for its body, if any
// (keptIndexValidator).
std::optional<IndexValidator> validatorOf(const HttpResponse& response) {
  return keptIndexValidator(response.header("ETag").value_or(""),
                            response.header("Last-Modified").value_or(""),
                            response.header("Date").value_or(""));
}

// The fields that ask whether the index is still the one `cached` holds.
HttpHeaders conditionalFields(const std::optional<ValidatedIndex>& cached) {
  if (!cached) return {};
  if (!cached->validator.etag.empty()) {
    return {{"If-None-Match", cached->validator.etag}};
  }
  return {{"If-Modified-Since", cached->validator.lastModified}};
}

// One index request, conditional when the cache holds an index with a
// validator: the index document that a 200 brings, or on a 304 the cached
// one, is handed to `use` as the body, counted for the status line and held
// to the index size limit (an announced length over it fails before the
// body is read). Returns the request's error or `use`'s. Notes in
// `notModified` whether the server confirmed the cached index, and in
// `validator` the validator for the bytes handed to `use`.
Error withIndexBody(cache& c, const std::string& url, RunAsk& ask,
                    const retry::Scope& scope, bool& notModified,
                    std::optional<IndexValidator>& validator,
                    const std::function<Error(Reader& body)>& use) {
  std::optional<ValidatedIndex> cached;
  if (ask.conditional) cached = c.getValidatedIndex();
  auto sent = getOK(url, scope, ask, conditionalFields(cached),
                    cached.has_value());
  if (!sent) return sent.error();
  HttpResponse& response = **sent;
  BodyCloser closer{response};
  const size_t limit = indexMaxBytes();
  validator = validatorOf(response);
  notModified = response.statusCode() == 304;
  if (notModified) {
    if (!namesValidator(response)) validator = cached->validator;
    StringReader kept(std::move(cached->bytes));
    LimitReader body(kept, limit, indexTooLarge(url, limit));
    return use(body);
  }
  std::optional<int64_t> length = decodedLength(response);
  if (length && static_cast<uint64_t>(*length) > limit) {
    return indexTooLarge(url, limit);
  }
  progress::Body counted(response.body(), length);
  LimitReader body(counted, limit, indexTooLarge(url, limit));
  return use(body);
}

// Passes on another stream and hashes what it passes on.
class HashingReader : public Reader {
 public:
  HashingReader(Reader& src, Sha256& hash) : src_(src), hash_(hash) {}
  Result<size_t> read(char* buf, size_t len) override {
    auto n = src_.read(buf, len);
    if (n) hash_.update(buf, *n);
    return n;
  }

 private:
  Reader& src_;
  Sha256& hash_;
};

Result<IndexPtr> indexAttempt(cache& c, const std::string& url, RunAsk& ask,
                              const retry::Scope& scope, bool& notModified) {
  IndexPtr index;
  std::optional<IndexValidator> validator;
  Sha256 hash;
  Error err = withIndexBody(
      c, url, ask, scope, notModified, validator, [&](Reader& body) {
        HashingReader hashed(body, hash);
        auto stored = c.updateIndex(hashed);
        if (!stored) return bodyError(stored.error(), ask);
        index = *stored;
        return Error();
      });
  if (err) return std::unexpected(err);
  // A validator only helps; one that cannot be kept is no failure.
  (void)c.saveIndexValidator(validator, hash.hexDigest());
  return index;
}

// The final error for an index that its signature file does not vouch for.
Error rejected(const std::string& url, const std::string& why) {
  return newError<IndexRejected>("index " + redactURL(url) +
                                 " rejected: " + why);
}

// An index whose signature file names other index bytes.
class OtherIndexBytes : public IndexRejected {
 public:
  using IndexRejected::IndexRejected;
};

// How long a signature file may go on naming other index bytes before the
// index is rejected. An upload of the pair takes seconds; a mismatch that
// outlasts this comes from something that will not settle by itself. Test
// builds may shorten it through the environment.
constexpr std::chrono::seconds kSignatureSettleTime{30};

retry::Duration signatureSettleTime() {
#ifdef LUMBREL_TEST_SETTINGS
  if (const char* ms = ::getenv("LUMBREL_TEST_SIGNATURE_SETTLE_MS")) {
    return std::chrono::milliseconds(::atoll(ms));
  }
#endif
  return kSignatureSettleTime;
}

// The final error for an index whose signature file kept naming other index
// bytes, with what usually causes that.
Error otherBytesFinal(const std::string& url) {
  return newError<OtherIndexBytes>(
      "index " + redactURL(url) +
      " rejected: its signature file names other index bytes (usually the "
      "index was published without the signing key, the two files were "
      "uploaded out of order, or a cache still holds an old signature "
      "file)");
}

// The error of an index attempt for the verdict of its signature file;
// none for a valid one.
Error verdictError(SignatureVerdict verdict, const std::string& url) {
  switch (verdict) {
    case SignatureVerdict::kValid:
      return Error();
    case SignatureVerdict::kOtherBytes:
      // What a cache or an upload in progress hands out: fetch the pair
      // again, for a while (signatureSettleTime).
      return retry::Retriable(newError<OtherIndexBytes>(
          "index " + redactURL(url) +
          " rejected: its signature file names other index bytes"));
    case SignatureVerdict::kBadSignature:
      return rejected(url, "its signature does not verify");
    case SignatureVerdict::kNoTrustedKey:
      return rejected(url, "it is not signed by a trusted key");
    case SignatureVerdict::kMalformed:
      return rejected(url, "its signature file is malformed");
  }
  return rejected(url, "unknown signature verdict");
}

// An index attempt that verifies the index before the cache keeps it.
Result<IndexPtr> signedIndexAttempt(cache& c, const std::string& url,
                                    const std::vector<PublicKey>& keys,
                                    RunAsk& ask, const retry::Scope& scope,
                                    bool& notModified) {
  std::string bytes;
  std::optional<IndexValidator> validator;
  Error read = withIndexBody(
      c, url, ask, scope, notModified, validator, [&](Reader& body) {
        auto ended = readUpTo(body, indexMaxBytes(), bytes);
        return ended ? Error() : bodyError(ended.error(), ask);
      });
  if (read) return std::unexpected(read);
  const std::string sigURL = url + kSignatureSuffix;
  std::string signatures;
  {
    auto sent = getOK(sigURL, scope, ask);
    if (!sent) {
      if (hasStatus(sent.error(), 404)) {
        return std::unexpected(rejected(
            url, "it has no signature file (" + sent.error().message() + ")"));
      }
      return std::unexpected(sent.error());
    }
    HttpResponse& response = **sent;
    BodyCloser closer{response};
    auto ended = readUpTo(response.body(), kSignatureFileMaxBytes, signatures);
    if (!ended) return std::unexpected(bodyError(ended.error(), ask));
    if (!*ended) {
      return std::unexpected(rejected(url, "its signature file is too large"));
    }
  }
  SignatureLine valid;
  if (Error err = verdictError(
          checkIndexSignature(bytes, signatures, keys, &valid), url)) {
    return std::unexpected(err);
  }
  // Never back to an index signed before the one held, nor to one whose
  // signature has expired.
  SignatureLine held;
  const bool holds = c.getSignedIndex(keys, &held) != nullptr;
  const std::string problem = signedTimeProblem(
      valid, holds ? std::optional(held.signedAt) : std::nullopt,
      signatureClock());
  if (!problem.empty()) return std::unexpected(rejected(url, problem));
  const std::string digest = sha256Hex(bytes);
  StringReader verified(std::move(bytes));
  auto index = c.updateIndex(verified);
  if (!index) return std::unexpected(netRetriableError(index.error()));
  if (Error err = c.saveIndexSignature(signatures, valid)) {
    return std::unexpected(netRetriableError(err));
  }
  (void)c.saveIndexValidator(validator, digest);
  return *index;
}

Error notFound(const std::string& name) {
  return makeError(name + ": command not found");
}

}  // namespace

void closeDownloads() {
  delete downloadClient;
  downloadClient = nullptr;
}

bool inIndex(const IndexPtr& index, const std::string& name) {
  return index && index->Programs.contains(name);
}

IndexPtr cachedIndex(cache& c) {
  auto keys = trustedIndexKeys();
  if (!keys) return nullptr;
  if (keys->empty()) return c.getIndex();
  SignatureLine valid;
  IndexPtr index = c.getSignedIndex(*keys, &valid);
  if (index && signatureExpired(valid, signatureClock())) {
    trace::line("cached index: its signature expired at " +
                formatUtcTime(*valid.expires));
    return nullptr;
  }
  return index;
}

Result<IndexPtr> downloadIndex(const std::string& baseURL, cache& c) {
  return downloadIndexSince(baseURL, c, c.indexVersion());
}

Result<IndexPtr> downloadIndexSince(const std::string& baseURL, cache& c,
                                    const std::string& seen) {
  const std::string url = trimBaseURL(baseURL) + "/" + indexRelPath();
  auto keys = trustedIndexKeys();
  if (!keys) return std::unexpected(keys.error());
  auto policy = runPolicy();
  if (!policy) return std::unexpected(policy.error());
  progress::Run status("index", policy->Timeout);
  retry::ChildScope run(retry::rootScope(), runLimit(*policy));
  auto turn = awaitTurn(c, "index", run, nullptr);
  // Another process may have saved an index since the caller looked: one
  // that can be trusted is as fresh as a download.
  if (std::string now = c.indexVersion(); !now.empty() && now != seen) {
    if (IndexPtr saved = cachedIndex(c)) {
      trace::line("index saved meanwhile by another process: using it");
      return saved;
    }
  }
  if (!turn) return std::unexpected(waitedTooLong("index"));
  Error last, stale;
  RunAsk ask;
  // When a signature file first named other index bytes in this run.
  std::optional<retry::TimePoint> mismatchSince;
  auto [index, err] = retry::Do1(run, *policy, [&](const retry::Scope& scope) {
    bool notModified = false;
    auto got = keys->empty() ? indexAttempt(c, url, ask, scope, notModified)
                             : signedIndexAttempt(c, url, *keys, ask, scope,
                                                  notModified);
    if (!got && notModified) {
      // The cached index that the server confirmed fails its checks (it
      // does not decode, or its signature file rejects it): forget its
      // validator and ask for the index itself.
      (void)c.saveIndexValidator(std::nullopt, "");
      ask.conditional = false;
      got = std::unexpected(retry::Retriable(got.error()));
    }
    if (!got && as<OtherIndexBytes>(got.error()) != nullptr) {
      const retry::TimePoint now = run.clock().now();
      if (!mismatchSince) mismatchSince = now;
      if (now - *mismatchSince >= signatureSettleTime()) {
        got = std::unexpected(otherBytesFinal(url));
      }
    }
    last = got ? Error() : got.error();
    if (as<IndexRejected>(last) != nullptr) stale = last;
    if (!got) attemptFailed(got.error());
    return got;
  });
  // A run that reaches its time limit after a signature file that named
  // other bytes ends with the index rejected, not with the bare time limit.
  if (err && !(err == last) && stale) {
    if (as<OtherIndexBytes>(stale) != nullptr) {
      return std::unexpected(otherBytesFinal(url));
    }
    return std::unexpected(stale);
  }
  if (err) return std::unexpected(withLastAttempt(err, last));
  if (trace::on()) {
    trace::line("index downloaded: " + std::to_string(index->Programs.size()) +
                " tools");
  }
  return index;
}

Error download(cache& c, const std::string& baseURL, const std::string& name,
               const std::string& digest) {
  progress::Naming naming(name);
  return fetchContent(
      c, baseURL, digest, [&] { return c.save(name, digest); },
      [&] { return c.linkNameToHash(name, digest); });
}

Error fetchContent(cache& c, const std::string& baseURL,
                   const std::string& digest, const SaverFactory& save,
                   const std::function<Error()>& present) {
  const std::string url = trimBaseURL(baseURL) + "/" + contentRelPath(digest);
  auto policy = runPolicy();
  if (!policy) return policy.error();
  const std::string label = progress::contentLabel(digest);
  progress::Run status(label, policy->Timeout);
  retry::ChildScope run(retry::rootScope(), runLimit(*policy));
  auto turn = awaitTurn(c, digest, run, [&] { return c.hasByHash(digest); });
  // Another process's download may have filed it meanwhile.
  if (c.hasByHash(digest)) {
    trace::line(label + ": filed meanwhile by another process");
    return present();
  }
  if (!turn) return waitedTooLong(label);
  Partial partial;
  RunAsk ask;
  Error last;
  Error err = retry::Do(run, *policy, [&](const retry::Scope& scope) {
    last = contentAttempt(save, url, ask, scope, partial);
    attemptFailed(last);
    return last;
  });
  return withLastAttempt(err, last);
}

std::optional<std::chrono::nanoseconds> parseTimeout(std::string_view text) {
  auto limit = parseDuration(text);
  if (!limit || *limit <= limit->zero() || *limit > std::chrono::days(366)) {
    return std::nullopt;
  }
  return limit;
}

Result<std::chrono::nanoseconds> downloadTimeout() {
  const char* setting = ::getenv(kTimeoutVar);
  if (setting == nullptr || *setting == '\0') {
    return retry::downloadPolicy.Timeout;
  }
  if (auto limit = parseTimeout(setting)) return *limit;
  return std::unexpected(makeError(
      std::string(kTimeoutVar) + ": malformed duration " + quoteText(setting) +
      " (use a whole number with ms, s, m, h or d, such as 30s or 2m)"));
}

std::string trimBaseURL(std::string baseURL) {
  while (!baseURL.empty() && baseURL.back() == '/') baseURL.pop_back();
  return baseURL;
}

Error explainBaseURL(Error err, bool fromEnvironment) {
  if (as<BaseURLFault>(err) == nullptr) return err;
  std::string note =
      fromEnvironment
          ? std::string(" (the base URL comes from LUMBREL_BIN_HOST)")
          : std::string(" (the base URL is the built-in default " +
                        std::string(LUMBREL_DEFAULT_BIN_HOST) +
                        "; LUMBREL_BIN_HOST replaces it)");
  return wrapError(err.message() + note, err);
}

namespace {

// The digest that `index` gives for `name`, checked to be digest text.
Result<std::string> digestOf(const IndexPtr& index, const std::string& name) {
  auto entry = index->Programs.find(name);
  if (entry == index->Programs.end()) {
    return std::unexpected(notFound(name));
  }
  const std::string& digest = entry->second.SHA256;
  if (!isDigestText(digest)) {
    return std::unexpected(
        makeError(name + ": the index gives no valid SHA-256 digest " +
                  quoteText(digest)));
  }
  return digest;
}

// Links `name` to the content of `digest`, downloading it when the cache
// lacks it.
Error provide(cache& c, const std::string& baseURL, const std::string& name,
              const std::string& digest) {
  if (c.hasByHash(digest)) return c.linkNameToHash(name, digest);
  return download(c, baseURL, name, digest);
}

}  // namespace

Error get(cache& c, const std::string& baseURL, const std::string& name) {
  // A name that is a path would lead out of the cache's names; no tool has
  // one, and it is neither looked up nor asked for.
  if (!lite::isToolName(lite::Str(name.data(), name.size()))) {
    return notFound(name);
  }
  if (c.hasByName(name)) {
    trace::line(name + ": linked in the cache already");
    return Error();
  }
  const std::string seen = c.indexVersion();
  IndexPtr index = cachedIndex(c);
  const bool cached = inIndex(index, name);
  if (trace::on()) {
    std::string age;
    if (auto seconds = c.indexAge()) {
      age = " (" + progress::formatDuration(*seconds) + " old)";
    }
    trace::line(!index ? std::string("no cached index: downloading it")
                : cached
                    ? "cached index" + age + " lists " + name + ": using it"
                    : "cached index" + age + " lacks " + name +
                          ": downloading a fresh one");
  }
  if (!cached) {
    auto fresh = downloadIndexSince(baseURL, c, seen);
    if (!fresh) return fresh.error();
    index = *fresh;
  }
  auto digest = digestOf(index, name);
  if (!digest) return digest.error();
  Error err = provide(c, baseURL, name, *digest);
  if (!cached || !hasStatus(err, 404)) return err;
  // The server no longer has what the cached index names: the tool has
  // changed or gone since. A fresh index decides, once.
  auto fresh = downloadIndexSince(baseURL, c, seen);
  if (!fresh) return fresh.error();
  auto current = digestOf(*fresh, name);
  if (!current) return current.error();
  if (*current == *digest) return err;
  return provide(c, baseURL, name, *current);
}

}  // namespace lumbrel
