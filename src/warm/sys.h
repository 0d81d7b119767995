// The system calls of the launcher's fast path, made directly (Linux
// x86-64 and aarch64). Each returns its result or the negated errno and touches
// no C library state (no errno), so that the warm path runs before the C
// library is set up; the rest of the launcher makes the same calls through
// them.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stddef.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <time.h>

namespace lumbrel::lite::sys {

// The C library's records are the kernel's on both.
static_assert(sizeof(struct statfs) == 120);

#if defined(__x86_64__)
static_assert(sizeof(struct stat) == 144);

inline long call(long n, long a = 0, long b = 0, long c = 0, long d = 0,
                 long e = 0, long f = 0) {
  long ret;
  register long r10 __asm__("r10") = d;
  register long r8 __asm__("r8") = e;
  register long r9 __asm__("r9") = f;
  __asm__ volatile("syscall"
                   : "=a"(ret)
                   : "a"(n), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8), "r"(r9)
                   : "rcx", "r11", "memory");
  return ret;
}
#elif defined(__aarch64__)
// aarch64 has only the calls relative to a directory (openat, newfstatat,
// readlinkat, faccessat): the ones below use them, with AT_FDCWD.
static_assert(sizeof(struct stat) == 128);

inline long call(long n, long a = 0, long b = 0, long c = 0, long d = 0,
                 long e = 0, long f = 0) {
  register long x8 __asm__("x8") = n;
  register long x0 __asm__("x0") = a;
  register long x1 __asm__("x1") = b;
  register long x2 __asm__("x2") = c;
  register long x3 __asm__("x3") = d;
  register long x4 __asm__("x4") = e;
  register long x5 __asm__("x5") = f;
  __asm__ volatile("svc #0"
                   : "+r"(x0)
                   : "r"(x8), "r"(x1), "r"(x2), "r"(x3), "r"(x4), "r"(x5)
                   : "memory");
  return x0;
}
#else
#error "the warm path's system calls are written for x86-64 and aarch64"
#endif

inline long arg(const void* p) { return reinterpret_cast<long>(p); }

// Status of `path`, following symbolic links.
inline long stat(const char* path, struct stat* st) {
  return call(SYS_newfstatat, AT_FDCWD, arg(path), arg(st), 0);
}

// Status of `path` itself: a symbolic link is not followed.
inline long lstat(const char* path, struct stat* st) {
  return call(SYS_newfstatat, AT_FDCWD, arg(path), arg(st),
              AT_SYMLINK_NOFOLLOW);
}

// The effective user ID; never fails.
inline unsigned geteuid() { return static_cast<unsigned>(call(SYS_geteuid)); }

// The access test with the real IDs, following symbolic links.
inline long access(const char* path, int mode) {
  return call(SYS_faccessat, AT_FDCWD, arg(path), mode);
}

inline long statfs(const char* path, struct statfs* fs) {
  return call(SYS_statfs, arg(path), arg(fs));
}

inline long readlink(const char* path, char* buf, size_t cap) {
  return call(SYS_readlinkat, AT_FDCWD, arg(path), arg(buf),
              static_cast<long>(cap));
}

inline long execve(const char* path, char* const* argv, char* const* envp) {
  return call(SYS_execve, arg(path), arg(argv), arg(envp));
}

// Opens `path` relative to the directory `dirfd` (AT_FDCWD: the current
// one).
inline long openat(int dirfd, const char* path, int flags, int mode = 0) {
  return call(SYS_openat, dirfd, arg(path), flags, mode);
}

inline long close(int fd) { return call(SYS_close, fd); }

// Status of `path` relative to `dirfd` (with AT_EMPTY_PATH and "", of
// `dirfd` itself).
inline long fstatat(int dirfd, const char* path, struct stat* st, int flags) {
  return call(SYS_newfstatat, dirfd, arg(path), arg(st), flags);
}

// The access test with the real IDs, relative to `dirfd`.
inline long accessAt(int dirfd, const char* path, int mode) {
  return call(SYS_faccessat, dirfd, arg(path), mode);
}

inline long fstatfs(int fd, struct statfs* fs) {
  return call(SYS_fstatfs, fd, arg(fs));
}

inline long readlinkat(int dirfd, const char* path, char* buf, size_t cap) {
  return call(SYS_readlinkat, dirfd, arg(path), arg(buf),
              static_cast<long>(cap));
}

inline long execveat(int dirfd, const char* path, char* const* argv,
                     char* const* envp, int flags) {
  return call(SYS_execveat, dirfd, arg(path), arg(argv), arg(envp), flags);
}

// The time of `clock` (CLOCK_REALTIME, ...): a system call of its own, not
// the vDSO's, which needs the C library's start-up to be found.
inline long clockGettime(int clock, struct timespec* ts) {
  return call(SYS_clock_gettime, clock, arg(ts));
}

// Sets the descriptor flags of `fd` (FD_CLOEXEC).
inline long setDescriptorFlags(int fd, int flags) {
  return call(SYS_fcntl, fd, F_SETFD, flags);
}

inline long read(int fd, void* buf, size_t len) {
  return call(SYS_read, fd, arg(buf), static_cast<long>(len));
}

inline long write(int fd, const void* data, size_t len) {
  return call(SYS_write, fd, arg(data), static_cast<long>(len));
}

// Fresh zeroed memory of `len` bytes: the address, or the negated errno.
inline long mapMemory(size_t len) {
  return call(SYS_mmap, 0, static_cast<long>(len), 3 /* read, write */,
              0x22 /* private, anonymous */, -1, 0);
}

[[noreturn]] inline void exit(int status) {
  for (;;) call(SYS_exit_group, status);
}

}  // namespace lumbrel::lite::sys
