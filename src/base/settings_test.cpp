#include "base/settings.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>
#include <string>
#include <vector>

namespace lumbrel::settings {
namespace {

using namespace std::chrono_literals;

// Sets (or, for a null value, unsets) variables for the life of a test and
// then puts back what was there.
class ScopedEnv {
 public:
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }
  void set(const char* name, const char* value) {
    const char* old = ::getenv(name);
    saved_.emplace_back(name,
                        old ? std::optional<std::string>(old) : std::nullopt);
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// What an accessor gives, as text: "-" for unset/none/false, "+" for true.
std::string shown(const std::optional<std::string>& v) {
  return v ? "[" + *v + "]" : "-";
}
std::string shown(const char* v) {
  return v ? "[" + std::string(v) + "]" : "-";
}
std::string shown(bool v) { return v ? "+" : "-"; }
template <class T>
std::string shown(const std::optional<T>& v) {
  if (!v) return "-";
  if constexpr (std::is_integral_v<T>) {
    return std::to_string(*v);
  } else {
    return std::to_string(v->count()) + "ms";
  }
}

TEST(Settings, ReadTheirVariables) {
  const std::string def = std::string("[") + LUMBREL_DEFAULT_BIN_HOST + "]";
  const std::string on = testSettingsHonoured() ? "" : "-";
  const struct {
    const char* var;
    const char* value;  // null: unset
    std::function<std::string()> read;
    std::string want;
  } cases[] = {
      // Unset, empty and set are three different things for the host.
      {"LUMBREL_BIN_HOST", nullptr, [] { return shown(binHost()); }, "-"},
      {"LUMBREL_BIN_HOST", "", [] { return shown(binHost()); }, "[]"},
      {"LUMBREL_BIN_HOST", "http://h:1/", [] { return shown(binHost()); },
       "[http://h:1/]"},
      {"LUMBREL_BIN_HOSTX", "no", [] { return shown(binHost()); }, "-"},
      {"LUMBREL_BIN_HOST", nullptr, [] { return "[" + baseURL() + "]"; }, def},
      {"LUMBREL_BIN_HOST", "", [] { return "[" + baseURL() + "]"; }, "[]"},
      {"LUMBREL_BIN_HOST", "x", [] { return "[" + baseURL() + "]"; }, "[x]"},
      // Flags: set and not empty.
      {"LUMBREL_PRINT_LIST", nullptr, [] { return shown(printList()); }, "-"},
      {"LUMBREL_PRINT_LIST", "", [] { return shown(printList()); }, "-"},
      {"LUMBREL_PRINT_LIST", "0", [] { return shown(printList()); }, "+"},
      {"LUMBREL_PRINT_LIST_BORING", "", [] { return shown(printListBoring()); },
       "-"},
      {"LUMBREL_PRINT_LIST_BORING", "1",
       [] { return shown(printListBoring()); }, "+"},
      // Texts, as they are.
      {"LUMBREL_DEBUG", nullptr, [] { return shown(debug()); }, "-"},
      {"LUMBREL_DEBUG", "0", [] { return shown(debug()); }, "[0]"},
      {"LUMBREL_PROGRESS", "", [] { return shown(progress()); }, "[]"},
      {"LUMBREL_TIMEOUT", "2m", [] { return shown(timeout()); }, "[2m]"},
      // Texts that count only when not empty.
      {"LUMBREL_INDEX_KEYS", "", [] { return shown(indexKeys()); }, "-"},
      {"LUMBREL_INDEX_KEYS", "none", [] { return shown(indexKeys()); },
       "[none]"},
      {"LUMBREL_PUBLISH_SIGN_KEY", "", [] { return shown(publishSignKey()); },
       "-"},
      {"LUMBREL_PUBLISH_SIGN_KEY", "k.pem",
       [] { return shown(publishSignKey()); }, "[k.pem]"},
      {"LUMBREL_PUBLISH_DIR", nullptr, [] { return shown(publishDir()); }, "-"},
      {"LUMBREL_PUBLISH_DIR", "d", [] { return shown(publishDir()); }, "[d]"},
      {"LUMBREL_LOCK", "", [] { return shown(lockFile()); }, "-"},
      {"LUMBREL_LOCK", "a.lock", [] { return shown(lockFile()); }, "[a.lock]"},
      // Refusing unpinned names: anything but unset, empty and "0".
      {"LUMBREL_LOCKED", nullptr, [] { return shown(lockedOnly()); }, "-"},
      {"LUMBREL_LOCKED", "", [] { return shown(lockedOnly()); }, "-"},
      {"LUMBREL_LOCKED", "0", [] { return shown(lockedOnly()); }, "-"},
      {"LUMBREL_LOCKED", "1", [] { return shown(lockedOnly()); }, "+"},
      {"LUMBREL_LOCKED", "00", [] { return shown(lockedOnly()); }, "+"},
      {"LUMBREL_OFFLINE", nullptr, [] { return shown(offline()); }, "-"},
      {"LUMBREL_OFFLINE", "", [] { return shown(offline()); }, "-"},
      {"LUMBREL_OFFLINE", "0", [] { return shown(offline()); }, "-"},
      {"LUMBREL_OFFLINE", "1", [] { return shown(offline()); }, "+"},
      {"LUMBREL_OFFLINE", "yes", [] { return shown(offline()); }, "+"},
      // Test-only numbers, read only by test builds.
      {"LUMBREL_TEST_X_MS", nullptr,
       [] { return shown(testDelay("LUMBREL_TEST_X_MS")); }, "-"},
      {"LUMBREL_TEST_X_MS", "250",
       [] { return shown(testDelay("LUMBREL_TEST_X_MS")); },
       on.empty() ? "250ms" : on},
      {"LUMBREL_TEST_X_MS", "junk",
       [] { return shown(testDelay("LUMBREL_TEST_X_MS")); },
       on.empty() ? "0ms" : on},
      {"LUMBREL_TEST_X", "-5",
       [] { return shown(testNumber("LUMBREL_TEST_X")); },
       on.empty() ? "-5" : on},
      {"LUMBREL_TEST_X", "4096x",
       [] { return shown(testCount("LUMBREL_TEST_X")); },
       on.empty() ? "4096" : on},
  };
  for (const auto& c : cases) {
    ScopedEnv env;
    env.set("LUMBREL_BIN_HOST", nullptr);
    env.set(c.var, c.value);
    EXPECT_EQ(c.read(), c.want)
        << c.var << "=" << (c.value ? c.value : "(unset)");
  }
}

}  // namespace
}  // namespace lumbrel::settings
