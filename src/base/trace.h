// The trace of LUMBREL_DEBUG: one line on standard error per step of a run
// (the cache chosen, the index used, each request, each retry decision, the
// link made, the exec), each starting with the program's name and
// "debug: ". Off unless LUMBREL_DEBUG is set, not empty and not "0"; then
// nothing here writes a byte, and callers test on() before they build a
// line.
#pragma once

#include <string>
#include <string_view>

namespace lumbrel::trace {

// Whether the trace is on: decided from the environment on first use, then
// fixed.
bool on();

// The decision behind on(), for the value of LUMBREL_DEBUG (null when
// unset).
bool wanted(const char* setting);

// Names the program in the prefix of every line, and of the other notes
// that shared code writes on its behalf ("lumbrel-trampoline" unless set).
void setProgram(std::string_view name);

// The name given to setProgram.
const std::string& program();

// Writes "PROGRAM: debug: TEXT\n" to standard error when the trace is on.
// Control characters in `text` are written as "?".
void line(std::string_view text);

// A duration in milliseconds for a line: "12 ms", "1500 ms".
std::string millis(double seconds);

}  // namespace lumbrel::trace
