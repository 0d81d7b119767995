// The launcher's warm path: the program's ELF entry point, which runs before
// the C library's start-up. Without any C or C++ library (direct system
// calls, no thread-local storage, no writable data, its own copies of the
// memory functions), it does the start-up and executes a tool that the
// directory cache already links by name, so that a warm start costs about
// what a bare execve costs. Every other run continues, in the same process,
// into the C library's normal start and main() (launcher/entry.h).
//
// The build compiles these sources on their own and prefixes every symbol of
// their objects, so that nothing here can reach the C library or the main
// program's copies of the same functions (see CMakeLists.txt).
#include <elf.h>
#include <errno.h>
#include <limits.h>
#include <stddef.h>
#include <stdint.h>

#include "warm/duration.h"
#include "warm/env.h"
#include "warm/location.h"
#include "warm/lock.h"
#include "warm/path.h"
#include "warm/platform.h"
#include "warm/self.h"
#include "warm/settings_file.h"
#include "warm/shim.h"
#include "warm/startup.h"
#include "warm/str.h"
#include "warm/sys.h"

namespace lumbrel::startup {
namespace {

using lite::kNone;
using lite::PathBuilder;
using lite::Str;
using lite::TextBuilder;

// The texts of one run, one after another in a small buffer on the stack.
// Stack use is kept shallow throughout: the kernel has filled the pages
// around the initial stack pointer with the arguments and the environment,
// and each page beyond costs a page fault, a good part of the whole run.
// What does not fit goes to a larger chunk from the kernel. Nothing is given
// back: the process is replaced, or the full launcher takes over and a chunk
// (when there was one) is left to it, unused.
class Pool {
 public:
  // Where the next text goes, and how much room it has.
  char* next() { return buf_ + used_; }
  size_t room() const { return size_ - used_; }
  // Keeps the text of `len` bytes and its terminator written at next().
  Str keep(size_t len) {
    Str text(buf_ + used_, len);
    used_ += len + 1;
    return text;
  }
  // Moves on to a chunk from the kernel, large enough for every text of a
  // run. False when there is none (already there, or no memory); texts
  // kept so far stay where they are.
  bool grow() {
    if (buf_ != local_) return false;
    long p = lite::sys::mapMemory(kChunk);
    if (p < 0) return false;
    buf_ = reinterpret_cast<char*>(p);
    size_ = kChunk;
    used_ = 0;
    return true;
  }
  // Room for at least `bytes`, growing when needed.
  bool reserve(size_t bytes) {
    return room() >= bytes || (grow() && room() >= bytes);
  }

 private:
  static constexpr size_t kChunk = 16 * PATH_MAX;

  alignas(16) char local_[512];
  char* buf_ = local_;
  size_t size_ = sizeof local_;
  size_t used_ = 0;
};

// Joins and cleans the elements (empty ones before the first non-empty
// one skipped) into the pool. Returns the path, NUL-terminated, or a null
// one when it does not fit in PATH_MAX bytes.
template <typename... Elements>
Str joinInto(Pool& pool, Elements... elements) {
  for (;;) {
    size_t room = pool.room() < PATH_MAX ? pool.room() : PATH_MAX;
    PathBuilder path(pool.next(), room);
    (path.add(Str(elements)), ...);
    size_t len = path.finish();
    if (len != kNone) return pool.keep(len);
    if (room == PATH_MAX || !pool.grow()) return Str(nullptr, 0);
  }
}

// The entry `type` of the auxiliary vector, which follows the environment
// on the initial stack (where the kernel leaves it), or `missing` when it
// is not there. Spares system calls.
unsigned long auxValue(char** envp, unsigned long type, unsigned long missing) {
  auto* aux =
      reinterpret_cast<unsigned long*>(envp + lite::countEntries(envp) + 1);
  for (; aux[0] != AT_NULL; aux += 2) {
    if (aux[0] == type) return aux[1];
  }
  return missing;
}

// The age limit of the cached index (LUMBREL_MAX_AGE) in nanoseconds: -1
// without one (unset or empty), -2 when the value does not parse, which
// the full launcher reports.
constexpr int64_t kNoAgeLimit = -1;
constexpr int64_t kBadAgeLimit = -2;

int64_t indexAgeLimit(const char* text) {
  if (text == nullptr || *text == '\0') return kNoAgeLimit;
  int64_t limit = 0;
  return lite::parseDuration(Str(text), &limit) ? limit : kBadAgeLimit;
}

// Whether the index file of the cache open at `dirfd` was stamped at most
// `limit` nanoseconds ago (one fstatat and one clock_gettime; a stamp ahead
// of the clock counts as new). False when it cannot be told: no index, no
// clock.
bool indexFresh(int dirfd, int64_t limit) {
  struct stat st;
  struct timespec now;
  if (lite::sys::fstatat(dirfd, lite::kCacheIndexFile, &st, 0) != 0 ||
      lite::sys::clockGettime(CLOCK_REALTIME, &now) != 0) {
    return false;
  }
  constexpr int64_t kNs = 1000000000;
  const int64_t seconds = static_cast<int64_t>(now.tv_sec) -
                          static_cast<int64_t>(st.st_mtim.tv_sec);
  if (seconds < 0) return true;
  if (seconds > limit / kNs + 1) return false;
  const int64_t age =
      seconds * kNs + (static_cast<int64_t>(now.tv_nsec) -
                       static_cast<int64_t>(st.st_mtim.tv_nsec));
  return age <= limit;
}

// What the warm path knows about itself.
struct Self {
  Str path;
  int err = 0;  // errno of the failed read of the own path; 0 when read
};

// Executes `tool` (a path relative to the open directory `dirfd`) with the
// argument vector `toolArgv` (null: the default tool's, which is told the
// launcher's path `self`) and the tool's environment; returns when that
// fails. Its memory lies below the caller's, where the file tests ran
// before. `flags` are execveat's (AT_SYMLINK_NOFOLLOW for content run
// directly).
[[gnu::noinline]] void runTool(int dirfd, const char* tool, char** toolArgv,
                               char** envp, Str self, int flags = 0) {
  constexpr size_t kStackLimit = 64 * 1024;
  char* defaultArgv[] = {const_cast<char*>(kDefaultTool), nullptr};
  const bool isDefault = toolArgv == nullptr;
  if (isDefault) toolArgv = defaultArgv;
  size_t envCount = lite::countEntries(envp);
  size_t tableSize = lite::envTableSize(envCount);
  size_t entrySize = isDefault ? sizeof kTrampolineEntry + self.size : 0;
  size_t bytes =
      (envCount + 2) * sizeof(char*) + tableSize * sizeof(unsigned) + entrySize;
  void* memory;
  if (bytes <= kStackLimit) {
    memory = __builtin_alloca(bytes);
  } else {
    long p = lite::sys::mapMemory(bytes);
    if (p < 0) return;
    memory = reinterpret_cast<void*>(p);
  }
  auto* toolEnv = static_cast<char**>(memory);
  auto* table = reinterpret_cast<unsigned*>(toolEnv + envCount + 2);
  size_t kept = lite::copyEnvironment(envp, toolEnv, table, tableSize,
                                      isDefault ? Str(kTrampolineVar) : Str());
  if (isDefault) {
    char* entry = reinterpret_cast<char*>(table + tableSize);
    TextBuilder(entry, entrySize).add(kTrampolineEntry).add(self);
    toolEnv[kept++] = entry;
  }
  toolEnv[kept] = nullptr;
  long rc = lite::sys::execveat(dirfd, tool, toolArgv, toolEnv, flags);
  // A script: the kernel hands its interpreter the path
  // /dev/fd/DIRFD/bin/NAME, which a close-on-exec descriptor would no longer
  // name, and refuses (ENOENT). The interpreter gets a read-only descriptor
  // of the content file then, as the one way to give it the checked file
  // rather than a path that another user could redirect; it and whatever
  // it starts inherit that one, never the directory's. A binary gets none.
  if (rc == -ENOENT) {
    long fd = lite::sys::openat(
        dirfd, tool,
        O_RDONLY | ((flags & AT_SYMLINK_NOFOLLOW) != 0 ? O_NOFOLLOW : 0));
    if (fd >= 0) {
      lite::sys::execveat(static_cast<int>(fd), "", toolArgv, toolEnv,
                          AT_EMPTY_PATH);
      lite::sys::close(static_cast<int>(fd));
    }
  }
}

// The settings that the warm path reads, in the order of their texts in
// WarmSettings.
constexpr const char* kWarmSettings[] = {kMaxAgeVar, kLockVar, kLockedVar};
constexpr size_t kWarmSettingCount = sizeof kWarmSettings / sizeof(char*);
using WarmSettings = const char* [kWarmSettingCount];

// Takes into `values` those of kWarmSettings that the settings file in
// `dir` sets, for each one that `fromEnv` (the environment's) leaves unset:
// a later line wins. A missing file or directory changes nothing. The
// directory and the file must pass isTrustedSettingsStatus for `uid`, and
// the file be a regular one of at most lite::kMaxSettingsFileSize bytes
// that reads throughout; it is read into `pool` (the directory's path,
// when it is there, is not needed once the directory is open), where the
// texts taken stay. False for every failure, which leaves the run to the
// full launcher, which reports.
[[gnu::noinline]] bool readSettingsIn(const char* dir, Pool& pool, unsigned uid,
                                      const WarmSettings& fromEnv,
                                      WarmSettings& values) {
  long d = lite::sys::openat(AT_FDCWD, dir, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (d == -ENOENT || d == -ENOTDIR) return true;
  if (d < 0) return false;
  struct stat st;
  long f = -EPERM;
  if (lite::sys::fstatat(static_cast<int>(d), "", &st, AT_EMPTY_PATH) == 0 &&
      lite::isTrustedSettingsStatus(st, uid)) {
    f = lite::sys::openat(static_cast<int>(d), lite::kSettingsFileName,
                          O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  }
  lite::sys::close(static_cast<int>(d));
  if (f == -ENOENT) return true;
  if (f < 0) return false;
  const int file = static_cast<int>(f);
  char* buf = nullptr;
  size_t len = 0;
  size_t room = 0;
  if (lite::sys::fstatat(file, "", &st, AT_EMPTY_PATH) == 0 &&
      S_ISREG(st.st_mode) && lite::isTrustedSettingsStatus(st, uid) &&
      static_cast<size_t>(st.st_size) <= lite::kMaxSettingsFileSize) {
    // One byte more than the file holds tells one that grew since; it
    // stays zero otherwise, a terminator for a value at the very end.
    room = static_cast<size_t>(st.st_size) + 1;
    if (pool.reserve(room)) buf = pool.next();
    // A read of a regular file that returns less than asked for has
    // reached its end: one read is the rule.
    while (buf != nullptr && len < room) {
      long n = lite::sys::read(file, buf + len, room - len);
      if (n == -EINTR) continue;
      if (n < 0) buf = nullptr;
      if (n <= 0) break;
      const size_t asked = room - len;
      len += static_cast<size_t>(n);
      if (static_cast<size_t>(n) < asked) break;
    }
  }
  lite::sys::close(file);
  if (buf == nullptr || len >= room) return false;
  buf[len] = '\0';
  pool.keep(len);
  Str found[kWarmSettingCount];
  bool any[kWarmSettingCount] = {};
  const char* problem = nullptr;
  size_t bad = lite::readSettingsText(
      Str(buf, len),
      [&](size_t, const lite::SettingsLine& l) {
        for (size_t i = 0; i < kWarmSettingCount; ++i) {
          if (fromEnv[i] == nullptr && l.name == Str(kWarmSettings[i])) {
            found[i] = l.value;
            any[i] = true;
          }
        }
      },
      &problem);
  if (bad != 0) return false;
  // Each value is followed by a byte of its own line, or by the zero past
  // the end: it ends there.
  for (size_t i = 0; i < kWarmSettingCount; ++i) {
    if (!any[i]) continue;
    const_cast<char*>(found[i].data)[found[i].size] = '\0';
    values[i] = found[i].data;
  }
  return true;
}

// Fills in those of `values` (the environment's texts of kWarmSettings)
// that are unset with what the machine's and then the user's settings
// files give (warm/settings_file.h). The path of the user's file goes to
// `pool` as scratch. False when a file cannot be taken: the full launcher
// reports it.
[[gnu::noinline]] bool readSettingsFiles(char** envp, Pool& pool, unsigned uid,
                                         WarmSettings& values) {
  WarmSettings fromEnv;
  for (size_t i = 0; i < kWarmSettingCount; ++i) fromEnv[i] = values[i];
  if (!readSettingsIn(lite::systemSettingsDir(envp), pool, uid, fromEnv,
                      values)) {
    return false;
  }
  size_t len = lite::userSettingsDir(envp, pool.next(), pool.room());
  if (len == kNone && pool.grow()) {
    len = lite::userSettingsDir(envp, pool.next(), pool.room());
  }
  if (len == kNone || len == 0) return true;
  return readSettingsIn(pool.next(), pool, uid, fromEnv, values);
}

// Looks `name` up in the lock file at `path` (relative: to the current
// directory) for the build's platform. The file is opened without waiting
// (a FIFO would otherwise block the start), must be a regular file of at
// most lite::kMaxLockFileSize bytes, and is read into memory from the
// kernel, where the pin's texts stay. Every failure to read it gives
// kMalformed, which leaves the run to the full launcher, which reports.
[[gnu::noinline]] lite::LockLookup lookUpPin(const char* path, Str name) {
  lite::LockLookup failed;
  failed.status = lite::LockLookup::kMalformed;
  long fd = lite::sys::openat(AT_FDCWD, path,
                              O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return failed;
  const int file = static_cast<int>(fd);
  struct stat st;
  char* buf = nullptr;
  size_t len = 0;
  if (lite::sys::fstatat(file, "", &st, AT_EMPTY_PATH) == 0 &&
      S_ISREG(st.st_mode) &&
      static_cast<size_t>(st.st_size) <= lite::kMaxLockFileSize) {
    // One byte more than a lock file may hold tells one that grew since.
    constexpr size_t kRoom = lite::kMaxLockFileSize + 1;
    long p = lite::sys::mapMemory(kRoom);
    if (p >= 0) buf = reinterpret_cast<char*>(p);
    // A read of a regular file that returns less than asked for has
    // reached its end: one read is the rule, and no second one is made to
    // see the end.
    while (buf != nullptr && len < kRoom) {
      long n = lite::sys::read(file, buf + len, kRoom - len);
      if (n == -EINTR) continue;
      if (n < 0) buf = nullptr;
      if (n <= 0) break;
      const size_t asked = kRoom - len;
      len += static_cast<size_t>(n);
      if (static_cast<size_t>(n) < asked) break;
    }
  }
  lite::sys::close(file);
  if (buf == nullptr || len > lite::kMaxLockFileSize) return failed;
  return lite::findLockPin(Str(buf, len), name, lite::kBuildPlatformName);
}

// Runs a warm start: does not return when the tool runs. Returns for every
// other run (a name not linked, listing mode, no usable directory or one
// still to be made, any failure, a tool that fails to start), which the full
// launcher then takes over from the start.
void warmMain(int argc, char** argv, char** envp) {
  // An empty argument vector is the full launcher's.
  if (argc <= 0) return;
  // Run through a shim, the executed link names the tool, and every
  // argument is the tool's; argv[0] is only counted. Listing mode is the
  // launcher's own (the full launcher's), never a shim's: the tool runs
  // whatever the environment says.
  const Str shim =
      lite::shimOf(reinterpret_cast<const char*>(auxValue(envp, AT_EXECFN, 0)));
  const char* list = lite::lookupEnv(envp, kPrintListVar);
  if (shim.empty() && list != nullptr && *list != '\0') return;

  Pool pool;
  Self self;
  const long euid = static_cast<long>(
      auxValue(envp, AT_EUID, static_cast<unsigned long>(-1)));

  // The settings of the warm path: the environment's, else the settings
  // files'. The files are looked at only for a setting that the
  // environment leaves unset; without them that costs one failed open
  // each.
  WarmSettings values = {lite::lookupEnv(envp, kMaxAgeVar),
                         lite::lookupEnv(envp, kLockVar),
                         lite::lookupEnv(envp, kLockedVar)};
  if (values[0] == nullptr || values[1] == nullptr || values[2] == nullptr) {
    const unsigned uid =
        euid >= 0 ? static_cast<unsigned>(euid) : lite::sys::geteuid();
    if (!readSettingsFiles(envp, pool, uid, values)) return;
  }

  // An index older than LUMBREL_MAX_AGE is refreshed before the tool runs,
  // and a malformed limit is reported: both the full launcher's. Without
  // the setting, nothing is looked at.
  const int64_t ageLimit = indexAgeLimit(values[0]);
  if (ageLimit == kBadAgeLimit) return;

  // The cache: the first usable candidate directory, with its "tmp" in
  // place ("bin" is tested below), open; or one that is read-only, whose
  // linked tools run from it. Making missing directories, the memory cache
  // and the failure to find a location are the full launcher's.
  const size_t need = lite::cacheDirBufferSize(envp);
  lite::CacheDirFacts facts;
  if (pool.reserve(need)) {
    lite::findCacheDir(envp, pool.next(), need, &facts, 0, euid, true);
  }

  // The own executable path, as the kernel records it: at most PATH_MAX
  // bytes. A read that fills the room may have been cut short, and is
  // repeated with more room.
  constexpr size_t kSelfRoom = PATH_MAX + 16;
  long n;
  char* selfBuf;
  for (;;) {
    selfBuf = pool.next();
    size_t room = pool.room() < kSelfRoom ? pool.room() : kSelfRoom;
    if (room >= 2) {
      n = lite::readSelfLink(selfBuf, room - 1);
      if (n < static_cast<long>(room) - 1) break;
    }
    if (room == kSelfRoom || !pool.grow()) {
      n = -ENAMETOOLONG;
      break;
    }
  }
  if (n < 0) {
    self.err = static_cast<int>(-n);
  } else {
    size_t len = lite::stripDeleted(Str(selfBuf, static_cast<size_t>(n)));
    selfBuf[len] = '\0';
    self.path = pool.keep(len);
  }

  // The tool's name link, below the directory examined. A name that is a
  // path would lead elsewhere; the full launcher refuses it. Only a link of
  // the form made now is followed here: it leads to content below the same
  // directory. One that an older launcher made holds an absolute path,
  // which is looked up anew from the root, through directories that others
  // may control; the full launcher replaces it. The execution itself tests
  // the link: when it fails (no such name yet, content that cannot run),
  // nothing has changed and the full launcher takes over. A read-only
  // directory holds only what was put there before: a name it lacks is
  // looked for in the next candidate, which the full launcher would use.
  //
  // With a lock file (LUMBREL_LOCK), a name that it pins for this platform
  // runs the pinned content when a candidate holds it, whatever the name
  // links: "sha256/ab/DIGEST", executed without following a symbolic link.
  // Every other outcome of the lock (content not held, a file that cannot
  // be read or is malformed, a name pinned only for other platforms, or
  // one not pinned while LUMBREL_LOCKED refuses those) is the full
  // launcher's, which fetches or reports.
  //
  // A launcher that runs as a cached tool's content, under the tool's name,
  // is not a shim: the full launcher refuses to run it.
  Str name = !shim.empty() ? shim
             : argc == 1   ? Str(kDefaultTool)
                           : Str(argv[1]);
  const bool runnable = self.err == 0 && lite::isToolName(name) &&
                        (shim.empty() || !lite::isCachedTool(self.path));
  // The tool's own name first, as through the launcher's own name: the
  // shim's name, whatever argv[0] was.
  char** toolArgv = argc == 1 ? nullptr : argv + 1;
  if (!shim.empty()) {
    argv[0] = const_cast<char*>(shim.data);
    toolArgv = argv;
  }
  const char* lockPath = values[1];
  const bool locking = lockPath != nullptr && *lockPath != '\0';
  bool allowed = !switchValue(values[2]);
  bool pinned = false;
  Str tool(nullptr, 0);
  if (runnable && locking) {
    lite::LockLookup found = lookUpPin(lockPath, name);
    pinned = found.status == lite::LockLookup::kPinned;
    if (pinned) {
      Str digest = found.pin.digest;
      tool = joinInto(pool, "sha256", digest.sub(0, 2), digest);
    }
    allowed = allowed && found.status == lite::LockLookup::kNotPinned;
  }
  if (runnable && !pinned && allowed) tool = joinInto(pool, "bin", name);
  while (facts.fd >= 0) {
    if (facts.ready && tool.data != nullptr && pinned) {
      runTool(facts.fd, tool.data, toolArgv, envp, self.path,
              AT_SYMLINK_NOFOLLOW);
    } else if (facts.ready && tool.data != nullptr &&
               (ageLimit == kNoAgeLimit || facts.readOnly ||
                indexFresh(facts.fd, ageLimit))) {
      // A read-only cache (baked into an image) is never refreshed: its age
      // does not matter.
      char target[lite::kContentLinkSize + 1];
      long got =
          lite::sys::readlinkat(facts.fd, tool.data, target, sizeof target);
      if (got >= 0 &&
          lite::isContentLink(Str(target, static_cast<size_t>(got)))) {
        runTool(facts.fd, tool.data, toolArgv, envp, self.path);
      }
    }
    // Closed again before the full launcher takes over, which opens its own.
    lite::sys::close(facts.fd);
    if (!facts.readOnly || tool.data == nullptr || !pool.reserve(need)) break;
    const int next = facts.candidate + 1;
    facts = lite::CacheDirFacts();
    lite::findCacheDir(envp, pool.next(), need, &facts, next, euid, true);
  }
}

}  // namespace
}  // namespace lumbrel::startup

// Called by the entry point with the stack as the kernel left it: the
// argument count, the argument vector and the environment. Returns when the
// run is not a warm one.
extern "C" [[gnu::used]] void warmStart(long* stack) {
  int argc = static_cast<int>(stack[0]);
  char** argv = reinterpret_cast<char**>(stack + 1);
  char** envp = argv + argc + 1;
  lumbrel::startup::warmMain(argc, argv, envp);
}

// The program's entry point (the linker's -e). Runs the warm path on the
// kernel's stack, then goes on into the C library's own entry point, _start,
// with the stack pointer and %rdx as they were on entry (the kernel leaves
// %rdx 0; a dynamic loader, as in the sanitizer build, leaves its
// finalizer there): the C library starts as though it had been entered
// directly. %rbx and %r12 keep them across the call. On aarch64 the same
// with sp and x0, kept in x19 and x20 (the stack is aligned on entry).
#if defined(__x86_64__)
__asm__(
    ".text\n"
    ".globl entry\n"
    ".type entry, @function\n"
    "entry:\n"
    "  xor %ebp, %ebp\n"
    "  mov %rsp, %rbx\n"
    "  mov %rdx, %r12\n"
    "  mov %rsp, %rdi\n"
    "  and $-16, %rsp\n"
    "  call warmStart\n"
    "  mov %rbx, %rsp\n"
    "  mov %r12, %rdx\n"
    "  xor %ebx, %ebx\n"
    "  xor %r12d, %r12d\n"
    "  jmp _start\n");
#elif defined(__aarch64__)
__asm__(
    ".text\n"
    ".globl entry\n"
    ".type entry, %function\n"
    "entry:\n"
    "  mov x29, #0\n"
    "  mov x30, #0\n"
    "  mov x19, sp\n"
    "  mov x20, x0\n"
    "  mov x0, sp\n"
    "  bl warmStart\n"
    "  mov sp, x19\n"
    "  mov x0, x20\n"
    "  mov x19, #0\n"
    "  mov x20, #0\n"
    "  b _start\n");
#endif

// The compiler may call these for copies and clearing. The C library's are
// not usable before its start-up has chosen their implementations, so the
// warm path has its own (renamed with everything else here); written so that
// the compiler cannot turn their loops back into calls of themselves.
extern "C" {
[[gnu::used, gnu::optimize("no-tree-loop-distribute-patterns")]] void* memcpy(
    void* dst, const void* src, size_t n) {
  auto* d = static_cast<char*>(dst);
  auto* s = static_cast<const char*>(src);
  for (size_t i = 0; i < n; ++i) d[i] = s[i];
  return dst;
}
[[gnu::used, gnu::optimize("no-tree-loop-distribute-patterns")]] void* memmove(
    void* dst, const void* src, size_t n) {
  auto* d = static_cast<char*>(dst);
  auto* s = static_cast<const char*>(src);
  if (d < s) {
    for (size_t i = 0; i < n; ++i) d[i] = s[i];
  } else {
    for (size_t i = n; i > 0; --i) d[i - 1] = s[i - 1];
  }
  return dst;
}
[[gnu::used, gnu::optimize("no-tree-loop-distribute-patterns")]] void* memset(
    void* dst, int c, size_t n) {
  auto* d = static_cast<char*>(dst);
  for (size_t i = 0; i < n; ++i) d[i] = static_cast<char>(c);
  return dst;
}
[[gnu::used]] int memcmp(const void* a, const void* b, size_t n) {
  auto* x = static_cast<const unsigned char*>(a);
  auto* y = static_cast<const unsigned char*>(b);
  for (size_t i = 0; i < n; ++i) {
    if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
  }
  return 0;
}
}
