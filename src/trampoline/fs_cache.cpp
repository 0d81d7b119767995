#include "trampoline/fs_cache.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fs.h"
#include "base/lite/location.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/random.h"
#include "trampoline/atomic.h"

namespace lumbrel {
namespace {

constexpr int kTempAttempts = 10000;

// The same test that the warm path makes before it runs a linked tool.
bool executable(const std::string& path) {
  return lite::isExecutable(path.c_str());
}

// A symbolic link at `path` whose target does not exist.
bool isDanglingLink(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return false;
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

int symlinkRetrying(const std::string& target, const std::string& link) {
  int rc;
  do {
    rc = ::symlinkat(target.c_str(), AT_FDCWD, link.c_str());
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? 0 : errno;
}

// Whether nothing is at `path` (not even a dangling link).
bool absent(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// Links `link` to the content file `target` (an absolute path). A link that
// already leads to executable content counts as made: another process got
// there first with the same tool. A dangling link is replaced, and so is one
// that another process removed (cache maintenance) after it was in the way.
Error makeLink(const std::string& target, const std::string& link) {
  int err = symlinkRetrying(target, link);
  if (err == EEXIST) {
    if (executable(link)) return Error();
    if (isDanglingLink(link) || absent(link)) return replaceLink(target, link);
  }
  if (err != 0) return fileError2("symlink", target, link, err);
  return Error();
}

}  // namespace

Error replaceLink(const std::string& target, const std::string& link) {
  std::string dir = parentPath(link);
  for (int i = 0; i < kTempAttempts; ++i) {
    std::string temp =
        joinPath({dir, ".link-" + std::to_string(randomU32())});
    int err = symlinkRetrying(target, temp);
    if (err == EEXIST) continue;
    if (err != 0) return fileError2("symlink", target, temp, err);
    if (::rename(temp.c_str(), link.c_str()) != 0) {
      err = errno;
      ::unlink(temp.c_str());
      return fileError2("rename", temp, link, err);
    }
    return Error();
  }
  return fileError2("symlink", target, link, EEXIST);
}

std::vector<char*> execVector(const std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (const std::string& s : strings) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

Error digestMismatch(const std::string& expected, const std::string& got) {
  return makeError("digest mismatch: expected sha256 " + expected + ", got " +
                   got);
}

std::string fsCache::contentPath(const std::string& digest) const {
  return joinPath({baseDir_, "sha256", digest.substr(0, 2), digest});
}

std::string fsCache::linkPath(const std::string& name) const {
  return joinPath({baseDir_, "bin", name});
}

Result<std::unique_ptr<fsCache>> newFSCache(const std::string& baseDir) {
  if (Error err = mkdirAll(joinPath({baseDir, "bin"}), 0755)) {
    return std::unexpected(err);
  }
  if (Error err = mkdirAll(joinPath({baseDir, "tmp"}), 0755)) {
    return std::unexpected(err);
  }
  return std::make_unique<fsCache>(baseDir);
}

Error fsCache::exec(const std::vector<std::string>& argv,
                    const std::vector<std::string>& envv) {
  if (argv.empty()) return sysError(EINVAL);
  std::vector<char*> args = execVector(argv);
  std::vector<char*> env = execVector(envv);
  std::string path = linkPath(argv[0]);
  ::execve(path.c_str(), args.data(), env.data());
  return sysError(errno);
}

IndexPtr fsCache::getIndex() {
  return readIndexFile(joinPath({baseDir_, "index"}));
}

Result<IndexPtr> fsCache::updateIndex(Reader& stream) {
  return updateIndexFile(joinPath({baseDir_, "index"}), stream);
}

bool fsCache::hasByHash(const std::string& digest) {
  return executable(contentPath(digest));
}

bool fsCache::hasByName(const std::string& name) {
  return executable(linkPath(name));
}

Error fsCache::linkNameToHash(const std::string& name,
                              const std::string& digest) {
  // A name with a "/" would place the link outside "bin".
  if (name.find('/') != std::string::npos) {
    return wrapError("invalid tool name " + quoteText(name), sysError(EINVAL));
  }
  auto target = absolutePath(contentPath(digest));
  if (!target) return target.error();
  return makeLink(*target, linkPath(name));
}

Result<std::unique_ptr<cacheSaver>> fsCache::save(
    const std::string& name, const std::string& expectedDigest) {
  return newSaver(name, expectedDigest, linkPath(name));
}

Result<std::unique_ptr<cacheSaver>> fsCache::saveContent(
    const std::string& name, const std::string& expectedDigest) {
  return newSaver(name, expectedDigest, "");
}

Result<std::unique_ptr<cacheSaver>> fsCache::newSaver(
    const std::string& name, const std::string& expectedDigest,
    const std::string& link) {
  std::string tmpDir = joinPath({baseDir_, "tmp"});
  if (name.find('/') != std::string::npos) {
    return std::unexpected(newError<FileError>(
        "createtemp", tmpDir + "/" + name + "*", "",
        makeError("pattern contains path separator")));
  }
  for (int i = 0;; ++i) {
    std::string temp = joinPath({tmpDir, name + std::to_string(randomU32())});
    auto file = File::open(temp, O_RDWR | O_CREAT | O_EXCL, 0600);
    if (file) {
      return std::make_unique<fsCacheSaver>(std::move(*file), temp, link,
                                            baseDir_, expectedDigest);
    }
    if (!hasErrno(file.error(), EEXIST) || i + 1 >= kTempAttempts) {
      return std::unexpected(file.error());
    }
  }
}

fsCacheSaver::fsCacheSaver(File file, std::string tempFileName,
                           std::string destSymlinkName, std::string baseDir,
                           std::string expectedDigest)
    : file(std::move(file)),
      tempFileName(std::move(tempFileName)),
      destSymlinkName(std::move(destSymlinkName)),
      baseDir(std::move(baseDir)),
      hash(std::make_unique<Sha256>()),
      expectedDigest(std::move(expectedDigest)) {}

fsCacheSaver::~fsCacheSaver() { Abandon(); }

WriteResult fsCacheSaver::Write(const char* data, size_t len) {
  if (state_ != State::kOpen || !file.isOpen()) return {0, sysError(EINVAL)};
  hash->update(data, len);
  return file.write(data, len);
}

void fsCacheSaver::Abandon() {
  if (state_ != State::kOpen) return;
  if (file.isOpen()) (void)file.close();
  // An unfinished download is of no use to anyone: remove it so that
  // repeated cut-off transfers do not fill the disk.
  ::unlink(tempFileName.c_str());
  state_ = State::kAbandoned;
}

Error fsCacheSaver::Finalize() {
  if (state_ != State::kOpen) return sysError(EINVAL);
  if (Error err = file.close()) return err;
  std::string digest = hash->hexDigest();
  hash.reset();
  state_ = State::kFinished;

  if (digest != expectedDigest) {
    ::unlink(tempFileName.c_str());
    return digestMismatch(expectedDigest, digest);
  }
  std::string content =
      joinPath({baseDir, "sha256", digest.substr(0, 2), digest});
  if (Error err = mkdirAll(parentPath(content), 0755)) return err;
  // The mode is set before the rename: a content path that another launcher
  // is about to execute must never hold a file without execute permission,
  // not even for a moment while this one replaces it.
  if (::chmod(tempFileName.c_str(), 0755) != 0) {
    return fileError("chmod", tempFileName, errno);
  }
  if (::rename(tempFileName.c_str(), content.c_str()) != 0) {
    return fileError2("rename", tempFileName, content, errno);
  }
  if (destSymlinkName.empty()) return Error();
  auto target = absolutePath(content);
  if (!target) return target.error();
  return makeLink(*target, destSymlinkName);
}

}  // namespace lumbrel
