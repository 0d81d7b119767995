/*
 * Turns byte counts into text, rounded for display or exact for limits.
 */
#include "base/size.h"

#include <stdio.h>

#include <iterator>

namespace lumbrel {

std::string formatSize(int64_t bytes, SizeDigits digits) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB",
                                           "TiB", "PiB", "EiB"};
  const bool three = digits == SizeDigits::kThreeSignificant;
  // Switch units where the rounded text would otherwise grow a digit.
  const double nextUnitAt = three ? 999.5 : 1023.95;
  const size_t lastUnit = three ? std::size(kUnits) - 1 : 2;
  double value = static_cast<double>(bytes) / 1024;
  size_t unit = 0;
  // With one decimal, 1048575 bytes are 1023.999 KiB, which would round to "1024.0 KiB"; passing
  // 1023.95 makes it "1.0 MiB". In that mode GiB is the last unit, so larger values just grow.
  while (value >= nextUnitAt && unit < lastUnit) {
    value /= 1024;
    ++unit;
  }
  const char* format = !three          ? "%.1f %s"
                       : value < 9.995 ? "%.2f %s"
                       : value < 99.95 ? "%.1f %s"
                                       : "%.0f %s";
  char buf[64];
  snprintf(buf, sizeof buf, format, value, kUnits[unit]);
  return buf;
}

std::string sizeLimitText(size_t bytes) {
  constexpr size_t kKiB = 1024, kMiB = kKiB * 1024;
  // Only whole multiples get a unit, so nothing is rounded: 2048 gives "2 KiB" and 1536 gives
  // "1536 bytes".
  if (bytes >= kMiB && bytes % kMiB == 0) {
    return std::to_string(bytes / kMiB) + " MiB";
  }
  if (bytes >= kKiB && bytes % kKiB == 0) {
    return std::to_string(bytes / kKiB) + " KiB";
  }
  return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

}  // namespace lumbrel
