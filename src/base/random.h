// Process-wide random numbers, safe to use from any thread.
#pragma once

#include <stdint.h>

namespace lumbrel {

// Uniform over all unsigned 32-bit values.
uint32_t randomU32();
// Uniform in [0, 1).
double randomUnit();

}  // namespace lumbrel
