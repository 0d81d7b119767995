#include "fetch/fetch.h"

#include <stdint.h>
#include <stdlib.h>

#include <functional>

#include "base/quote.h"
#include "base/sha256.h"
#include "fetch/decode.h"
#include "fetch/http_client.h"
#include "fetch/http_status.h"
#include "fetch/net.h"
#include "fetch/progress.h"
#include "index/parse.h"
#include "index/signature.h"
#include "retry/retry.h"
#include "warm/path.h"

namespace lumbrel {
namespace {

constexpr char kPlatform[] = "linux-amd64";

// The policy of every download run. Test builds may shorten the run's time
// limit through the environment; release builds have no such setting. On a
// terminal the pauses show the retry status.
retry::Policy runPolicy() {
  retry::Policy policy = retry::downloadPolicy;
  if (progress::enabled()) policy.After = progress::statusAfter;
#ifdef LUMBREL_TEST_SETTINGS
  if (const char* ms = ::getenv("LUMBREL_TEST_RUN_TIMEOUT_MS")) {
    policy.Timeout = std::chrono::milliseconds(::atoll(ms));
  }
#endif
  return policy;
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

// Abandons the saver on every way out, before the body is closed.
struct SaverAbandoner {
  cacheSaver& saver;
  ~SaverAbandoner() { saver.Abandon(); }
};

// The saver as a byte sink, so the body is fed to it piece by piece.
class SaverSink : public Writer {
 public:
  explicit SaverSink(cacheSaver& saver) : saver_(saver) {}
  WriteResult write(const char* buf, size_t len) override {
    return saver_.Write(buf, len);
  }

 private:
  cacheSaver& saver_;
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

// The total for the status line: the announced length, unless it counts
// encoded bytes while the body is read decoded.
std::optional<int64_t> decodedLength(const HttpResponse& response) {
  if (response.encoded()) return std::nullopt;
  return response.contentLength();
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
  auto request = newRequest("GET", url);
  if (!request) return std::unexpected(request.error());
  request->compressed = ask.compressed;
  request->headers = std::move(headers);
  auto sent = client().send(*request, requestDeadline(scope));
  if (!sent) return std::unexpected(netRetriableError(sent.error()));
  HttpResponse& response = **sent;
  if (response.statusCode() != 200 &&
      !(notModifiedOK && response.statusCode() == 304)) {
    Error err = httpUnexpected(response);
    response.close();
    return std::unexpected(err);
  }
  return sent;
}

Error contentAttempt(const SaverFactory& save, const std::string& url,
                     RunAsk& ask, const retry::Scope& scope) {
  auto sent = getOK(url, scope, ask);
  if (!sent) return sent.error();
  HttpResponse& response = **sent;
  BodyCloser closer{response};
  auto saver = save();
  if (!saver) return saver.error();
  SaverAbandoner abandoner{**saver};
  SaverSink sink(**saver);
  progress::Body body(response.body(), decodedLength(response));
  if (Error err = copyStream(body, sink)) {
    return bodyError(err, ask);
  }
  return (*saver)->Finalize();
}

// The final error for an index that exceeds the limit.
Error indexTooLarge(const std::string& url, size_t limit) {
  return makeError("GET " + redactURL(url) + " failed: index larger than " +
                   sizeLimitText(limit));
}

// The validator that a response gives for its body, if any.
std::optional<IndexValidator> validatorOf(const HttpResponse& response) {
  IndexValidator v;
  v.etag = response.header("ETag").value_or("");
  v.lastModified = response.header("Last-Modified").value_or("");
  if (v.etag.empty() && v.lastModified.empty()) return std::nullopt;
  return v;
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
    if (!validator) validator = cached->validator;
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

// The error of an index attempt for the verdict of its signature file;
// none for a valid one.
Error verdictError(SignatureVerdict verdict, const std::string& url) {
  switch (verdict) {
    case SignatureVerdict::kValid:
      return Error();
    case SignatureVerdict::kOtherBytes:
      // What a cache or an upload in progress hands out: fetch the pair
      // again.
      return retry::Retriable(newError<IndexRejected>(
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
  const std::string sigURL = url + ".sig";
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
  if (Error err =
          verdictError(checkIndexSignature(bytes, signatures, keys), url)) {
    return std::unexpected(err);
  }
  const std::string digest = sha256Hex(bytes);
  StringReader verified(std::move(bytes));
  auto index = c.updateIndex(verified);
  if (!index) return std::unexpected(netRetriableError(index.error()));
  if (Error err = c.saveIndexSignature(signatures)) {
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
  return c.getSignedIndex(*keys);
}

Result<IndexPtr> downloadIndex(const std::string& baseURL, cache& c) {
  const std::string url = baseURL + "/" + kPlatform + "/-index";
  auto keys = trustedIndexKeys();
  if (!keys) return std::unexpected(keys.error());
  progress::Run status("index");
  Error last, stale;
  RunAsk ask;
  auto [index, err] = retry::Do1(
      retry::rootScope(), runPolicy(), [&](const retry::Scope& scope) {
        bool notModified = false;
        auto got = keys->empty() ? indexAttempt(c, url, ask, scope, notModified)
                                 : signedIndexAttempt(c, url, *keys, ask, scope,
                                                      notModified);
        if (!got && notModified) {
          // The cached index that the server confirmed fails its checks
          // (it does not decode, or its signature file rejects it): forget
          // its validator and ask for the index itself.
          (void)c.saveIndexValidator(std::nullopt, "");
          ask.conditional = false;
          got = std::unexpected(retry::Retriable(got.error()));
        }
        last = got ? Error() : got.error();
        if (as<IndexRejected>(last) != nullptr) stale = last;
        if (!got) progress::failed(got.error());
        return got;
      });
  // A run that reaches its time limit after a signature file that named
  // other bytes ends with the index rejected, not with the bare time limit.
  if (err && !(err == last) && stale) return std::unexpected(stale);
  if (err) return std::unexpected(err);
  return index;
}

Error download(cache& c, const std::string& baseURL, const std::string& name,
               const std::string& digest) {
  progress::Naming naming(name);
  return fetchContent(baseURL, digest, [&] { return c.save(name, digest); });
}

Error fetchContent(const std::string& baseURL, const std::string& digest,
                   const SaverFactory& save) {
  const std::string url =
      baseURL + "/sha256/" + digest.substr(0, 2) + "/" + digest;
  progress::Run status(progress::contentLabel(digest));
  RunAsk ask;
  return retry::Do(retry::rootScope(), runPolicy(),
                   [&](const retry::Scope& scope) {
                     Error err = contentAttempt(save, url, ask, scope);
                     progress::failed(err);
                     return err;
                   });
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
  if (c.hasByName(name)) return Error();
  IndexPtr index = cachedIndex(c);
  const bool cached = inIndex(index, name);
  if (!cached) {
    auto fresh = downloadIndex(baseURL, c);
    if (!fresh) return fresh.error();
    index = *fresh;
  }
  auto digest = digestOf(index, name);
  if (!digest) return digest.error();
  Error err = provide(c, baseURL, name, *digest);
  if (!cached || !hasStatus(err, 404)) return err;
  // The server no longer has what the cached index names: the tool has
  // changed or gone since. A fresh index decides, once.
  auto fresh = downloadIndex(baseURL, c);
  if (!fresh) return fresh.error();
  auto current = digestOf(*fresh, name);
  if (!current) return current.error();
  if (*current == *digest) return err;
  return provide(c, baseURL, name, *current);
}

}  // namespace lumbrel
