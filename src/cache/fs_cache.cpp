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

// The same test that the warm path makes before it runs a linked tool
// (access(2) for the real user, following the link).
bool executable(const Dir& dir, const std::string& rel) {
  return dir.accessible(rel, X_OK);
}

}  // namespace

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

std::string lockFileRel(const std::string& what) {
  return "tmp/" + what + ".lock";
}

std::unique_ptr<DownloadTurn> fsCache::awaitTurn(
    const std::string& what, std::chrono::steady_clock::time_point deadline,
    const std::function<bool()>& waiting) {
  const std::string rel = lockFileRel(what);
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

std::vector<char*> execVector(const std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (const std::string& s : strings)
    out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

std::string fsCache::contentPath(const std::string& digest) const {
  return joinPath({baseDir_, contentRelPath(digest)});
}

std::string fsCache::linkPath(const std::string& name) const {
  return joinPath({baseDir_, "bin", name});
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
      unsynced.add(dir, "");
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
// 8.0) is given the content as /proc/self/fd/N, which stays open, as an
// emulator that runs a binary of another machine opens it again.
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
  // Run by its /proc/self/fd path, a binary of another machine is opened
  // again by its interpreter (qemu through binfmt_misc) after the exec:
  // the descriptor stays open for it too.
  if (script || noExecveat) (void)lite::sys::setDescriptorFlags(fd, 0);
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
  return readIndexFile(root_->dir(), kCacheIndexFile);
}

IndexPtr fsCache::getSignedIndex(const std::vector<PublicKey>& keys,
                                 SignatureLine* valid) {
  return readSignedIndexFile(root_->dir(), kCacheIndexFile, kCacheSignatureFile,
                             keys, indexMaxBytes(), valid);
}

Error fsCache::saveIndexSignature(const std::string& signatures,
                                  const SignatureLine&) {
  StringReader text(signatures);
  Error err = atomicSaveFrom(root_->dir(), kCacheSignatureFile, 0644, text,
                             unsynced_.get());
  Error flushed = unsynced_->flush();
  return err ? err : flushed;
}

Result<IndexPtr> fsCache::updateIndex(Reader& stream) {
  auto index =
      updateIndexFile(root_->dir(), kCacheIndexFile, stream, unsynced_.get());
  // The new name, and the cache's own directories if they are new.
  Error flushed = unsynced_->flush();
  if (index && flushed) return std::unexpected(flushed);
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
  if (name.find('/') != std::string::npos) {
    return std::unexpected(newError<FileError>(
        "createtemp", joinPath({baseDir_, "tmp"}) + "/" + name + "*", "",
        makeError("pattern contains path separator")));
  }
  // Errors while the download has no name of its own name its destination.
  auto file =
      NewFile::create(root_->dir(), "tmp", name, contentPath(expectedDigest));
  if (!file) return std::unexpected(file.error());
  return std::make_unique<fsCacheSaver>(std::move(*file), link ? name : "",
                                        root_, expectedDigest, unsynced_);
}

namespace {

// A validator file is small; anything larger is not one.
constexpr size_t kValidatorFileMaxBytes = 16 * 1024;

}  // namespace

// The validator file: "sha256 DIGEST" (of the index bytes it was given
// for), then "etag VALUE" and/or "last-modified VALUE", one per line.
std::optional<ValidatedIndex> fsCache::getValidatedIndex() {
  auto text =
      readSmallFile(root_->dir(), kCacheValidatorFile, kValidatorFileMaxBytes);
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
      !sendableFieldValue(validator.etag) ||
      !sendableFieldValue(validator.lastModified)) {
    return std::nullopt;
  }
  auto bytes = readSmallFile(root_->dir(), kCacheIndexFile, indexMaxBytes());
  if (!bytes || sha256Hex(*bytes) != digest) return std::nullopt;
  return ValidatedIndex{std::move(*bytes), std::move(validator)};
}

Error fsCache::saveIndexValidator(
    const std::optional<IndexValidator>& validator, const std::string& digest) {
  if (!validator ||
      (validator->etag.empty() && validator->lastModified.empty())) {
    Error err = root_->dir().unlink(kCacheValidatorFile);
    return hasErrno(err, ENOENT) ? Error() : err;
  }
  std::string text = "sha256 " + digest + "\n";
  if (!validator->etag.empty() && sendableFieldValue(validator->etag)) {
    text += "etag " + validator->etag + "\n";
  }
  if (!validator->lastModified.empty() &&
      sendableFieldValue(validator->lastModified)) {
    text += "last-modified " + validator->lastModified + "\n";
  }
  // The validator only spares a download. After a power loss, one that is
  // lost or cut short is ignored, or at worst answered with the whole
  // index, so it costs no flushes.
  return atomicSave(root_->dir(), kCacheValidatorFile, [&](NewFile& file) {
    file.withoutFlushes();
    if (Error err = file.chmod(0644)) return err;
    return file.write(text.data(), text.size()).err;
  });
}

}  // namespace lumbrel
