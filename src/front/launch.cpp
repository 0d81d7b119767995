/*
 * Packs the launcher's own path, or the errno from failing to read it, into one tagged string, and
 * parses it back without copying the path.
 */
#include "front/launch.h"

namespace lumbrel::front {
namespace {

constexpr lite::Str kPathTag = "path=";
constexpr lite::Str kErrnoTag = "errno=";
// Larger than any errno.
constexpr int kErrnoLimit = 1 << 16;

}  // namespace

size_t formatSelfReport(lite::Str path, int err, char* buf, size_t cap) {
  lite::TextBuilder text(buf, cap);
  if (err == 0) {
    text.add(kPathTag).add(path);
  } else {
    text.add(kErrnoTag).addNumber(static_cast<unsigned long>(err));
  }
  return text.length();
}

bool parseSelfReport(const char* report, const char** path, int* err) {
  lite::Str text(report);
  if (lite::startsWith(text, kPathTag)) {
    *path = report + kPathTag.size;
    *err = 0;
    return true;
  }
  if (!lite::startsWith(text, kErrnoTag) || text.size == kErrnoTag.size) {
    return false;
  }
  // Built up in a local, so a refused report leaves `*path` and `*err` untouched.
  int value = 0;
  for (size_t i = kErrnoTag.size; i < text.size; ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
    // Tested after each digit, so `value` can't overflow: "errno=99999999999" is refused at its
    // fifth digit, 99999.
    if (value >= kErrnoLimit) return false;
  }
  if (value == 0) return false;
  *path = nullptr;
  *err = value;
  return true;
}

}  // namespace lumbrel::front
