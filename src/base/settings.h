// The programs' settings: every LUMBREL_ variable that the launcher,
// lumbrel-publish and lumbrel-cache read, by what it means. Nothing else
// reads one (scripts/test.sh checks that). A setting's value comes from the
// process environment, else from the user's settings file, else from the
// machine's (warm/settings_file.h has the format and the places); the
// files are read once a run, on the first lookup, and kept. The warm path,
// which runs before the C library, reads its few on its own (warm/env.h,
// warm/settings_file.h).
//
// Texts handed out stay valid for the rest of the run; a null text or none
// means that the setting is not set.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace lumbrel::settings {

// How a setting's value may be shown: as it is, as a URL whose user
// information is replaced (it may hold a password or a token), or not at
// all.
enum class Shown { kPlain, kURL, kSecret };

// A setting that the programs know.
struct Known {
  const char* name;
  // Whether a settings file may give it; the others (a mode of one run,
  // what the launcher tells a tool) are the environment's alone.
  bool inFiles;
  Shown shown;
};

// Every setting that the programs know, test-only ones aside, in the order
// in which they are listed. A new setting is one line of this table.
std::span<const Known> knownSettings();

// A value that a settings file gives.
struct FileValue {
  std::string value;
  std::string file;
  size_t line = 0;
};

// Reads the settings file in the directory `dir` for the user `uid` into
// `values` (a later line or file wins over what is there) and appends a
// warning ("FILE:LINE: ...") to `warnings` for each line that names an
// unknown setting or one that is not for a file (both ignored). A missing
// file (or directory) is no error. Errors: a malformed line ("FILE:LINE:
// PROBLEM"), a file larger than lite::kMaxSettingsFileSize or not regular,
// one that cannot be read, and a file or directory that another user could
// write (not root's nor `uid`'s, or writable by group or others: the
// message says which and how to fix it). Nothing is added on an error.
Error readSettingsFile(const std::string& dir, uid_t uid,
                       std::map<std::string, FileValue>& values,
                       std::vector<std::string>& warnings);

// Reads the machine's and the user's settings files for this process's
// environment and effective user, unless that was done already this run:
// their warnings, or the error of the first file that could not be taken
// (readSettingsFile). After an error, lookups see the environment alone.
Result<std::vector<std::string>> loadFiles();

// What a setting is in effect and where it comes from.
struct Effective {
  const Known* setting;
  // None when the setting is not set anywhere and has no built-in value.
  std::optional<std::string> value;
  // "FILE:LINE", "environment" or "built in".
  std::string origin;
};

// Every known setting (knownSettings()) as it is in effect this run.
std::vector<Effective> effectiveSettings();

// LUMBREL_BIN_HOST, the server's base URL: its text, even when empty; none
// when unset.
std::optional<std::string> binHost();

// binHost() when it is set, else the built-in default.
std::string baseURL();

// Whether LUMBREL_PRINT_LIST is set and not empty: the launcher lists the
// tools instead of running one.
bool printList();

// Whether LUMBREL_PRINT_LIST_BORING is set and not empty: the list comes
// without its decoration.
bool printListBoring();

// The text of LUMBREL_DEBUG (trace::wanted decides what it means).
const char* debug();

// The text of LUMBREL_PROGRESS ("0" turns the status line and the notices
// off).
const char* progress();

// The text of LUMBREL_TIMEOUT, how long downloads keep retrying (the
// launcher parses it).
const char* timeout();

// The text of LUMBREL_MAX_AGE, how old the cached index may grow before a
// run asks the server whether it has changed; null when unset (the launcher
// parses it; the warm path reads the same variable on its own).
const char* maxAge();

// LUMBREL_INDEX_KEYS when it is set and not empty: the keys that the
// index must be signed by, instead of the build's.
std::optional<std::string> indexKeys();

// LUMBREL_PUBLISH_SIGN_KEY when set and not empty: the key file that
// lumbrel-publish signs with when no --sign-key is given.
std::optional<std::string> publishSignKey();

// LUMBREL_PUBLISH_DIR when set and not empty: the directory that
// lumbrel-publish works in when no --dir is given.
std::optional<std::string> publishDir();

// LUMBREL_LOCK when set and not empty: the lock file whose pins the
// launcher and lumbrel-cache fetch run and fetch.
std::optional<std::string> lockFile();

// Whether LUMBREL_LOCKED asks to refuse every name that the lock file does
// not pin: set to anything but "" and "0".
bool lockedOnly();

// Whether LUMBREL_OFFLINE forbids every request to the server: set to
// anything but "" and "0", as LUMBREL_LOCKED is read.
bool offline();

// NETRC when set and not empty: the netrc file that credentials for the
// servers are read from instead of ~/.netrc.
std::optional<std::string> netrcFile();

// The path of ~/.netrc ($HOME/.netrc); none when HOME is unset or empty.
std::optional<std::string> homeNetrc();

// LUMBREL_CREDENTIAL_HELPER when set and not empty: the program asked for
// the header fields that carry credentials for a server.
std::optional<std::string> credentialHelper();

// Whether this build reads the test-only settings below (built with
// LUMBREL_TEST_SETTINGS); when it does not, they are never read and are
// always none.
bool testSettingsHonoured();

// The milliseconds in the test-only variable `var` (LUMBREL_TEST_..._MS),
// a decimal number as atoll reads it; none when unset.
std::optional<std::chrono::milliseconds> testDelay(const char* var);

// The signed decimal number in the test-only variable `var`, as strtoll
// reads it; none when unset.
std::optional<int64_t> testNumber(const char* var);

// The unsigned decimal number in the test-only variable `var`, as strtoull
// reads it; none when unset.
std::optional<uint64_t> testCount(const char* var);

}  // namespace lumbrel::settings
