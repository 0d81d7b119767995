#include "http/url.h"

#include <ctype.h>
#include <stdlib.h>

namespace lumbrel {
namespace {

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') ||
         (c >= 'A' && c <= 'F');
}

std::string getenvString(const char* name) {
  const char* v = getenv(name);
  return v ? v : "";
}

std::string firstEnv(const char* a, const char* b) {
  std::string v = getenvString(a);
  return v.empty() ? getenvString(b) : v;
}

}  // namespace

bool isLoopbackHost(std::string host) {
  host = asciiLower(host);
  if (host == "localhost" || host == "[::1]" || host == "::1") return true;
  if (host.ends_with(".localhost")) return true;
  // 127.0.0.0/8 written as a dotted quad.
  if (!host.starts_with("127.")) return false;
  int dots = 0;
  for (char c : host) {
    if (c == '.') {
      ++dots;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return dots == 3;
}

std::string asciiLower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return s;
}

std::string schemeOf(std::string_view url) {
  size_t i = 0;
  if (url.empty() || !isalpha(static_cast<unsigned char>(url[0]))) return "";
  while (i < url.size()) {
    char c = url[i];
    if (c == ':') return std::string(url.substr(0, i));
    if (!isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' &&
        c != '.') {
      return "";
    }
    ++i;
  }
  return "";
}

bool authorityOf(const std::string& url, size_t& start, size_t& end) {
  std::string scheme = schemeOf(url);
  start = scheme.empty() ? 0 : scheme.size() + 1;
  if (url.compare(start, 2, "//") != 0) return false;
  start += 2;
  end = url.find_first_of("/?#", start);
  if (end == std::string::npos) end = url.size();
  return true;
}

std::string redactURL(const std::string& url) {
  size_t start = 0, end = 0;
  if (!authorityOf(url, start, end)) return url;
  // The parser's user information ends at an "@" of the authority. An "@"
  // further on may end what a person meant as user information (a token
  // that holds "/", "?" or "#"), so everything up to the last "@" goes.
  size_t at = url.rfind('@');
  if (at == std::string::npos || at < start) return url;
  // A user name alone may be a token: nothing of it is shown.
  return url.substr(0, start) + "***" + url.substr(at);
}

std::string userInfoProblem(const std::string& url) {
  size_t start = 0, end = 0;
  if (!authorityOf(url, start, end)) return "";
  const size_t at = url.find('@', start);
  if (at == std::string::npos) return "";
  if (at >= end) {
    return "ambiguous user information: an \"@\" follows the \"/\", \"?\" "
           "or \"#\" that ends the host (in user information write \"/\" "
           "as %2F, \"?\" as %3F, \"#\" as %23; elsewhere \"@\" as %40)";
  }
  if (url.find('@', at + 1) != std::string::npos) {
    return "ambiguous user information: more than one \"@\" (in user "
           "information write \"@\" as %40, \"/\" as %2F, \"?\" as %3F, "
           "\"#\" as %23)";
  }
  return "";
}

std::string urlTextProblem(const std::string& url, bool& hasAuthority) {
  hasAuthority = false;
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) return "invalid control character in URL";
  }
  // Percent escapes must be complete, except in the query, which is sent as
  // written.
  size_t query = url.find('?');
  size_t fragment = url.find('#');
  for (size_t i = 0; i < url.size(); ++i) {
    if (url[i] != '%') continue;
    bool inQuery = query != std::string::npos && i > query &&
                   (fragment == std::string::npos || i < fragment);
    if (inQuery) continue;
    if (i + 2 >= url.size() || !isHex(url[i + 1]) || !isHex(url[i + 2])) {
      return "invalid URL escape \"" + url.substr(i, 3) + "\"";
    }
  }
  std::string scheme = schemeOf(url);
  if (scheme.empty()) {
    if (!url.empty() && url[0] == ':') return "missing protocol scheme";
    // A relative reference: its first path segment cannot hold a colon.
    size_t seg = url.find_first_of("/?#");
    if (url.substr(0, seg).find(':') != std::string::npos) {
      return "first path segment in URL cannot contain colon";
    }
    return "";
  }
  hasAuthority = url.compare(scheme.size() + 1, 2, "//") == 0;
  return "";
}

Error noHostError() { return newError<TargetError>("no host in request URL"); }

Result<std::string> targetScheme(const std::string& url) {
  std::string scheme = asciiLower(schemeOf(url));
  if (scheme != "http" && scheme != "https") {
    return std::unexpected(newError<TargetError>(
        "unsupported protocol scheme \"" + scheme + "\""));
  }
  if (url.compare(scheme.size() + 1, 3, "///") == 0 ||
      url.compare(scheme.size() + 1, 2, "//") != 0) {
    return std::unexpected(noHostError());
  }
  return scheme;
}

std::string proxyFor(const std::string& scheme, const std::string& host) {
  if (isLoopbackHost(host)) return "";
  if (scheme == "https") return firstEnv("HTTPS_PROXY", "https_proxy");
  if (!getenvString("REQUEST_METHOD").empty()) {
    return getenvString("http_proxy");
  }
  return firstEnv("HTTP_PROXY", "http_proxy");
}

std::string noProxyHosts() { return firstEnv("NO_PROXY", "no_proxy"); }

bool noProxyMatches(const std::string& noProxy, const std::string& host) {
  std::string h = asciiLower(host);
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') {
    h = h.substr(1, h.size() - 2);
  }
  while (!h.empty() && h.back() == '.') h.pop_back();
  size_t i = 0;
  while (i < noProxy.size()) {
    size_t end = noProxy.find_first_of(", \t", i);
    if (end == std::string::npos) end = noProxy.size();
    std::string name = asciiLower(noProxy.substr(i, end - i));
    i = end + 1;
    if (name == "*") return true;
    if (name.size() > 2 && name.front() == '[' && name.back() == ']') {
      name = name.substr(1, name.size() - 2);
    }
    while (!name.empty() && name.front() == '.') name.erase(0, 1);
    while (!name.empty() && name.back() == '.') name.pop_back();
    if (name.empty()) continue;
    if (h == name) return true;
    if (h.size() > name.size() && h.ends_with(name) &&
        h[h.size() - name.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

std::string proxyURL(const std::string& proxy) {
  if (proxy.find("://") == std::string::npos) return "http://" + proxy;
  return proxy;
}

std::string proxyShown(const std::string& proxy) {
  return redactURL(proxyURL(proxy));
}

}  // namespace lumbrel
