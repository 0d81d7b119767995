#include "fetch/url.h"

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

}  // namespace
}  // namespace lumbrel
