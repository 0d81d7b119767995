// The trace of LUMBREL_DEBUG: one line on standard error per step of a run
// (the cache chosen, the index used, each request, each retry decision, the
// link made, the exec), each starting with the program's name and
// "debug: ". Off unless LUMBREL_DEBUG is set, not empty and not "0"; then
// nothing here writes a byte, and callers test on() before they build a
// line. With LUMBREL_DEBUG=time each line tells, after "debug: ", when it
// was written ("+12.345 ms: ", counted from startClock()), and lines on the
// times of a download's parts come in between (timed()).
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

// Whether the lines tell their times (LUMBREL_DEBUG=time).
bool timed();

// Starts the clock of timed lines (else it starts with the first line);
// when they are timed, writes a line with the reading of the monotonic
// clock (CLOCK_MONOTONIC) at that moment, for comparison with other
// programs' times.
void startClock();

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

// The same to the microsecond: "12.345 ms".
std::string preciseMillis(double seconds);

}  // namespace lumbrel::trace
