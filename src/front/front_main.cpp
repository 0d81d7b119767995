// The launcher's front program, `lumbrel-trampoline`. It runs without any C
// library (its own entry point, direct system calls, no writable data), so
// that starting it costs about what a bare execve costs. It does the
// start-up and runs a tool that the directory cache already links by name;
// every other run goes to the main program (see front/launch.h).
#include <errno.h>
#include <limits.h>
#include <stddef.h>

#include "base/lite/env.h"
#include "base/lite/location.h"
#include "base/lite/path.h"
#include "base/lite/self.h"
#include "base/lite/str.h"
#include "base/lite/sys.h"
#include "front/launch.h"

// Where the main program is looked for when it is not beside the front
// program: relative to the front program's directory, and the directory it
// is installed in.
#ifndef LUMBREL_MAIN_RELATIVE_DIR
#define LUMBREL_MAIN_RELATIVE_DIR "../libexec/lumbrel"
#endif
#ifndef LUMBREL_MAIN_INSTALL_DIR
#define LUMBREL_MAIN_INSTALL_DIR "/usr/local/libexec/lumbrel"
#endif

namespace lumbrel::front {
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
// back: the process is replaced or ends soon after.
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
  // `bytes` bytes aligned for pointers, or null.
  void* take(size_t bytes) {
    used_ = (used_ + 15) & ~static_cast<size_t>(15);
    if (used_ > size_) used_ = size_;
    if (bytes <= room()) {
      void* p = next();
      used_ += bytes;
      return p;
    }
    long p = lite::sys::mapMemory(bytes);
    return p < 0 ? nullptr : reinterpret_cast<void*>(p);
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

// Writes a message to standard error; a failed write changes nothing.
void say(Str text) {
  size_t done = 0;
  while (done < text.size) {
    long n = lite::sys::write(2, text.data + done, text.size - done);
    if (n == -EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// The system's text for the few ways in which reading the own path fails.
void addReason(TextBuilder& text, int err) {
  switch (err) {
    case ENOENT:
      text.add("no such file or directory");
      break;
    case EACCES:
      text.add("permission denied");
      break;
    case ENOTDIR:
      text.add("not a directory");
      break;
    case ENAMETOOLONG:
      text.add("file name too long");
      break;
    case ELOOP:
      text.add("too many levels of symbolic links");
      break;
    case ENOMEM:
      text.add("cannot allocate memory");
      break;
    default:
      text.add("error ").addNumber(static_cast<unsigned long>(err));
  }
}

// What the front program knows about itself when it hands a run off.
struct Self {
  Str path;
  int err = 0;  // errno of the failed read of the own path; 0 when read
};

// Runs the main program with the hand-off arguments and returns only when
// no candidate location could be executed, after one message.
int handOff(int argc, char** argv, char** envp, const Self& self, Pool& pool) {
  // Room for the report, the candidate paths and the message.
  pool.grow();
  char* report = pool.next();
  size_t reportLen = formatSelfReport(self.path, self.err, report, pool.room());
  if (reportLen != kNone) pool.keep(reportLen);
  char** args = static_cast<char**>(
      pool.take((static_cast<size_t>(argc) + 4) * sizeof(char*)));
  if (args == nullptr || reportLen == kNone) {
    say("lumbrel-trampoline: cannot hand the run to its main program\n");
    return kFailureStatus;
  }
  args[1] = const_cast<char*>(kHandOffFlag);
  args[2] = report;
  for (int i = 0; i < argc; ++i) args[i + 3] = argv[i];
  args[argc + 3] = nullptr;

  // Candidate directories: beside the front program, the libexec directory
  // relative to it, the directory it is installed in.
  Str dirs[3];
  int count = 0;
  if (self.err == 0) {
    size_t room = pool.room() < PATH_MAX ? pool.room() : PATH_MAX;
    size_t len = lite::parentPath(self.path, pool.next(), room);
    if (len != kNone) {
      Str here = pool.keep(len);
      dirs[count++] = here;
      Str relative = joinInto(pool, here, LUMBREL_MAIN_RELATIVE_DIR);
      if (relative.data != nullptr) dirs[count++] = relative;
    }
  }
  Str installed = joinInto(pool, LUMBREL_MAIN_INSTALL_DIR);
  if (installed.data != nullptr) dirs[count++] = installed;
  for (int i = 0; i < count; ++i) {
    Str path = joinInto(pool, dirs[i], kMainProgram);
    if (path.data == nullptr) continue;
    args[0] = const_cast<char*>(path.data);
    lite::sys::execve(path.data, args, envp);
  }

  TextBuilder text(pool.next(), pool.room());
  if (self.err != 0) {
    // Without its own path the front program cannot tell where the main
    // program is, and the run ends the way the main program would end it.
    text.add(kMessagePrefix)
        .add("cannot find its own executable: readlink ")
        .add(lite::kSelfLink)
        .add(": ");
    addReason(text, self.err);
  } else {
    text.add(kMessagePrefix)
        .add("cannot run its main program ")
        .add(kMainProgram)
        .add(" (looked in ");
    for (int i = 0; i < count; ++i) {
      if (i > 0) text.add(i + 1 == count ? " and " : ", ");
      text.add(dirs[i]);
    }
    text.add(")");
  }
  text.put('\n');
  say(text.text());
  return kFailureStatus;
}

// Executes `tool` with the tool's argument vector and environment; returns
// when that fails. Its memory lies below the caller's, where the file tests
// ran before.
[[gnu::noinline]] void runTool(const char* tool, int argc, char** argv,
                               char** envp, Str self) {
  constexpr size_t kStackLimit = 64 * 1024;
  char* defaultArgv[] = {const_cast<char*>(kDefaultTool), nullptr};
  char** toolArgv = argc == 1 ? defaultArgv : argv + 1;
  size_t envCount = lite::countEntries(envp);
  size_t tableSize = lite::envTableSize(envCount);
  size_t entrySize = argc == 1 ? sizeof kTrampolineEntry + self.size : 0;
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
                                      argc == 1 ? Str(kTrampolineVar) : Str());
  if (argc == 1) {
    char* entry = reinterpret_cast<char*>(table + tableSize);
    TextBuilder(entry, entrySize).add(kTrampolineEntry).add(self);
    toolEnv[kept++] = entry;
  }
  toolEnv[kept] = nullptr;
  lite::sys::execve(tool, toolArgv, toolEnv);
}

int frontMain(int argc, char** argv, char** envp) {
  Pool pool;
  Self self;

  // The cache: the first usable candidate directory, with its "tmp" in
  // place ("bin" is tested below). Making missing directories, the memory
  // cache and the failure to find a location are the main program's.
  size_t need = lite::cacheDirBufferSize(envp);
  Str base;
  lite::CacheDirFacts facts;
  if (pool.reserve(need)) {
    base = pool.keep(lite::findCacheDir(envp, pool.next(), need, &facts));
  }
  bool ready = !base.empty() && facts.ready;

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
  if (!ready || self.err != 0) return handOff(argc, argv, envp, self, pool);

  const char* list = lite::lookupEnv(envp, kPrintListVar);
  if ((list != nullptr && *list != '\0') || argc <= 0) {
    return handOff(argc, argv, envp, self, pool);
  }

  // The tool's name link, which must lead to executable content. A name
  // that is a path would lead elsewhere; the main program refuses it.
  Str name = argc == 1 ? Str(kDefaultTool) : Str(argv[1]);
  if (!lite::isToolName(name)) return handOff(argc, argv, envp, self, pool);
  Str tool = joinInto(pool, base, "bin", name);
  if (tool.data == nullptr || !lite::isExecutable(tool.data)) {
    return handOff(argc, argv, envp, self, pool);
  }

  runTool(tool.data, argc, argv, envp, self.path);
  // The main program runs the tool once more and reports the failure.
  return handOff(argc, argv, envp, self, pool);
}

}  // namespace
}  // namespace lumbrel::front

// The process entry: the kernel leaves the argument count, the argument
// vector and the environment on the stack.
extern "C" [[noreturn, gnu::used]] void frontStart(long* stack) {
  int argc = static_cast<int>(stack[0]);
  char** argv = reinterpret_cast<char**>(stack + 1);
  char** envp = argv + argc + 1;
  lumbrel::lite::sys::exit(lumbrel::front::frontMain(argc, argv, envp));
}

__asm__(
    ".text\n"
    ".globl _start\n"
    ".type _start, @function\n"
    "_start:\n"
    "  xor %ebp, %ebp\n"
    "  mov %rsp, %rdi\n"
    "  and $-16, %rsp\n"
    "  call frontStart\n"
    "  hlt\n");

// The compiler may call these for copies and clearing; written so that it
// cannot turn their loops back into calls of themselves.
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
