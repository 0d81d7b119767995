// When the cryptography library (OpenSSL) detects the processor.
#pragma once

// Defined only in a program linked so that the library's own calls of its
// detection do nothing (the launcher): runs the real detection, which
// prepareCrypto then uses.
extern "C" [[gnu::weak]] void lumbrel_detect_cpu_for_crypto(void);

namespace lumbrel {

// Lets the cryptography library detect the processor's features, which it
// chooses its code by, and sets it up without reading any configuration
// file (OPENSSL_CONF included); once, later calls do nothing. Every use of the
// library comes after it (the hash, the signatures, the HTTP client). The
// library would do so at the program's start-up, and does so in every
// program but the launcher, which skips that and the library's other calls
// of it (src/launcher/main.cpp): the detection's CPUID instructions are slow
// in a virtual machine, and a run that needs no cryptography (a listing
// from the cache) should not pay for them.
void prepareCrypto();

}  // namespace lumbrel
