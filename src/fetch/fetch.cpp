#include "fetch/fetch.h"

#include <errno.h>
#include <stdint.h>
#include <stdlib.h>

#include <chrono>
#include <functional>

#include "base/duration.h"
#include "base/field.h"
#include "base/layout.h"
#include "base/quote.h"
#include "base/settings.h"
#include "base/sha256.h"
#include "base/trace.h"
#include "fetch/download_run.h"
#include "http/decode.h"
#include "http/http_status.h"
#include "http/resume.h"
#include "http/url.h"
#include "retry/retry.h"
#include "term/progress.h"
#include "transport/net.h"
#include "warm/path.h"
#include "warm/startup.h"

namespace lumbrel {
namespace {

// What a cut-off content transfer leaves for the next attempt of its run:
// the saver with the bytes received so far, and the validator of the
// representation they are the start of. A download whose response named
// no validator (or was content-encoded) keeps nothing: it starts over.
struct Partial {
  std::unique_ptr<cacheSaver> saver;
  int64_t bytes = 0;
  bool validated = false;  // whether `validator` holds one
  Validator validator;
  // Whether the saver may keep what it holds for a later run (the run
  // holds the turn to download the digest, alone).
  bool lasting = false;
  // Whether the bytes began with what an earlier run kept.
  bool earlier = false;

  // What the saver keeps for a later run stays when the run ends.
  ~Partial() {
    if (saver) saver->Abandon();
  }
  // Whether the next attempt may ask for the rest.
  bool resumable() const { return saver && bytes > 0 && validated; }
  // Gives up what was received, for later runs too.
  void drop() {
    if (saver) saver->Discard();
    saver.reset();
    bytes = 0;
    validated = false;
    earlier = false;
  }
};

// Takes over, as the first bytes of the run, what an earlier run's
// download of the content kept when it ended early.
void takeEarlier(const SaverFactory& save, const std::string& label,
                 Partial& partial) {
  auto saver = save();
  if (!saver) return;
  auto held = (*saver)->takePartial();
  if (!held) return;
  // A validator that If-Range cannot carry (kept by an older version) would
  // fail every request for the rest: the bytes go, and the content is asked
  // for whole.
  if (!sendableFieldValue(held->record.validator)) {
    trace::line(label +
                ": the validator that an earlier run kept cannot be sent: "
                "starting over");
    (*saver)->Discard();
    return;
  }
  trace::line(label + ": continuing after the " + std::to_string(held->bytes) +
              " bytes that an earlier run kept");
  partial.saver = std::move(*saver);
  partial.bytes = held->bytes;
  partial.validated = true;
  partial.validator = {held->record.etag ? Validator::Kind::kETag
                                         : Validator::Kind::kLastModified,
                       std::move(held->record.validator)};
  partial.earlier = true;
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
    auto sent =
        sendGet(url, std::move(fields), ask.compressed && !ranged, scope);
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
                     RunAsk& ask, const retry::Scope& scope, Partial& partial) {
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
    // A body that may be continued is kept for a later run, should this
    // one end early.
    auto length = response.contentLength();
    if (partial.validated && partial.lasting && length && *length > 0) {
      partial.saver->keepPartial(
          {partial.validator.kind == Validator::Kind::kETag,
           partial.validator.value, *length});
    }
  }
  progress::Body body = countedBody(response, partial.bytes);
  std::string buf(256 * 1024, '\0');
  // With the trace timed: the time spent waiting for the body, and handing
  // it to the saver.
  using Clock = std::chrono::steady_clock;
  const bool timing = trace::timed();
  const auto started = timing ? Clock::now() : Clock::time_point();
  Clock::duration reading{}, saving{};
  for (;;) {
    const auto before = timing ? Clock::now() : Clock::time_point();
    auto n = body.read(buf.data(), buf.size());
    const auto read = timing ? Clock::now() : Clock::time_point();
    reading += read - before;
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
    if (timing) saving += Clock::now() - read;
    if (w.err || w.count < *n) {
      partial.drop();
      return netRetriableError(w.err ? w.err : errShortWrite());
    }
    partial.bytes += static_cast<int64_t>(*n);
  }
  if (timing) {
    auto ms = [](Clock::duration d) {
      return trace::preciseMillis(std::chrono::duration<double>(d).count());
    };
    trace::line("body received in " + ms(Clock::now() - started) +
                ": waiting for it " + ms(reading) + ", handing it over " +
                ms(saving));
  }
  const bool earlier = partial.earlier;
  Error err = partial.saver->Finalize();
  partial.drop();
  // What an earlier run kept may have been damaged since (a power loss
  // while it was written): the content is fetched again, whole.
  if (earlier && as<DigestMismatch>(err) != nullptr) {
    trace::line("what an earlier run kept was damaged: starting over");
    return retry::Retriable(err);
  }
  return digestError(err, response.encoded(), ask);
}

Error notFound(const std::string& name) {
  return newError<CommandNotFound>(name);
}

}  // namespace

std::string Offline::message() const {
  return std::string(kOfflineVar) + " is set: no request is made for " +
         redactURL(url_);
}

std::string NotCached::message() const {
  return name_ + ": not in the cache, and " + kOfflineVar +
         " is set (run `lumbrel-cache fetch " + name_ + "` while online)";
}

Error download(cache& c, HostList& hosts, const std::string& name,
               const std::string& digest) {
  progress::Naming naming(name);
  return fetchContent(
      c, hosts, digest, [&] { return c.save(name, digest); },
      [&] { return c.linkNameToHash(name, digest); });
}

Error fetchContent(cache& c, HostList& hosts, const std::string& digest,
                   const SaverFactory& save,
                   const std::function<Error()>& present) {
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
  partial.lasting = turn->exclusive();
  if (partial.lasting) takeEarlier(save, label, partial);
  RunAsk ask;
  Error last;
  Error err = retry::Do(run, *policy, [&](const retry::Scope& scope) {
    // The bytes received are the digest's, whichever server sent them: what
    // one server left in `partial` another may continue.
    Error failed = eachHost(hosts, [&](const std::string& baseURL) {
      const std::string url =
          trimBaseURL(baseURL) + "/" + contentRelPath(digest);
      return contentAttempt(save, url, ask, scope, partial);
    });
    attemptFailed(failed);
    keepFailure(last, failed, scope);
    return failed;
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
  const char* setting = settings::timeout();
  if (setting == nullptr || *setting == '\0') {
    return retry::downloadPolicy.Timeout;
  }
  if (auto limit = parseTimeout(setting)) return *limit;
  return std::unexpected(makeError(
      std::string(kTimeoutVar) + ": malformed duration " + quoteText(setting) +
      " (use a whole number with ms, s, m, h or d, such as 30s or 2m)"));
}

Result<std::optional<std::chrono::nanoseconds>> indexMaxAge() {
  const char* setting = settings::maxAge();
  if (setting == nullptr || *setting == '\0') return std::nullopt;
  if (auto age = parseDuration(setting)) return age;
  return std::unexpected(makeError(
      std::string(startup::kMaxAgeVar) + ": malformed duration " +
      quoteText(setting) +
      " (use a whole number with ms, s, m, h or d, such as 30s or 2m)"));
}

std::string trimBaseURL(std::string baseURL) {
  while (!baseURL.empty() && baseURL.back() == '/') baseURL.pop_back();
  return baseURL;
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
Error provide(cache& c, HostList& hosts, const std::string& name,
              const std::string& digest) {
  if (c.hasByHash(digest)) return c.linkNameToHash(name, digest);
  return download(c, hosts, name, digest);
}

}  // namespace

namespace {

// Why a refresh failed, in a few words: "connection refused", "no answer
// within 5s", else the error's message.
std::string refreshFailure(const Error& err) {
  if (hasErrno(err, ECONNREFUSED)) return "connection refused";
  for (Error e = err; e; e = e.cause()) {
    if (auto timeout = e.node()->timeout()) {
      if (*timeout) return "no answer within " + formatDuration(kRefreshLimit);
      break;
    }
  }
  return err.message();
}

}  // namespace

Error refreshStale(cache& c, HostList& hosts, const std::string& name,
                   std::chrono::nanoseconds maxAge, std::string& notice) {
  if (!lite::isToolName(lite::Str(name.data(), name.size()))) return Error();
  const bool linked = c.hasByName(name);
  const std::optional<std::chrono::nanoseconds> age = c.indexAge();
  if (age ? *age <= maxAge : !linked) return Error();
  // Offline, the cached index is as fresh as it can be: what it gives runs,
  // and a notice on every run would only repeat what the user has said.
  if (settings::offline()) {
    trace::line("cached index over the age limit, but offline: using it");
    return Error();
  }
  trace::line(age ? "cached index " + formatElapsed(*age) + " old, over " +
                        formatDuration(maxAge) + ": asking whether it changed"
                  : "no cached index beside the linked " + name +
                        ": asking for one");
  auto fresh = refreshIndex(hosts, c, kRefreshLimit);
  if (!fresh) {
    // Whatever the cause, the name stays as it was: what runs is what the
    // last index that could be checked gave.
    if (linked) {
      notice = name + ": could not refresh the index (" +
               refreshFailure(fresh.error()) + "); running the cached tool, " +
               (age ? "index " + formatAge(*age) + " old" : "no index held");
    } else {
      trace::line("the index could not be refreshed: " +
                  fresh.error().message());
    }
    return Error();
  }
  if (!inIndex(*fresh, name)) {
    if (!linked) return notFound(name);
    if (Error err = c.unlinkName(name)) return err;
    return newError<Withdrawn>(name);
  }
  if (!linked) return Error();
  auto digest = digestOf(*fresh, name);
  if (!digest) return digest.error();
  return provide(c, hosts, name, *digest);
}

Error get(cache& c, HostList& hosts, const std::string& name) {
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
  if (settings::offline()) {
    // Content that the cached index names and the cache holds (left by a
    // pruned or removed name, or another name of the same content) needs
    // no request; anything else would.
    if (cached) {
      auto digest = digestOf(index, name);
      if (!digest) return digest.error();
      if (c.hasByHash(*digest)) return c.linkNameToHash(name, *digest);
    }
    trace::line(name + ": not cached, and offline");
    return newError<NotCached>(name);
  }
  if (trace::on()) {
    std::string age;
    if (auto seconds = c.indexAge()) {
      age = " (" + formatElapsed(*seconds) + " old)";
    }
    trace::line(!index ? std::string("no cached index: downloading it")
                : cached
                    ? "cached index" + age + " lists " + name + ": using it"
                    : "cached index" + age + " lacks " + name +
                          ": downloading a fresh one");
  }
  if (!cached) {
    auto fresh = downloadIndexSince(hosts, c, seen);
    if (!fresh) return fresh.error();
    index = *fresh;
  }
  auto digest = digestOf(index, name);
  if (!digest) return digest.error();
  Error err = provide(c, hosts, name, *digest);
  if (!cached || !hasStatus(err, 404)) return err;
  // The server no longer has what the cached index names: the tool has
  // changed or gone since. A fresh index decides, once.
  auto fresh = downloadIndexSince(hosts, c, seen);
  if (!fresh) return fresh.error();
  auto current = digestOf(*fresh, name);
  if (!current) return current.error();
  if (*current == *digest) return err;
  return provide(c, hosts, name, *current);
}

}  // namespace lumbrel
