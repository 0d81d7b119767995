#include "base/trace.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <chrono>

#include "base/io.h"
#include "base/settings.h"

namespace lumbrel::trace {
namespace {

std::string& programName() {
  static std::string name = "lumbrel-trampoline";
  return name;
}

// When the clock of timed lines started.
std::chrono::steady_clock::time_point clockStart() {
  static const auto start = std::chrono::steady_clock::now();
  return start;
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

bool timed() {
  static const bool enabled = on() && strcmp(settings::debug(), "time") == 0;
  return enabled;
}

void startClock() {
  if (!timed()) return;
  (void)clockStart();
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  char text[64];
  snprintf(text, sizeof text, "clock started at %lld.%06ld s (monotonic)",
           static_cast<long long>(now.tv_sec), now.tv_nsec / 1000);
  line(text);
}

void setProgram(std::string_view name) { programName() = std::string(name); }

void line(std::string_view text) {
  if (!on()) return;
  std::string out = program() + ": debug: ";
  if (timed()) {
    out += "+" +
           preciseMillis(std::chrono::duration<double>(
                             std::chrono::steady_clock::now() - clockStart())
                             .count()) +
           ": ";
  }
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

std::string preciseMillis(double seconds) {
  char buf[32];
  snprintf(buf, sizeof buf, "%.3f ms", seconds * 1000);
  return buf;
}

}  // namespace lumbrel::trace
