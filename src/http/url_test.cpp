#include "http/url.h"

#include <gtest/gtest.h>

namespace lumbrel {
namespace {

TEST(RedactURLTest, Cases) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"https://user:pw@host/p", "https://***@host/p"},
      {"https://TOKEN@host/p", "https://***@host/p"},
      {"https://:pw@host", "https://***@host"},
      {"https://@host/p", "https://***@host/p"},
      {"https://u:p:q@host:8/p?x=a", "https://***@host:8/p?x=a"},
      {"https://host/p?x=a:b", "https://host/p?x=a:b"},
      {"http://a:b@c:d@host/", "http://***@host/"},
      {"//tok@host/p", "//***@host/p"},
      {"", ""},
      {"relative:x@y", "relative:x@y"},
      // Tokens that hold "/", "?" or "#": the parser ends the authority
      // there, a person reads user information up to the "@".
      {"https://user:ab/cd+ef==@host/p", "https://***@host/p"},
      {"https://ab/cd@host:8/p", "https://***@host:8/p"},
      {"https://ab?cd@host/p", "https://***@host/p"},
      {"https://ab#cd@host/p", "https://***@host/p"},
      {"https://u:a/b@host/p?x=c@d", "https://***@d"},
      // An "@" after the host may end user information as well.
      {"https://host/p@x:y", "https://***@x:y"},
      {"https://host?q=a@b", "https://***@b"},
  };
  for (const auto& c : cases) EXPECT_EQ(redactURL(c.in), c.out) << c.in;
}

TEST(UserInfoProblemTest, AmbiguousAuthorities) {
  struct Case {
    std::string url;
    bool ambiguous;
  } cases[] = {
      {"https://srv/p", false},
      {"https://user:pw@srv:8/p?q#f", false},
      {"https://us%2Fer:p%3Fw%23x%40y@srv/p", false},
      {"https://srv/p%40x", false},
      {"relative/p@x", false},
      {"mailto:a@b", false},
      {"", false},
      {"https://user:t0k/en@srv/p", true},
      {"https://t0k/en@srv/p", true},
      {"https://t0k?en@srv", true},
      {"https://t0k#en@srv", true},
      {"https://srv/p@x", true},
      {"https://t0k:en@c:d@srv/", true},
      {"https://t0k:en@srv/p@x", true},
      {"//t0k/en@srv/p", true},
  };
  for (const auto& c : cases) {
    std::string problem = userInfoProblem(c.url);
    EXPECT_EQ(!problem.empty(), c.ambiguous) << c.url;
    if (!c.ambiguous) continue;
    EXPECT_TRUE(problem.starts_with("ambiguous user information: ")) << problem;
    // Nothing of the URL: the reason may be shown whatever it holds.
    EXPECT_EQ(problem.find("t0k"), std::string::npos) << problem;
    EXPECT_EQ(problem.find("srv"), std::string::npos) << problem;
  }
}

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
  EXPECT_EQ(proxyShown("u:ab/cd@px:3128"), "http://***@px:3128");
  EXPECT_EQ(proxyShown("http://ab/cd@px:3128"), "http://***@px:3128");
}

}  // namespace
}  // namespace lumbrel
