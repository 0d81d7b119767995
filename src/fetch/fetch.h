// Turning a tool name into a tool the cache can run, talking to the
// distribution server where the cache cannot answer by itself.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "cache/cache.h"
#include "fetch/hosts.h"
#include "fetch/index_download.h"
#include "warm/startup.h"

namespace lumbrel {

// No error means the cache now holds a runnable tool under exactly `name`.
// An error carries a complete message for the user: "NAME: command not
// found" for a name the index lacks, and at once, before anything else, for
// a name that cannot be a tool's (empty, ".", "..", holding "/" or starting
// with "-"). The
// cached index is trusted for a name it holds, until the server answers 404
// for the content it names: then the index is downloaded once more and
// decides (other content is fetched; a name it lacks is "command not
// found"; the same content keeps the 404). With LUMBREL_OFFLINE set, no
// request is made: a name that the cached index lists with content the
// cache holds is linked, any other is a NotCached error.
Error get(cache& c, HostList& hosts, const std::string& name);

// The error of get for a name that the index lacks or that no tool can have:
// "NAME: command not found".
class CommandNotFound : public ErrorNode {
 public:
  explicit CommandNotFound(std::string name) : name_(std::move(name)) {}
  std::string message() const override { return name_ + ": command not found"; }

 private:
  std::string name_;
};

// The variable that forbids every request to the server.
using startup::kOfflineVar;

// The error of a request that LUMBREL_OFFLINE forbids (no request is sent):
// "LUMBREL_OFFLINE is set: no request is made for URL", the URL's user
// information hidden.
class Offline : public ErrorNode {
 public:
  explicit Offline(std::string url) : url_(std::move(url)) {}
  std::string message() const override;

 private:
  std::string url_;
};

// The error of a run of `name` that LUMBREL_OFFLINE leaves without a
// tool: "NAME: not in the cache, and LUMBREL_OFFLINE is set (run
// `lumbrel-cache fetch NAME` while online)".
class NotCached : public ErrorNode {
 public:
  explicit NotCached(std::string name) : name_(std::move(name)) {}
  std::string message() const override;

 private:
  std::string name_;
};

// Closes the connections of the downloads and every descriptor the HTTP
// client holds; a later download starts afresh. No response of an earlier
// download may be in use.
void closeDownloads();

// Downloads the content of `digest` into the cache under `name`, retrying
// transient failures.
Error download(cache& c, HostList& hosts, const std::string& name,
               const std::string& digest);

// The variable that bounds how long a download keeps retrying.
inline constexpr char kTimeoutVar[] = "LUMBREL_TIMEOUT";

// A time limit as LUMBREL_TIMEOUT gives it: a duration as parseDuration
// reads it ("1500ms", "30s", "2m", "1h", "1d"; a bare number counting as
// seconds), more than zero and at most a year (366 days). nullopt for
// anything else.
std::optional<std::chrono::nanoseconds> parseTimeout(std::string_view text);

// How long a download keeps retrying: LUMBREL_TIMEOUT when set and not
// empty, else ten minutes. A malformed value is an error that names the
// variable.
Result<std::chrono::nanoseconds> downloadTimeout();

// How old the cached index may grow before a run asks the server whether it
// has changed: LUMBREL_MAX_AGE as parseDuration reads it (zero: every run
// asks); none when it is unset or empty. A malformed value is an error that
// names the variable and the value.
Result<std::optional<std::chrono::nanoseconds>> indexMaxAge();

// How long the question of refreshStale may take, connecting included,
// before the cached tool runs without an answer.
inline constexpr std::chrono::seconds kRefreshLimit{5};

// The error of a run of a name that the refreshed index no longer lists:
// "NAME: withdrawn from the index (removed from the cache)".
class Withdrawn : public ErrorNode {
 public:
  explicit Withdrawn(std::string name) : name_(std::move(name)) {}
  std::string message() const override {
    return name_ + ": withdrawn from the index (removed from the cache)";
  }

 private:
  std::string name_;
};

// Before get, for a run of `name` with an age limit on the cached index:
// when the cache holds the name or an index, and its index is older than
// `maxAge` (or missing while the name is linked), asks the server once
// (refreshIndex, within kRefreshLimit) whether the index changed. Then a
// linked name that the index gives other content is pointed at it (one
// download when the cache lacks it), and one that the index no longer lists
// is unlinked: a Withdrawn error. A name neither linked nor listed is
// "command not found". With LUMBREL_OFFLINE set, nothing is asked and
// nothing said: get decides alone. When the server cannot answer, a linked name
// stays as it is and `notice` receives one line (no newline) that says so:
// "NAME: could not refresh the index (REASON); running the cached tool, index
// AGE old"; an unlinked one is left to get. No error otherwise: get finishes.
Error refreshStale(cache& c, HostList& hosts, const std::string& name,
                   std::chrono::nanoseconds maxAge, std::string& notice);

// `baseURL` without its trailing slashes, as the resource paths are added
// to it.
std::string trimBaseURL(std::string baseURL);

// `err` with a note on where the base URL comes from when the base URL
// itself is at fault (it does not parse, has no or an unknown scheme, or
// its server does not speak TLS on an https URL): "... (the base URL comes
// from LUMBREL_BIN_HOST)", or from the built-in default when
// `fromEnvironment` is false. Any other error unchanged.
Error explainBaseURL(Error err, bool fromEnvironment);

// Makes the saver of one content attempt.
using SaverFactory = std::function<Result<std::unique_ptr<cacheSaver>>()>;

// The content download behind `download`: GET of the digest's URL below
// each of `hosts` in turn (eachHost: one round over them is one attempt),
// the body streamed into a saver from `save` and finalized, transient
// failures retried. Returns the run's result: the last Finalize's, or the
// attempt's error.
//
// One process of the cache downloads a digest at a time: the others wait
// for their turn within the run's time limit and, when the content has
// turned up meanwhile, end with `present`'s result instead of downloading.
//
// A transfer cut off after some bytes of a response that named a validator
// (a strong ETag, else Last-Modified) and was not content-encoded keeps its
// saver: the next attempt asks for the rest (Range, If-Range) and writes
// it to the same saver when the server continues those very bytes (206
// from that offset with the same validator; the bytes are the digest's,
// so another server may continue them). A 200 starts over with a new
// saver; a range refused (416) or a 206 of anything else is asked again at
// once from the start. The digest check of Finalize decides as ever. Every
// other way out discards the saver, but for the end of the run.
//
// Across runs: a run that holds the turn alone has the saver of such a
// response (with a Content-Length) keep what it receives should the run
// end early (cacheSaver::keepPartial), and first takes over what an earlier
// run kept (takePartial), asking for the rest as above. A download that
// began with such bytes and fails the digest check is fetched once more
// from the start.
Error fetchContent(cache& c, HostList& hosts, const std::string& digest,
                   const SaverFactory& save,
                   const std::function<Error()>& present);

}  // namespace lumbrel
