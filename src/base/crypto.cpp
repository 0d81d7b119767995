#include "base/crypto.h"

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
  });
}

}  // namespace lumbrel
