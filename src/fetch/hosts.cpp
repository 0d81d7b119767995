/*
 * Runs one attempt against a list of servers in turn, until one succeeds or fails in a way that
 * another server could not mend. The list is parsed from text into an order that outlives the
 * round: eachHost walks a copy of it, asks classifyHostFailure about each error and demotes the
 * server that failed, so the next round begins with another. When several servers all fail, their
 * errors are joined into one.
 */
#include "fetch/hosts.h"

#include <algorithm>
#include <cctype>

#include "base/settings.h"
#include "base/trace.h"
#include "cache/cache.h"
#include "fetch/download_run.h"
#include "fetch/fetch.h"
#include "fetch/index_download.h"
#include "http/http_status.h"
#include "http/url.h"
#include "retry/retry.h"
#include "term/progress.h"
#include "transport/net.h"

namespace lumbrel {
namespace {

// Spaces and tabs; a line end is no separator but part of a URL, which a
// request then refuses for its control character, as it would with one
// server: a paste that ran over a line is told, not split.
bool isBlank(char c) { return c == ' ' || c == '\t'; }

// How a server is named in messages: its base URL without trailing
// slashes, user information hidden.
std::string shownHost(const std::string& baseURL) {
  return redactURL(trimBaseURL(baseURL));
}

bool marked(const Error& err) {
  return as<retry::ErrRetry>(err) != nullptr ||
         as<retry::ErrRestart>(err) != nullptr;
}

}  // namespace

HostList::HostList(std::string baseURL, bool fromEnvironment)
    : primary_(baseURL), fromEnvironment_(fromEnvironment) {
  order_.push_back(std::move(baseURL));
}

HostList HostList::parse(std::string_view text, bool fromEnvironment) {
  std::vector<std::string> urls;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && isBlank(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && !isBlank(text[i])) ++i;
    if (i > start) urls.emplace_back(text.substr(start, i - start));
  }
  // Text that is empty or all blanks becomes the single entry as it stands, so the order holds at
  // least one server.
  if (urls.empty()) return HostList(std::string(text), fromEnvironment);
  HostList hosts(urls.front(), fromEnvironment);
  // The constructor stored only the first URL; the whole list replaces that, while the primary
  // stays the first one given, whatever is demoted later.
  hosts.order_ = std::move(urls);
  return hosts;
}

HostList HostList::fromSettings() {
  if (auto text = settings::binHost()) return parse(*text, true);
  return HostList(settings::baseURL(), false);
}

void HostList::demote(const std::string& baseURL) {
  auto it = std::find(order_.begin(), order_.end(), baseURL);
  if (it == order_.end()) return;
  // Moves the entry to the back and keeps the others in sequence: demoting A in A, B, C gives B,
  // C, A.
  std::rotate(it, it + 1, order_.end());
}

HostFailure classifyHostFailure(const Error& err) {
  if (as<Offline>(err) != nullptr) return HostFailure::kFinal;
  if (marked(err) || netRetriable(err) || as<HttpStatusError>(err) != nullptr ||
      as<IndexRejected>(err) != nullptr || as<DigestMismatch>(err) != nullptr ||
      baseURLAtFault(err)) {
    return HostFailure::kNextHost;
  }
  return HostFailure::kFinal;
}

AllHostsFailed::AllHostsFailed(
    std::vector<std::pair<std::string, Error>> failures)
    : failures_(std::move(failures)) {
  // The first failure without a retry mark becomes the cause, even after marked ones: a marked
  // error from A and an unmarked one from B give B's. If all are marked, the first stands.
  for (const auto& [host, err] : failures_) {
    if (!marked(err)) {
      cause_ = err;
      break;
    }
  }
  if (!cause_ && !failures_.empty()) cause_ = failures_.front().second;
}

std::string AllHostsFailed::message() const {
  std::string out = "every server failed: ";
  bool first = true;
  for (const auto& [host, err] : failures_) {
    if (!first) out += "; ";
    first = false;
    const std::string shown = shownHost(host);
    std::string text = err.message();
    // The server is put in front only when the message does not name it already.
    if (shown.empty() || text.find(shown) == std::string::npos) {
      out += (shown.empty() ? std::string("\"\"") : shown) + ": ";
    }
    out += text;
  }
  return out;
}

Error eachHost(
    HostList& hosts,
    const std::function<Error(const std::string& baseURL)>& attempt) {
  const bool several = hosts.size() > 1;
  // The order as the round began: a server demoted during the round is not
  // asked twice.
  const std::vector<std::string> order = hosts.order();
  std::vector<std::pair<std::string, Error>> failures;
  for (size_t i = 0; i < order.size(); ++i) {
    const std::string& host = order[i];
    if (several) {
      progress::serverInUse(shownHost(host));
      trace::line("asking " + shownHost(host) +
                  (host == hosts.primary() ? "" : " (a mirror)"));
    }
    Error err = attempt(host);
    if (!err) return err;
    // A final failure ends the round before the demotion, so the order stays as it was.
    if (classifyHostFailure(err) == HostFailure::kFinal) return err;
    hosts.demote(host);
    // With a single server the error is returned as it is, not wrapped.
    if (!several) return err;
    failures.emplace_back(host, err);
    if (i + 1 < order.size()) {
      trace::line(shownHost(host) +
                  " failed, asking the next server: " + err.message());
    }
  }
  return newError<AllHostsFailed>(std::move(failures));
}

}  // namespace lumbrel
