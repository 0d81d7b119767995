// main() of the launcher. The program's entry point is the warm path
// (warm/warm_main.cpp), which executes a cached tool before any library
// is set up; every other run reaches main() through the C library's start.
#include "base/crypto.h"
#include "launcher/entry.h"

// The cryptography library detects the processor from the program's
// start-up code, and again whenever it initialises itself. The launcher is
// linked so that those calls come here (--wrap) and do nothing: its own
// first use of the library detects, through the function below
// (lumbrel::prepareCrypto), so that a run that needs no cryptography never
// does.
extern "C" void __wrap_OPENSSL_cpuid_setup(void) {}
extern "C" void __real_OPENSSL_cpuid_setup(void);
extern "C" void lumbrel_detect_cpu_for_crypto(void) {
  __real_OPENSSL_cpuid_setup();
}

int main(int argc, char** argv, char** envp) {
  return lumbrel::realMain(argc, argv, envp);
}
