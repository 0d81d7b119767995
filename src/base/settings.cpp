/*
 * Finds each setting's text in the process environment first and then among the values that the
 * settings files gave, and hands it out through small accessors. The first use that needs the
 * files loads them: files() calls readSettingsFile for the system directory and then for the
 * user's, and keeps the merged values, or the error, for the rest of the run. The accessors differ
 * in what they make of an empty text. The test-only readers skip the files and look at the
 * environment alone, in builds that have them.
 */
#include "base/settings.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <utility>

#include "base/path.h"
#include "warm/settings_file.h"
#include "warm/startup.h"

#ifndef LUMBREL_INDEX_KEYS
#define LUMBREL_INDEX_KEYS ""
#endif

extern char** environ;

namespace lumbrel::settings {
namespace {

// clang-format off
constexpr Known kKnown[] = {
    {startup::kBinHostVar,        true,  Shown::kURL},
    {"LUMBREL_INDEX_KEYS",        true,  Shown::kPlain},
    {"LUMBREL_TIMEOUT",           true,  Shown::kPlain},
    {startup::kMaxAgeVar,         true,  Shown::kPlain},
    {startup::kOfflineVar,        true,  Shown::kPlain},
    {startup::kLockVar,           true,  Shown::kPlain},
    {startup::kLockedVar,         true,  Shown::kPlain},
    {"LUMBREL_PROGRESS",          true,  Shown::kPlain},
    {"LUMBREL_DEBUG",             true,  Shown::kPlain},
    {"LUMBREL_PUBLISH_DIR",       true,  Shown::kPlain},
    {"LUMBREL_PUBLISH_SIGN_KEY",  true,  Shown::kPlain},
    {"LUMBREL_CREDENTIAL_HELPER", true,  Shown::kPlain},
    {"NETRC",                     true,  Shown::kPlain},
    {startup::kPrintListVar,      false, Shown::kPlain},
    {"LUMBREL_PRINT_LIST_BORING", false, Shown::kPlain},
    {startup::kTrampolineVar,     false, Shown::kPlain},
};
// clang-format on

const Known* findKnown(std::string_view name) {
  for (const Known& k : kKnown) {
    if (name == k.name) return &k;
  }
  return nullptr;
}

// Closes a descriptor when it goes.
struct Fd {
  // A failed open leaves -1 here, which the destructor skips. A copy would close the same
  // descriptor twice, so an Fd stays where it was made.
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// "writable by its group (mode 0664)" and the like.
std::string writableBy(mode_t mode) {
  const bool group = (mode & S_IWGRP) != 0, others = (mode & S_IWOTH) != 0;
  // Four octal digits and the NUL fit, as the mask below leaves at most 07777.
  char octal[8];
  ::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(mode & 07777));
  return std::string("writable by ") +
         (group && others ? "its group and others"
          : group         ? "its group"
                          : "others") +
         " (mode " + octal + ")";
}

// Why the file or directory `path` of status `st` is not taken, with the
// fix; "" when it passes lite::isTrustedSettingsStatus.
std::string distrust(const std::string& path, const struct stat& st, uid_t uid,
                     bool isDir) {
  if (lite::isTrustedSettingsStatus(st, uid)) return "";
  const std::string what = isDir ? "the directory of the settings file " + path
                                 : "settings file " + path;
  // The owner is looked at first, since chmod would not help with another user's file: for uid
  // 1000, a file of user 1001 gets the chown advice even when its mode is 0666. A file of root's
  // or of the user's own gets the chmod advice below.
  if (st.st_uid != 0 && st.st_uid != uid) {
    return what + " refused: it belongs to user " + std::to_string(st.st_uid) +
           ", neither to root nor to this user (" + std::to_string(uid) +
           "), so another user could change it; fix: chown " +
           std::to_string(uid) + " " + path + " (as root), or remove it";
  }
  return what + " refused: it is " + writableBy(st.st_mode) +
         ", so another user could change it; fix: chmod go-w " + path;
}

// The state of the settings files for this run.
struct Files {
  std::map<std::string, FileValue> values;
  // The warnings when the files were taken, else the error; `values` is then empty.
  Result<std::vector<std::string>> report;
};

// The initializer runs once, even when several threads arrive together; the others wait for it.
// The map does not change afterwards, so the pointers that lookup returns into it stay valid.
const Files& files() {
  static const Files loaded = [] {
    Files f;
    std::vector<std::string> warnings;
    // The system directory comes first because readSettingsFile overwrites what is already there,
    // which lets the user's line win.
    std::vector<std::string> dirs = {lite::systemSettingsDir(environ)};
    std::array<char, 4096> user;
    const size_t len = lite::userSettingsDir(environ, user.data(), user.size());
    if (len != lite::kNone && len > 0) {
      dirs.emplace_back(user.data());
    }
    for (const std::string& dir : dirs) {
      if (Error err = readSettingsFile(dir, ::geteuid(), f.values, warnings)) {
        // When the user's file is refused, the values already taken from the system file go too,
        // so a run does not work with half of its files.
        f.values.clear();
        f.report = std::unexpected(err);
        return f;
      }
    }
    f.report = std::move(warnings);
    return f;
  }();
  return loaded;
}

// The text of the setting `var`, null when it is not set: the one place
// where settings are read. The environment wins over the files.
const char* lookup(const char* var) {
  // A variable that is set but empty ends the search as well: with LUMBREL_LOCK= in the
  // environment, a lock file named in a settings file stays hidden and lockFile() gives none.
  if (const char* value = ::getenv(var)) return value;
  const Files& f = files();
  auto it = f.values.find(var);
  return it == f.values.end() ? nullptr : it->second.value.c_str();
}

// The text of `var` when it is set and not empty.
std::optional<std::string> nonEmpty(const char* var) {
  const char* value = lookup(var);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return value;
}

// The text of the test-only setting `var`, null in builds that do not read
// them. Only the environment gives them.
const char* testLookup([[maybe_unused]] const char* var) {
#ifdef LUMBREL_TEST_SETTINGS
  return ::getenv(var);
#else
  return nullptr;
#endif
}

}  // namespace

std::span<const Known> knownSettings() { return kKnown; }

Error readSettingsFile(const std::string& dir, uid_t uid,
                       std::map<std::string, FileValue>& values,
                       std::vector<std::string>& warnings) {
  const std::string file = joinPath({dir, lite::kSettingsFileName});
  // The directory is checked and the file opened below it, through the
  // descriptor: what was checked is what is read.
  Fd d{::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)};
  // O_PATH needs no read permission on the directory itself, and such a descriptor is enough for
  // the fstat and openat below.
  if (d.fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return Error();
    return makeError(dir + ": cannot open the directory of the settings " +
                     "file: " + sysErrorText(errno));
  }
  struct stat st;
  if (::fstat(d.fd, &st) != 0) return fileError("stat", dir, errno);
  if (std::string why = distrust(dir, st, uid, true); !why.empty()) {
    return makeError(why);
  }
  // Without O_NONBLOCK, opening a FIFO would wait for a writer before the S_ISREG check could
  // refuse it. O_NOCTTY keeps a terminal from becoming the controlling one.
  Fd f{::openat(d.fd, lite::kSettingsFileName,
                O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)};
  if (f.fd < 0) {
    if (errno == ENOENT) return Error();
    return makeError(file +
                     ": cannot read the settings file: " + sysErrorText(errno));
  }
  if (::fstat(f.fd, &st) != 0) return fileError("stat", file, errno);
  if (!S_ISREG(st.st_mode)) {
    return makeError(file + ": the settings file is not a regular file");
  }
  if (std::string why = distrust(file, st, uid, false); !why.empty()) {
    return makeError(why);
  }
  // One byte more than a settings file may hold tells one that is larger.
  std::string text(lite::kMaxSettingsFileSize + 1, '\0');
  size_t len = 0;
  // A read may return less than was asked for, so the loop goes on until the end of the file or a
  // full buffer. With a limit of 65536 bytes, a count of 65537 means too large, however much more
  // the file holds.
  while (len < text.size()) {
    ssize_t n = ::read(f.fd, text.data() + len, text.size() - len);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      return makeError(
          file + ": cannot read the settings file: " + sysErrorText(errno));
    }
    if (n == 0) break;
    len += static_cast<size_t>(n);
  }
  if (len > lite::kMaxSettingsFileSize) {
    return makeError(file + ": the settings file is larger than " +
                     std::to_string(lite::kMaxSettingsFileSize) + " bytes");
  }
  // Values go into a copy and warnings into `said`, so that a malformed line further down leaves
  // the caller's `values` and `warnings` as they were. The copy starts from the earlier files'
  // values, which lines of this file overwrite.
  std::map<std::string, FileValue> read = values;
  std::vector<std::string> said;
  const char* problem = nullptr;
  size_t bad = lite::readSettingsText(
      lite::Str(text.data(), len),
      [&](size_t line, const lite::SettingsLine& l) {
        const std::string name(l.name.data, l.name.size);
        const std::string where = file + ":" + std::to_string(line) + ": ";
        const Known* known = findKnown(name);
        if (known == nullptr) {
          said.push_back(where + "unknown setting " + name + " (ignored)");
        } else if (!known->inFiles) {
          said.push_back(where + name +
                         " is not a setting for a file, only for the "
                         "environment (ignored)");
        } else {
          read[name] =
              FileValue{std::string(l.value.data, l.value.size), file, line};
        }
      },
      &problem);
  // Lines count from 1, so 0 is free to mean that no line was malformed; `problem` is used only
  // when one was.
  if (bad != 0) {
    return makeError(file + ":" + std::to_string(bad) + ": " + problem);
  }
  values = std::move(read);
  warnings.insert(warnings.end(), said.begin(), said.end());
  return Error();
}

Result<std::vector<std::string>> loadFiles() { return files().report; }

std::vector<Effective> effectiveSettings() {
  const Files& f = files();
  std::vector<Effective> out;
  for (const Known& k : kKnown) {
    // This stays as it is when no branch below matches: no value, with the origin "built in".
    Effective e{&k, std::nullopt, "built in"};
    if (const char* value = ::getenv(k.name)) {
      e.value = value;
      e.origin = "environment";
    } else if (auto it = f.values.find(k.name); it != f.values.end()) {
      e.value = it->second.value;
      e.origin = it->second.file + ":" + std::to_string(it->second.line);
    } else if (std::string_view(k.name) == startup::kBinHostVar) {
      e.value = LUMBREL_DEFAULT_BIN_HOST;
    } else if (std::string_view(k.name) == "LUMBREL_INDEX_KEYS" &&
               *LUMBREL_INDEX_KEYS != '\0') {
      // In quotes the name is the setting's; bare, it is the macro that holds the build's own
      // keys.
      e.value = LUMBREL_INDEX_KEYS;
    }
    out.push_back(std::move(e));
  }
  return out;
}

std::optional<std::string> binHost() {
  // This calls lookup and not nonEmpty, so an empty host stays an empty text and baseURL does not
  // put the default in its place.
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

bool lockedOnly() { return startup::switchValue(lookup(startup::kLockedVar)); }

bool offline() { return startup::switchValue(lookup(startup::kOfflineVar)); }

std::optional<std::string> netrcFile() { return nonEmpty("NETRC"); }

std::optional<std::string> homeNetrc() {
  // HOME is not in kKnown, so no settings file can supply it, although the lookup takes the same
  // path.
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
  // Text that does not start with a number gives 0, so "junk" is a delay of 0 ms and not none.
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
  // strtoull accepts a minus sign and wraps around: "-1" gives the largest 64-bit value.
  return static_cast<uint64_t>(::strtoull(value, nullptr, 10));
}

}  // namespace lumbrel::settings
