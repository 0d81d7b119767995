// The constants of the launcher's start-up, shared by its two paths: the
// warm path (warm/warm_main.cpp), which runs first, before any C or C++
// library is set up, and executes a tool that the directory cache already
// links by name; and the full launcher (launcher/entry.h), which the same
// process continues into for every other run. Usable without the C++
// standard library.
#pragma once

namespace lumbrel::startup {

inline constexpr char kDefaultTool[] = "lumbrel-zsh";
// The variable that tells the default tool the launcher's own path: inherited
// entries of it are dropped and kTrampolineEntry with the path appended.
inline constexpr char kTrampolineVar[] = "LUMBREL_TRAMPOLINE";
inline constexpr char kTrampolineEntry[] = "LUMBREL_TRAMPOLINE=";
inline constexpr char kPrintListVar[] = "LUMBREL_PRINT_LIST";
inline constexpr char kBinHostVar[] = "LUMBREL_BIN_HOST";
// How old the cached index may be before a run asks the server whether it
// changed: a duration (warm/duration.h); unset or empty, never.
inline constexpr char kMaxAgeVar[] = "LUMBREL_MAX_AGE";
// The lock file whose pins the launcher runs (when set and not empty), and
// whether names that it does not pin are refused.
inline constexpr char kLockVar[] = "LUMBREL_LOCK";
inline constexpr char kLockedVar[] = "LUMBREL_LOCKED";
// Whether no request of any kind may be made: cached tools only.
inline constexpr char kOfflineVar[] = "LUMBREL_OFFLINE";

// Whether the value of a switch such as kLockedVar or kOfflineVar (null
// when unset) turns it on: any but the empty one and "0", so that a
// mistyped value errs on the side of the switch.
constexpr bool switchValue(const char* value) {
  return value != nullptr && value[0] != '\0' &&
         !(value[0] == '0' && value[1] == '\0');
}
// Prefix of the launcher's own messages.
inline constexpr char kMessagePrefix[] = "lumbrel-trampoline: ";
// Exit status of every launcher failure.
inline constexpr int kFailureStatus = 255;

}  // namespace lumbrel::startup
