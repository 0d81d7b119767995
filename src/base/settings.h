// The programs' settings: every LUMBREL_ variable that the launcher,
// lumbrel-publish and lumbrel-cache read, by what it means. Nothing else
// reads one (scripts/test.sh checks that); the values all come from one
// place, the process environment (the warm path, which runs before the C
// library, reads its few on its own: warm/env.h).
//
// Texts handed out stay valid for the rest of the run; a null text or none
// means that the setting is not set.
#pragma once

#include <stdint.h>

#include <chrono>
#include <optional>
#include <string>

namespace lumbrel::settings {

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
