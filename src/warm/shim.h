// Runs through a shim: a link to the launcher named after a tool (jq ->
// lumbrel-trampoline), which runs that tool with all of its arguments.
// Shared by the warm path and the full launcher; usable without the C++
// standard library.
#pragma once

#include <stddef.h>

#include "warm/location.h"
#include "warm/path.h"
#include "warm/str.h"

namespace lumbrel::lite {

// The launcher's own name. An invocation under it, or under a name that
// starts with it (lumbrel-trampoline-old, lumbrel-trampoline.arm64), is the
// launcher's own: TOOL is its first argument.
inline constexpr Str kLauncherName = "lumbrel-trampoline";

// The tool that the program name `argv0` names by itself: its last element
// when that is a tool name (isToolName) and is not the launcher's own name
// or a variant of it. The empty text for the launcher's own invocations.
constexpr Str shimName(Str argv0) {
  size_t slash = rfind(argv0, '/');
  Str name = slash == kNone ? argv0 : argv0.sub(slash + 1);
  if (!isToolName(name) || startsWith(name, kLauncherName)) return Str();
  return name;
}

// Whether the executable path `self` is a tool's content in a cache
// (".../sha256/ab/<digest>") or a memory cache's file ("/memfd:NAME"): a
// copy of the launcher that was published as a tool. It runs under the
// tool's name, which it must not take for a shim's: it would execute
// itself again, without end.
constexpr bool isCachedTool(Str self) {
  if (startsWith(self, "/memfd:")) return true;
  constexpr Str kContentDir = "/sha256/";
  constexpr size_t kTail = kContentDir.size + 3 + kDigestSize;
  if (self.size < kTail) return false;
  Str tail = self.sub(self.size - kTail);
  Str digest = tail.sub(kContentDir.size + 3);
  return tail.sub(0, kContentDir.size) == kContentDir &&
         tail[kContentDir.size + 2] == '/' && isDigest(digest) &&
         tail.sub(kContentDir.size, 2) == digest.sub(0, 2);
}

}  // namespace lumbrel::lite
