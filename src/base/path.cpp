#include "base/path.h"

namespace lumbrel {

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::string out;
  if (rooted) out = "/";
  // Length of `out` below which ".." may not back up.
  size_t dotdot = out.size();
  size_t i = 0;
  const size_t n = path.size();
  while (i < n) {
    if (path[i] == '/') {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < n && path[j] != '/') ++j;
    std::string_view elem = path.substr(i, j - i);
    i = j;
    if (elem == ".") continue;
    if (elem == "..") {
      if (out.size() > dotdot) {
        // Back up to the previous "/".
        size_t k = out.size() - 1;
        while (k > dotdot && out[k] != '/') --k;
        out.resize(k);
      } else if (!rooted) {
        if (!out.empty()) out += '/';
        out += "..";
        dotdot = out.size();
      }
      continue;
    }
    if (!out.empty() && out.back() != '/') out += '/';
    out.append(elem);
  }
  if (out.empty()) return ".";
  return out;
}

std::string joinPath(std::initializer_list<std::string_view> elements) {
  std::string joined;
  bool started = false;
  for (std::string_view e : elements) {
    if (!started) {
      if (e.empty()) continue;
      started = true;
      joined.append(e);
      continue;
    }
    joined += '/';
    joined.append(e);
  }
  if (!started) return "";
  return cleanPath(joined);
}

std::string parentPath(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return cleanPath(path.substr(0, slash));
}

std::string lastElement(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path);
}

}  // namespace lumbrel
