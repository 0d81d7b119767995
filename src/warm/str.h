// Byte strings for code that also runs without the C++ standard library (the
// launcher's warm path, before any library is set up): a view type and the
// few operations on it.
#pragma once

#include <stddef.h>

namespace lumbrel::lite {

// Returned for "no position" and "did not fit".
inline constexpr size_t kNone = static_cast<size_t>(-1);

// The length of a NUL-terminated text; 0 for a null pointer.
constexpr size_t cstrLen(const char* s) {
  size_t n = 0;
  if (s != nullptr) {
    while (s[n] != '\0') ++n;
  }
  return n;
}

// `size` bytes at `data`: not owned, not necessarily NUL-terminated.
struct Str {
  const char* data = "";
  size_t size = 0;

  constexpr Str() = default;
  constexpr Str(const char* d, size_t n) : data(d), size(n) {}
  // A NUL-terminated text; a null pointer gives the empty text.
  constexpr Str(const char* s)  // NOLINT(google-explicit-constructor)
      : data(s != nullptr ? s : ""), size(cstrLen(s)) {}

  constexpr bool empty() const { return size == 0; }
  constexpr char operator[](size_t i) const { return data[i]; }
  // The bytes from `pos` on, at most `n` of them.
  constexpr Str sub(size_t pos, size_t n = kNone) const {
    if (pos > size) pos = size;
    size_t rest = size - pos;
    return Str(data + pos, n < rest ? n : rest);
  }
};

constexpr bool operator==(Str a, Str b) {
  if (a.size != b.size) return false;
  for (size_t i = 0; i < a.size; ++i) {
    if (a.data[i] != b.data[i]) return false;
  }
  return true;
}

constexpr bool startsWith(Str s, Str prefix) {
  return s.size >= prefix.size && s.sub(0, prefix.size) == prefix;
}

constexpr bool endsWith(Str s, Str suffix) {
  return s.size >= suffix.size && s.sub(s.size - suffix.size) == suffix;
}

// The position of the first `c` in `s`, or kNone.
constexpr size_t find(Str s, char c) {
  for (size_t i = 0; i < s.size; ++i) {
    if (s.data[i] == c) return i;
  }
  return kNone;
}

// The position of the last `c` in `s`, or kNone.
constexpr size_t rfind(Str s, char c) {
  for (size_t i = s.size; i > 0; --i) {
    if (s.data[i - 1] == c) return i - 1;
  }
  return kNone;
}

// Appends bytes to a caller's buffer and keeps it NUL-terminated; remembers
// when something did not fit.
class TextBuilder {
 public:
  // `cap` counts the terminator; it must be at least 1.
  TextBuilder(char* buf, size_t cap) : buf_(buf), cap_(cap) { buf_[0] = '\0'; }

  TextBuilder& add(Str s) {
    for (size_t i = 0; i < s.size; ++i) put(s.data[i]);
    return *this;
  }
  TextBuilder& put(char c) {
    if (len_ + 1 >= cap_) {
      overflow_ = true;
      return *this;
    }
    buf_[len_++] = c;
    buf_[len_] = '\0';
    return *this;
  }

  // The length of the text, or kNone when something did not fit.
  size_t length() const { return overflow_ ? kNone : len_; }
  Str text() const { return Str(buf_, len_); }

 private:
  char* buf_;
  size_t cap_;
  size_t len_ = 0;
  bool overflow_ = false;
};

}  // namespace lumbrel::lite
