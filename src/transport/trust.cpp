/*
 * Picks the certificates for HTTPS and words the error for having none. systemTrustStore hands the
 * environment and real file checks to chooseTrustStore, which reaches for neither itself. Finding
 * nothing yields an empty store, not an error.
 */
#include "transport/trust.h"

#include <stdlib.h>
#include <sys/stat.h>

namespace lumbrel {
namespace {

// A failed stat counts as false. The mask drops the permission bits, so mode 0100644 matches
// S_IFREG.
bool hasType(const std::string& path, mode_t type) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && (st.st_mode & S_IFMT) == type;
}

std::string_view env(const char* name) {
  const char* v = ::getenv(name);
  return v != nullptr ? v : "";
}

}  // namespace

TrustStore chooseTrustStore(
    std::string_view certFile, std::string_view certDir,
    const std::function<bool(const std::string&)>& isFile,
    const std::function<bool(const std::string&)>& isDir) {
  TrustStore store;
  // One variable turns off both defaults, and its path is not checked here.
  if (!certFile.empty() || !certDir.empty()) {
    store.file = certFile;
    store.dir = certDir;
    return store;
  }
  for (const char* bundle : kTrustBundles) {
    if (isFile(bundle)) {
      store.file = bundle;
      break;
    }
  }
  // Runs even after a bundle was found, so both fields may be set.
  if (isDir(kTrustDir)) store.dir = kTrustDir;
  return store;
}

TrustStore systemTrustStore() {
  return chooseTrustStore(
      env("SSL_CERT_FILE"), env("SSL_CERT_DIR"),
      [](const std::string& p) { return hasType(p, S_IFREG); },
      [](const std::string& p) { return hasType(p, S_IFDIR); });
}

Error noTrustStoreError() {
  std::string places;
  for (const char* bundle : kTrustBundles) places += std::string(bundle) + ", ";
  return makeError("no certificates to trust for HTTPS (looked for " + places +
                   "and the directory " + kTrustDir +
                   "); set SSL_CERT_FILE to a file of trusted CA "
                   "certificates, or SSL_CERT_DIR to a directory of them");
}

}  // namespace lumbrel
