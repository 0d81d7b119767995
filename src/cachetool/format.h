// Text forms used by lumbrel-cache: sizes, ages, names.
#pragma once

#include <stdint.h>

#include <string>
#include <string_view>

namespace lumbrel {

// A byte count for people: "512 B" below 1 KiB, else with one decimal in
// the largest unit that keeps the number at least 1: "1.5 KiB", "3.0 MiB",
// "2.2 GiB" (GiB also for larger counts).
std::string formatSize(int64_t bytes);

// An age in nanoseconds, rounded down to its largest whole unit: "45s",
// "12m", "3h", "2d". Negative ages (clock skew) show as "0s".
std::string formatAge(int64_t ns);

// The width of `text` on a terminal, counted in UTF-8 characters.
size_t displayWidth(std::string_view text);

// `text` with every byte sequence that is not valid UTF-8 replaced by
// U+FFFD, for JSON output.
std::string validUtf8(std::string_view text);

// The first 12 characters of a digest, enough to tell digests apart.
std::string shortDigest(std::string_view digest);

}  // namespace lumbrel
