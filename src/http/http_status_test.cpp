/*
 * Checks status texts, the reading of Retry-After values and the error built for an unexpected
 * status, without a network. Responses are put together in memory by respond() over a PieceReader,
 * handed to httpUnexpected, and the resulting error is then examined for its message, its retry
 * marker and the HttpStatusError in its chain. The tests are mostly tables of cases, with the
 * failing case's name, code or value printed. parseRetryAfter takes its current time as an
 * argument, so its exact waits are tested directly; through httpUnexpected, which uses the system
 * clock, the only date tried is one long past.
 */
#include "http/http_status.h"

#include <gtest/gtest.h>

#include "fakes.h"
#include "retry/retry.h"

namespace lumbrel {
namespace {

// `body` points into the reader that `response` owns, so it is valid only while the response lives
// and has not been closed.
struct Response {
  std::unique_ptr<HttpResponse> response;
  PieceReader* body;
};

// The default URL carries a user and password so that messages built from it also show the
// redaction to "***".
Response respond(int code, std::string status, std::string body,
                 Error failure = Error(),
                 std::string url = "https://user:pw@h/sha256/ab/abc",
                 HttpHeaders headers = {}) {
  auto reader =
      std::make_unique<PieceReader>(std::move(body), 1000, std::move(failure));
  // Taken before the reader is moved into the response, since `reader` is null afterwards.
  PieceReader* raw = reader.get();
  return {std::make_unique<HttpResponse>(
              code, std::move(status), HttpRequest{"GET", std::move(url)},
              std::move(reader), std::nullopt, std::move(headers)),
          raw};
}

// Looks at the outermost node only, whereas hasStatus searches the whole chain.
bool marked(const Error& err) {
  return dynamic_cast<const retry::ErrRetry*>(err.node()) != nullptr;
}

TEST(HttpUnexpectedTest, Message) {
  auto r = respond(404, "404 Not Found", "no \"such\" file\n");
  Error err = httpUnexpected(*r.response);
  EXPECT_EQ(err.message(),
            "GET https://***@h/sha256/ab/abc failed: 404 Not Found "
            "(\"no \\\"such\\\" file\\n\")");
  // 404 is outside the retried statuses, so the error is the bare HttpStatusError, with no marker
  // around it and no cause below.
  EXPECT_FALSE(marked(err));
  EXPECT_FALSE(err.cause());
  EXPECT_TRUE(hasStatus(err, 404));
  EXPECT_FALSE(hasStatus(err, 410));
  EXPECT_FALSE(hasStatus(makeError("404"), 404));
}

TEST(HttpUnexpectedTest, BodyText) {
  // Exactly as many bytes as the message shows. One byte more is what makes httpUnexpected cut the
  // body and add "...". The cut counts bytes and comes before quoting: 65535 letters and a
  // two-byte character make 65537 bytes, of which the lone \xc3 stays and is escaped.
  const std::string kb64(65536, 'a');
  struct Case {
    std::string name, body;
    Error failure;
    std::string shown;
  } cases[] = {
      {"empty", "", Error(), "\"\""},
      {"64 KiB whole", kb64, Error(), "\"" + kb64 + "\""},
      {"one byte more", kb64 + "b", Error(), "\"" + kb64 + "...\""},
      {"much more", kb64 + std::string(100000, 'c'), Error(),
       "\"" + kb64 + "...\""},
      {"failed read", "partial", makeError("boom"),
       "\"<failed to read body>\""},
      {"cut inside a character", std::string(65535, 'a') + "\xc3\xa9", Error(),
       "\"" + std::string(65535, 'a') + "\\xc3...\""},
  };
  for (const auto& c : cases) {
    auto r = respond(500, "500 Oops", c.body, c.failure, "http://h/i");
    Error err = httpUnexpected(*r.response);
    EXPECT_EQ(err.message(),
              "GET http://h/i failed: 500 Oops (" + c.shown + ")")
        << c.name;
    // The status decides the marking, whatever the body.
    EXPECT_TRUE(marked(err)) << c.name;
    // Holds for the body of 165536 bytes too: reading stops one byte past the shown part.
    EXPECT_LE(r.body->served(), 65537u) << c.name;
  }
}

// 499 and 599 bracket the rule that everything from 500 up is retried, known phrase or not.
TEST(HttpUnexpectedTest, StatusesMarkedForRetry) {
  struct Case {
    int code;
    bool retry;
  } cases[] = {{408, true},  {429, true},  {500, true},  {502, true},
               {503, true},  {599, true},  {400, false}, {401, false},
               {403, false}, {404, false}, {499, false}, {200, false},
               {204, false}, {206, false}, {301, false}, {304, false}};
  for (const auto& c : cases) {
    auto r = respond(c.code, statusText(c.code), "x");
    Error err = httpUnexpected(*r.response);
    EXPECT_EQ(marked(err), c.retry) << c.code;
    // The marker wraps the status error as its cause; an unmarked error is the status error
    // itself.
    const Error& inner = c.retry ? err.cause() : err;
    EXPECT_EQ(inner.message(), "GET https://***@h/sha256/ab/abc failed: " +
                                   statusText(c.code) + " (\"x\")");
    EXPECT_FALSE(inner.cause());
    // Found through the marker.
    EXPECT_TRUE(hasStatus(err, c.code));
  }
}

TEST(HttpUnexpectedTest, RetryAfterOn429And503AsksForALongerPause) {
  using namespace std::chrono_literals;
  struct Case {
    int code;
    std::string header, value;
    std::optional<std::chrono::seconds> retryAfter;
  } cases[] = {
      {429, "Retry-After", "120", 120s},
      {503, "retry-after", " 2 ", 2s},
      {503, "Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT", 0s},  // passed
      {429, "Retry-After", "soon", std::nullopt},
      {429, "X-Retry-After", "5", std::nullopt},
      // Other statuses do not say when to come back.
      {500, "Retry-After", "120", std::nullopt},
      {408, "Retry-After", "120", std::nullopt},
  };
  // Each response has a Date field first, so the lookup has to go past a field that does not
  // match.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    SCOPED_TRACE(c.value);
    auto r = respond(
        c.code, statusText(c.code), "", Error(), "http://h/i",
        {{"Date", "Wed, 21 Oct 2015 07:28:00 GMT"}, {c.header, c.value}});
    Error err = httpUnexpected(*r.response);
    ASSERT_TRUE(marked(err));
    auto* status = as<HttpStatusError>(err);
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(status->statusCode(), c.code);
    // Tells a wait of zero (a date that has passed) from no wait at all, which the marker's pause
    // below cannot, being zero for both.
    EXPECT_EQ(status->retryAfter(), c.retryAfter);
    EXPECT_EQ(as<retry::ErrRetry>(err)->atLeast(), c.retryAfter.value_or(0s));
    EXPECT_EQ(err.message(),
              "GET http://h/i failed: " + statusText(c.code) + " (\"\")");
  }
}

TEST(StatusTextTest, StandardPhrases) {
  EXPECT_EQ(statusText(404), "404 Not Found");
  EXPECT_EQ(statusText(503), "503 Service Unavailable");
  // A code without a phrase gives the number alone, with no trailing blank.
  EXPECT_EQ(statusText(599), "599");
}

TEST(RetryAfterTest, DeltaSecondsAndDates) {
  using std::chrono::seconds;
  // Wed, 21 Oct 2015 07:28:00 GMT, and half a second.
  const auto now = std::chrono::sys_days(std::chrono::year(2015) /
                                         std::chrono::October / 21) +
                   std::chrono::hours(7) + std::chrono::minutes(28) +
                   std::chrono::milliseconds(500);
  // For values that are neither all digits nor a valid date. A sign, a fraction or a unit makes a
  // value fail the digit check, and it then fails as a date.
  const std::optional<seconds> none;
  struct Case {
    std::string value;
    std::optional<seconds> wait;
  } cases[] = {
      {"120", seconds(120)},
      {"0", seconds(0)},
      {" \t7 ", seconds(7)},
      {"99999999999999999999999", seconds(1'000'000'000)},
      {"", none},
      {"-5", none},
      {"1.5", none},
      {"+5", none},
      {"5s", none},
      // The three forms of a date, a minute from now (rounded up).
      {"Wed, 21 Oct 2015 07:29:00 GMT", seconds(60)},
      {"Wednesday, 21-Oct-15 07:29:00 GMT", seconds(60)},
      {"Wed Oct 21 07:29:00 2015", seconds(60)},
      {"Thu Oct  1 07:29:00 2015", seconds(0)},  // passed
      {"Tue, 20 Oct 2015 07:28:00 GMT", seconds(0)},
      {"Fri, 31 Dec 9999 23:59:59 GMT", seconds(1'000'000'000)},
      {"Wed, 32 Oct 2015 07:29:00 GMT", none},
      {"Sun, 29 Feb 2015 07:29:00 GMT", none},
      {"Wed, 21 Foo 2015 07:29:00 GMT", none},
      {"Wed, 21 Oct 2015 24:00:00 GMT", none},
      {"Wed, 21 Oct 2015 07:29:00 UTC", none},
      {"Wed, 21 Oct 2015 7:29:00 GMT", none},
      {"Xyz, 21 Oct 2015 07:29:00 GMT", none},
      {"Wed, 21-Oct-15 07:29:00 GMT", none},
  };
  // The half second in `now` is floored away before subtracting: 07:29:00 less 07:28:00 is 60
  // seconds, not 59.5, so a wait never ends before the date.
  for (const auto& c : cases) {
    EXPECT_EQ(parseRetryAfter(c.value, now), c.wait) << c.value;
  }
}

}  // namespace
}  // namespace lumbrel
