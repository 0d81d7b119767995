/*
 * Screens a program's version and description; each check returns a fixed message for the first
 * rule broken, or null, and tests the length before it looks at the content.
 */
#include "index/program_text.h"

#include "base/quote.h"
#include "base/utf8.h"

namespace lumbrel {

const char* versionProblem(std::string_view version) {
  if (version.size() > kMaxVersionBytes) return "it is longer than 64 bytes";
  for (char ch : version) {
    // Unsigned, since a byte such as 0xC3 may be negative as a plain char and would pass for a
    // control character.
    auto c = static_cast<unsigned char>(ch);
    if (c == ' ') return "it contains a blank";
    if (c < 0x20 || c == 0x7f) return "it contains a control character";
    if (c > 0x7f) return "it contains a character other than printable ASCII";
  }
  return nullptr;
}

const char* descriptionProblem(std::string_view description) {
  if (description.size() > kMaxDescriptionBytes) {
    return "it is longer than 200 bytes";
  }
  if (!isValidUtf8(description)) return "it is not valid UTF-8";
  if (hasControlCharacter(description)) {
    return "it contains a control character (it must be one line)";
  }
  return nullptr;
}

}  // namespace lumbrel
