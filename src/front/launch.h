// What the launcher's two programs share: the constants of its start-up and
// the hand-off from the front program to the main program. Usable without
// the C++ standard library.
//
// `lumbrel-trampoline`, the front program (static, no C++ library), starts
// every run: it chooses the cache directory, reads its own executable path
// and runs a tool whose name is already linked in the directory cache. Every
// other run (a name not linked, listing mode, no usable directory, any
// failure) it hands to the main program, `lumbrel-trampoline-full`, by
// execve with the argument vector
//
//   <main program path> kHandOffFlag <own path report> <front's argv...>
//
// and its environment unchanged. The report carries what the front found as
// its own path, which is what the tool must see in LUMBREL_TRAMPOLINE.
#pragma once

#include <stddef.h>

#include "base/lite/str.h"

namespace lumbrel::front {

inline constexpr char kDefaultTool[] = "lumbrel-zsh";
// The variable that tells the default tool the launcher's own path: inherited
// entries of it are dropped and kTrampolineEntry with the path appended.
inline constexpr char kTrampolineVar[] = "LUMBREL_TRAMPOLINE";
inline constexpr char kTrampolineEntry[] = "LUMBREL_TRAMPOLINE=";
inline constexpr char kPrintListVar[] = "LUMBREL_PRINT_LIST";
inline constexpr char kBinHostVar[] = "LUMBREL_BIN_HOST";
// Prefix of the launcher's own messages.
inline constexpr char kMessagePrefix[] = "lumbrel-trampoline: ";
// Exit status of every launcher failure.
inline constexpr int kFailureStatus = 255;

// File name of the main program.
inline constexpr char kMainProgram[] = "lumbrel-trampoline-full";
// Second argument of a run handed off by the front program.
inline constexpr char kHandOffFlag[] = "--lumbrel-front-hand-off";

// Writes the own path report into `buf` (NUL-terminated): "path=" and
// `path` when `err` is 0, else "errno=" and `err`, the failure to read it.
// Returns the length, or lite::kNone when it does not fit.
size_t formatSelfReport(lite::Str path, int err, char* buf, size_t cap);

// Reads an own path report: true with `*path` pointing into `report` and
// `*err` 0, or with `*path` null and `*err` the errno; false when `report`
// is not one.
bool parseSelfReport(const char* report, const char** path, int* err);

}  // namespace lumbrel::front
