/*
 * Joins and cleans paths purely as text in the caller's buffer, so symbolic links are not
 * resolved. add() settles "." and ".." while it writes, and finish() must come last, as it
 * terminates the text or reports an earlier overflow. cleanPath and parentPath are built on these
 * two.
 */
#include "warm/path.h"

namespace lumbrel::lite {

void PathBuilder::put(char c) {
  // One byte stays reserved for finish()'s terminator: a cap_ of 4 holds three characters.
  if (len_ + 1 >= cap_) {
    overflow_ = true;
    return;
  }
  buf_[len_++] = c;
}

PathBuilder& PathBuilder::add(Str element) {
  if (!started_) {
    if (element.empty()) return *this;
    started_ = true;
    rooted_ = element[0] == '/';
    if (rooted_) put('/');
    dotdot_ = len_;
  }
  size_t i = 0;
  const size_t n = element.size;
  while (i < n) {
    if (element[i] == '/') {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < n && element[j] != '/') ++j;
    Str elem = element.sub(i, j - i);
    i = j;
    if (elem == ".") continue;
    if (elem == "..") {
      // Text before dotdot_, the root or leading ".." elements, cannot be backed over: "a/../../b"
      // becomes "../b", while "/../b" becomes "/b".
      if (len_ > dotdot_) {
        // Back up to the previous "/".
        size_t k = len_ - 1;
        while (k > dotdot_ && buf_[k] != '/') --k;
        len_ = k;
      } else if (!rooted_) {
        if (len_ > 0) put('/');
        put('.');
        put('.');
        dotdot_ = len_;
      }
      continue;
    }
    if (len_ > 0 && buf_[len_ - 1] != '/') put('/');
    // Reads stay at or ahead of writes, so this also works in place.
    for (size_t k = 0; k < elem.size; ++k) put(elem.data[k]);
  }
  return *this;
}

size_t PathBuilder::finish() {
  if (started_ && len_ == 0) put('.');
  if (overflow_ || cap_ == 0) {
    if (cap_ > 0) buf_[0] = '\0';
    return kNone;
  }
  buf_[len_] = '\0';
  return len_;
}

size_t cleanPath(Str path, char* buf, size_t cap) {
  if (path.empty()) return PathBuilder(buf, cap).add(".").finish();
  return PathBuilder(buf, cap).add(path).finish();
}

size_t parentPath(Str path, char* buf, size_t cap) {
  size_t slash = rfind(path, '/');
  if (slash == kNone) return PathBuilder(buf, cap).add(".").finish();
  if (slash == 0) return PathBuilder(buf, cap).add("/").finish();
  return cleanPath(path.sub(0, slash), buf, cap);
}

// Trailing slashes do not count: "a/b//" gives "b", and "/" gives the empty string.
Str lastElement(Str path) {
  while (!path.empty() && path[path.size - 1] == '/') --path.size;
  size_t slash = rfind(path, '/');
  if (slash != kNone) path = path.sub(slash + 1);
  return path;
}

}  // namespace lumbrel::lite
