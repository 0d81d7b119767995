/*
 * Screens header field values bytewise; unsigned comparison lets bytes from 0x80 pass.
 */
#include "base/field.h"

namespace lumbrel {

bool sendableFieldValue(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

}  // namespace lumbrel
