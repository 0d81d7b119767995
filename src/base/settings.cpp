#include "base/settings.h"

#include <stdlib.h>

#include "warm/startup.h"

namespace lumbrel::settings {
namespace {

// The text of the setting `var`, null when it is not set: the one place
// where settings are read.
const char* lookup(const char* var) { return ::getenv(var); }

// The text of `var` when it is set and not empty.
std::optional<std::string> nonEmpty(const char* var) {
  const char* value = lookup(var);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return value;
}

// The text of the test-only setting `var`, null in builds that do not read
// them.
const char* testLookup([[maybe_unused]] const char* var) {
#ifdef LUMBREL_TEST_SETTINGS
  return lookup(var);
#else
  return nullptr;
#endif
}

}  // namespace

std::optional<std::string> binHost() {
  const char* value = lookup("LUMBREL_BIN_HOST");
  if (value == nullptr) return std::nullopt;
  return value;
}

std::string baseURL() { return binHost().value_or(LUMBREL_DEFAULT_BIN_HOST); }

bool printList() { return nonEmpty("LUMBREL_PRINT_LIST").has_value(); }

bool printListBoring() {
  return nonEmpty("LUMBREL_PRINT_LIST_BORING").has_value();
}

const char* debug() { return lookup("LUMBREL_DEBUG"); }

const char* progress() { return lookup("LUMBREL_PROGRESS"); }

const char* timeout() { return lookup("LUMBREL_TIMEOUT"); }

const char* maxAge() { return lookup(startup::kMaxAgeVar); }

std::optional<std::string> indexKeys() {
  return nonEmpty("LUMBREL_INDEX_KEYS");
}

std::optional<std::string> publishSignKey() {
  return nonEmpty("LUMBREL_PUBLISH_SIGN_KEY");
}

std::optional<std::string> publishDir() {
  return nonEmpty("LUMBREL_PUBLISH_DIR");
}

std::optional<std::string> lockFile() { return nonEmpty(startup::kLockVar); }

bool lockedOnly() { return startup::lockedValue(lookup(startup::kLockedVar)); }

bool offline() { return startup::lockedValue(lookup("LUMBREL_OFFLINE")); }

std::optional<std::string> netrcFile() { return nonEmpty("NETRC"); }

std::optional<std::string> homeNetrc() {
  auto home = nonEmpty("HOME");
  if (!home) return std::nullopt;
  return *home + "/.netrc";
}

std::optional<std::string> credentialHelper() {
  return nonEmpty("LUMBREL_CREDENTIAL_HELPER");
}

bool testSettingsHonoured() {
#ifdef LUMBREL_TEST_SETTINGS
  return true;
#else
  return false;
#endif
}

std::optional<std::chrono::milliseconds> testDelay(const char* var) {
  const char* value = testLookup(var);
  if (value == nullptr) return std::nullopt;
  return std::chrono::milliseconds(::atoll(value));
}

std::optional<int64_t> testNumber(const char* var) {
  const char* value = testLookup(var);
  if (value == nullptr) return std::nullopt;
  return static_cast<int64_t>(::strtoll(value, nullptr, 10));
}

std::optional<uint64_t> testCount(const char* var) {
  const char* value = testLookup(var);
  if (value == nullptr) return std::nullopt;
  return static_cast<uint64_t>(::strtoull(value, nullptr, 10));
}

}  // namespace lumbrel::settings
