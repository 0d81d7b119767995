// Failed transfers as errors of their kinds (transport/http_client.h), from
// what libcurl reported for them. The transfer engine names libcurl's result in
// the terms below, so that nothing here depends on libcurl's headers. The
// messages of those error kinds are made here too.
#pragma once

#include <string>

#include "base/error.h"

namespace lumbrel {

// What a transfer ended with, as libcurl reported it.
struct CurlOutcome {
  // The groups of libcurl's result codes that fail in different ways.
  enum class Kind {
    kOK,
    kAborted,       // a callback of the client stopped the transfer
    kGotNothing,    // the connection closed before any response
    kPartialFile,   // the body ended before its announced length
    kResolveHost,   // the host name did not resolve
    kResolveProxy,  // the proxy's name did not resolve
    kTimedOut,      // a time limit of libcurl's passed
    kConnect,       // no connection
    kSend,          // sending failed
    kRecv,          // receiving failed
    kTLSConnect,    // the secure handshake failed
    kTLSVerify,     // the server's certificate did not verify
    kOther,
  };
  Kind kind = Kind::kOK;
  // libcurl's result code itself.
  int code = 0;
  // libcurl's message for the failure, without line ends.
  std::string text;
  // The system error libcurl recorded for the connection (its OS errno), 0
  // for none.
  long osErrno = 0;
  // The address of the connection ("192.0.2.1:443", "[::1]:80"), or the
  // host and port of the URL when there was none.
  std::string addr;
  // The host of the URL.
  std::string host;
  // The proxy the request went through, as it is shown (user information
  // redacted); "" for none.
  std::string proxy;
  // Whether the client stopped the transfer because the secure handshake
  // took too long.
  bool handshakeTimedOut = false;
  // Whether the headers of a response had arrived.
  bool headersDone = false;
};

// A failure of a transfer told only by libcurl's message: the message (with
// "tls: " in front for a failed handshake and "tls: failed to verify
// certificate: " for a certificate), libcurl's result code, and what the
// message tells of the peer.
class CurlError : public ErrorNode {
 public:
  CurlError(std::string message, int code, bool peerNotTLS)
      : message_(std::move(message)), code_(code), peerNotTLS_(peerNotTLS) {}
  std::string message() const override { return message_; }
  // libcurl's result code.
  int code() const { return code_; }
  // Whether the secure handshake failed because the peer does not speak
  // TLS (a plain HTTP server at an https URL).
  bool peerNotTLS() const { return peerNotTLS_; }

 private:
  std::string message_;
  int code_;
  bool peerNotTLS_;
};

// The failure as an error of its kind: errEOF() for a connection closed
// before the response, errUnexpectedEOF() for a body cut short, a DNSError,
// a TimeoutError, a ConnError with the system error, or a CurlError. No
// error for kOK. Through a proxy, failing to resolve, reach or talk to it is
// a ConnError "proxy PROXY: CAUSE".
Error curlFailure(const CurlOutcome& outcome);

// "could not resolve" for libcurl's "Could not resolve"; a first word with
// more capitals ("SSL ...", "OpenSSL/3.0: ...") stays as it is.
std::string lowerFirst(std::string s);

}  // namespace lumbrel
