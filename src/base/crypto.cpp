#include "base/crypto.h"

#include <openssl/crypto.h>

#include <mutex>

// The library's own detection (not in its public headers): it fills in
// the feature words that its code consults; repeated calls do nothing.
extern "C" void OPENSSL_cpuid_setup(void);

namespace lumbrel {

void prepareCrypto() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (lumbrel_detect_cpu_for_crypto != nullptr) {
      lumbrel_detect_cpu_for_crypto();
    } else {
      OPENSSL_cpuid_setup();
    }
    // The programs read no configuration file: neither the system's
    // OpenSSL configuration nor one that OPENSSL_CONF names, which could
    // change how connections are made (curl is built not to load it; the
    // library would still load it on its first use of a digest).
    OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
  });
}

}  // namespace lumbrel
