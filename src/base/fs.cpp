/*
 * Wraps Linux file calls so that names are resolved relative to an open directory descriptor and
 * failures come back as file errors showing the name as the caller knows it. Many functions that
 * take plain paths forward to the Dir forms through Dir::cwd(). NewFile builds on these: a file is
 * created unnamed or under a name, written, flushed, then linked or renamed to its destination,
 * after which the destination's directory is flushed or queued in a DirSyncs. Its done_ flag ends
 * that life, and the destructor discards a file that never reached it.
 */
#include "base/fs.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "base/path.h"
#include "base/random.h"

namespace lumbrel {
namespace {

// Names drawn before giving up on a temporary name.
constexpr int kTempAttempts = 10000;
// How often a temporary name that vanished before its rename is made again.
constexpr int kRenameAttempts = 100;
// Write-back of a new file is started each time this much more has been
// written.
constexpr off_t kWriteBackStep = 8 << 20;

// Whether an O_TMPFILE open failed because the file system (or the kernel)
// does not offer unnamed files.
bool unnamedUnsupported(int err) {
  // EISDIR comes from kernels that do not know O_TMPFILE and see only an attempt to open a
  // directory for writing. These three errors make create() fall back to a temporary name; it
  // reports the others.
  return err == EOPNOTSUPP || err == EISDIR || err == EINVAL;
}

}  // namespace

// ---------------------------------------------------------------------------
// Dir.

Dir::Dir(Dir&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

Dir& Dir::operator=(Dir&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

Dir::~Dir() {
  // AT_FDCWD is negative like the -1 of an empty Dir, so this test also keeps cwd() from being
  // closed.
  if (fd_ >= 0) ::close(fd_);
}

Result<Dir> Dir::open(const std::string& path, int flags) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(fileError("open", path, errno));
  return Dir(fd, path);
}

Result<Dir> Dir::duplicate() const {
  // AT_FDCWD is a marker and not a real descriptor; fcntl would refuse it with EBADF.
  if (fd_ == AT_FDCWD) return cwd();
  int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(fileError("dup", path_, errno));
  return Dir(fd, path_);
}

std::string Dir::shown(std::string_view rel) const {
  if (fd_ == AT_FDCWD && path_.empty()) {
    return rel.empty() ? "." : std::string(rel);
  }
  if (rel.empty()) return path_;
  return joinPath({path_, std::string(rel)});
}

Result<Dir> Dir::openDir(const std::string& rel, int flags) const {
  int fd;
  do {
    // openat fails with ENOENT on an empty name, so "." stands in for the directory itself.
    fd = ::openat(fd_, rel.empty() ? "." : rel.c_str(),
                  flags | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(fileError("open", shown(rel), errno));
  return Dir(fd, shown(rel));
}

Result<File> Dir::openFile(const std::string& rel, int flags, int mode) const {
  int fd;
  do {
    fd = ::openat(fd_, rel.c_str(), flags | O_CLOEXEC,
                  static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(fileError("open", shown(rel), errno));
  return File(fd, shown(rel));
}

Result<struct stat> Dir::stat(const std::string& rel, int flags) const {
  struct stat st;
  // AT_EMPTY_PATH makes "" mean fd_ itself; without it the call would fail with ENOENT.
  if (::fstatat(fd_, rel.c_str(), &st,
                rel.empty() ? flags | AT_EMPTY_PATH : flags) != 0) {
    return std::unexpected(fileError("stat", shown(rel), errno));
  }
  return st;
}

bool Dir::accessible(const std::string& rel, int mode) const {
  return ::faccessat(fd_, rel.c_str(), mode, 0) == 0;
}

Error Dir::mkdir(const std::string& rel, int mode) const {
  if (::mkdirat(fd_, rel.c_str(), static_cast<mode_t>(mode)) != 0) {
    return fileError("mkdir", shown(rel), errno);
  }
  return Error();
}

Error Dir::unlink(const std::string& rel, int flags) const {
  if (::unlinkat(fd_, rel.c_str(), flags) != 0) {
    return fileError("remove", shown(rel), errno);
  }
  return Error();
}

Error Dir::rename(const std::string& from, const std::string& to) const {
  return rename(from, *this, to);
}

Error Dir::rename(const std::string& from, const Dir& toDir,
                  const std::string& to) const {
  if (::renameat(fd_, from.c_str(), toDir.fd_, to.c_str()) != 0) {
    return fileError2("rename", shown(from), toDir.shown(to), errno);
  }
  return Error();
}

Error Dir::link(const std::string& from, const std::string& to,
                int flags) const {
  if (::linkat(fd_, from.c_str(), fd_, to.c_str(), flags) != 0) {
    return fileError2("link", shown(from), shown(to), errno);
  }
  return Error();
}

Error Dir::symlink(const std::string& target, const std::string& rel) const {
  int rc;
  do {
    rc = ::symlinkat(target.c_str(), fd_, rel.c_str());
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return fileError2("symlink", target, shown(rel), errno);
  return Error();
}

Result<std::string> Dir::readlink(const std::string& rel) const {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlinkat(fd_, rel.c_str(), buf.data(), buf.size());
    if (n < 0) return std::unexpected(fileError("readlink", shown(rel), errno));
    // readlinkat cuts a long text off without an error, so only a count below the buffer size
    // proves that the text is whole. A target of 256 bytes fills the first buffer and is read
    // again with 512.
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

std::optional<std::string> readSmallFile(const Dir& dir, const std::string& rel,
                                         size_t maxBytes) {
  auto file = dir.openFile(rel, O_RDONLY);
  if (!file) return std::nullopt;
  std::string bytes;
  auto ended = readUpTo(*file, maxBytes, bytes);
  if (!ended || !*ended) return std::nullopt;
  return bytes;
}

namespace {

// fsync(2) of the directory open as `dir` (see syncDirectory).
Error flushDirectory(Result<Dir> dir) {
  // Takes the Result of the open, so that a directory that could not be opened is judged here
  // together with one that could not be flushed.
  if (!dir) {
    // A directory that may be searched but not read cannot be flushed by
    // this process; its entries reach the disk in the file system's time.
    if (hasErrno(dir.error(), EACCES)) return Error();
    return dir.error();
  }
  int rc;
  do {
    rc = ::fsync(dir->fd());
  } while (rc != 0 && errno == EINTR);
  // A file system that cannot flush a directory has nothing to flush.
  if (rc != 0 && errno != EINVAL) return fileError("sync", dir->path(), errno);
  return Error();
}

}  // namespace

Error Dir::sync(const std::string& rel) const {
  return flushDirectory(openDir(rel));
}

void DirSyncs::add(const Dir& dir, const std::string& rel) {
  std::string shown = dir.shown(rel);
  // Compares shown names, not inodes: one directory added under two spellings is held twice, which
  // costs a second flush and nothing else.
  for (const std::string& held : dirs_) {
    if (held == shown) return;
  }
  auto own = dir.duplicate();
  // dirs_ and held_ grow together, so equal positions describe the same directory.
  dirs_.push_back(std::move(shown));
  if (own) {
    held_.push_back(Held{std::move(*own), rel, Error()});
  } else {
    // The empty Dir marks an entry that was flushed at once; flush() sees isOpen() false and
    // returns the stored result instead of flushing again.
    held_.push_back(Held{Dir(), rel, dir.sync(rel)});
  }
}

Error DirSyncs::flush() {
  Error first;
  for (const Held& held : held_) {
    Error err = held.dir.isOpen() ? held.dir.sync(held.rel) : held.failed;
    // Keeps the first failure and goes on, so one bad directory does not leave the later ones
    // unflushed.
    if (err && !first) first = std::move(err);
  }
  dirs_.clear();
  held_.clear();
  return first;
}

Error mkdirAll(const std::string& path, int mode, bool exactMode,
               DirSyncs* unsynced) {
  return mkdirAll(Dir::cwd(), path, mode, exactMode, unsynced);
}

Error mkdirAll(const Dir& dir, const std::string& rel, int mode, bool exactMode,
               DirSyncs* unsynced) {
  auto isDir = [&] {
    auto st = dir.stat(rel, 0);
    return st && S_ISDIR(st->st_mode);
  };
  // Flags of 0 follow symbolic links, so a link to a directory counts as existing. A directory
  // found here is returned untouched, whatever its mode.
  if (auto st = dir.stat(rel, 0)) {
    if (S_ISDIR(st->st_mode)) return Error();
    return fileError("mkdir", dir.shown(rel), ENOTDIR);
  }
  std::string parent = parentPath(rel);
  // Recursion makes parents first and stops at one that exists. For "a/b/c" with only "a" present,
  // "a/b" is made and then "a/b/c", and the directories to flush are "a" and then "a/b". The
  // comparison with `rel` stops a path that is its own parent.
  if (parent != rel && parent != "." && parent != "/") {
    if (Error err = mkdirAll(dir, parent, mode, exactMode, unsynced)) {
      return err;
    }
  }
  if (Error err = dir.mkdir(rel, mode)) {
    // Someone else may have made it in the meantime.
    if (isDir()) return Error();
    return err;
  }
  // mkdirat applies the umask: with 022, a mode of 0777 yields 0755, and only this second call
  // restores 0777.
  if (exactMode &&
      ::fchmodat(dir.fd(), rel.c_str(), static_cast<mode_t>(mode), 0) != 0) {
    return fileError("chmod", dir.shown(rel), errno);
  }
  if (unsynced != nullptr) {
    unsynced->add(dir, parent);
    return Error();
  }
  return dir.sync(parent);
}

Result<std::string> absolutePath(const std::string& path) {
  if (!path.empty() && path[0] == '/') return cleanPath(path);
  std::string buf(256, '\0');
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) break;
    // ERANGE means only that the buffer is too small, so it is doubled and the call repeated;
    // other errors end the search.
    if (errno != ERANGE) return std::unexpected(fileError("getwd", ".", errno));
    buf.resize(buf.size() * 2);
  }
  // getcwd ends its text with a NUL inside the larger buffer; the padding after it must go before
  // the path is joined.
  buf.resize(strlen(buf.c_str()));
  return joinPath({buf, path});
}

Result<std::string> readLinkText(const std::string& path) {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return std::unexpected(fileError("readlink", path, errno));
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

Result<std::vector<std::string>> listDirectory(const std::string& dir) {
  // opendir("") finds nothing, where "" below a Dir is the directory itself.
  if (dir.empty()) return std::vector<std::string>();
  return listDirectory(Dir::cwd(), dir);
}

Result<std::vector<std::string>> listDirectory(const Dir& dir,
                                               const std::string& rel) {
  std::vector<std::string> names;
  auto opened = dir.openDir(rel);
  if (!opened) {
    if (hasErrno(opened.error(), ENOENT)) return names;
    return std::unexpected(opened.error());
  }
  // On failure the descriptor still belongs to `opened`, which closes it. On success the stream
  // owns it, so it is released only after the null check; otherwise it would be closed twice.
  DIR* d = ::fdopendir(opened->fd());
  if (d == nullptr) {
    return std::unexpected(fileError("open", dir.shown(rel), errno));
  }
  opened->release();  // closed with `d`
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells them apart. It is
    // cleared before each call because the work in the loop body may change it.
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (e == nullptr) break;
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  // Saved before closedir, which may overwrite errno.
  int err = errno;
  ::closedir(d);
  if (err != 0)
    return std::unexpected(fileError("readdir", dir.shown(rel), err));
  std::sort(names.begin(), names.end());
  return names;
}

Error syncDirectory(const std::string& dir) { return Dir::cwd().sync(dir); }

bool isDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool isRegularFile(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

int64_t fileSize(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return st.st_size;
}

Result<bool> removeFile(const std::string& path) {
  return removeFile(Dir::cwd(), path);
}

Result<bool> removeFile(const Dir& dir, const std::string& rel) {
  if (Error err = dir.unlink(rel)) {
    if (hasErrno(err, ENOENT)) return false;
    return std::unexpected(err);
  }
  return true;
}

Error removeEmptyDirectory(const std::string& path) {
  if (::rmdir(path.c_str()) != 0) {
    // POSIX lets rmdir report a directory that is not empty with either of these codes.
    if (errno == ENOTEMPTY || errno == EEXIST) return Error();
    return fileError("remove", path, errno);
  }
  return Error();
}

Result<size_t> preadFile(const File& file, uint64_t offset, char* buf,
                         size_t len) {
  for (;;) {
    // pread leaves the file position alone, so reads here do not disturb other use of the
    // descriptor. The count may be below `len`; callers that need more have to call again.
    ssize_t n = ::pread(file.fd(), buf, len, static_cast<off_t>(offset));
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) {
      return std::unexpected(fileError("read", file.path(), errno));
    }
  }
}

Result<File> lockDirectory(const std::string& dir) {
  auto file = File::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (!file) return file;
  // The lock belongs to the open file description, so it goes when the last descriptor of it is
  // closed. A signal may interrupt the wait, which then starts again.
  while (::flock(file->fd(), LOCK_EX) != 0) {
    if (errno != EINTR) return std::unexpected(fileError("flock", dir, errno));
  }
  return file;
}

Error replaceByRename(const std::string& from, const std::string& to) {
  return replaceByRename(Dir::cwd(), from, Dir::cwd(), to);
}

Error replaceByRename(const Dir& fromDir, const std::string& from,
                      const Dir& toDir, const std::string& to) {
  Error err = fromDir.rename(from, toDir, to);
  // hasErrno is false for an empty error, so success returns here as well as the other failures.
  // EISDIR means a directory is in the way of a file; AT_REMOVEDIR refuses one with entries, so no
  // contents are lost.
  if (!hasErrno(err, EISDIR)) return err;
  if (::unlinkat(toDir.fd(), to.c_str(), AT_REMOVEDIR) != 0) {
    return fileError("rmdir", toDir.shown(to), errno);
  }
  return fromDir.rename(from, toDir, to);
}

// ---------------------------------------------------------------------------
// NewFile.

NewFile::NewFile(File file, Dir dir, std::string dirRel, std::string prefix,
                 std::string rel, bool unnamed)
    : file_(std::move(file)),
      dir_(std::move(dir)),
      dirRel_(std::move(dirRel)),
      prefix_(std::move(prefix)),
      rel_(std::move(rel)),
      unnamed_(unnamed) {}

// Marks the source as done, so that its destructor does not unlink the name that the new object
// now answers for.
NewFile::NewFile(NewFile&& other) noexcept
    : file_(std::move(other.file_)),
      dir_(std::move(other.dir_)),
      dirRel_(std::move(other.dirRel_)),
      prefix_(std::move(other.prefix_)),
      rel_(std::move(other.rel_)),
      unnamed_(other.unnamed_),
      done_(other.done_),
      durable_(other.durable_),
      throughDescriptor_(other.throughDescriptor_),
      written_(other.written_),
      writeBackFrom_(other.writeBackFrom_) {
  other.done_ = true;
}

NewFile::~NewFile() { discard(); }

Result<NewFile> NewFile::create(const std::string& dir,
                                const std::string& prefix,
                                const std::string& label, int mode,
                                Naming naming) {
  return create(Dir::cwd(), dir, prefix, label, mode, naming);
}

Result<NewFile> NewFile::create(const Dir& dir, const std::string& dirRel,
                                const std::string& prefix,
                                const std::string& label, int mode,
                                Naming naming) {
  // A slash would place the temporary file in some other directory than `dirRel`.
  if (prefix.find('/') != std::string::npos) {
    return std::unexpected(
        fileError("open", dir.shown(joinPath({dirRel, prefix})), EINVAL));
  }
  // Taken before any file is made, so a failure here leaves nothing to clean up.
  auto own = dir.duplicate();
  if (!own) return std::unexpected(own.error());
  // An unnamed file is put in place through its descriptor's name below
  // /proc (or, for the privileged, the descriptor itself).
  if (naming == Naming::kUnnamedWhereSupported &&
      ::access(kOwnDescriptors, X_OK) == 0) {
    int fd;
    do {
      fd = ::openat(dir.fd(), dirRel.empty() ? "." : dirRel.c_str(),
                    O_TMPFILE | O_RDWR | O_CLOEXEC, static_cast<mode_t>(mode));
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) {
      return NewFile(File(fd, label), std::move(*own), dirRel, prefix, "",
                     true);
    }
    // An unsupported unnamed file falls through to the named loop below; other failures are final.
    if (!unnamedUnsupported(errno)) {
      return std::unexpected(fileError("open", dir.shown(dirRel), errno));
    }
  }
  for (int i = 0;; ++i) {
    std::string rel = joinPath({dirRel, prefix + std::to_string(randomU32())});
    auto file = dir.openFile(rel, O_RDWR | O_CREAT | O_EXCL, mode);
    if (file) {
      return NewFile(std::move(*file), std::move(*own), dirRel, prefix, rel,
                     false);
    }
    // O_EXCL reports a taken name as EEXIST, the one failure that another random number can cure.
    // The count bounds the loop at kTempAttempts opens.
    if (!hasErrno(file.error(), EEXIST) || i + 1 >= kTempAttempts) {
      return std::unexpected(file.error());
    }
  }
}

Result<NewFile> NewFile::createNamed(const std::string& path, int mode) {
  return createNamed(Dir::cwd(), path, mode);
}

Result<NewFile> NewFile::createNamed(const Dir& dir, const std::string& rel,
                                     int mode) {
  // The exclusive open below needs the name to be free; that nothing was there is no failure.
  if (Error err = dir.unlink(rel); err && !hasErrno(err, ENOENT)) {
    return std::unexpected(err);
  }
  auto own = dir.duplicate();
  if (!own) return std::unexpected(own.error());
  auto file = dir.openFile(rel, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
  if (!file) return std::unexpected(file.error());
  // The name's own directory and last element become the place and prefix of later temporary
  // names: for "d/x" these are "d/x" followed by a number.
  return NewFile(std::move(*file), std::move(*own), parentPath(rel),
                 lastElement(rel), rel, false);
}

Result<NewFile> NewFile::resume(File file, off_t size) {
  // Copied because the next line moves `file`, and the string path() refers to goes with it.
  std::string path = file.path();
  return resume(std::move(file), size, Dir::cwd(), path);
}

Result<NewFile> NewFile::resume(File file, off_t size, const Dir& dir,
                                const std::string& rel) {
  if (::ftruncate(file.fd(), size) != 0) {
    return std::unexpected(fileError("truncate", file.path(), errno));
  }
  // ftruncate does not move the file position, so without this seek writes could land before or
  // beyond `size`.
  if (::lseek(file.fd(), size, SEEK_SET) != size) {
    return std::unexpected(fileError("seek", file.path(), errno));
  }
  auto own = dir.duplicate();
  if (!own) return std::unexpected(own.error());
  NewFile resumed(std::move(file), std::move(*own), parentPath(rel),
                  lastElement(rel), rel, false);
  // Both counters are file offsets, so they start at `size`; from 0, the next write-back would
  // cover bytes written before the resume.
  resumed.written_ = size;
  resumed.writeBackFrom_ = size;
  return resumed;
}

WriteResult NewFile::write(const char* buf, size_t len) {
  if (done_) return {0, sysError(EINVAL)};
  WriteResult r = file_.write(buf, len);
  written_ += static_cast<off_t>(r.count);
  // The step is 8 MiB. Writes of 5 and then 4 MiB start nothing after the first, and write-back of
  // bytes 0 to 9 MiB after the second; the next range begins at 9 MiB.
  if (written_ - writeBackFrom_ >= kWriteBackStep) {
    // Only a hint: the flush at place() reports any failure.
    (void)::sync_file_range(file_.fd(), writeBackFrom_,
                            written_ - writeBackFrom_, SYNC_FILE_RANGE_WRITE);
    writeBackFrom_ = written_;
  }
  return r;
}

Error NewFile::chmod(int mode) {
  if (done_) return sysError(EINVAL);
  return file_.chmod(mode);
}

Error NewFile::linkAt(const Dir& dir, const std::string& rel) {
  // sizeof counts the prefix's terminating NUL, and 16 more bytes hold any int in decimal, at most
  // 11 characters.
  char own[sizeof kOwnDescriptors + 16];
  snprintf(own, sizeof own, "%s%d", kOwnDescriptors, file_.fd());
  // The entry below /proc is a symbolic link; AT_SYMLINK_FOLLOW makes linkat link the file it
  // leads to and not the entry itself.
  if (::linkat(AT_FDCWD, own, dir.fd(), rel.c_str(), AT_SYMLINK_FOLLOW) == 0) {
    return Error();
  }
  // Kept because the second linkat overwrites errno: the error returned is that of the first
  // attempt. Linking by the descriptor alone is tried only when a name was not found.
  int err = errno;
  if (err == ENOENT &&
      ::linkat(file_.fd(), "", dir.fd(), rel.c_str(), AT_EMPTY_PATH) == 0) {
    return Error();
  }
  return fileError2("link", path(), dir.shown(rel), err);
}

Result<std::string> NewFile::linkTemporary() {
  for (int i = 0;; ++i) {
    std::string rel =
        joinPath({dirRel_, prefix_ + std::to_string(randomU32())});
    Error err = linkAt(dir_, rel);
    if (!err) return rel;
    // A taken name is drawn again, up to kTempAttempts times; any other failure is returned at
    // once.
    if (!hasErrno(err, EEXIST) || i + 1 >= kTempAttempts) {
      return std::unexpected(err);
    }
  }
}

Error NewFile::renameThroughTemporary(const Dir& destDir,
                                      const std::string& destRel) {
  // The temporary name is only a name: the file is held by its descriptor.
  // Cache maintenance may remove a name it finds in a directory of
  // leftovers before the rename comes; the file is then linked again under
  // a new one.
  for (int i = 0;; ++i) {
    auto temp = linkTemporary();
    if (!temp) return temp.error();
    Error err = replaceByRename(dir_, *temp, destDir, destRel);
    if (!err) return Error();
    ::unlinkat(dir_.fd(), temp->c_str(), 0);
    // ENOENT may mean that the temporary name vanished, which a new link cures, or that the
    // destination's directory is missing, which it does not; the count ends the loop in that case.
    if (!hasErrno(err, ENOENT) || i + 1 >= kRenameAttempts) return err;
  }
}

Error NewFile::place(const std::string& dest, Placing how, DirSyncs* unsynced) {
  return place(Dir::cwd(), dest, how, unsynced);
}

Error NewFile::place(const Dir& destDir, const std::string& destRel,
                     Placing how, DirSyncs* unsynced) {
  if (done_ || !file_.isOpen()) return sysError(EINVAL);
  int rc = 0;
  // The content is flushed before the file gets its final name, so that name cannot outlive a
  // power loss ahead of the data. Without durable_ the loop is skipped and rc stays 0.
  while (durable_ && (rc = ::fdatasync(file_.fd())) != 0 && errno == EINTR) {
  }
  if (rc != 0) return fileError("sync", path(), errno);
  if (unnamed_ || throughDescriptor_) {
    // Once the file has a name, another process may execute it, which the
    // kernel refuses while it is open for writing ("text file busy"): it
    // is linked through a descriptor that only names it. No *at call opens
    // a descriptor anew with other flags: that takes its name below /proc.
    // A read-only one also holds the file's lock until the file is in
    // place: cache maintenance leaves alone a temporary name whose lock is
    // held. (The writer of a partial download holds it already.)
    char own[sizeof kOwnDescriptors + 16];
    snprintf(own, sizeof own, "%s%d", kOwnDescriptors, file_.fd());
    int named = ::open(own, O_RDONLY | O_CLOEXEC);
    if (named >= 0) {
      (void)::flock(named, LOCK_EX | LOCK_NB);
    } else {
      named = ::open(own, O_PATH | O_CLOEXEC);
    }
    // Replaces the writing descriptor, so write() cannot be used on this file from here on, even
    // when placing fails. If neither open succeeded, the original descriptor stays in use.
    if (named >= 0) file_ = File(named, file_.path());
    if (how == Placing::kIfAbsent) {
      Error err = linkAt(destDir, destRel);
      // EEXIST counts as success: the file already there stays, and an unnamed one of ours
      // disappears with its last descriptor.
      if (err && !hasErrno(err, EEXIST)) return err;
    } else if (Error err = renameThroughTemporary(destDir, destRel)) {
      return err;
    }
    done_ = true;
    // Flushed and in place: what close could report is known already.
    (void)file_.close();
  } else {
    // Closed before the rename, so that an error from close leaves the destination untouched.
    // done_ is still false on both returns, and discard() then removes the temporary name.
    if (Error err = file_.close()) return err;
    if (Error err = replaceByRename(dir_, rel_, destDir, destRel)) return err;
    // The temporary name is free now, and may soon be another's.
    done_ = true;
  }
  if (!durable_) return Error();
  if (unsynced != nullptr) {
    unsynced->add(destDir, parentPath(destRel));
    return Error();
  }
  // A failure here is returned although the file is in place; done_ is already set, so discard()
  // does not touch it.
  return destDir.sync(parentPath(destRel));
}

Error NewFile::nameAs(const std::string& rel) {
  if (done_ || !file_.isOpen()) return sysError(EINVAL);
  if (unnamed_) {
    // An unnamed file must be linked before it can be renamed, and linking straight to `rel` would
    // fail if that name were taken.
    if (Error err = renameThroughTemporary(dir_, rel)) return err;
  } else if (Error err = replaceByRename(dir_, rel_, dir_, rel)) {
    return err;
  }
  // Moves the same descriptor into a File with the new path, so the write position carries over
  // and messages show the new name.
  file_ = File(file_.release(), dir_.shown(rel));
  dirRel_ = parentPath(rel);
  prefix_ = lastElement(rel);
  rel_ = rel;
  // The fields change only after the rename has succeeded, which leaves the object as it was on
  // failure. From now on discard() unlinks `rel`, and place() renames it unless
  // placeThroughDescriptor() was called.
  unnamed_ = false;
  return Error();
}

void NewFile::discard() {
  if (done_) return;
  done_ = true;
  if (file_.isOpen()) (void)file_.close();
  // An unnamed file has no directory entry to remove; the kernel frees it once its last descriptor
  // is closed.
  if (!unnamed_) ::unlinkat(dir_.fd(), rel_.c_str(), 0);
}

void NewFile::keep() {
  // Comes before the done_ test without harm, since discard() itself returns when the file is
  // done.
  if (unnamed_) return discard();
  if (done_) return;
  done_ = true;
  if (file_.isOpen()) (void)file_.close();
}

}  // namespace lumbrel
