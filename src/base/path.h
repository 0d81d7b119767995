// Lexical rules of POSIX paths. No file system access.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace lumbrel {

// The shortest equivalent path: runs of "/" collapsed, "." elements dropped,
// an element dropped together with a following "..", ".." right after the
// root dropped, no trailing "/" except for the root. An empty path is ".".
std::string cleanPath(std::string_view path);

// The elements from the first non-empty one on, joined with "/" and cleaned;
// the empty path when every element is empty.
std::string joinPath(std::initializer_list<std::string_view> elements);

// Everything before the last "/", cleaned; "." when there is no "/".
// "." and "/" are their own parents.
std::string parentPath(std::string_view path);

// The text after the last "/" once trailing "/" are removed.
std::string lastElement(std::string_view path);

}  // namespace lumbrel
