#include "base/random.h"

#include <sys/random.h>

#include <random>

namespace lumbrel {
namespace {

std::mt19937_64& engine() {
  // One engine per thread, seeded from the kernel, so no locking is needed.
  thread_local std::mt19937_64 e = [] {
    uint64_t seed = 0;
    if (getrandom(&seed, sizeof seed, 0) != sizeof seed) {
      seed = std::random_device{}();
    }
    return std::mt19937_64(seed);
  }();
  return e;
}

}  // namespace

uint32_t randomU32() { return static_cast<uint32_t>(engine()() >> 32); }

double randomUnit() {
  // 53 random bits scaled into [0, 1).
  return static_cast<double>(engine()() >> 11) * 0x1.0p-53;
}

}  // namespace lumbrel
