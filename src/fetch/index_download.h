// The program index from the distribution server: downloaded with its
// validator for conditional requests and, with trusted keys, its signature
// file, and taken from the cache as far as it can be trusted.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cache/cache.h"
#include "fetch/hosts.h"
#include "index/signature.h"

namespace lumbrel {

// Downloads the index, retrying transient failures, and makes it the
// cache's own. Returns the index or the run's error. When the cache holds
// an index with a validator (cache::getValidatedIndex), the request is
// conditional, and a 304 hands the cached bytes through the same checks
// as a downloaded index; should they fail, the validator is forgotten and
// the index asked for whole. The validator of the response is kept for
// the index stored when keptIndexValidator (fetch/index_validator.h) keeps
// it: not for an index modified too shortly before the response.
//
// Bodies may come compressed (http/decode.h). One that does not decode
// is asked for again, and for the rest of the run, without compression;
// one that does not decode although no compression was asked for is final.
//
// With trusted keys (trustedIndexKeys), the index is held in memory and
// then "-index.sig" is fetched from beside it: the index is kept (and then
// its signature file) only when a trusted key's line names the index path
// asked for (indexRelPath) and its exact bytes, and verifies. A signature file
// that names other bytes (a cache or an upload in progress) fails the attempt,
// to be retried as a pair for 30 seconds from the first such attempt (within
// the run's time limit); one that still does then is an IndexRejected error
// that tells what usually causes it. No signature file, no line of a trusted
// key (the error names the keys that signed and those trusted), a signature for
// another index path or of the older format, or one that does not verify is
// final, an IndexRejected error naming the index URL; so is a valid signature
// made more than kClockSlack ahead of the local clock, before that of the index
// the cache holds (a rollback; a held index signed that far ahead counts
// for nothing), or one that has expired by the local clock. A key setting
// that does not parse fails at once.
//
// Each attempt asks the servers of `hosts` in turn (eachHost), the index and
// its signature file as a pair from one server: a server whose index is
// rejected (its signature does not verify, it would roll the cache's index
// back) is passed over for the next, the cached index staying as it was.
// Only the first server of the list as given (HostList::primary) is sent
// the cached validator, and only an index that it served keeps one: another
// server's validators would answer for other files.
//
// One process of a cache downloads the index at a time: the others wait
// for their turn (within the run's time limit), and one that finds an index
// saved meanwhile by another process uses it instead.
Result<IndexPtr> downloadIndex(HostList& hosts, cache& c);

// downloadIndex for a caller that has looked at the cache's index when its
// indexVersion() was `seen`: an index saved since, which can be trusted, is
// taken without a download.
Result<IndexPtr> downloadIndexSince(HostList& hosts, cache& c,
                                    const std::string& seen);

// downloadIndex for the index of another platform of the tree, `platform`
// ("linux-arm64"), into `c`, which holds that platform's index if any
// (a memory cache, so that the cache's own index stays this build's): the
// same requests, retries and checks, the signature naming that platform's
// index path. A tree that does not publish the platform fails with the
// 404 of its index.
Result<IndexPtr> downloadPlatformIndex(HostList& hosts, cache& c,
                                       std::string_view platform);

// downloadPlatformIndex checked with `keys` in place of the trusted keys
// (none: the index is taken without its signature file), for a check of
// the tree with keys of the caller's choosing.
Result<IndexPtr> downloadPlatformIndexWith(HostList& hosts, cache& c,
                                           std::string_view platform,
                                           const std::vector<PublicKey>& keys);

// downloadIndex for a run that has a cached tool to fall back on: bounded
// by `limit` (connecting included) and made of one request, conditional as
// ever; a failure to reach the server, a time-out or an unexpected status
// ends it at once, unretried (the other servers are still asked, within
// the limit). Only what downloadIndex itself asks again (the
// whole index after a confirmed one failed its checks, a signature file
// that names other bytes) is asked again, within the limit.
Result<IndexPtr> refreshIndex(HostList& hosts, cache& c,
                              std::chrono::nanoseconds limit);

// The index the cache holds, as far as it can be trusted: with no trusted
// keys any index that decodes, with keys only one whose kept signature
// verifies, has not expired and was not signed more than kClockSlack ahead
// of the local clock; none otherwise (a key setting that does not parse
// too).
IndexPtr cachedIndex(cache& c);

// An index that the trusted keys do not vouch for.
class IndexRejected : public ErrorNode {
 public:
  explicit IndexRejected(std::string message) : message_(std::move(message)) {}
  std::string message() const override { return message_; }

 private:
  std::string message_;
};

// Whether there is an index and its Programs hold `name`.
bool inIndex(const IndexPtr& index, const std::string& name);

}  // namespace lumbrel
