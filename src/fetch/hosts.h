// The servers that a run asks: the base URL that LUMBREL_BIN_HOST names, or
// several, the first preferred and the others its mirrors. Content is
// checked by its digest and a signed index by its keys, so either may come
// from any of them; each attempt of a download asks the servers in turn
// until one serves it.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace lumbrel {

// The base URLs of a run in the order to ask them, with the one rule of
// preference: a server that failed is asked last for the rest of the run.
class HostList {
 public:
  // One server, `baseURL`, taken as it is (even empty).
  explicit HostList(std::string baseURL, bool fromEnvironment = false);

  // The servers of `text`: base URLs separated by blanks (spaces and tabs),
  // the first preferred. Text that holds none (empty, or blanks
  // only) is one server of that very text, which fails as an empty base URL
  // does; nothing else about a URL is checked here (a request to it is).
  static HostList parse(std::string_view text, bool fromEnvironment = true);

  // The run's servers: LUMBREL_BIN_HOST parsed when it is set, else the
  // built-in default.
  static HostList fromSettings();

  // The servers in the order to ask them now.
  const std::vector<std::string>& order() const { return order_; }
  size_t size() const { return order_.size(); }

  // The first server of the list as given, whatever has failed since: the
  // one whose index validators the cache keeps.
  const std::string& primary() const { return primary_; }

  // Whether the servers come from LUMBREL_BIN_HOST (else from the default).
  bool fromEnvironment() const { return fromEnvironment_; }

  // Moves `baseURL` to the end of the order, after every other server.
  void demote(const std::string& baseURL);

 private:
  std::vector<std::string> order_;
  std::string primary_;
  bool fromEnvironment_ = false;
};

// How the failure of one server counts in a round over the servers.
enum class HostFailure {
  // The server could not serve it (no connection, a time-out, a 5xx or
  // 404, an unexpected status, an index its signature does not vouch for,
  // content of another digest, an unusable base URL): the next is asked.
  kNextHost,
  // A failure that no other server would change (the cache cannot keep
  // what arrived, a request that may not be made): the round ends with it.
  kFinal,
};

// How `err`, the failure of one server's attempt, counts.
HostFailure classifyHostFailure(const Error& err);

// The error of a round in which every server failed: "every server failed:
// " and each server's failure, "; "-joined in the order asked, each led by
// its base URL (user information hidden) unless the failure's message
// names it already. Its cause is the first failure that is not to be
// retried (a server's final answer, such as a 404), else the first failure:
// the round is retried only when every server's failure may pass, so that
// one server down does not hold up for the run's whole time limit what
// another has answered; and every test of kind (a 404) sees that answer.
class AllHostsFailed : public ErrorNode {
 public:
  explicit AllHostsFailed(std::vector<std::pair<std::string, Error>> failures);
  std::string message() const override;
  Error cause() const override { return cause_; }

 private:
  std::vector<std::pair<std::string, Error>> failures_;
  Error cause_;
};

// One attempt over the servers: `attempt` is called with each server's base
// URL in the order of `hosts` until one returns no error (then the round
// returns none) or a kFinal failure (the round returns it as it is). Every
// server that fails is demoted. When all have failed, a round of one server
// returns its failure unchanged, a round of several an AllHostsFailed.
// With more than one server, the trace tells each server asked and each
// failure, and the status line names the server in use.
Error eachHost(HostList& hosts,
               const std::function<Error(const std::string& baseURL)>& attempt);

}  // namespace lumbrel
