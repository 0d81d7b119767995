// Settings files: the same settings as the LUMBREL_ environment variables,
// one per line, for a whole machine or a user:
//
//   # comment
//   LUMBREL_BIN_HOST = https://bin.example.com
//   LUMBREL_MAX_AGE = 1h
//
// A line is NAME, "=" and the value; blanks (spaces, tabs) around either
// are dropped, the value is taken as it stands otherwise (no quoting; it
// may be empty). Blank lines and lines whose first non-blank character is
// "#" are ignored; a "\r" before the line's end is dropped. A later line
// for the same name wins. The same rules serve the warm path, which reads
// them without any library, and the programs (base/settings.h).
//
// The files read, later ones winning: kSystemSettingsDir's, then the
// user's (userSettingsDir), then the environment over both. A file is read
// only when it and its directory belong to root or to the user and are
// writable by neither group nor others: another user could otherwise
// choose the server and the keys.
#pragma once

#include <stddef.h>
#include <sys/stat.h>

#include "warm/str.h"

namespace lumbrel::lite {

// What a settings file may hold; a larger one is refused unread.
inline constexpr size_t kMaxSettingsFileSize = 64 * 1024;
// The longest line, "\r" included.
inline constexpr size_t kMaxSettingsLine = 4096;
// The machine's settings, as a package or an image ships them.
inline constexpr char kSystemSettingsDir[] = "/etc/lumbrel";
// The name of the file in each settings directory.
inline constexpr char kSettingsFileName[] = "settings";
// Test builds only: the directory that stands in for kSystemSettingsDir.
inline constexpr char kTestSystemSettingsVar[] =
    "LUMBREL_TEST_SYSTEM_SETTINGS_DIR";

// What one line of a settings file is.
struct SettingsLine {
  enum Kind { kIgnored, kSetting, kMalformed };
  Kind kind = kIgnored;
  // kSetting: the name and the value, blanks around them dropped.
  Str name;
  Str value;
  // kMalformed: what is wrong, as a phrase.
  const char* problem = nullptr;
};

namespace settings_detail {

constexpr bool isBlank(char c) { return c == ' ' || c == '\t'; }

constexpr Str trim(Str s) {
  while (!s.empty() && isBlank(s[0])) s = s.sub(1);
  while (!s.empty() && isBlank(s[s.size - 1])) s = s.sub(0, s.size - 1);
  return s;
}

// A variable's name: letters, digits and "_", not starting with a digit.
constexpr bool isName(Str s) {
  if (s.empty() || (s[0] >= '0' && s[0] <= '9')) return false;
  for (size_t i = 0; i < s.size; ++i) {
    char c = s[i];
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
          (c >= '0' && c <= '9') || c == '_')) {
      return false;
    }
  }
  return true;
}

constexpr SettingsLine malformed(const char* problem) {
  SettingsLine l;
  l.kind = SettingsLine::kMalformed;
  l.problem = problem;
  return l;
}

}  // namespace settings_detail

// Reads one line of a settings file (without its "\n").
constexpr SettingsLine parseSettingsLine(Str line) {
  using namespace settings_detail;
  if (line.size > kMaxSettingsLine) {
    return malformed("the line is longer than 4096 bytes");
  }
  if (line.size > 0 && line[line.size - 1] == '\r') {
    line = line.sub(0, line.size - 1);
  }
  for (size_t i = 0; i < line.size; ++i) {
    unsigned char c = static_cast<unsigned char>(line[i]);
    if ((c < 0x20 && c != '\t') || c == 0x7f) {
      return malformed("a control character in the line");
    }
  }
  Str rest = trim(line);
  if (rest.empty() || rest[0] == '#') return SettingsLine();
  size_t eq = find(rest, '=');
  if (eq == kNone) return malformed("expected NAME = value");
  Str name = trim(rest.sub(0, eq));
  if (name.empty()) return malformed("no name before \"=\"");
  if (!isName(name)) {
    return malformed("not a setting's name (letters, digits and \"_\")");
  }
  SettingsLine l;
  l.kind = SettingsLine::kSetting;
  l.name = name;
  l.value = trim(rest.sub(eq + 1));
  return l;
}

// Reads the whole text of a settings file, calling visit(lineNumber,
// line) for each line that sets something, in order. Returns 0 when every
// line reads, else the number of the first malformed line (no line after
// it is visited); `*problem` then says what is wrong with it.
template <typename Visit>
constexpr size_t readSettingsText(Str text, Visit&& visit,
                                  const char** problem) {
  size_t lineNo = 0;
  size_t start = 0;
  while (start < text.size) {
    ++lineNo;
    size_t end = find(text.sub(start), '\n');
    Str line = end == kNone ? text.sub(start) : text.sub(start, end);
    start = end == kNone ? text.size : start + end + 1;
    SettingsLine l = parseSettingsLine(line);
    if (l.kind == SettingsLine::kMalformed) {
      *problem = l.problem;
      return lineNo;
    }
    if (l.kind == SettingsLine::kSetting) visit(lineNo, l);
  }
  return 0;
}

// Whether a settings file or its directory, of status `st`, may be read by
// the user `uid`: it belongs to root or to `uid`, and neither its group nor
// others may write it.
constexpr bool isTrustedSettingsStatus(const struct stat& st, unsigned uid) {
  return (st.st_uid == 0 || st.st_uid == uid) &&
         (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The directory of the machine's settings file: kSystemSettingsDir, or in
// test builds the one that kTestSystemSettingsVar names in `envp` when it
// is set.
const char* systemSettingsDir(char* const* envp);

// Writes the directory of the user's settings file into `buf` and returns
// its length: $XDG_CONFIG_HOME/lumbrel when XDG_CONFIG_HOME is an absolute
// path, else $HOME/.config/lumbrel when HOME is one (an empty or relative
// XDG_CONFIG_HOME counts as unset), with the variables looked up in
// `envp`. Returns 0 (and the empty path) when there is none, kNone when it
// does not fit in `cap` bytes.
size_t userSettingsDir(char* const* envp, char* buf, size_t cap);

}  // namespace lumbrel::lite
