#include "base/trace.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "base/io.h"
#include "base/settings.h"

namespace lumbrel::trace {
namespace {

std::string& programName() {
  static std::string name = "lumbrel-trampoline";
  return name;
}

}  // namespace

const std::string& program() { return programName(); }

bool wanted(const char* setting) {
  return setting != nullptr && *setting != '\0' && strcmp(setting, "0") != 0;
}

bool on() {
  static const bool enabled = wanted(settings::debug());
  return enabled;
}

void setProgram(std::string_view name) { programName() = std::string(name); }

void line(std::string_view text) {
  if (!on()) return;
  std::string out = program() + ": debug: ";
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    out += u < 0x20 || u == 0x7f ? '?' : c;
  }
  out += '\n';
  (void)writeFully(STDERR_FILENO, out);
}

std::string millis(double seconds) {
  char buf[32];
  snprintf(buf, sizeof buf, "%.0f ms", seconds * 1000);
  return buf;
}

}  // namespace lumbrel::trace
