// Fuzz target for the URL handling of our own: the redaction of user
// information in what messages show, schemes, the checks of a request URL's
// text, and the NO_PROXY list. Redirect targets are resolved by libcurl's
// URL parser (transport/http_client.cpp), not here. The input is a URL (or a
// NO_PROXY list) and a host, one a line.
#include <ctype.h>
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <string_view>

#include "http/url.h"
#include "property.h"

namespace {

using namespace lumbrel;

std::string asciiUpper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  }
  return s;
}

// The authority of `url` (after "SCHEME://" or "//", up to the path, query
// or fragment), or npos in `at` when it has none.
std::string_view authorityOf(std::string_view url, size_t& at) {
  std::string scheme = schemeOf(url);
  at = scheme.empty() ? 0 : scheme.size() + 1;
  if (url.substr(at, 2) != "//") {
    at = std::string_view::npos;
    return {};
  }
  at += 2;
  size_t end = url.find_first_of("/?#", at);
  return url.substr(at, end == std::string_view::npos ? end : end - at);
}

// What a message shows of a URL holds no user information but "***".
void checkShown(const std::string& shown) {
  size_t at;
  std::string_view authority = authorityOf(shown, at);
  size_t sign = authority.find('@');
  if (sign == std::string_view::npos) return;
  PROPERTY(authority.substr(0, sign) == "***" &&
           authority.find('@', sign + 1) == std::string_view::npos);
}

void checkURL(const std::string& url) {
  std::string redacted = redactURL(url);
  checkShown(redacted);
  PROPERTY(redactURL(redacted) == redacted);
  checkShown(proxyShown(url));
  // Whatever a person may have meant as user information (up to the last
  // "@" after "//") is hidden; a URL whose reading is ambiguous is refused.
  size_t at;
  const std::string_view authority = authorityOf(url, at);
  const size_t first =
      at == std::string::npos ? std::string::npos : url.find('@', at);
  if (first != std::string::npos) {
    PROPERTY(redacted.ends_with(url.substr(url.rfind('@'))) &&
             redacted.find('@') == redacted.rfind('@'));
    const bool twice = first != url.rfind('@');
    const bool after = first >= at + authority.size();
    PROPERTY(userInfoProblem(url).empty() == !(twice || after));
  } else {
    PROPERTY(userInfoProblem(url).empty());
  }

  std::string scheme = schemeOf(url);
  if (!scheme.empty()) {
    PROPERTY(url.starts_with(scheme + ":") && isalpha(uint8_t(scheme[0])));
  }
  if (auto target = targetScheme(url)) {
    PROPERTY((*target == "http" || *target == "https") &&
             asciiLower(scheme) == *target &&
             url.compare(scheme.size() + 1, 2, "//") == 0 &&
             url.compare(scheme.size() + 1, 3, "///") != 0);
  }
  bool hasAuthority = true;
  if (urlTextProblem(url, hasAuthority).empty()) {
    for (unsigned char c : url) PROPERTY(c >= 0x20 && c != 0x7f);
    size_t at;
    authorityOf(url, at);
    PROPERTY(hasAuthority == (!scheme.empty() && at != std::string::npos));
  } else {
    PROPERTY(!hasAuthority);
  }
}

void checkNoProxy(const std::string& list, const std::string& host) {
  const bool match = noProxyMatches(list, host);
  PROPERTY(noProxyMatches(asciiUpper(list), asciiUpper(host)) == match);
  PROPERTY(noProxyMatches(list + ",*", host));
  if (match) {
    // More names never take a host out of the list.
    PROPERTY(noProxyMatches(list + ",example.org", host) &&
             noProxyMatches("example.org " + list, host));
    // A name covers the names under it.
    if (!host.starts_with("[")) PROPERTY(noProxyMatches(list, "sub." + host));
  }
  if (host.find_first_of(", \t") == std::string::npos &&
      noProxyMatches(host, host)) {
    PROPERTY(noProxyMatches(list + "," + host, host) &&
             noProxyMatches(host + "\t" + list, host));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  size_t end = text.find('\n');
  std::string first(text.substr(0, end));
  std::string second(end == std::string_view::npos ? "" : text.substr(end + 1));
  checkURL(first);
  checkNoProxy(first, second);
  return 0;
}
