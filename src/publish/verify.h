// Checking a whole publish directory as launchers will see it, for
// lumbrel-publish verify.
#pragma once

#include <stddef.h>

#include <string>
#include <vector>

#include "base/error.h"

namespace lumbrel {

// What verifyPublished checked.
struct Checked {
  size_t tools = 0, contents = 0, copies = 0;
  bool signature = false;
};

// Checks every platform's index (without any, the missing index of this
// build's platform is the fault), the content its tools name, every file
// below sha256 against its name, every compressed copy against its file,
// and each signature file against its index. Returns one line per fault
// ("PATH: PROBLEM", PATH relative to `dir`), none when all is sound;
// fails only when `dir` cannot be read. Counts into `checked`, when not
// null.
Result<std::vector<std::string>> verifyPublished(const std::string& dir,
                                                 Checked* checked = nullptr);

}  // namespace lumbrel
