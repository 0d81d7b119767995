/*
 * Checks what the accessors give for unset, empty and set variables, and how settings files are
 * read, merged and refused. The first test is a table whose rows each set one variable, call one
 * accessor and compare its result as text, made by the `shown` overloads. The file tests write
 * real files below a temporary directory; readAll passes them to readSettingsFile with maps of its
 * own, so the values kept for the run play no part, and turns the outcome into lines that compare
 * in one step.
 */
#include "base/settings.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "fakes.h"
#include "warm/settings_file.h"

namespace lumbrel::settings {
namespace {

using namespace std::chrono_literals;

// Sets (or, for a null value, unsets) variables for the life of a test and
// then puts back what was there.
class ScopedEnv {
 public:
  // Goes backwards so that a variable set twice ends at its oldest value. If it held "a" and was
  // unset and then set to "x", the entries are "a" and none; undoing them in reverse unsets it and
  // then restores "a".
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
    // The old text is copied before setenv or unsetenv runs, because either may invalidate the
    // pointer from getenv.
    saved_.emplace_back(name,
                        old ? std::optional<std::string>(old) : std::nullopt);
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }

 private:
  // In the order of the set calls; none means that the variable was not set before.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// What an accessor gives, as text: "-" for unset/none/false, "+" for true.
std::string shown(const std::optional<std::string>& v) {
  // The brackets keep an empty text, "[]", apart from an unset one, "-".
  return v ? "[" + *v + "]" : "-";
}
// Without this overload a `const char*` would convert to bool before it would convert to an
// optional string, and a text such as "2m" would show as "+".
std::string shown(const char* v) {
  return v ? "[" + std::string(v) + "]" : "-";
}
std::string shown(bool v) { return v ? "+" : "-"; }
// Serves the test-only numbers and delays. A type that is not integral must have count(), and the
// "ms" is fixed, so a duration in another unit would be shown wrongly.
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
  // Empty when this build reads the test-only settings. Otherwise it is the "-" that the rows with
  // a test-only value then expect, so one table fits both kinds of build.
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
    // The host is cleared first so that the LUMBREL_BIN_HOSTX row gets "-" even when the caller's
    // environment names a host. Rows about the host itself set it again on the next line.
    env.set("LUMBREL_BIN_HOST", nullptr);
    env.set(c.var, c.value);
    EXPECT_EQ(c.read(), c.want)
        << c.var << "=" << (c.value ? c.value : "(unset)");
  }
}

// Writes `text` as the settings file of the directory `dir` (made when
// missing), with `mode`.
void writeSettings(const std::string& dir, const std::string& text,
                   mode_t mode = 0644) {
  ::mkdir(dir.c_str(), 0755);
  // The name has to equal lite::kSettingsFileName, or readSettingsFile would find no file and
  // report neither values nor errors.
  const std::string file = dir + "/settings";
  // The temporary stream is closed at the end of this statement, so the whole text is on file
  // before anything reads it. The chmod that follows gives the exact mode, whatever the umask took
  // away.
  std::ofstream(file, std::ios::binary) << text;
  ::chmod(file.c_str(), mode);
}

// Reads the settings file of each of `dirs` in turn, as the programs do:
// "NAME=VALUE@LINE" for each value, then the warnings; or "error: ...".
std::vector<std::string> readAll(const std::vector<std::string>& dirs) {
  // Both are shared by all the directories, which is how a later file gets to replace an earlier
  // one's value.
  std::map<std::string, FileValue> values;
  std::vector<std::string> warnings;
  for (const std::string& dir : dirs) {
    if (Error err = readSettingsFile(dir, ::geteuid(), values, warnings)) {
      return {"error: " + err.message()};
    }
  }
  std::vector<std::string> out;
  // The map is sorted by name, so values come out in that order and not in the order of the files;
  // warnings follow in the order of reading.
  for (const auto& [name, v] : values) {
    out.push_back(name + "=" + v.value + "@" + v.file + ":" +
                  std::to_string(v.line));
  }
  for (const std::string& w : warnings) out.push_back("warning: " + w);
  return out;
}

TEST(SettingsFile, ReadsLaterOverEarlier) {
  TempDir t;
  const std::string sys = t / "sys", user = t / "user";
  writeSettings(sys,
                "# the machine's\n"
                "LUMBREL_BIN_HOST = https://sys\n"
                "LUMBREL_MAX_AGE = 1h\n"
                "LUMBREL_MAX_AGE = 2h\n");
  // The first line ends in CR LF, and the CR must not become part of the value.
  writeSettings(user,
                "LUMBREL_BIN_HOST=https://user\r\n"
                "NOT_A_SETTING = x\n"
                "LUMBREL_PRINT_LIST = 1\n"
                "LUMBREL_TEST_NOW = 5\n");
  // The last two directories add nothing and are no errors: one does not exist, and the other is a
  // plain file, for which the open with O_DIRECTORY fails with ENOTDIR.
  EXPECT_EQ(
      readAll({sys, user, t / "missing", t / "sys/settings"}),
      (std::vector<std::string>{
          "LUMBREL_BIN_HOST=https://user@" + user + "/settings:1",
          "LUMBREL_MAX_AGE=2h@" + sys + "/settings:4",
          "warning: " + user +
              "/settings:2: unknown setting NOT_A_SETTING (ignored)",
          "warning: " + user +
              "/settings:3: LUMBREL_PRINT_LIST is not a setting for a file, "
              "only for the environment (ignored)",
          "warning: " + user +
              "/settings:4: unknown setting LUMBREL_TEST_NOW (ignored)",
      }));
}

TEST(SettingsFile, RefusesWhatItCannotTake) {
  TempDir t;
  const std::string dir = t / "d", file = dir + "/settings";
  const struct {
    std::string text;
    mode_t mode;
    mode_t dirMode;
    std::string want;  // the error, after "error: "
  } cases[] = {
      {"A_B = 1\nbroken line\n", 0644, 0755,
       file + ":2: expected NAME = value"},
      {"LUMBREL_BIN_HOST = x\n", 0664, 0755,
       "settings file " + file +
           " refused: it is writable by its group (mode 0664), so another "
           "user could change it; fix: chmod go-w " +
           file},
      {"LUMBREL_BIN_HOST = x\n", 0646, 0755,
       "settings file " + file +
           " refused: it is writable by others (mode 0646), so another user "
           "could change it; fix: chmod go-w " +
           file},
      {"LUMBREL_BIN_HOST = x\n", 0644, 0777,
       "the directory of the settings file " + dir +
           " refused: it is writable by its group and others (mode 0777), so "
           "another user could change it; fix: chmod go-w " +
           dir},
      {std::string(lite::kMaxSettingsFileSize + 1, '#'), 0644, 0755,
       file + ": the settings file is larger than 65536 bytes"},
  };
  // The rows share one directory, so each sets both modes again; otherwise the 0777 of one row
  // would make the next fail over the directory. The files belong to the user running the test,
  // which leaves the write bits as the reason for a refusal.
  for (const auto& c : cases) {
    writeSettings(dir, c.text, c.mode);
    ::chmod(dir.c_str(), c.dirMode);
    EXPECT_EQ(readAll({dir}), std::vector<std::string>{"error: " + c.want});
  }
  ::chmod(dir.c_str(), 0755);
  ::unlink(file.c_str());
  ::mkdir(file.c_str(), 0755);
  // A directory now stands where the file was. It can be opened for reading, so the refusal comes
  // from the S_ISREG check and not from a failed open.
  EXPECT_EQ(readAll({dir}), std::vector<std::string>{
                                "error: " + file +
                                ": the settings file is not a regular file"});
}

TEST(SettingsFile, KnowsEachSettingOnce) {
  std::set<std::string> seen;
  for (const Known& k : knownSettings()) {
    // insert gives false for a name seen before. A repeated entry would be listed twice by
    // effectiveSettings, while findKnown would find only the first of the two.
    EXPECT_TRUE(seen.insert(k.name).second) << k.name;
    // The programs' own, and the netrc file that other programs read too.
    EXPECT_TRUE(std::string(k.name).rfind("LUMBREL_", 0) == 0 ||
                std::string(k.name) == "NETRC")
        << k.name;
  }
}

}  // namespace
}  // namespace lumbrel::settings
