// The certificates that HTTPS trusts. The launcher is a static program that
// runs on any distribution, so it has no trust store built in: it takes the
// one the environment names, or else the first of the places where
// distributions keep theirs.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace lumbrel {

// Where the trusted certificates are: a bundle (a PEM file of certificates)
// and a directory of certificates under their hash names, either possibly
// absent ("").
struct TrustStore {
  std::string file;
  std::string dir;

  bool empty() const { return file.empty() && dir.empty(); }
};

// The bundles looked for, in this order, when the environment names none.
inline constexpr const char* kTrustBundles[] = {
    "/etc/ssl/certs/ca-certificates.crt",
    "/etc/pki/tls/certs/ca-bundle.crt",
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
    "/etc/ssl/ca-bundle.pem",
    "/etc/ssl/cert.pem",
    "/etc/pki/tls/cacert.pem",
};
// The directory of certificates looked for beside the bundles.
inline constexpr char kTrustDir[] = "/etc/ssl/certs";

// The trust store: `certFile` and `certDir` (SSL_CERT_FILE, SSL_CERT_DIR)
// as given when either is not empty; otherwise the first of kTrustBundles
// for which `isFile` holds, and kTrustDir when `isDir` holds for it. Empty
// when there is nothing.
TrustStore chooseTrustStore(
    std::string_view certFile, std::string_view certDir,
    const std::function<bool(const std::string&)>& isFile,
    const std::function<bool(const std::string&)>& isDir);

// chooseTrustStore with the process's environment and file system
// (following symbolic links).
TrustStore systemTrustStore();

// The error of an HTTPS request for which there is no trust store, to end
// the run at once: it names the places looked at and SSL_CERT_FILE.
Error noTrustStoreError();

}  // namespace lumbrel
