#include "base/size.h"

#include <gtest/gtest.h>

namespace lumbrel {
namespace {

constexpr int64_t kMiB = 1024 * 1024;
constexpr SizeDigits kThree = SizeDigits::kThreeSignificant;
constexpr SizeDigits kOne = SizeDigits::kOneDecimal;

TEST(FormatSize, PicksUnitAndDigits) {
  struct Case {
    int64_t bytes;
    SizeDigits digits;
    const char* want;
  } cases[] = {
      {0, kThree, "0 B"},
      {1023, kThree, "1023 B"},
      {1024, kThree, "1.00 KiB"},
      {1536, kThree, "1.50 KiB"},
      {10239, kThree, "10.0 KiB"},  // 9.999 rounds up into the next format
      {102400, kThree, "100 KiB"},
      {1023 * 1024, kThree, "1.00 MiB"},  // 1023 KiB: no four-digit numbers
      {12 * kMiB + 300000, kThree, "12.3 MiB"},
      {1024 * kMiB, kThree, "1.00 GiB"},
      {999 * 1024 * kMiB, kThree, "999 GiB"},
      {INT64_MAX, kThree, "8.00 EiB"},
      {0, kOne, "0 B"},
      {1023, kOne, "1023 B"},
      {1024, kOne, "1.0 KiB"},
      {1536, kOne, "1.5 KiB"},
      {1048524, kOne, "1023.9 KiB"},
      {1048575, kOne, "1.0 MiB"},  // would round to "1024.0 KiB"
      {5 * kMiB + 104858, kOne, "5.1 MiB"},
      {int64_t{3} << 30, kOne, "3.0 GiB"},
      {int64_t{5000} << 30, kOne, "5000.0 GiB"},  // no larger unit
  };
  for (const Case& c : cases) {
    EXPECT_EQ(formatSize(c.bytes, c.digits), c.want) << c.bytes;
  }
}

TEST(SizeTest, SizeLimitText) {
  const std::pair<size_t, const char*> cases[] = {
      {64u << 20, "64 MiB"},
      {1u << 20, "1 MiB"},
      {(1u << 20) + 1024, "1025 KiB"},
      {16384, "16 KiB"},
      {1000, "1000 bytes"},
      {1, "1 byte"},
      {0, "0 bytes"},
  };
  for (const auto& [bytes, want] : cases) {
    EXPECT_EQ(sizeLimitText(bytes), want) << bytes;
  }
}

}  // namespace
}  // namespace lumbrel
