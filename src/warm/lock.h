// Lock files: a repository's pins of tools to one digest per platform. The
// text is line based so that it diffs well in review:
//
//   # comment
//   signed-at 2026-12-18T08:00:00Z
//   jq linux-amd64 <64 hex digits> 1.7.1
//   jq linux-arm64 <64 hex digits> 1.7.1
//
// A pin is NAME PLATFORM DIGEST, then optionally one blank and the version
// (the rest of the line, printable, at most kMaxLockVersion bytes). Blank
// lines and lines starting with "#" are ignored; a "\r" before the line's
// end is dropped. The same rules serve the warm path, which reads them
// without any library, and the programs.
#pragma once

#include <stddef.h>

#include "warm/location.h"
#include "warm/path.h"
#include "warm/str.h"

namespace lumbrel::lite {

inline constexpr Str kLockSignedAt = "signed-at";
inline constexpr size_t kMaxLockVersion = 64;
// What a lock file may hold; a larger one is refused unread.
inline constexpr size_t kMaxLockFileSize = 64 * 1024;

// One pin.
struct LockPin {
  Str name;
  Str platform;
  Str digest;
  Str version;
};

// What one line of a lock file is.
struct LockLine {
  enum Kind { kIgnored, kSignedAt, kPin, kMalformed };
  Kind kind = kIgnored;
  LockPin pin;
  // kSignedAt: the time as written.
  Str signedAt;
  // kMalformed: what is wrong, as a phrase ("a digest is 64 hex digits").
  const char* problem = nullptr;
};

namespace lock_detail {

constexpr bool isPrintable(Str s) {
  for (size_t i = 0; i < s.size; ++i) {
    unsigned char c = static_cast<unsigned char>(s.data[i]);
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

// The field of `line` from `*pos` up to the next blank (or the end), and
// `*pos` past that blank.
constexpr Str nextField(Str line, size_t* pos) {
  Str rest = line.sub(*pos);
  size_t blank = find(rest, ' ');
  if (blank == kNone) {
    *pos = line.size;
    return rest;
  }
  *pos += blank + 1;
  return rest.sub(0, blank);
}

// A platform's name: "linux-amd64" and the like, lower-case letters, digits
// and "-".
constexpr bool isPlatformName(Str s) {
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size; ++i) {
    char c = s.data[i];
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) {
      return false;
    }
  }
  return true;
}

constexpr LockLine malformed(const char* problem) {
  LockLine l;
  l.kind = LockLine::kMalformed;
  l.problem = problem;
  return l;
}

}  // namespace lock_detail

// Reads one line of a lock file (without its "\n").
constexpr LockLine parseLockLine(Str line) {
  using namespace lock_detail;
  if (line.size > 0 && line[line.size - 1] == '\r') {
    line = line.sub(0, line.size - 1);
  }
  if (line.empty() || line[0] == '#') return LockLine();
  if (!isPrintable(line)) return malformed("a control character in the line");
  if (line[line.size - 1] == ' ') {
    return malformed("a blank at the end of the line");
  }
  size_t pos = 0;
  Str first = nextField(line, &pos);
  if (first == kLockSignedAt) {
    Str time = line.sub(pos);
    if (time.empty() || find(time, ' ') != kNone) {
      return malformed("signed-at takes one time");
    }
    LockLine l;
    l.kind = LockLine::kSignedAt;
    l.signedAt = time;
    return l;
  }
  if (!isToolName(first)) return malformed("not a tool name");
  if (pos >= line.size) return malformed("expected NAME PLATFORM DIGEST");
  Str platform = nextField(line, &pos);
  if (!isPlatformName(platform)) return malformed("not a platform name");
  if (pos >= line.size) return malformed("expected NAME PLATFORM DIGEST");
  Str digest = nextField(line, &pos);
  if (!isDigest(digest)) {
    return malformed("a digest is 64 lower-case hex digits");
  }
  Str version = line.sub(pos);
  if (version.size > kMaxLockVersion)
    return malformed("the version is too long");
  LockLine l;
  l.kind = LockLine::kPin;
  l.pin = LockPin{first, platform, digest, version};
  return l;
}

// What a lock file says about one name on one platform.
struct LockLookup {
  enum Status {
    // `pin` is the name's pin for the platform.
    kPinned,
    // The file does not name it.
    kNotPinned,
    // The file names it only for other platforms: `line` is the first.
    kOtherPlatform,
    // Line `line` is malformed (`problem`): the whole file is refused.
    kMalformed,
  };
  Status status = kNotPinned;
  LockPin pin;
  size_t line = 0;
  const char* problem = nullptr;
};

// Looks `name` up for `platform` in the whole text of a lock file, which is
// checked throughout: any malformed line, or a name pinned twice for one
// platform, refuses the file whatever name is asked for.
constexpr LockLookup findLockPin(Str text, Str name, Str platform) {
  LockLookup found;
  size_t otherLine = 0;
  size_t lineNo = 0;
  size_t start = 0;
  while (start < text.size) {
    ++lineNo;
    size_t end = find(text.sub(start), '\n');
    Str line = end == kNone ? text.sub(start) : text.sub(start, end);
    start = end == kNone ? text.size : start + end + 1;
    LockLine l = parseLockLine(line);
    if (l.kind == LockLine::kMalformed) {
      LockLookup bad;
      bad.status = LockLookup::kMalformed;
      bad.line = lineNo;
      bad.problem = l.problem;
      return bad;
    }
    if (l.kind != LockLine::kPin || !(l.pin.name == name)) continue;
    if (!(l.pin.platform == platform)) {
      if (otherLine == 0) otherLine = lineNo;
      continue;
    }
    if (found.status == LockLookup::kPinned) {
      LockLookup bad;
      bad.status = LockLookup::kMalformed;
      bad.line = lineNo;
      bad.problem = "the name is pinned twice for this platform";
      return bad;
    }
    found.status = LockLookup::kPinned;
    found.pin = l.pin;
    found.line = lineNo;
  }
  if (found.status != LockLookup::kPinned && otherLine != 0) {
    found.status = LockLookup::kOtherPlatform;
    found.line = otherLine;
  }
  return found;
}

}  // namespace lumbrel::lite
