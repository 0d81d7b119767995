#include "transport/curl_error.h"

#include <errno.h>
#include <string.h>

#include <string_view>

#include "base/digits.h"
#include "base/quote.h"
#include "transport/http_client.h"

namespace lumbrel {
namespace {

bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }

// What the TLS library's reason in libcurl's message tells.
enum class TLSReason {
  kNone,
  // The peer closed the connection without the closing alert.
  kUnexpectedEOF,
  // The peer does not speak TLS: what came back is no TLS record (a plain
  // HTTP server's answer, mostly).
  kNotTLS,
};

// The TLS library reports these only as its reason text, which libcurl
// passes on in its message; no code of libcurl's tells them apart from
// other handshake and read failures. This is the one place that reads them.
TLSReason tlsReason(std::string_view text) {
  if (text.find("unexpected eof while reading") != std::string_view::npos) {
    return TLSReason::kUnexpectedEOF;
  }
  if (text.find("wrong version number") != std::string_view::npos ||
      text.find("packet length too long") != std::string_view::npos) {
    return TLSReason::kNotTLS;
  }
  return TLSReason::kNone;
}

// The system error that libcurl's message names: its text ("Connection
// reset by peer") or the "errno N" of the TLS layer; 0 for none. libcurl
// records it nowhere else as it was when the failure happened: the message
// is written then, while its OS errno may be overwritten by the clean-up
// that follows (a failed close_notify leaves EPIPE).
long errnoNamedIn(std::string_view text) {
  for (int code : {ECONNRESET, ECONNREFUSED, EHOSTUNREACH, ENETUNREACH, EPIPE,
                   ETIMEDOUT, ECONNABORTED}) {
    if (text.find(strerror(code)) != std::string_view::npos ||
        text.find(sysErrorText(code)) != std::string_view::npos) {
      return code;
    }
  }
  size_t at = text.rfind("errno ");
  if (at == std::string_view::npos) return 0;
  std::string_view rest = text.substr(at + 6);
  auto n =
      parseDecimal(rest.substr(0, rest.find_first_not_of("0123456789")), 99999);
  return n ? static_cast<long>(*n) : 0;
}

}  // namespace

std::string RequestError::message() const {
  return op_ + " " + quoteText(url_) + ": " + cause_.message();
}

std::optional<bool> RequestError::timeout() const {
  return cause_ && cause_.node()->timeout().value_or(false);
}

std::string DNSError::message() const {
  return "lookup " + name_ + ": " + reason_;
}

std::string ConnError::message() const {
  return op_ + " " + addr_ + ": " + cause_.message();
}

std::optional<bool> ConnError::timeout() const {
  return cause_ && cause_.node()->timeout().value_or(false);
}

std::string lowerFirst(std::string s) {
  if (s.empty() || !isUpper(s[0])) return s;
  for (size_t i = 1; i < s.size() && s[i] != ' '; ++i) {
    if (isUpper(s[i])) return s;
  }
  s[0] = char(s[0] - 'A' + 'a');
  return s;
}

Error curlFailure(const CurlOutcome& o) {
  using Kind = CurlOutcome::Kind;
  const std::string& text = o.text;
  const TLSReason reason = tlsReason(text);
  long err = errnoNamedIn(text);
  // A failed connect leaves its errno out of the message.
  if (err == 0 && o.kind == Kind::kConnect) err = o.osErrno;

  auto told = [&](std::string message) -> Error {
    return newError<CurlError>(std::move(message), o.code,
                               reason == TLSReason::kNotTLS);
  };
  // Through a proxy, the connection is the proxy's: it is named, not the
  // server it was to reach.
  auto viaProxy = [&](Error cause) -> Error {
    return newError<ConnError>("proxy", o.proxy, std::move(cause));
  };
  auto conn = [&](const char* op) -> Error {
    if (err == 0) return told(text);
    if (!o.proxy.empty()) return viaProxy(sysError(static_cast<int>(err)));
    return newError<ConnError>(op, o.addr, sysError(static_cast<int>(err)));
  };
  const bool tlsEOF = reason == TLSReason::kUnexpectedEOF;

  switch (o.kind) {
    case Kind::kOK:
      return Error();
    case Kind::kAborted:
      if (o.handshakeTimedOut) {
        return newError<TimeoutError>("TLS handshake timeout");
      }
      return told(text);
    case Kind::kGotNothing:
      return errEOF();
    case Kind::kPartialFile:
      return errUnexpectedEOF();
    case Kind::kResolveHost:
    case Kind::kResolveProxy: {
      DNSError::Flags flags;
      flags.notFound = true;
      std::string name = o.host;
      if (o.kind == Kind::kResolveProxy) {
        // "could not resolve proxy: NAME"
        size_t colon = text.rfind(": ");
        if (colon != std::string::npos) name = text.substr(colon + 2);
      }
      Error dns = newError<DNSError>(name, "no such host", flags);
      if (o.kind == Kind::kResolveProxy && !o.proxy.empty()) {
        return viaProxy(std::move(dns));
      }
      return dns;
    }
    case Kind::kTimedOut:
      if (text.starts_with("resolving")) {
        DNSError::Flags flags;
        flags.timedOut = true;
        return newError<DNSError>(o.host, text, flags);
      }
      return newError<TimeoutError>(text);
    case Kind::kConnect:
      // A tunnel the proxy refused ("CONNECT tunnel failed, response 403").
      if (err == 0 && !o.proxy.empty()) return viaProxy(told(text));
      return conn("dial");
    case Kind::kSend:
      return conn("write");
    case Kind::kRecv:
      if (tlsEOF) return o.headersDone ? errUnexpectedEOF() : errEOF();
      return conn("read");
    case Kind::kTLSConnect:
      if (tlsEOF) return errEOF();
      if (err != 0) return conn("read");
      return told("tls: " + text);
    case Kind::kTLSVerify:
      return told("tls: failed to verify certificate: " + text);
    case Kind::kOther:
      return told(text);
  }
  return told(text);
}

}  // namespace lumbrel
