/*
 * Feeds hand-built outcomes to curlFailure and checks which kind of error comes back, its message
 * and the details it carries. No transfer runs, so each case rests on the kind, the message text
 * and the few fields it sets. The tests go from failures known only by their text, through closed
 * connections, name lookups and timeouts, to system errors and the proxy wrapping around them.
 * They share one helper for the common fields and are otherwise independent of each other.
 */
#include "transport/curl_error.h"

#include <errno.h>
#include <gtest/gtest.h>

#include "transport/http_client.h"

namespace lumbrel {
namespace {

using Kind = CurlOutcome::Kind;

// Leaves osErrno at 0, proxy empty and both flags false, so a test sets just the field that its
// case turns on. The code 99 is there to be found again in CurlError::code().
CurlOutcome outcome(Kind kind, std::string text) {
  CurlOutcome o;
  o.kind = kind;
  o.code = 99;
  o.text = std::move(text);
  o.addr = "192.0.2.1:443";
  o.host = "h";
  return o;
}

// The failure that only libcurl's message tells is carried with its code.
TEST(CurlFailureTest, ToldByTheMessage) {
  // None of these texts names a system error, so even the handshake and receive rows end as a
  // CurlError instead of a ConnError. The prefix depends on the kind, while notTLS depends on the
  // text alone.
  struct Case {
    Kind kind;
    std::string text, message;
    bool notTLS;
  } cases[] = {
      {Kind::kTLSConnect,
       "OpenSSL/3.0.2: error:0A00010B:SSL routines::wrong version number",
       "tls: OpenSSL/3.0.2: error:0A00010B:SSL routines::wrong version number",
       true},
      {Kind::kTLSConnect, "error:0A0000C6:SSL routines::packet length too long",
       "tls: error:0A0000C6:SSL routines::packet length too long", true},
      {Kind::kTLSConnect, "TLS connect error: bad record mac",
       "tls: TLS connect error: bad record mac", false},
      {Kind::kTLSVerify, "SSL certificate problem: self-signed",
       "tls: failed to verify certificate: SSL certificate problem: "
       "self-signed",
       false},
      {Kind::kRecv, "recv failure", "recv failure", false},
      {Kind::kOther, "weird", "weird", false},
  };
  for (const auto& c : cases) {
    Error err = curlFailure(outcome(c.kind, c.text));
    auto* failed = as<CurlError>(err);
    ASSERT_NE(failed, nullptr) << c.text;
    EXPECT_EQ(err.message(), c.message);
    EXPECT_EQ(failed->code(), 99);
    EXPECT_EQ(failed->peerNotTLS(), c.notTLS) << c.text;
  }
}

TEST(CurlFailureTest, Kinds) {
  EXPECT_FALSE(curlFailure(outcome(Kind::kOK, "")));
  EXPECT_TRUE(curlFailure(outcome(Kind::kGotNothing, "x")) == errEOF());
  EXPECT_TRUE(curlFailure(outcome(Kind::kPartialFile, "x")) ==
              errUnexpectedEOF());

  // A TLS connection closed without its closing alert: before the headers
  // no response, after them a body cut short.
  const std::string eof =
      "OpenSSL SSL_read: error:0A000126:SSL routines::unexpected eof while "
      "reading, errno 0";
  // The unexpected EOF is looked at before any system error, so the "errno 0" at the end of the
  // text plays no part.
  EXPECT_TRUE(curlFailure(outcome(Kind::kRecv, eof)) == errEOF());
  CurlOutcome inBody = outcome(Kind::kRecv, eof);
  inBody.headersDone = true;
  EXPECT_TRUE(curlFailure(inBody) == errUnexpectedEOF());
  EXPECT_TRUE(curlFailure(outcome(Kind::kTLSConnect, eof)) == errEOF());

  // The flag alone tells a slow handshake from other aborts: with it the text is replaced, without
  // it "callback aborted" is passed on.
  CurlOutcome handshake = outcome(Kind::kAborted, "callback aborted");
  handshake.handshakeTimedOut = true;
  Error slow = curlFailure(handshake);
  EXPECT_NE(as<TimeoutError>(slow), nullptr);
  EXPECT_EQ(slow.message(), "TLS handshake timeout");
  EXPECT_EQ(curlFailure(outcome(Kind::kAborted, "callback aborted")).message(),
            "callback aborted");

  // The name is what follows the last ": " of the text, here "px.example". As outcome() sets no
  // proxy, the DNSError is not wrapped in a ConnError.
  Error proxy = curlFailure(
      outcome(Kind::kResolveProxy, "could not resolve proxy: px.example"));
  ASSERT_NE(as<DNSError>(proxy), nullptr);
  EXPECT_EQ(proxy.message(), "lookup px.example: no such host");
  EXPECT_TRUE(as<DNSError>(proxy)->isNotFound());
  // Here the name comes from the host field, "h", and the text is not used.
  Error host = curlFailure(outcome(Kind::kResolveHost, "could not resolve"));
  EXPECT_EQ(host.message(), "lookup h: no such host");

  // A text that starts with "resolving", in lower case, makes a timeout a DNSError; other texts
  // give a TimeoutError.
  Error resolving =
      curlFailure(outcome(Kind::kTimedOut, "resolving timed out after 5 ms"));
  ASSERT_NE(as<DNSError>(resolving), nullptr);
  EXPECT_TRUE(as<DNSError>(resolving)->isTimeout());
  Error timedOut = curlFailure(outcome(Kind::kTimedOut, "timed out"));
  EXPECT_NE(as<TimeoutError>(timedOut), nullptr);
}

// Connection failures carry the system error that the message names, or
// for a failed connect the one libcurl recorded.
TEST(CurlFailureTest, SystemErrors) {
  // The row with "errno 104" sets osErrno to EPIPE to show that the message wins: the digits after
  // "errno " are read as 104, which is ECONNRESET on Linux. Only the kConnect row takes its error
  // from osErrno, since its text names none.
  struct Case {
    Kind kind;
    std::string text;
    long osErrno;
    int want;
    std::string op;
  } cases[] = {
      {Kind::kRecv, "recv failure: Connection reset by peer", 0, ECONNRESET,
       "read"},
      {Kind::kSend, "send failure: Broken pipe", 0, EPIPE, "write"},
      {Kind::kTLSConnect,
       "OpenSSL SSL_connect: Connection reset by peer in "
       "connection to h:443",
       0, ECONNRESET, "read"},
      {Kind::kRecv, "OpenSSL SSL_read: error:0A000119, errno 104", EPIPE,
       ECONNRESET, "read"},
      {Kind::kConnect, "failed to connect to 127.0.0.1 port 1 after 0 ms",
       ECONNREFUSED, ECONNREFUSED, "dial"},
  };
  for (const auto& c : cases) {
    CurlOutcome o = outcome(c.kind, c.text);
    o.osErrno = c.osErrno;
    Error err = curlFailure(o);
    ASSERT_NE(as<ConnError>(err), nullptr) << c.text;
    EXPECT_EQ(as<ConnError>(err)->op(), c.op);
    EXPECT_TRUE(hasErrno(err, c.want)) << err.message();
    EXPECT_TRUE(err.message().starts_with(c.op + " 192.0.2.1:443: "))
        << err.message();
  }
  // Without a system error the message is all there is.
  Error bare = curlFailure(outcome(Kind::kRecv, "recv failure"));
  // With osErrno 0 and no error named in the text, there is nothing to build a ConnError from.
  EXPECT_EQ(as<ConnError>(bare), nullptr);
}

// Through a proxy, failing to resolve, reach or talk to it names the proxy.
TEST(CurlFailureTest, ThroughAProxy) {
  // The operation becomes "proxy" and the proxy stands where the address would, whatever the kind.
  // The refused tunnel has no system error, so its cause is the text itself.
  struct Case {
    Kind kind;
    std::string text;
    long osErrno;
    std::string message;
  } cases[] = {
      {Kind::kConnect, "failed to connect to 127.0.0.1 port 3128 after 0 ms",
       ECONNREFUSED, "proxy http://***@px:3128: connection refused"},
      {Kind::kRecv, "recv failure: Connection reset by peer", 0,
       "proxy http://***@px:3128: connection reset by peer"},
      {Kind::kResolveProxy, "could not resolve proxy: px", 0,
       "proxy http://***@px:3128: lookup px: no such host"},
      {Kind::kConnect, "CONNECT tunnel failed, response 403", 0,
       "proxy http://***@px:3128: CONNECT tunnel failed, response 403"},
  };
  for (const auto& c : cases) {
    CurlOutcome o = outcome(c.kind, c.text);
    o.osErrno = c.osErrno;
    o.proxy = "http://***@px:3128";
    Error err = curlFailure(o);
    EXPECT_EQ(err.message(), c.message);
    ASSERT_NE(as<ConnError>(err), nullptr) << c.text;
    EXPECT_EQ(as<ConnError>(err)->op(), "proxy");
  }
  // The lookup failure must still be found as a DNSError when it is the cause inside the proxy's
  // ConnError.
  EXPECT_TRUE(as<DNSError>(curlFailure([] {
                CurlOutcome o = outcome(Kind::kResolveProxy, "x: px");
                o.proxy = "http://px:3128";
                return o;
              }())) != nullptr);
}

}  // namespace
}  // namespace lumbrel
