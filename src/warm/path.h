// Lexical rules of POSIX paths, written into caller-provided buffers so that
// code without the C++ standard library can use them. No file system access.
// base/path.h gives the same rules over std::string.
#pragma once

#include <stddef.h>

#include "warm/str.h"

namespace lumbrel::lite {

// Builds a cleaned path from elements joined with "/": runs of "/"
// collapsed, "." elements dropped, an element dropped together with a
// following "..", ".." right after the root dropped, no trailing "/" except
// for the root. Elements before the first non-empty one are skipped; that
// one decides whether the path is rooted.
//
// The output may be the input's own buffer as long as every byte of an
// element lies at or after the end of what has been written so far (as for
// cleaning a path in place).
class PathBuilder {
 public:
  // `cap` counts the terminator.
  PathBuilder(char* buf, size_t cap) : buf_(buf), cap_(cap) {}

  PathBuilder& add(Str element);

  // NUL-terminates the result and returns its length: 0 (the empty path)
  // when every element was empty, the length of "." when the cleaned path
  // is empty. kNone when the result and its terminator did not fit in `cap`.
  size_t finish();

 private:
  void put(char c);

  char* buf_;
  size_t cap_;
  size_t len_ = 0;
  // Length below which ".." may not back up.
  size_t dotdot_ = 0;
  bool started_ = false;
  bool rooted_ = false;
  bool overflow_ = false;
};

// `path` cleaned as PathBuilder does; the empty path gives ".". Returns the
// length or kNone (does not fit). `buf` may be `path.data` (in place).
size_t cleanPath(Str path, char* buf, size_t cap);

// Everything before the last "/" of `path`, cleaned; "." when there is no
// "/", "/" for a path directly below the root; "." and "/" are their own
// parents. Returns the length or kNone. `buf` may be `path.data`.
size_t parentPath(Str path, char* buf, size_t cap);

// The text after the last "/" once trailing "/" are removed (a view into
// `path`).
Str lastElement(Str path);

// Whether `name` can be a tool name: one entry directly inside a directory,
// so not empty, not "." or "..", and without "/" (any other name would lead
// out of the directory it is looked up in); and not starting with "-", so
// that the launcher's own options (--help, --version) never name a tool.
constexpr bool isToolName(Str name) {
  return !name.empty() && name.data[0] != '-' && find(name, '/') == kNone &&
         name != "." && name != "..";
}

}  // namespace lumbrel::lite
