// Runs through a shim: a symbolic link to the launcher named after a tool
// (jq -> lumbrel-trampoline), which runs that tool with all of its
// arguments. What decides is the file that was executed (the path given to
// execve, which the kernel keeps as AT_EXECFN), never the program name
// argv[0], which callers set as they like and which the launcher only
// counts. And only a link in a directory of shims, which the file
// kShimsMarker marks (lumbrel-cache shims puts it there): a link to the
// launcher anywhere else, whatever its name, is the launcher under another
// name, TOOL its first argument, as it has always been. Shared by the warm
// path and the full launcher; usable without the C++ standard library.
#pragma once

#include <stddef.h>
#include <sys/stat.h>

#include "warm/location.h"
#include "warm/path.h"
#include "warm/str.h"
#include "warm/sys.h"

namespace lumbrel::lite {

// The launcher's own name. An invocation under it, or under a name that
// starts with it (lumbrel-trampoline-old, lumbrel-trampoline.arm64), is the
// launcher's own: TOOL is its first argument.
inline constexpr Str kLauncherName = "lumbrel-trampoline";

// The file whose presence makes a directory one of shims.
inline constexpr Str kShimsMarker = ".lumbrel-shims";

// The directories by whose entries the kernel names an executed
// descriptor (fexecve, execveat with AT_EMPTY_PATH, a run through
// /proc/self/fd/N): such an entry is a link to whatever the descriptor is,
// made by no one for a tool.
inline constexpr Str kDescriptorDirs[] = {"/dev/fd/", "/proc/self/fd/"};

// The tool that the executed path `path` would name as a shim, by its text
// alone: its last element when that is a tool name (isToolName) and is not
// the launcher's own name or a variant of it, and the path is no
// descriptor's name. The empty text otherwise.
constexpr Str shimName(Str path) {
  size_t slash = rfind(path, '/');
  Str name = slash == kNone ? path : path.sub(slash + 1);
  if (!isToolName(name) || startsWith(name, kLauncherName)) return Str();
  for (Str dir : kDescriptorDirs) {
    if (slash + 1 == dir.size && startsWith(path, dir)) return Str();
  }
  return name;
}

// The tool that a run through a shim runs, from the executed path `execfn`
// (AT_EXECFN; null when the kernel gave none): shimName's when `execfn` is
// a symbolic link in a directory that holds kShimsMarker, the empty text
// otherwise, so that a renamed copy of the launcher, or a link to it
// elsewhere, stays the launcher. The two lstat calls are made only for a
// path whose name differs from the launcher's.
inline Str shimOf(const char* execfn) {
  if (execfn == nullptr) return Str();
  Str path(execfn);
  Str name = shimName(path);
  struct stat st;
  if (name.empty() || sys::lstat(execfn, &st) != 0 || !S_ISLNK(st.st_mode)) {
    return Str();
  }
  char marker[4096];
  TextBuilder b(marker, sizeof marker);
  b.add(path.sub(0, path.size - name.size)).add(kShimsMarker);
  if (b.length() == kNone || sys::lstat(marker, &st) != 0 ||
      !S_ISREG(st.st_mode)) {
    return Str();
  }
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
