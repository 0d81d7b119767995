#include "fetch/hosts.h"

#include <gtest/gtest.h>

#include "cache/cache.h"
#include "fetch/fetch.h"
#include "http/http_status.h"
#include "retry/retry.h"

namespace lumbrel {
namespace {

using Hosts = std::vector<std::string>;

TEST(HostListTest, Parse) {
  struct Case {
    const char* text;
    Hosts want;
  } cases[] = {
      {"https://a", {"https://a"}},
      {"https://a/ http://b:8080/x", {"https://a/", "http://b:8080/x"}},
      {"  https://a\t\thttps://b  https://c  ",
       {"https://a", "https://b", "https://c"}},
      // A line end is no separator: the URL that holds it fails as ever.
      {"https://a\nb", {"https://a\nb"}},
      // Nothing but blanks is one server of that text, which fails as an
      // empty base URL does.
      {"", {""}},
      {"  ", {"  "}},
      // Nothing else is checked here.
      {"nope:// x", {"nope://", "x"}},
  };
  for (const Case& c : cases) {
    HostList hosts = HostList::parse(c.text);
    EXPECT_EQ(hosts.order(), c.want) << c.text;
    EXPECT_EQ(hosts.primary(), c.want.front()) << c.text;
    EXPECT_TRUE(hosts.fromEnvironment());
  }
  EXPECT_FALSE(HostList("https://d").fromEnvironment());
}

TEST(HostListTest, DemoteMovesToTheEnd) {
  HostList hosts = HostList::parse("a b c");
  hosts.demote("a");
  EXPECT_EQ(hosts.order(), (Hosts{"b", "c", "a"}));
  hosts.demote("c");
  EXPECT_EQ(hosts.order(), (Hosts{"b", "a", "c"}));
  hosts.demote("unknown");
  EXPECT_EQ(hosts.order(), (Hosts{"b", "a", "c"}));
  // The primary stays the first as given.
  EXPECT_EQ(hosts.primary(), "a");
}

Error status(int code, const std::string& base = "http://h") {
  Error err = newError<HttpStatusError>(
      "GET " + base + "x failed: " + statusText(code), code, std::nullopt);
  return code >= 500 ? retry::Retriable(err) : err;
}

TEST(HostListTest, RoundAsksInOrderAndDemotesFailures) {
  HostList hosts = HostList::parse("http://a http://b http://c");
  Hosts asked;
  Error err = eachHost(hosts, [&](const std::string& base) {
    asked.push_back(base);
    return base == "http://c" ? Error() : status(503);
  });
  EXPECT_FALSE(err);
  EXPECT_EQ(asked, (Hosts{"http://a", "http://b", "http://c"}));
  EXPECT_EQ(hosts.order(), (Hosts{"http://c", "http://a", "http://b"}));

  // A failure that no other server changes ends the round as it is.
  asked.clear();
  Error local = makeError("no space left on device");
  err = eachHost(hosts, [&](const std::string& base) {
    asked.push_back(base);
    return local;
  });
  EXPECT_TRUE(err == local);
  EXPECT_EQ(asked, (Hosts{"http://c"}));
}

TEST(HostListTest, EveryServerFailed) {
  HostList hosts = HostList::parse("http://u:secret@a http://b/");
  Error err = eachHost(hosts, [&](const std::string& base) {
    return base == "http://b/" ? status(404, base)
                               : retry::Retriable(makeError("timed out"));
  });
  ASSERT_NE(as<AllHostsFailed>(err), nullptr);
  // One server that names itself already is not named again.
  EXPECT_EQ(err.message(),
            "every server failed: http://***@a: timed out; GET http://b/x "
            "failed: 404 Not Found");
  // One server's answer is final: so is the round, as that answer.
  EXPECT_EQ(as<retry::ErrRetry>(err), nullptr);
  EXPECT_TRUE(hasStatus(err, 404));

  // Retried when every failure may pass.
  err = eachHost(hosts, [&](const std::string&) { return status(503); });
  EXPECT_NE(as<retry::ErrRetry>(err), nullptr);

  // One server: its failure as it is.
  HostList one("http://a");
  Error only = status(502);
  EXPECT_TRUE(eachHost(one, [&](const std::string&) { return only; }) == only);
}

TEST(HostListTest, Classify) {
  EXPECT_EQ(classifyHostFailure(status(404)), HostFailure::kNextHost);
  EXPECT_EQ(classifyHostFailure(status(503)), HostFailure::kNextHost);
  EXPECT_EQ(classifyHostFailure(newError<IndexRejected>("rejected")),
            HostFailure::kNextHost);
  EXPECT_EQ(classifyHostFailure(newError<DigestMismatch>("a", "b")),
            HostFailure::kNextHost);
  EXPECT_EQ(classifyHostFailure(newError<Offline>("http://a/x")),
            HostFailure::kFinal);
  EXPECT_EQ(classifyHostFailure(makeError("disk full")), HostFailure::kFinal);
}

}  // namespace
}  // namespace lumbrel
