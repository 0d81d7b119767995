#include "cache/fs_cache.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <string_view>
#include <thread>

#include "base/atomic.h"
#include "base/digits.h"
#include "base/field.h"
#include "base/fs.h"
#include "base/layout.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/random.h"
#include "base/sha256.h"
#include "base/trace.h"
#include "cache/index_file.h"
#include "index/parse.h"
#include "warm/location.h"
#include "warm/path.h"
#include "warm/sys.h"

namespace lumbrel {
namespace {

constexpr int kTempAttempts = 10000;

// The same test that the warm path makes before it runs a linked tool
// (access(2) for the real user, following the link).
bool executable(const Dir& dir, const std::string& rel) {
  return dir.accessible(rel, X_OK);
}

// Whether nothing is at `rel` below `dir` (not even a dangling link).
bool absent(const Dir& dir, const std::string& rel) {
  auto st = dir.stat(rel);
  return !st && hasErrno(st.error(), ENOENT);
}

}  // namespace

bool namesFile(int fd, const Dir& dir, const std::string& rel) {
  struct stat held;
  auto named = dir.stat(rel, 0);
  return ::fstat(fd, &held) == 0 && named && held.st_dev == named->st_dev &&
         held.st_ino == named->st_ino;
}

Error makeLink(const Dir& dir, const std::string& target,
               const std::string& rel, DirSyncs& unsynced) {
  if (Error err = unsynced.flush()) return err;
  trace::line("link " + dir.shown(rel) + " -> " + target);
  Error err = dir.symlink(target, rel);
  if (hasErrno(err, EEXIST)) {
    auto now = dir.readlink(rel);
    if (now && *now == target) return Error();
    if (now || absent(dir, rel)) return replaceLink(dir, target, rel);
  }
  if (err) return err;
  return dir.sync(parentPath(rel));
}

namespace {

// Pauses between two looks at a lock that another process holds: short at
// first, so that a brief turn costs little, then no more than this.
constexpr std::chrono::milliseconds kFirstLockPause{2};
constexpr std::chrono::milliseconds kLockPause{25};

// The turn of one process: it holds an exclusive flock(2) on the lock file
// `path`, open as `fd`. Ending the turn removes the file first, so that
// lock files do not pile up, then releases the lock by closing it; a
// process that waits on the removed file finds its name gone or leading to
// another file, and opens the name again.
class fsDownloadTurn : public DownloadTurn {
 public:
  fsDownloadTurn(CacheRootPtr root, std::string rel, File file)
      : root_(std::move(root)), rel_(std::move(rel)), file_(std::move(file)) {}
  ~fsDownloadTurn() override;
  bool exclusive() const override { return true; }

 private:
  CacheRootPtr root_;
  std::string rel_;
  File file_;
};

fsDownloadTurn::~fsDownloadTurn() {
  // A lock file that cache maintenance removed meanwhile may have been
  // made anew by another process, whose file stays.
  if (namesFile(file_.fd(), root_->dir(), rel_)) {
    (void)root_->dir().unlink(rel_);
  }
}

}  // namespace

namespace {

// The most that a download keeps for a later run, whatever the space.
constexpr int64_t kPartialMaxBytes = int64_t{4} << 30;

// Half the space free for the user in the file system that `fs`
// describes.
int64_t halfFree(const struct statvfs& fs) {
  const uint64_t blocks = fs.f_bavail, size = fs.f_frsize;
  const uint64_t free =
      size != 0 && blocks > UINT64_MAX / size ? UINT64_MAX : blocks * size;
  return static_cast<int64_t>(
      std::min<uint64_t>(free / 2, std::numeric_limits<int64_t>::max()));
}

// `file`, opened, with an exclusive flock(2) taken without waiting.
Result<File> lockOpened(Result<File> file) {
  if (!file) return file;
  int rc;
  do {
    rc = ::flock(file->fd(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return std::unexpected(fileError("lock", file->path(), errno));
  return file;
}

}  // namespace

Result<File> lockIdleFile(const std::string& path) {
  return lockOpened(File::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
}

Result<File> lockIdleFile(const Dir& dir, const std::string& rel) {
  return lockOpened(dir.openFile(rel, O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
}

namespace {

// Half the space free for the user in the file system of `dir`, or of
// `rel` below `dir`; 0 when that cannot be told.
int64_t halfFreeIn(const std::string& dir) {
  struct statvfs fs;
  return ::statvfs(dir.c_str(), &fs) == 0 ? halfFree(fs) : 0;
}

int64_t halfFreeIn(const Dir& dir, const std::string& rel) {
  auto below = dir.openDir(rel, O_PATH);
  struct statvfs fs;
  return below && ::fstatvfs(below->fd(), &fs) == 0 ? halfFree(fs) : 0;
}

}  // namespace

int64_t partialBound(const std::string& dir) {
  return std::min(kPartialMaxBytes, halfFreeIn(dir));
}

int64_t partialBound(const Dir& dir, const std::string& rel) {
  return std::min(kPartialMaxBytes, halfFreeIn(dir, rel));
}

std::string lockFilePath(const std::string& baseDir, const std::string& what) {
  return joinPath({baseDir, "tmp", what + ".lock"});
}

std::unique_ptr<DownloadTurn> fsCache::awaitTurn(
    const std::string& what, std::chrono::steady_clock::time_point deadline,
    const std::function<bool()>& waiting) {
  const std::string rel = "tmp/" + what + ".lock";
  const Dir& dir = root_->dir();
  auto pause = kFirstLockPause;
  std::optional<File> lock;
  for (;;) {
    if (!lock) {
      auto opened = dir.openFile(rel, O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
      // No lock to be had (a full disk, a directory that is not writable):
      // the download goes ahead without one, as older launchers' do.
      if (!opened) return std::make_unique<DownloadTurn>();
      lock = std::move(*opened);
    }
    if (::flock(lock->fd(), LOCK_EX | LOCK_NB) == 0) {
      if (namesFile(lock->fd(), dir, rel)) {
        // A lock file that a killed holder left keeps its old time when it
        // is opened again: touched, so that its age tells of this turn.
        ::futimens(lock->fd(), nullptr);
        return std::make_unique<fsDownloadTurn>(root_, rel, std::move(*lock));
      }
      // The holder before removed it while this one waited: the name may
      // lead to a new lock file now, or to none.
      lock.reset();
      continue;
    }
    if (errno != EWOULDBLOCK && errno != EINTR) {
      return std::make_unique<DownloadTurn>();
    }
    if (waiting && waiting()) break;
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min<std::chrono::milliseconds>(pause * 2, kLockPause);
  }
  return nullptr;
}

std::string fsCache::indexVersion() {
  auto found = root_->dir().stat(kCacheIndexFile, 0);
  if (!found) return "";
  const struct stat& st = *found;
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" +
         std::to_string(st.st_size) + ":" + std::to_string(st.st_mtim.tv_sec) +
         "." + std::to_string(st.st_mtim.tv_nsec) + ":" +
         std::to_string(st.st_ctim.tv_sec) + "." +
         std::to_string(st.st_ctim.tv_nsec);
}

Error replaceLink(const Dir& dir, const std::string& target,
                  const std::string& rel) {
  const std::string parent = parentPath(rel);
  for (int i = 0; i < kTempAttempts; ++i) {
    std::string temp =
        joinPath({parent, ".link-" + std::to_string(randomU32())});
    Error err = dir.symlink(target, temp);
    if (hasErrno(err, EEXIST)) continue;
    if (err) return err;
    if (Error renamed = dir.rename(temp, rel)) {
      (void)dir.unlink(temp);
      return renamed;
    }
    return dir.sync(parent);
  }
  return fileError2("symlink", target, dir.shown(rel), EEXIST);
}

Error replaceLink(const std::string& target, const std::string& link) {
  auto dir = Dir::open(parentPath(link), O_PATH);
  if (!dir) return dir.error();
  return replaceLink(*dir, target, lastElement(link));
}

std::vector<char*> execVector(const std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (const std::string& s : strings)
    out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

Error digestMismatch(const std::string& expected, const std::string& got) {
  return newError<DigestMismatch>(expected, got);
}

std::string fsCache::contentPath(const std::string& digest) const {
  return joinPath({baseDir_, contentRelPath(digest)});
}

std::string fsCache::linkPath(const std::string& name) const {
  return joinPath({baseDir_, "bin", name});
}

std::string contentLinkTarget(const std::string& digest) {
  return std::string(lite::kContentLinkPrefix.data,
                     lite::kContentLinkPrefix.size) +
         digest.substr(0, 2) + "/" + digest;
}

namespace {

constexpr char kOwnDescriptors[] = "/proc/self/fd/";

}  // namespace

CacheRoot::CacheRoot(std::string shown, int fd)
    : dir_(fd, std::move(shown)),
      access_(kOwnDescriptors + std::to_string(fd)) {}

std::string CacheRoot::at(std::string_view rel) const {
  if (rel.empty()) return access_;
  return access_ + "/" + std::string(rel);
}

Error CacheRoot::show(Error err) const {
  auto* file = dynamic_cast<const FileError*>(err.node());
  if (file == nullptr) return err;
  auto shownPath = [&](const std::string& path) {
    if (path == access_) return shown();
    if (path.starts_with(access_ + "/")) {
      return joinPath({shown(), path.substr(access_.size() + 1)});
    }
    return path;
  };
  return newError<FileError>(file->op(), shownPath(file->path()),
                             shownPath(file->path2()), show(file->cause()));
}

Result<CacheRootPtr> CacheRoot::open(const std::string& dir) {
  std::string scratch(dir.size() + 16, '\0');
  bool complete;
  int fd;
  switch (lite::checkCacheTree(lite::Str(dir.data(), dir.size()), ::geteuid(),
                               scratch.data(), scratch.size(), &complete,
                               &fd)) {
    case lite::DirState::kOwn:
      return adopt(dir, fd);
    case lite::DirState::kMissing:
      return std::unexpected(fileError("open", dir, ENOENT));
    case lite::DirState::kRefused:
      break;
  }
  if (Error err = checkOwnCacheDir(dir)) return std::unexpected(err);
  // Changed again since.
  return std::unexpected(
      newError<ForeignCacheDirError>(dir, "cannot examine it"));
}

Result<CacheRootPtr> CacheRoot::adopt(const std::string& dir, int fd) {
  auto root = std::make_shared<const CacheRoot>(dir, fd);
  // The paths through the descriptor need /proc.
  struct stat held, named;
  if (::fstat(fd, &held) != 0 || ::stat(root->at("").c_str(), &named) != 0 ||
      held.st_dev != named.st_dev || held.st_ino != named.st_ino) {
    return std::unexpected(newError<ForeignCacheDirError>(
        dir, "cannot be reached through " + std::string(kOwnDescriptors) +
                 " (is /proc mounted?)"));
  }
  return root;
}

namespace {

// Why the status `st` (not following symbolic links) is not of a directory
// of the user `uid` alone.
std::string notOwnReason(const struct stat& st, unsigned uid) {
  if (S_ISLNK(st.st_mode)) return "a symbolic link";
  if (!S_ISDIR(st.st_mode)) return "not a directory";
  if (st.st_uid != uid) return "owned by another user";
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "writable by others";
  return "cannot examine it";
}

}  // namespace

Error checkOwnCacheDir(const std::string& baseDir) {
  const unsigned uid = ::geteuid();
  std::string scratch(baseDir.size() + 16, '\0');
  bool complete;
  lite::DirState state =
      lite::checkCacheTree(lite::Str(baseDir.data(), baseDir.size()), uid,
                           scratch.data(), scratch.size(), &complete);
  if (state != lite::DirState::kRefused) return Error();
  std::string path = scratch.c_str();
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    return newError<ForeignCacheDirError>(path, sysErrorText(errno));
  }
  return newError<ForeignCacheDirError>(path, notOwnReason(st, uid));
}

fsCache::~fsCache() { (void)unsynced_->flush(); }

Result<std::unique_ptr<fsCache>> fsCache::open(const std::string& baseDir) {
  auto root = CacheRoot::open(baseDir);
  if (!root) return std::unexpected(root.error());
  return std::make_unique<fsCache>(std::move(*root));
}

Result<std::unique_ptr<fsCache>> newFSCache(const std::string& baseDir,
                                            int baseMode) {
  // Each directory that gets new entries is flushed once, not once per
  // entry: by the cache, before anything it files there is relied on.
  DirSyncs unsynced;
  Error made = mkdirAll(baseDir, baseMode, false, &unsynced);
  if (made) {
    (void)unsynced.flush();
    // Another user who made the directory first is why, not a fault of
    // this one's: say so, so that the caller can look elsewhere.
    struct stat st;
    if (::lstat(baseDir.c_str(), &st) == 0 &&
        !lite::isOwnDirectory(st, ::geteuid())) {
      return std::unexpected(checkOwnCacheDir(baseDir));
    }
    return std::unexpected(made);
  }
  // Looked at once made, through the descriptor that is used from now on:
  // another user may have made it first, or put another in its place. Its
  // parts are made below the descriptor.
  const unsigned uid = ::geteuid();
  auto opened = Dir::open(baseDir, O_PATH | O_NOFOLLOW);
  auto held = opened ? opened->stat("") : Result<struct stat>();
  if (!opened || !held || !lite::isOwnDirectory(*held, uid)) {
    (void)unsynced.flush();
    Error err = checkOwnCacheDir(baseDir);
    return std::unexpected(
        err ? err
            : newError<ForeignCacheDirError>(baseDir, "cannot examine it"));
  }
  Dir& dir = *opened;
  for (const char* part : {"bin", kContentDir, "tmp"}) {
    made = dir.mkdir(part, 0755);
    if (!made) {
      unsynced.add(kOwnDescriptors + std::to_string(dir.fd()));
      continue;
    }
    if (!hasErrno(made, EEXIST)) break;
    made = Error();
    if (auto st = dir.stat(part);
        st && !S_ISDIR(st->st_mode) && !S_ISLNK(st->st_mode)) {
      made = fileError("mkdir", dir.shown(part), ENOTDIR);
      break;
    }
  }
  if (made) {
    (void)unsynced.flush();
    return std::unexpected(made);
  }
  // The parts too, below the descriptor.
  for (const char* part : {"bin", kContentDir, "tmp"}) {
    auto st = dir.stat(part);
    if (st && lite::isOwnDirectory(*st, uid)) continue;
    (void)unsynced.flush();
    auto* sys = st ? nullptr : as<SysError>(st.error());
    return std::unexpected(newError<ForeignCacheDirError>(
        dir.shown(part), sys != nullptr ? sysErrorText(sys->code())
                         : st           ? notOwnReason(*st, uid)
                                        : st.error().message()));
  }
  auto root = CacheRoot::adopt(baseDir, dir.release());
  if (!root) {
    (void)unsynced.flush();
    return std::unexpected(root.error());
  }
  return std::make_unique<fsCache>(std::move(*root), std::move(unsynced));
}

std::string fsCache::linkedDigest(const std::string& name) const {
  if (!lite::isToolName(lite::Str(name.data(), name.size()))) return "";
  auto target = root_->dir().readlink("bin/" + name);
  if (!target) return "";
  if (lite::isContentLink(lite::Str(target->data(), target->size()))) {
    return target->substr(target->size() - lite::kDigestSize);
  }
  // An older launcher's link: the absolute path of this cache's content.
  const std::string digest = lastElement(*target);
  if (!isDigestText(digest) || (*target)[0] != '/') return "";
  auto content = absolutePath(contentPath(digest));
  if (!content || cleanPath(*target) != *content) return "";
  return digest;
}

namespace {

// execveat(2) of `rel` below the open directory `dirfd`, as the warm path
// does it (see there). A script's interpreter is given the file as
// /dev/fd/N, which stays open for it and for everything it starts: for a
// script (the first attempt fails with ENOENT) that is a read-only
// descriptor of the content file `content` alone, never the directory's.
// A kernel without execveat (before Linux 3.19; qemu's user mode before
// 8.0) is given the content as /proc/self/fd/N, open alike for a script
// (it starts with "#!") and closed at the exec for a binary.
Error execAt(int dirfd, const std::string& rel, const std::string& content,
             char* const* argv, char* const* envp) {
  long rc = lite::sys::execveat(dirfd, rel.c_str(), argv, envp, 0);
  if (rc != -ENOENT && rc != -ENOSYS) return sysError(static_cast<int>(-rc));
  const bool noExecveat = rc == -ENOSYS;
  const int fd =
      ::openat(dirfd, content.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return sysError(noExecveat ? errno : ENOENT);
  char head[2] = {};
  const bool script = !noExecveat || (::pread(fd, head, sizeof head, 0) == 2 &&
                                      head[0] == '#' && head[1] == '!');
  if (script) (void)lite::sys::setDescriptorFlags(fd, 0);
  if (noExecveat) {
    rc = lite::sys::execve((kOwnDescriptors + std::to_string(fd)).c_str(), argv,
                           envp);
  } else {
    rc = lite::sys::execveat(fd, "", argv, envp, AT_EMPTY_PATH);
  }
  ::close(fd);
  return sysError(static_cast<int>(-rc));
}

}  // namespace

Error fsCache::exec(const std::vector<std::string>& argv,
                    const std::vector<std::string>& envv) {
  if (argv.empty()) return sysError(EINVAL);
  const std::string& name = argv[0];
  if (!lite::isToolName(lite::Str(name.data(), name.size()))) {
    return sysError(ENOENT);
  }
  std::vector<char*> args = execVector(argv);
  std::vector<char*> env = execVector(envv);
  // Whatever this cache made and has not flushed yet (nothing, unless a
  // name was found linked before anything was filed) is durable before the
  // tool runs.
  (void)unsynced_->flush();
  // Only a link of the form made now is followed: it leads to content
  // below the open directory. An older launcher's absolute link would be
  // looked up anew from the root; it is replaced, and the content it names
  // run directly.
  const std::string rel = "bin/" + name;
  auto target = root_->dir().readlink(rel);
  if (!target) {
    // As the execution would have failed.
    auto* sys = as<SysError>(target.error());
    return sysError(sys != nullptr ? sys->code() : ENOENT);
  }
  if (lite::isContentLink(lite::Str(target->data(), target->size()))) {
    trace::line("exec " + linkPath(name));
    return execAt(
        root_->fd(), rel,
        contentRelPath(target->substr(target->size() - lite::kDigestSize)),
        args.data(), env.data());
  }
  const std::string digest = linkedDigest(name);
  if (digest.empty()) {
    trace::line("not running " + linkPath(name) + ": it leads to " + *target +
                ", outside the cache");
    return sysError(EACCES);
  }
  if (Error err = relinkName(name, digest)) {
    trace::line("cannot replace the link: " + err.message());
  }
  trace::line("exec " + contentPath(digest));
  return execAt(root_->fd(), contentRelPath(digest), contentRelPath(digest),
                args.data(), env.data());
}

std::optional<std::chrono::seconds> fsCache::indexAge() {
  auto st = root_->dir().stat(kCacheIndexFile, 0);
  if (!st) return std::nullopt;
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  return std::chrono::seconds(std::max<int64_t>(0, now.tv_sec - st->st_mtime));
}

IndexPtr fsCache::getIndex() {
  return readIndexFile(root_->at(kCacheIndexFile));
}

IndexPtr fsCache::getSignedIndex(const std::vector<PublicKey>& keys,
                                 SignatureLine* valid) {
  return readSignedIndexFile(root_->at(kCacheIndexFile),
                             root_->at(kCacheSignatureFile), keys,
                             indexMaxBytes(), valid);
}

Error fsCache::saveIndexSignature(const std::string& signatures,
                                  const SignatureLine&) {
  StringReader text(signatures);
  Error err = atomicSaveFrom(root_->at(kCacheSignatureFile), 0644, text,
                             unsynced_.get());
  Error flushed = unsynced_->flush();
  return root_->show(err ? err : flushed);
}

Result<IndexPtr> fsCache::updateIndex(Reader& stream) {
  auto index =
      updateIndexFile(root_->at(kCacheIndexFile), stream, unsynced_.get());
  // The new name, and the cache's own directories if they are new.
  Error flushed = unsynced_->flush();
  if (index && flushed) return std::unexpected(root_->show(flushed));
  if (!index) return std::unexpected(root_->show(index.error()));
  return index;
}

bool fsCache::hasByHash(const std::string& digest) {
  return isDigestText(digest) &&
         executable(root_->dir(), contentRelPath(digest));
}

bool fsCache::hasByName(const std::string& name) {
  // What exec would run.
  const std::string digest = linkedDigest(name);
  return !digest.empty() && executable(root_->dir(), contentRelPath(digest));
}

Error fsCache::linkNameToHash(const std::string& name,
                              const std::string& digest) {
  // A name with a "/" would place the link outside "bin".
  if (name.find('/') != std::string::npos) {
    return wrapError("invalid tool name " + quoteText(name), sysError(EINVAL));
  }
  return makeLink(root_->dir(), contentLinkTarget(digest), "bin/" + name,
                  *unsynced_);
}

Error fsCache::relinkName(const std::string& name, const std::string& digest) {
  if (name.find('/') != std::string::npos) {
    return wrapError("invalid tool name " + quoteText(name), sysError(EINVAL));
  }
  trace::line("link " + linkPath(name) + " -> " + contentLinkTarget(digest));
  return replaceLink(root_->dir(), contentLinkTarget(digest), "bin/" + name);
}

Result<std::unique_ptr<cacheSaver>> fsCache::save(
    const std::string& name, const std::string& expectedDigest) {
  return newSaver(name, expectedDigest, true);
}

Result<std::unique_ptr<cacheSaver>> fsCache::saveContent(
    const std::string& name, const std::string& expectedDigest) {
  return newSaver(name, expectedDigest, false);
}

bool fsCache::removeCorrupt(const std::string& name) {
  // The content file is named by its digest. Only content of this cache is
  // ever removed, not what a link made by someone else leads to.
  const std::string digest = linkedDigest(name);
  if (digest.empty()) return false;
  const Dir& dir = root_->dir();
  const std::string content = contentRelPath(digest);
  auto file = dir.openFile(content, O_RDONLY);
  if (!file) return false;
  auto got = sha256Of(*file);
  if (!got || *got == digest) return false;
  // Unless another launcher has put a fresh copy there meanwhile.
  struct stat hashed;
  auto now = dir.stat(content);
  if (::fstat(file->fd(), &hashed) != 0 || !now ||
      hashed.st_ino != now->st_ino || hashed.st_dev != now->st_dev) {
    return false;
  }
  return !dir.unlink(content);
}

Result<std::unique_ptr<cacheSaver>> fsCache::newSaver(
    const std::string& name, const std::string& expectedDigest, bool link) {
  std::string tmpDir = root_->at("tmp");
  if (name.find('/') != std::string::npos) {
    return std::unexpected(newError<FileError>(
        "createtemp", joinPath({baseDir_, "tmp"}) + "/" + name + "*", "",
        makeError("pattern contains path separator")));
  }
  // Errors while the download has no name of its own name its destination.
  auto file = NewFile::create(tmpDir, name, contentPath(expectedDigest));
  if (!file) return std::unexpected(root_->show(file.error()));
  return std::make_unique<fsCacheSaver>(std::move(*file), link ? name : "",
                                        root_, expectedDigest, unsynced_);
}

fsCacheSaver::fsCacheSaver(NewFile file, std::string destSymlinkName,
                           CacheRootPtr root, std::string expectedDigest,
                           std::shared_ptr<DirSyncs> unsynced)
    : file_(std::move(file)),
      destSymlinkName_(std::move(destSymlinkName)),
      root_(std::move(root)),
      hash_(std::make_unique<Sha256>()),
      expectedDigest_(std::move(expectedDigest)),
      unsynced_(unsynced ? std::move(unsynced) : std::make_shared<DirSyncs>()) {
}

fsCacheSaver::~fsCacheSaver() { Abandon(); }

WriteResult fsCacheSaver::Write(const char* data, size_t len) {
  if (state_ != State::kOpen) return {0, sysError(EINVAL)};
  written_ = true;
  bytes_ += static_cast<int64_t>(len);
  return relay_.write(data, len);
}

WriteResult fsCacheSaver::Sink::write(const char* data, size_t len) {
  if (hash_) {
    saver_.hash_->update(data, len);
    return {len, Error()};
  }
  WriteResult r = saver_.file_->write(data, len);
  r.err = saver_.root_->show(r.err);
  return r;
}

void fsCacheSaver::Abandon() {
  if (state_ != State::kOpen) return;
  // An unfinished download is of no use to anyone unless a later run may
  // continue it: nothing else of it stays, so that repeated cut-off
  // transfers do not fill the disk.
  // Bytes beyond the length the record gives cannot be continued.
  if (keeping_ && bytes_ < keepUpTo_) {
    (void)relay_.flush();
    relay_.stop();
    file_->keep();
  } else {
    relay_.stop();
    dropFile();
  }
  held_.reset();
  state_ = State::kAbandoned;
}

void fsCacheSaver::Discard() {
  if (state_ != State::kOpen) return;
  relay_.stop();
  dropFile();
  held_.reset();
  state_ = State::kAbandoned;
}

void fsCacheSaver::dropFile() {
  if (!keeping_) return file_->discard();
  file_->keep();
  removePartial();
}

Error fsCacheSaver::Finalize() {
  if (state_ != State::kOpen) return sysError(EINVAL);
  Error written = relay_.flush();
  relay_.stop();
  state_ = State::kFinished;
  if (written) {
    dropFile();
    held_.reset();
    return written;
  }
  std::string digest = hash_->hexDigest();
  hash_.reset();

  if (digest != expectedDigest_) {
    dropFile();
    held_.reset();
    return digestMismatch(expectedDigest_, digest);
  }
  const std::string contentRel = contentRelPath(digest);
  std::string content = root_->at(contentRel);
  // The directories that change here are flushed together below, once the
  // content is in place, and before a name leads to it.
  Error err = mkdirAll(parentPath(content), 0755, false, unsynced_.get());
  // The mode is set before the file appears: a content path that another
  // launcher is about to execute must never hold a file without execute
  // permission, not even for a moment while this one replaces it.
  if (!err) err = file_->chmod(0755);
  if (!err) {
    // A file already there is replaced (a download happens when it is not
    // executable); one that appears meanwhile is another launcher's
    // complete copy of the same bytes, and stays. The partial download is
    // placed through its descriptor (placeThroughDescriptor), still under
    // its lock: what gets the digest's name is the file hashed here.
    err = file_->place(content,
                       absent(root_->dir(), contentRel)
                           ? NewFile::Placing::kIfAbsent
                           : NewFile::Placing::kReplace,
                       unsynced_.get());
  }
  // The partial download is the content now, or of no further use: its
  // name goes before its lock, so that a saver that waited for the lock
  // finds the name gone.
  dropFile();
  held_.reset();
  Error flushed = unsynced_->flush();
  if (err) return root_->show(err);
  if (flushed) return root_->show(flushed);
  if (destSymlinkName_.empty()) return Error();
  return makeLink(root_->dir(), contentLinkTarget(digest),
                  "bin/" + destSymlinkName_, *unsynced_);
}

namespace {

// A record is small; anything larger is not one.
constexpr size_t kPartialRecordMaxBytes = 4096;
constexpr size_t kValidatorMaxBytes = 1024;
constexpr char kPartialRecordHead[] = "lumbrel partial 1\n";

// Whether `value` can stand on a line of a record and go back into the
// request that continues the download (sendableFieldValue).
bool isLineValue(std::string_view value) { return sendableFieldValue(value); }

// Opens the regular file `rel` below `dir` of this user for `flags`,
// without following a symbolic link or waiting on a FIFO, when it is this
// user's only name for it; `st` receives its status.
Result<File> openOwnFile(const Dir& dir, const std::string& rel, int flags,
                         struct stat& st) {
  auto file = dir.openFile(rel, flags | O_NOFOLLOW | O_NONBLOCK);
  if (!file) return file;
  if (::fstat(file->fd(), &st) != 0) {
    return std::unexpected(fileError("stat", file->path(), errno));
  }
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1) {
    return std::unexpected(fileError("open", file->path(), EPERM));
  }
  return file;
}

// Counts the first `size` bytes of `file` into `hash`.
Error hashPrefix(File& file, int64_t size, Sha256& hash) {
  std::string buf(256 * 1024, '\0');
  int64_t at = 0;
  while (at < size) {
    size_t want = static_cast<size_t>(
        std::min<int64_t>(size - at, static_cast<int64_t>(buf.size())));
    ssize_t n = ::pread(file.fd(), buf.data(), want, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fileError("read", file.path(), errno);
    if (n == 0) return errUnexpectedEOF();
    hash.update(buf.data(), static_cast<size_t>(n));
    at += n;
  }
  return Error();
}

}  // namespace

std::string partialDataName(const std::string& digest) {
  return digest + ".partial";
}

std::string partialRecordName(const std::string& digest) {
  return digest + ".resume";
}

std::string partialRecordText(const std::string& digest,
                              const PartialRecord& record) {
  if (record.length <= 0 || record.validator.empty() ||
      record.validator.size() > kValidatorMaxBytes ||
      !isLineValue(record.validator)) {
    return "";
  }
  return std::string(kPartialRecordHead) + "sha256 " + digest + "\nlength " +
         std::to_string(record.length) + "\n" +
         (record.etag ? "etag " : "last-modified ") + record.validator + "\n";
}

std::optional<PartialRecord> parsePartialRecord(std::string_view text,
                                                const std::string& digest) {
  const std::string_view whole = text;
  auto line = [&](std::string_view key) -> std::optional<std::string_view> {
    if (!text.starts_with(key)) return std::nullopt;
    size_t end = text.find('\n');
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view value = text.substr(key.size(), end - key.size());
    text.remove_prefix(end + 1);
    return value;
  };
  if (!line(kPartialRecordHead) || line("sha256 ") != digest) {
    return std::nullopt;
  }
  auto length = line("length ");
  if (!length) return std::nullopt;
  PartialRecord record;
  auto n = parseDecimal(*length, std::numeric_limits<int64_t>::max());
  if (!n || *n == 0) return std::nullopt;
  record.length = static_cast<int64_t>(*n);
  auto validator = line("etag ");
  if (!validator) {
    validator = line("last-modified ");
    record.etag = false;
  }
  if (!validator || !text.empty()) return std::nullopt;
  record.validator = std::string(*validator);
  // Exactly as partialRecordText writes it, or not a record.
  if (partialRecordText(digest, record) != whole) return std::nullopt;
  return record;
}

void fsCacheSaver::removePartial() {
  // A name that leads to another file by now is another saver's.
  const Dir& dir = root_->dir();
  if (held_ &&
      !namesFile(held_->fd(), dir, "tmp/" + partialDataName(expectedDigest_))) {
    return;
  }
  for (const std::string& name :
       {partialRecordName(expectedDigest_), partialDataName(expectedDigest_)}) {
    (void)dir.unlink("tmp/" + name);
  }
}

void fsCacheSaver::replaceFile(NewFile file) {
  file_->discard();
  file_.reset();
  file_.emplace(std::move(file));
}

void fsCacheSaver::keepPartial(const PartialRecord& record) {
  if (state_ != State::kOpen || written_ || keeping_) return;
  const std::string text = partialRecordText(expectedDigest_, record);
  if (text.empty()) return;
  auto notKept = [&](const std::string& why) {
    trace::line("not keeping the download for a later run: " + why);
  };
  const Dir& dir = root_->dir();
  const std::string tmpDir = root_->at("tmp");
  const std::string dataRel = "tmp/" + partialDataName(expectedDigest_);
  const std::string recordRel = "tmp/" + partialRecordName(expectedDigest_);
  if (int64_t bound = partialBound(dir, "tmp"); record.length > bound) {
    notKept(std::to_string(record.length) + " bytes, more than the " +
            std::to_string(bound) + " that may be kept");
    return;
  }
  const std::string dataPath = tmpDir + "/" + partialDataName(expectedDigest_);
  const std::string recordPath =
      root_->at("tmp/" + partialRecordName(expectedDigest_));
  // Another saver's partial download that it still writes (one whose turn
  // was taken from it) stays its own.
  if (auto other = lockIdleFile(dir, dataRel);
      !other && hasErrno(other.error(), EWOULDBLOCK)) {
    notKept("another process still writes the earlier one");
    return;
  }
  // The file is locked before it has the name, so that no other saver can
  // take it over meanwhile.
  auto file =
      NewFile::create(tmpDir, partialDataName(expectedDigest_) + "-", dataPath);
  if (!file) return notKept(root_->show(file.error()).message());
  auto lock = lockOpened(
      File::open(kOwnDescriptors + std::to_string(file->fd()), O_RDONLY));
  if (!lock) return notKept(root_->show(lock.error()).message());
  // The old record goes first, so that a record never describes other
  // bytes than those of the partial download beside it.
  if (Error err = dir.unlink(recordRel); err && !hasErrno(err, ENOENT)) {
    return;
  }
  if (Error err = file->nameAs(dataPath)) {
    return notKept(root_->show(err).message());
  }
  // Like the download itself, the record is not flushed: after a power
  // loss, a lost record leaves the bytes unused, and bytes that are lost
  // or damaged fail the digest check of the continued download, which then
  // starts over.
  Error err = atomicSave(recordPath, [&](NewFile& f) {
    f.withoutFlushes();
    return f.write(text.data(), text.size()).err;
  });
  if (err) {
    notKept(root_->show(err).message());
    file->keep();
    if (namesFile(lock->fd(), dir, dataRel)) (void)dir.unlink(dataRel);
    return;
  }
  file->placeThroughDescriptor();
  replaceFile(std::move(*file));
  held_ = std::move(*lock);
  keepUpTo_ = record.length;
  keeping_ = true;
}

std::optional<HeldPartial> fsCacheSaver::takePartial() {
  if (state_ != State::kOpen || written_ || keeping_) return std::nullopt;
  const Dir& dir = root_->dir();
  const std::string dataRel = "tmp/" + partialDataName(expectedDigest_);
  const std::string recordRel = "tmp/" + partialRecordName(expectedDigest_);
  auto drop = [&](const std::string& why) -> std::optional<HeldPartial> {
    if (!why.empty()) {
      trace::line("not continuing the earlier download: " + why);
    }
    removePartial();
    held_.reset();
    return std::nullopt;
  };
  // Taken only when no other saver holds it: one that still writes it
  // (whose turn was taken from it) may change any of its bytes later.
  auto lock = lockIdleFile(dir, dataRel);
  if (!lock && hasErrno(lock.error(), EWOULDBLOCK)) {
    trace::line(
        "not continuing the earlier download: another process "
        "still writes it");
    return std::nullopt;
  }
  // None, or not a file (a symbolic link): nothing to continue.
  if (!lock) return drop("");
  held_ = std::move(*lock);
  struct stat st;
  std::optional<PartialRecord> record;
  if (auto file = openOwnFile(dir, recordRel, O_RDONLY, st);
      file && st.st_size <= static_cast<off_t>(kPartialRecordMaxBytes)) {
    std::string text;
    auto ended = readUpTo(*file, kPartialRecordMaxBytes, text);
    if (ended && *ended) record = parsePartialRecord(text, expectedDigest_);
  }
  // Bytes without a record (or with a damaged one) cannot be continued.
  if (!record) return drop("");
  // The file locked is the one of that name, the user's, with no other
  // name (a hard link to a file elsewhere is not written through).
  if (::fstat(held_->fd(), &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_uid != ::geteuid() || st.st_nlink != 1 ||
      !namesFile(held_->fd(), dir, dataRel) || st.st_size <= 0 ||
      st.st_size >= record->length) {
    return drop("");
  }
  const int64_t size = st.st_size;
  // Bounded as a download that starts is, for what this run may add.
  if (record->length > kPartialMaxBytes ||
      record->length - size > halfFreeIn(dir, "tmp")) {
    return drop(std::to_string(record->length) +
                " bytes, more than may be "
                "kept");
  }
  // Opened anew for writing from the locked read-only descriptor: no *at
  // call opens a descriptor itself with other flags.
  auto data = File::open(kOwnDescriptors + std::to_string(held_->fd()), O_RDWR);
  if (!data) return drop(root_->show(data.error()).message());
  auto hash = std::make_unique<Sha256>();
  File own(data->release(), dir.shown(dataRel));
  Error err = hashPrefix(own, size, *hash);
  auto resumed = err ? Result<NewFile>(std::unexpected(err))
                     : NewFile::resume(std::move(own), size);
  if (!resumed) return drop(root_->show(resumed.error()).message());
  // Touched, so that cache maintenance sees a download under way.
  ::futimens(resumed->fd(), nullptr);
  ::utimensat(dir.fd(), recordRel.c_str(), nullptr, AT_SYMLINK_NOFOLLOW);
  resumed->placeThroughDescriptor();
  replaceFile(std::move(*resumed));
  hash_ = std::move(hash);
  bytes_ = size;
  keepUpTo_ = record->length;
  keeping_ = true;
  return HeldPartial{std::move(*record), size};
}

}  // namespace lumbrel

namespace lumbrel {
namespace {

// A validator file is small; anything larger is not one.
constexpr size_t kValidatorFileMaxBytes = 16 * 1024;

// Whether `value` can stand on a line of the validator file and go back
// into a conditional request (sendableFieldValue).
bool isFieldValue(const std::string& value) {
  return sendableFieldValue(value);
}

}  // namespace

// The validator file: "sha256 DIGEST" (of the index bytes it was given
// for), then "etag VALUE" and/or "last-modified VALUE", one per line.
std::optional<ValidatedIndex> fsCache::getValidatedIndex() {
  auto text =
      readSmallFile(root_->at(kCacheValidatorFile), kValidatorFileMaxBytes);
  if (!text) return std::nullopt;
  std::string digest;
  IndexValidator validator;
  std::string_view rest = *text;
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? "" : rest.substr(end + 1);
    size_t blank = line.find(' ');
    if (blank == std::string_view::npos) continue;
    std::string_view key = line.substr(0, blank);
    std::string value(line.substr(blank + 1));
    if (key == "sha256") digest = value;
    if (key == "etag") validator.etag = value;
    if (key == "last-modified") validator.lastModified = value;
  }
  if (!isDigestText(digest) ||
      (validator.etag.empty() && validator.lastModified.empty()) ||
      !isFieldValue(validator.etag) || !isFieldValue(validator.lastModified)) {
    return std::nullopt;
  }
  auto bytes = readSmallFile(root_->at(kCacheIndexFile), indexMaxBytes());
  if (!bytes || sha256Hex(*bytes) != digest) return std::nullopt;
  return ValidatedIndex{std::move(*bytes), std::move(validator)};
}

Error fsCache::saveIndexValidator(
    const std::optional<IndexValidator>& validator, const std::string& digest) {
  const std::string path = root_->at(kCacheValidatorFile);
  if (!validator ||
      (validator->etag.empty() && validator->lastModified.empty())) {
    Error err = root_->dir().unlink(kCacheValidatorFile);
    return hasErrno(err, ENOENT) ? Error() : err;
  }
  std::string text = "sha256 " + digest + "\n";
  if (!validator->etag.empty() && isFieldValue(validator->etag)) {
    text += "etag " + validator->etag + "\n";
  }
  if (!validator->lastModified.empty() &&
      isFieldValue(validator->lastModified)) {
    text += "last-modified " + validator->lastModified + "\n";
  }
  // The validator only spares a download. After a power loss, one that is
  // lost or cut short is ignored, or at worst answered with the whole
  // index, so it costs no flushes.
  return root_->show(atomicSave(path, [&](NewFile& file) {
    file.withoutFlushes();
    if (Error err = file.chmod(0644)) return err;
    return file.write(text.data(), text.size()).err;
  }));
}

}  // namespace lumbrel
