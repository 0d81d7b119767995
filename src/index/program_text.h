// The texts that a program entry may carry besides its digest: a version
// and a one-line description. They come from the server and reach
// terminals and scripts, so both are bounded and free of control
// characters; the empty text stands for none.
#pragma once

#include <stddef.h>

#include <string_view>

namespace lumbrel {

inline constexpr size_t kMaxVersionBytes = 64;
inline constexpr size_t kMaxDescriptionBytes = 200;

// What makes `version` unfit as a program's version, or null when it is
// fit: at most kMaxVersionBytes of visible ASCII (no blanks, no control
// characters), so that it stays one field of a line.
const char* versionProblem(std::string_view version);

// What makes `description` unfit as a program's description, or null when
// it is fit: at most kMaxDescriptionBytes of UTF-8 without control
// characters (one line).
const char* descriptionProblem(std::string_view description);

}  // namespace lumbrel
