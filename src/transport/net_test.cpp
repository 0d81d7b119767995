/*
 * Runs hand-built error chains through netRetriable and netRetriableError and checks both answers
 * for each. Small builders stack the layers of a chain, so that a row shows just what sets it
 * apart. The wanted verdict also picks the second check: a retriable error has to come back under
 * a mark, any other one as it went in.
 */
#include "transport/net.h"

#include <errno.h>
#include <gtest/gtest.h>

#include "retry/retry.h"
#include "transport/http_client.h"

namespace lumbrel {
namespace {

// The layer that makes an EOF retriable: netRetriable looks for errEOF below a RequestError, so
// request(errEOF()) is true while errEOF() alone is false.
Error request(Error cause) {
  return newError<RequestError>("Get", "https://h/x", std::move(cause));
}

// ETIMEDOUT and EAGAIN are not among the codes netRetriable lists, so their rows hold through the
// timeout question, whereas ECONNRESET is found by its code.
Error conn(int code) {
  return newError<ConnError>("read", "192.0.2.1:443", sysError(code));
}

// The verdict hangs on the flags, not on the reason, so the timeout and temporary rows can keep
// the default text.
Error dns(DNSError::Flags flags, std::string reason = "no such host") {
  return newError<DNSError>("h", std::move(reason), flags);
}

// An error that says whether it is a timeout and wraps a cause.
class TimeoutAware : public ErrorNode {
 public:
  TimeoutAware(bool timeout, Error cause)
      : timeout_(timeout), cause_(std::move(cause)) {}
  std::string message() const override { return "aware"; }
  // Keeps the chain walkable: in "reset below a no" the timeout answer is false, yet ECONNRESET is
  // still found further down.
  Error cause() const override { return cause_; }
  // Has a value even for false, which ends the walk in outermostTimeout here, so a TimeoutError
  // below is not asked.
  std::optional<bool> timeout() const override { return timeout_; }

 private:
  bool timeout_;
  Error cause_;
};

TEST(NetRetriableTest, Table) {
  // One flag is set per variable, so each ground for a retry is tested by itself; none keeps the
  // defaults and must give false.
  DNSError::Flags none, notFound, timedOut, temporary;
  notFound.notFound = true;
  timedOut.timedOut = true;
  temporary.temporary = true;
  struct Case {
    std::string name;
    Error err;
    bool want;
  } cases[] = {
      {"no error", Error(), false},
      // Connection closed before the response.
      {"EOF in a request error", request(errEOF()), true},
      {"EOF deep in a request error", request(wrapError("x", errEOF())), true},
      {"EOF above the request error",
       wrapError("read", request(makeError("x"))), false},
      {"bare EOF", errEOF(), false},
      {"EOF from decoding", annotate("decode index", errEOF()), false},
      // Name resolution.
      {"name not found", request(dns(notFound)), true},
      {"resolver timed out", dns(timedOut), true},
      {"resolver temporary failure", dns(temporary), true},
      {"other resolver failure", request(dns(none, "refused")), false},
      // Timeouts: only the outermost timeout-aware error is asked.
      {"client timeout", request(newError<TimeoutError>("t")), true},
      {"stalled body", newError<TimeoutError>("transfer stalled: x"), true},
      {"deadline", retry::errDeadlineExceeded(), true},
      {"ETIMEDOUT", conn(ETIMEDOUT), true},
      {"EAGAIN", request(conn(EAGAIN)), true},
      {"file read timed out", fileError("read", "/f", ETIMEDOUT), true},
      {"outer says no",
       newError<TimeoutAware>(false, newError<TimeoutError>("t")), false},
      {"request error passes on only its direct cause",
       request(wrapError("x", newError<TimeoutError>("t"))), false},
      {"outer says yes", newError<TimeoutAware>(true, makeError("x")), true},
      // Connection failures by system error code, also below a no.
      {"refused", request(conn(ECONNREFUSED)), true},
      {"reset", conn(ECONNRESET), true},
      {"no route", request(conn(EHOSTUNREACH)), true},
      {"broken pipe", sysError(EPIPE), true},
      {"reset below a no", newError<TimeoutAware>(false, conn(ECONNRESET)),
       true},
      {"network unreachable", request(conn(ENETUNREACH)), false},
      {"file not found", fileError("open", "/f", ENOENT), false},
      // Cut-off transfers.
      {"unexpected EOF", errUnexpectedEOF(), true},
      {"unexpected EOF wrapped", annotate("copy", errUnexpectedEOF()), true},
      // Final failures.
      {"certificate",
       request(makeError("tls: failed to verify certificate: x")), false},
      {"scheme", request(makeError("unsupported protocol scheme \"\"")), false},
      {"redirects", request(makeError("stopped after 10 redirects")), false},
      {"redirect off https",
       request(makeError("refusing redirect from https to \"http://h/x\"")),
       false},
      {"short write", errShortWrite(), false},
      {"index", wrapError("failed to parse downloaded index", makeError("j")),
       false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(netRetriable(c.err), c.want) << c.name;
    // c is const, so this passes a copy and c.err stays intact for the comparisons below.
    Error marked = netRetriableError(c.err);
    if (c.want) {
      // Ends the whole test on failure, later rows included, because the checks that follow need a
      // node.
      ASSERT_NE(marked.node(), nullptr) << c.name;
      EXPECT_NE(dynamic_cast<const retry::ErrRetry*>(marked.node()), nullptr)
          << c.name;
      EXPECT_EQ(marked.message(), c.err.message()) << c.name;
      // The mark sits directly on top of the original error, with no layer between.
      EXPECT_TRUE(marked.cause() == c.err) << c.name;
    } else {
      EXPECT_TRUE(marked == c.err) << c.name;
    }
  }
}

}  // namespace
}  // namespace lumbrel
