#include "base/path.h"

#include "warm/path.h"

namespace lumbrel {
namespace {

lite::Str liteStr(std::string_view s) { return lite::Str(s.data(), s.size()); }

// Runs a lite path function with a buffer that always fits its result:
// cleaning never makes a path longer, except the empty path, which becomes
// ".".
template <typename Fill>
std::string withBuffer(size_t inputSize, Fill fill) {
  std::string out(inputSize + 2, '\0');
  size_t n = fill(out.data(), out.size());
  out.resize(n == lite::kNone ? 0 : n);
  return out;
}

}  // namespace

std::string cleanPath(std::string_view path) {
  return withBuffer(path.size(), [&](char* buf, size_t cap) {
    return lite::cleanPath(liteStr(path), buf, cap);
  });
}

std::string joinPath(std::initializer_list<std::string_view> elements) {
  size_t total = 0;
  for (std::string_view e : elements) total += e.size() + 1;
  return withBuffer(total, [&](char* buf, size_t cap) {
    lite::PathBuilder path(buf, cap);
    for (std::string_view e : elements) path.add(liteStr(e));
    return path.finish();
  });
}

std::string parentPath(std::string_view path) {
  return withBuffer(path.size(), [&](char* buf, size_t cap) {
    return lite::parentPath(liteStr(path), buf, cap);
  });
}

std::string lastElement(std::string_view path) {
  lite::Str last = lite::lastElement(liteStr(path));
  return std::string(last.data, last.size);
}

}  // namespace lumbrel
