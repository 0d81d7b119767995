#include "transport/net.h"

#include <errno.h>

#include "retry/retry.h"
#include "transport/http_client.h"

namespace lumbrel {

namespace {

// The answer of the outermost error in the chain that can tell whether it
// is a timeout; false when none can.
bool outermostTimeout(const Error& err) {
  for (Error e = err; e; e = e.cause()) {
    if (auto t = e.node()->timeout()) return *t;
  }
  return false;
}

}  // namespace

bool netRetriable(const Error& err) {
  if (!err) return false;
  // The connection closed before a response arrived.
  if (auto* req = as<RequestError>(err); req && is(req->cause(), errEOF())) {
    return true;
  }
  if (auto* dns = as<DNSError>(err)) {
    if (dns->isTimeout() || dns->isTemporary()) return true;
    // A name that does not exist may yet come to exist; the run's time limit
    // ends the wait.
    if (dns->isNotFound()) return true;
  }
  if (outermostTimeout(err)) return true;
  for (int code : {ECONNREFUSED, ECONNRESET, EHOSTUNREACH, EPIPE}) {
    if (hasErrno(err, code)) return true;
  }
  return is(err, errUnexpectedEOF());
}

Error netRetriableError(Error err) {
  if (netRetriable(err)) return retry::Retriable(std::move(err));
  return err;
}

}  // namespace lumbrel
