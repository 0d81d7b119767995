#include "fetch/index_download.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/io.h"
#include "base/layout.h"
#include "base/settings.h"
#include "base/sha256.h"
#include "base/trace.h"
#include "fetch/download_run.h"
#include "fetch/fetch.h"
#include "fetch/index_validator.h"
#include "http/http_status.h"
#include "index/parse.h"
#include "index/signature.h"
#include "term/progress.h"
#include "transport/net.h"

namespace lumbrel {
namespace {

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
  if (ask.conditional && ask.validators) cached = c.getValidatedIndex();
  // A validator that a request cannot carry (an older version kept what a
  // server sent) is dropped: the index is asked for whole, and what that
  // response brings replaces it.
  if (cached && !sendableIndexValidator(cached->validator)) {
    trace::line(
        "the kept index validator cannot be sent: asking for the "
        "whole index");
    cached.reset();
  }
  auto sent =
      getOK(url, scope, ask, conditionalFields(cached), cached.has_value());
  if (!sent) return sent.error();
  HttpResponse& response = **sent;
  BodyCloser closer{response};
  const size_t limit = indexMaxBytes();
  validator = ask.validators ? validatorOf(response) : std::nullopt;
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
  progress::Body counted = countedBody(response);
  LimitReader body(counted, limit, indexTooLarge(url, limit));
  return use(body);
}

Result<IndexPtr> indexAttempt(cache& c, const std::string& url, RunAsk& ask,
                              const retry::Scope& scope, bool& notModified) {
  IndexPtr index;
  std::optional<IndexValidator> validator;
  Sha256 hash;
  Error err = withIndexBody(c, url, ask, scope, notModified, validator,
                            [&](Reader& body) {
                              HashingReader hashed(body, hash);
                              auto stored = c.updateIndex(hashed);
                              if (!stored)
                                return bodyError(stored.error(), ask);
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
  if (auto ms = settings::testDelay("LUMBREL_TEST_SIGNATURE_SETTLE_MS")) {
    return *ms;
  }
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

// The error of an index attempt for the signature file `signatures` of the
// index `bytes` at `url` (the tree's `path`, "linux-amd64/-index") and the
// trusted `keys`; none for a valid one, whose line `valid` receives.
Error signatureError(const std::string& bytes, const std::string& signatures,
                     const std::vector<PublicKey>& keys, const std::string& url,
                     const std::string& path, SignatureLine& valid) {
  const SignatureVerdict verdict =
      checkIndexSignature(bytes, path, signatures, keys, &valid);
  switch (verdict) {
    case SignatureVerdict::kValid:
      return Error();
    case SignatureVerdict::kOtherBytes:
      // What a cache or an upload in progress hands out: fetch the pair
      // again, for a while (signatureSettleTime).
      return retry::Retriable(newError<OtherIndexBytes>(
          "index " + redactURL(url) +
          " rejected: its signature file names other index bytes"));
    default:
      return rejected(
          url, signatureRejection(verdict, bytes, path, signatures, keys));
  }
}

// An index attempt that verifies the index (the tree's `path`) before the
// cache keeps it.
Result<IndexPtr> signedIndexAttempt(cache& c, const std::string& url,
                                    const std::string& path,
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
  if (Error err = signatureError(bytes, signatures, keys, url, path, valid)) {
    return std::unexpected(err);
  }
  // Never to an index signed ahead of this machine's clock, back to one
  // signed before the one held, nor to one whose signature has expired. A
  // held index signed ahead of the clock is no measure: it counts for
  // nothing, so that a launcher that took one before these checks existed
  // is not held to it for ever.
  const int64_t now = signatureClock();
  SignatureLine held;
  const bool holds =
      c.getSignedIndex(keys, &held) != nullptr && !signedInFuture(held, now);
  const std::string problem = signedTimeProblem(
      valid, holds ? std::optional(held.signedAt) : std::nullopt, now);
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

}  // namespace

bool inIndex(const IndexPtr& index, const std::string& name) {
  return index && index->Programs.contains(name);
}

IndexPtr cachedIndex(cache& c) {
  auto keys = trustedIndexKeys();
  if (!keys) return nullptr;
  if (keys->empty()) return c.getIndex();
  SignatureLine valid;
  IndexPtr index = c.getSignedIndex(*keys, &valid);
  const int64_t now = signatureClock();
  if (index && signatureExpired(valid, now)) {
    trace::line("cached index: its signature expired at " +
                formatUtcTime(*valid.expires));
    return nullptr;
  }
  if (index && signedInFuture(valid, now)) {
    trace::line("cached index: signed at " + formatUtcTime(valid.signedAt) +
                ", ahead of this machine's clock");
    return nullptr;
  }
  return index;
}

namespace {

// `err` without the marks that would have it tried again: a run that makes
// one attempt ends with it.
Error unretried(Error err) {
  while (err &&
         (dynamic_cast<const retry::ErrRetry*>(err.node()) != nullptr ||
          dynamic_cast<const retry::ErrRestart*>(err.node()) != nullptr)) {
    err = err.cause();
  }
  // A mark further down the chain: the message alone.
  if (as<retry::ErrRetry>(err) != nullptr ||
      as<retry::ErrRestart>(err) != nullptr) {
    return makeError(err.message());
  }
  return err;
}

// The index download of `platform`'s index for downloadIndexSince and
// downloadPlatformIndex; with `bound`, that of refreshIndex. `keysGiven`
// takes the place of the trusted keys.
Result<IndexPtr> indexRun(HostList& hosts, cache& c, const std::string& seen,
                          std::string_view platform,
                          std::optional<std::chrono::nanoseconds> bound,
                          const std::vector<PublicKey>* keysGiven = nullptr);

}  // namespace

Result<IndexPtr> downloadIndex(HostList& hosts, cache& c) {
  return downloadIndexSince(hosts, c, c.indexVersion());
}

Result<IndexPtr> downloadIndexSince(HostList& hosts, cache& c,
                                    const std::string& seen) {
  return indexRun(hosts, c, seen, buildPlatform().name, std::nullopt);
}

Result<IndexPtr> downloadPlatformIndex(HostList& hosts, cache& c,
                                       std::string_view platform) {
  return indexRun(hosts, c, c.indexVersion(), platform, std::nullopt);
}

Result<IndexPtr> downloadPlatformIndexWith(HostList& hosts, cache& c,
                                           std::string_view platform,
                                           const std::vector<PublicKey>& keys) {
  return indexRun(hosts, c, c.indexVersion(), platform, std::nullopt, &keys);
}

Result<IndexPtr> refreshIndex(HostList& hosts, cache& c,
                              std::chrono::nanoseconds limit) {
  return indexRun(hosts, c, c.indexVersion(), buildPlatform().name, limit);
}

namespace {

Result<IndexPtr> indexRun(HostList& hosts, cache& c, const std::string& seen,
                          std::string_view platform,
                          std::optional<std::chrono::nanoseconds> bound,
                          const std::vector<PublicKey>* keysGiven) {
  const std::string path = indexRelPath(platform);
  // The index URL of the server asked last, for the messages of the run.
  std::string url = trimBaseURL(hosts.order().front()) + "/" + path;
  auto keys = keysGiven != nullptr ? Result<std::vector<PublicKey>>(*keysGiven)
                                   : trustedIndexKeys();
  if (!keys) return std::unexpected(keys.error());
  auto policy = runPolicy();
  if (!policy) return std::unexpected(policy.error());
  if (bound && *bound < policy->Timeout) policy->Timeout = *bound;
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
  // One server's attempt: the index and its signature file, as a pair.
  auto hostAttempt = [&](const std::string& baseURL,
                         const retry::Scope& scope) -> Result<IndexPtr> {
    url = trimBaseURL(baseURL) + "/" + path;
    ask.validators = baseURL == hosts.primary();
    bool notModified = false;
    auto got = keys->empty() ? indexAttempt(c, url, ask, scope, notModified)
                             : signedIndexAttempt(c, url, path, *keys, ask,
                                                  scope, notModified);
    if (!got && notModified) {
      // The cached index that the server confirmed fails its checks (it
      // does not decode, or its signature file rejects it): forget its
      // validator and ask for the index itself.
      (void)c.saveIndexValidator(std::nullopt, "");
      ask.conditional = false;
      got = std::unexpected(retry::Retriable(got.error()));
    } else if (!got && bound && as<OtherIndexBytes>(got.error()) == nullptr) {
      got = std::unexpected(unretried(got.error()));
    }
    if (!got && as<OtherIndexBytes>(got.error()) != nullptr) {
      const retry::TimePoint now = run.clock().now();
      if (!mismatchSince) {
        mismatchSince = now;
        progress::givesUpWithin(signatureSettleTime());
      }
      if (now - *mismatchSince >= signatureSettleTime()) {
        got = std::unexpected(otherBytesFinal(url));
      }
    }
    return got;
  };
  auto [index, err] = retry::Do1(run, *policy, [&](const retry::Scope& scope) {
    IndexPtr got;
    Error failed = eachHost(hosts, [&](const std::string& baseURL) {
      auto one = hostAttempt(baseURL, scope);
      if (!one) return one.error();
      got = *one;
      return Error();
    });
    keepFailure(last, failed, scope);
    if (as<IndexRejected>(last) != nullptr) stale = last;
    if (failed) attemptFailed(failed);
    return std::pair<IndexPtr, Error>(got, failed);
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

}  // namespace

}  // namespace lumbrel
