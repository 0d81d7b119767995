/*
 * Tables of inputs and expected results for hiding credentials in URLs, matching hosts against a
 * no-proxy list and showing a proxy setting.
 */
#include "fetch/url.h"

#include <gtest/gtest.h>

namespace lumbrel {
namespace {

// Whatever stands between "//" and the last "@" of the host part is masked, so "a:b@c:d@host"
// leaves only "host". An "@" after the first "/" or "?" belongs to the path or query and stays.
TEST(RedactURLTest, Cases) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"https://user:pw@host/p", "https://***@host/p"},
      {"https://TOKEN@host/p", "https://***@host/p"},
      {"https://:pw@host", "https://***@host"},
      {"https://@host/p", "https://***@host/p"},
      {"https://u:p:q@host:8/p?x=a:b@c", "https://***@host:8/p?x=a:b@c"},
      {"https://host/p@x:y", "https://host/p@x:y"},
      {"https://host?q=a@b", "https://host?q=a@b"},
      {"http://a:b@c:d@host/", "http://***@host/"},
      {"//tok@host/p", "//***@host/p"},
      {"", ""},
      {"relative:x@y", "relative:x@y"},
  };
  for (const auto& c : cases) EXPECT_EQ(redactURL(c.in), c.out) << c.in;
}

// A domain matches itself and its subdomains, ignoring case and a leading dot, but only at a dot:
// "ample.org" does not match "example.org".
TEST(NoProxyMatchesTest, Cases) {
  struct Case {
    std::string noProxy, host;
    bool match;
  } cases[] = {
      {"*", "bin.example.org", true},
      {"example.org", "bin.example.org", true},
      {".example.org", "Bin.Example.org", true},
      {"a.test, example.org", "example.org", true},
      {"ample.org", "example.org", false},
      {"other.org", "bin.example.org", false},
      {"", "bin.example.org", false},
      {"[::2]", "[::2]", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(noProxyMatches(c.noProxy, c.host), c.match)
        << c.noProxy << " " << c.host;
  }
}

TEST(ProxyShownTest, Cases) {
  EXPECT_EQ(proxyShown("127.0.0.1:3128"), "http://127.0.0.1:3128");
  EXPECT_EQ(proxyShown("http://u:pw@px:3128"), "http://***@px:3128");
  EXPECT_EQ(proxyShown("https://px"), "https://px");
}

}  // namespace
}  // namespace lumbrel
