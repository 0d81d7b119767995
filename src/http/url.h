// The text of URLs as the HTTP client takes them: schemes, user
// information kept out of messages, the checks a request's URL passes before
// libcurl parses it, and the proxies the environment names.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace lumbrel {

// Where the authority of `url` lies, as libcurl's URL parser reads it:
// from after "SCHEME://" (or a leading "//") to the first "/", "?" or "#"
// after that, or the end. False, and `start` and `end` unspecified, when
// `url` has no "//" there.
bool authorityOf(const std::string& url, size_t& start, size_t& end);

// `url` with its user information, whatever its form (a name, a name and a
// password, a token), replaced by "***": "https://***@host/p". What the
// parser takes for user information ends at an "@" of the authority; when
// an "@" follows the authority as well (a token that holds "/", "?" or "#",
// which the parser takes for a host and a path), everything up to the last
// "@" is replaced: "https://***@host/p" for "https://tok/en@host/p". Other
// text unchanged.
std::string redactURL(const std::string& url);

// Why the user information of `url` is ambiguous, "" when it is not: an
// "@" after the authority (a person may mean text up to it as user
// information, where the parser takes its start for the host) or more than
// one "@" in the URL once one is in the authority. The reason holds nothing
// of the URL.
std::string userInfoProblem(const std::string& url);

// The scheme of `url` when it begins with one ("http:" gives "http"),
// otherwise "".
std::string schemeOf(std::string_view url);

// `s` with the letters A to Z in lower case.
std::string asciiLower(std::string s);

// Why `url` cannot be a request's URL, as far as its text tells: a control
// character, an incomplete percent escape outside the query, a missing
// scheme before a colon. "" when nothing is wrong so far; then
// `hasAuthority` tells whether an authority follows the scheme ("s://"),
// which is left to the URL parser.
std::string urlTextProblem(const std::string& url, bool& hasAuthority);

// A URL that a request cannot be sent to for its scheme or host part:
// "unsupported protocol scheme \"ftp\"" or "no host in request URL".
class TargetError : public ErrorNode {
 public:
  explicit TargetError(std::string message) : message_(std::move(message)) {}
  std::string message() const override { return message_; }

 private:
  std::string message_;
};

// The TargetError for a URL without a host.
Error noHostError();

// The scheme of a URL to send a request to, in lower case: http or https,
// followed by an authority ("//" and not "///"). A TargetError otherwise.
Result<std::string> targetScheme(const std::string& url);

// Whether `host` names this machine's loopback interface: localhost, a name
// ending in ".localhost", 127.x.y.z written as four numbers, or [::1].
bool isLoopbackHost(std::string host);

// The proxy for a request to `host` by `scheme` ("http" or "https"), from
// HTTP_PROXY / HTTPS_PROXY (either spelling, the upper-case one first); ""
// for none. Loopback hosts are never proxied, and HTTP_PROXY is not trusted
// in a CGI environment, where a request header can set it.
std::string proxyFor(const std::string& scheme, const std::string& host);

// The hosts not to reach through a proxy: NO_PROXY (either spelling).
std::string noProxyHosts();

// Whether `host` is one of `noProxy`'s hosts (a list of names separated by
// commas or blanks): "*" is every host, a name is itself and the names
// under it (".example.org" as "example.org").
bool noProxyMatches(const std::string& noProxy, const std::string& host);

// `proxy` as a URL: with "http://" in front when it has no scheme.
std::string proxyURL(const std::string& proxy);

// `proxy` as a message names it: proxyURL with its user information
// redacted.
std::string proxyShown(const std::string& proxy);

}  // namespace lumbrel
