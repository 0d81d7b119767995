// Byte counts for people.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

namespace lumbrel {

enum class SizeDigits {
  // Three significant digits, up to EiB: "1.00 KiB", "12.3 MiB", "512 GiB";
  // for the download status line, where the width must not vary much.
  kThreeSignificant,
  // One decimal, up to GiB: "1.0 KiB", "1023.9 KiB", "5000.0 GiB"; for the
  // tables and summaries of lumbrel-cache.
  kOneDecimal,
};

// "512 B" below 1 KiB; else the count in the largest binary unit that
// keeps the rounded number below 1000 (kThreeSignificant) or 1024
// (kOneDecimal), with `digits`.
std::string formatSize(int64_t bytes, SizeDigits digits);

// A size limit for messages: "64 MiB" or "16 KiB" when it is a whole number
// of those, else "1000 bytes".
std::string sizeLimitText(size_t bytes);

}  // namespace lumbrel
