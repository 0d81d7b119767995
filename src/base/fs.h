// File system helpers shared by the cache, the atomic file replacement and
// the publishing tool.
#pragma once

#include <fcntl.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/io.h"

namespace lumbrel {

// Where the process's open descriptors have names ("/proc/self/fd/N"): for
// opening one anew with other flags, which no *at call does, linking an
// unnamed file, and running one where the kernel has no execveat.
inline constexpr char kOwnDescriptors[] = "/proc/self/fd/";

// A directory open as a descriptor: its methods are the *at calls
// relative to it, so that what was checked of the directory is what they
// reach, whatever its path leads to by then. A name given to them is
// relative to the directory ("" is the directory itself where the call
// allows it). Failures are file errors that show the name below path(), as
// the user knows the directory ("open /cache/tmp/x: permission denied").
class Dir {
 public:
  Dir() = default;
  // Takes over `fd`, an open directory known as `path`.
  Dir(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  Dir(Dir&& other) noexcept;
  Dir& operator=(Dir&& other) noexcept;
  ~Dir();

  // Opens the directory `path` with `flags` (O_DIRECTORY and O_CLOEXEC
  // added; O_PATH or O_NOFOLLOW as the caller needs).
  static Result<Dir> open(const std::string& path, int flags = O_RDONLY);
  // The current directory (AT_FDCWD), never closed: the names given to its
  // methods are paths, and messages show them as given. The functions
  // that take paths are its forms of those that take a Dir.
  static Dir cwd() { return Dir(AT_FDCWD, ""); }

  // A second descriptor of the same directory (F_DUPFD_CLOEXEC), for a
  // holder that may outlive this one; cwd() gives cwd().
  Result<Dir> duplicate() const;

  bool isOpen() const { return fd_ >= 0 || fd_ == AT_FDCWD; }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  // Gives up the descriptor without closing it.
  int release() { return std::exchange(fd_, -1); }
  // path() with `rel` below it ("" gives path()): how messages show `rel`;
  // for cwd(), `rel` as it is.
  std::string shown(std::string_view rel) const;

  // openat(2) of the directory `rel` below this one (O_DIRECTORY and
  // O_CLOEXEC added), known as shown(rel).
  Result<Dir> openDir(const std::string& rel, int flags = O_RDONLY) const;
  // openat(2) with `flags` (O_CLOEXEC added) and creation `mode`, retried
  // on EINTR; the file is known as shown(rel).
  Result<File> openFile(const std::string& rel, int flags, int mode = 0) const;
  // fstatat(2) with `flags` (AT_SYMLINK_NOFOLLOW unless told otherwise);
  // "" is the directory itself.
  Result<struct stat> stat(const std::string& rel,
                           int flags = AT_SYMLINK_NOFOLLOW) const;
  // faccessat(2) for the real user, following symbolic links: whether
  // `rel` may be used as `mode` (X_OK, ...) says.
  bool accessible(const std::string& rel, int mode) const;
  // mkdirat(2) with `mode` (reduced by the umask).
  Error mkdir(const std::string& rel, int mode) const;
  // unlinkat(2) with `flags` (AT_REMOVEDIR for a directory); the message
  // says "remove".
  Error unlink(const std::string& rel, int flags = 0) const;
  // renameat(2) of `from` to `to`, both below this directory, or `to`
  // below `toDir`.
  Error rename(const std::string& from, const std::string& to) const;
  Error rename(const std::string& from, const Dir& toDir,
               const std::string& to) const;
  // linkat(2) of `from` to `to`, both below this directory, with `flags`.
  Error link(const std::string& from, const std::string& to,
             int flags = 0) const;
  // symlinkat(2): a symbolic link `rel` that holds `target`, retried on
  // EINTR.
  Error symlink(const std::string& target, const std::string& rel) const;
  // readlinkat(2): the text of the symbolic link `rel`.
  Result<std::string> readlink(const std::string& rel) const;
  // Flushes the entries of the directory `rel` ("" for this one) as
  // syncDirectory does.
  Error sync(const std::string& rel = "") const;

 private:
  int fd_ = -1;
  std::string path_;
};

// The bytes of the file `rel` below `dir` when it opens and holds at most
// `maxBytes`; none when it does not open, is larger or cannot be read (as
// readSmallFile of a path).
std::optional<std::string> readSmallFile(const Dir& dir, const std::string& rel,
                                         size_t maxBytes);

// Directories whose entries have changed and are still to be flushed to
// stable storage: who makes several changes in a row flushes each
// directory once, after the last of them, and before anything made there
// is relied on.
class DirSyncs {
 public:
  // Adds the directory `rel` below `dir` ("" or "." for `dir` itself),
  // unless one shown by the same name is held already. It is held through
  // a descriptor of `dir` of its own (flushed as Dir::sync does); when no
  // descriptor can be had, it is flushed at once instead, and flush()
  // tells a failure of that.
  void add(const Dir& dir, const std::string& rel);
  // Adds the directory at the path `dir`.
  void add(const std::string& dir) { add(Dir::cwd(), dir); }
  bool empty() const { return dirs_.empty(); }
  // The directories held, as shown (Dir::shown), in the order they were
  // first added.
  const std::vector<std::string>& dirs() const { return dirs_; }
  // Flushes every directory held (Dir::sync) and forgets them all; the
  // first failure is returned, after the others were still tried.
  Error flush();

 private:
  struct Held {
    Dir dir;
    std::string rel;
    Error failed;  // of the flush at once, when `dir` is not held
  };
  std::vector<std::string> dirs_;
  std::vector<Held> held_;  // beside dirs_
};

// Creates `path` and any missing parents with `mode` (reduced by the umask,
// unless `exactMode`, when the directories it creates get `mode` as given).
// An existing directory is fine. The directory holding each new directory
// is flushed to stable storage, so a new directory outlives a power loss
// together with what is later filed in it; with `unsynced`, those
// directories are added there instead, for the caller to flush. Failures
// are file errors naming the operation and path ("mkdir /a/b: permission
// denied").
Error mkdirAll(const std::string& path, int mode, bool exactMode = false,
               DirSyncs* unsynced = nullptr);
// mkdirAll of the directory `rel` below `dir`, its missing parents below
// `dir` too (`dir` itself exists); names are shown as Dir::shown does.
Error mkdirAll(const Dir& dir, const std::string& rel, int mode,
               bool exactMode = false, DirSyncs* unsynced = nullptr);

// The current directory joined with `path` when `path` is relative; `path`
// cleaned otherwise.
Result<std::string> absolutePath(const std::string& path);

// The text of the symbolic link at `path`.
Result<std::string> readLinkText(const std::string& path);

// The names in directory `dir`, sorted, without "." and ".."; none when
// `dir` does not exist.
Result<std::vector<std::string>> listDirectory(const std::string& dir);
// listDirectory of the directory `rel` below `dir` ("" for `dir` itself);
// names are shown as Dir::shown does.
Result<std::vector<std::string>> listDirectory(const Dir& dir,
                                               const std::string& rel);

// Flushes the entries of the directory `dir` to stable storage (fsync(2)
// on the directory), so that names made in it survive a power loss. A
// directory this process may not read, and a file system that cannot
// flush directories, leave it to the system: no error.
Error syncDirectory(const std::string& dir);

// Whether `path` names a directory (a symbolic link to one counts).
bool isDirectory(const std::string& path);

// Whether `path` itself (not a symbolic link) is a regular file.
bool isRegularFile(const std::string& path);

// The size of the regular file at `path` (following a symbolic link); -1
// when there is none.
int64_t fileSize(const std::string& path);

// Removes the file at `path` (unlink(2)). Returns true when it removed
// one, false when there was none (not a failure); other failures are file
// errors ("remove PATH: REASON").
Result<bool> removeFile(const std::string& path);
// removeFile of `rel` below `dir` (unlinkat(2)).
Result<bool> removeFile(const Dir& dir, const std::string& rel);

// Removes the directory `path` (rmdir(2)); one that is not empty is left
// as it is, without an error.
Error removeEmptyDirectory(const std::string& path);

// pread(2) of up to `len` bytes at `offset` of `file`, retried when
// interrupted; returns the count read (0 at the end).
Result<size_t> preadFile(const File& file, uint64_t offset, char* buf,
                         size_t len);

// Takes an exclusive lock (flock(2)) on the directory `dir`, waiting for
// other holders; it lasts as long as the returned File stays open.
Result<File> lockDirectory(const std::string& dir);

// A file that is written whole and then put at its destination in one step.
//
// Where the file system allows, the file has no name while it is written
// (O_TMPFILE): when the process dies, nothing of it is left. Elsewhere it
// is created exclusively under a temporary name, which discard() removes.
// Placing it flushes its content to stable storage first and the
// destination's directory afterwards, so that after a power loss the
// destination holds the complete file or what it held before, never a
// part. While it is written, write-back of what has been written is
// started every few MiB, so that the final flush waits only for the tail.
class NewFile : public Writer {
 public:
  enum class Naming {
    kUnnamedWhereSupported,
    kNamed,  // always under a temporary name
  };
  enum class Placing {
    // Whatever is at the destination is replaced in one step (a file, or an
    // empty directory).
    kReplace,
    // The file is linked at the destination; a file that another process
    // has put there meanwhile stays, as equal to this one. A file with a
    // temporary name is renamed as for kReplace.
    kIfAbsent,
  };

  // Creates the file in the directory `dirRel` below `dir` ("" for `dir`
  // itself) with `mode` (reduced by the umask). Temporary names are
  // `dirRel`/`prefix` followed by a random decimal number; errors about the
  // unnamed file name `label`. A prefix holding "/" fails (EINVAL). The
  // file holds a descriptor of `dir` of its own: its names are made below
  // that directory, whatever its path leads to by then.
  static Result<NewFile> create(const Dir& dir, const std::string& dirRel,
                                const std::string& prefix,
                                const std::string& label, int mode = 0600,
                                Naming naming = Naming::kUnnamedWhereSupported);
  // create in the directory at the path `dir`.
  static Result<NewFile> create(const std::string& dir,
                                const std::string& prefix,
                                const std::string& label, int mode = 0600,
                                Naming naming = Naming::kUnnamedWhereSupported);

  // Creates the file under the name `rel` below `dir` itself (mode `mode`,
  // reduced by the umask), replacing whatever file was there; a symbolic
  // link there is replaced, never followed. For a name that only this
  // process uses meanwhile.
  static Result<NewFile> createNamed(const Dir& dir, const std::string& rel,
                                     int mode = 0600);
  // createNamed of the path `path`.
  static Result<NewFile> createNamed(const std::string& path, int mode = 0600);
  // Continues `file`, a file that createNamed made earlier as `rel` below
  // `dir`, after its first `size` bytes: writes go on from there (what
  // follows them is cut off).
  static Result<NewFile> resume(File file, off_t size, const Dir& dir,
                                const std::string& rel);
  // resume of a file known by the path file.path().
  static Result<NewFile> resume(File file, off_t size);

  NewFile(NewFile&& other) noexcept;
  NewFile& operator=(NewFile&&) = delete;
  // Discards the file unless it was placed.
  ~NewFile() override;

  // Writes everything, as File::write does.
  WriteResult write(const char* buf, size_t len) override;
  // fchmod(2) on the open file.
  Error chmod(int mode);
  int fd() const { return file_.fd(); }
  // Whether the file has no name (yet).
  bool unnamed() const { return unnamed_; }
  // The temporary name, or for an unnamed file the label.
  const std::string& path() const { return file_.path(); }

  // Makes place() flush nothing, neither the content nor the directory: for
  // a file whose loss, or a part of it, after a power loss does no harm.
  void withoutFlushes() { durable_ = false; }
  // Makes place() put the file in place through its descriptor, as an
  // unnamed one, and leave the name it has: for a name that other processes
  // may open or replace, so that what is placed is this file whatever the
  // name leads to by then. keep() or discard() still decides the name.
  void placeThroughDescriptor() { throughDescriptor_ = true; }

  // Gives the file the name `rel` below the directory given to create
  // (a path for the forms that take paths; in the file system of the
  // file's directory), replacing whatever file was there, and keeps it
  // open for writing: from then on it is as createNamed makes it. On
  // failure it is as before.
  Error nameAs(const std::string& rel);

  // Flushes the content, puts the file at `destRel` below `destDir` (in the
  // same file system) as `how` says, flushes the directory of `destRel`
  // (with `unsynced`, adds it there instead, for the caller to flush) and
  // closes the file. Temporary names are made in the directory the file
  // was created in. On failure (a failed flush of the directory aside,
  // which comes after the file is in place) the destination is as it was,
  // and discard() removes what is left of the file.
  Error place(const Dir& destDir, const std::string& destRel, Placing how,
              DirSyncs* unsynced = nullptr);
  // place at the path `dest`.
  Error place(const std::string& dest, Placing how,
              DirSyncs* unsynced = nullptr);

  // Closes the file and removes its temporary name. Does nothing after
  // place() or an earlier discard().
  void discard();
  // Closes the file and leaves it under its name (an unnamed one goes, as
  // with discard()). Does nothing after place() or discard().
  void keep();

 private:
  NewFile(File file, Dir dir, std::string dirRel, std::string prefix,
          std::string rel, bool unnamed);
  // Links the unnamed file at `rel` below `dir`.
  Error linkAt(const Dir& dir, const std::string& rel);
  // Links the unnamed file under a fresh temporary name in dirRel_; the
  // name below dir_.
  Result<std::string> linkTemporary();
  // Links the file (held by its descriptor) under a fresh temporary name
  // in dir_ and renames that over `destRel` below `destDir`, again under a
  // new name when the temporary one is removed by another process before
  // the rename.
  Error renameThroughTemporary(const Dir& destDir, const std::string& destRel);

  File file_;
  Dir dir_;             // what the names below are relative to
  std::string dirRel_;  // the directory of temporary names
  std::string prefix_;
  std::string rel_;  // the file's name while it has one
  bool unnamed_ = false;
  bool done_ = false;               // placed or discarded
  bool durable_ = true;             // place() flushes
  bool throughDescriptor_ = false;  // place() links the descriptor
  off_t written_ = 0;
  off_t writeBackFrom_ = 0;  // write-back started for everything before
};

// Renames `from` over `to`: rename(2) replaces a file by itself, so `to`
// never goes missing; an empty directory in the way is removed and the
// rename repeated.
Error replaceByRename(const std::string& from, const std::string& to);
// replaceByRename of `from` below `fromDir` over `to` below `toDir`
// (renameat(2)).
Error replaceByRename(const Dir& fromDir, const std::string& from,
                      const Dir& toDir, const std::string& to);

}  // namespace lumbrel
