#include "cache/fs_cache.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string_view>

#include "base/fs.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/random.h"
#include "base/sha256.h"
#include "cache/atomic.h"
#include "index/parse.h"
#include "warm/location.h"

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
  return syncDirectory(parentPath(link));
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
    return syncDirectory(dir);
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

Error checkOwnCacheDir(const std::string& baseDir) {
  const unsigned uid = ::geteuid();
  std::string scratch(baseDir.size() + 16, '\0');
  bool complete;
  lite::DirState state =
      lite::checkCacheTree(lite::Str(baseDir.data(), baseDir.size()), uid,
                           scratch.data(), scratch.size(), &complete);
  if (state != lite::DirState::kRefused) return Error();
  std::string path = scratch.c_str();
  std::string reason = "cannot examine it";
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    reason = sysErrorText(errno);
  } else if (S_ISLNK(st.st_mode)) {
    reason = "a symbolic link";
  } else if (!S_ISDIR(st.st_mode)) {
    reason = "not a directory";
  } else if (st.st_uid != uid) {
    reason = "owned by another user";
  } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    reason = "writable by others";
  }
  return newError<ForeignCacheDirError>(path, reason);
}

Result<std::unique_ptr<fsCache>> newFSCache(const std::string& baseDir,
                                            int baseMode) {
  Error made = mkdirAll(baseDir, baseMode);
  if (!made) made = mkdirAll(joinPath({baseDir, "bin"}), 0755);
  if (!made) made = mkdirAll(joinPath({baseDir, "tmp"}), 0755);
  if (made) {
    // Another user who made the directory first is why, not a fault of
    // this one's: say so, so that the caller can look elsewhere.
    struct stat st;
    if (::lstat(baseDir.c_str(), &st) == 0 &&
        !lite::isOwnDirectory(st, ::geteuid())) {
      return std::unexpected(checkOwnCacheDir(baseDir));
    }
    return std::unexpected(made);
  }
  // Looked at once made: another user may have made it first.
  if (Error err = checkOwnCacheDir(baseDir)) return std::unexpected(err);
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

IndexPtr fsCache::getSignedIndex(const std::vector<PublicKey>& keys) {
  return readSignedIndexFile(joinPath({baseDir_, "index"}),
                             joinPath({baseDir_, "index.sig"}), keys);
}

Error fsCache::saveIndexSignature(const std::string& signatures) {
  StringReader text(signatures);
  return atomicSaveFrom(joinPath({baseDir_, "index.sig"}), 0644, text);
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

bool fsCache::removeCorrupt(const std::string& name) {
  if (name.find('/') != std::string::npos) return false;
  auto target = readLinkText(linkPath(name));
  if (!target) return false;
  // The content file is named by its digest. Only content of this cache is
  // ever removed, not what a link made by someone else leads to.
  const std::string digest = lastElement(*target);
  if (!isDigestText(digest)) return false;
  auto content = absolutePath(contentPath(digest));
  if (!content || cleanPath(*target) != *content) return false;
  auto file = File::open(*content, O_RDONLY);
  if (!file) return false;
  auto got = sha256Of(*file);
  if (!got || *got == digest) return false;
  // Unless another launcher has put a fresh copy there meanwhile.
  struct stat hashed, now;
  if (::fstat(file->fd(), &hashed) != 0 ||
      ::lstat(content->c_str(), &now) != 0 || hashed.st_ino != now.st_ino ||
      hashed.st_dev != now.st_dev) {
    return false;
  }
  return ::unlink(content->c_str()) == 0;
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
  // Errors while the download has no name of its own name its destination.
  auto file = NewFile::create(tmpDir, name, contentPath(expectedDigest));
  if (!file) return std::unexpected(file.error());
  return std::make_unique<fsCacheSaver>(std::move(*file), link, baseDir_,
                                        expectedDigest);
}

fsCacheSaver::fsCacheSaver(NewFile file, std::string destSymlinkName,
                           std::string baseDir, std::string expectedDigest)
    : file(std::move(file)),
      destSymlinkName(std::move(destSymlinkName)),
      baseDir(std::move(baseDir)),
      hash(std::make_unique<Sha256>()),
      expectedDigest(std::move(expectedDigest)) {}

fsCacheSaver::~fsCacheSaver() { Abandon(); }

WriteResult fsCacheSaver::Write(const char* data, size_t len) {
  if (state_ != State::kOpen) return {0, sysError(EINVAL)};
  hash->update(data, len);
  return file.write(data, len);
}

void fsCacheSaver::Abandon() {
  if (state_ != State::kOpen) return;
  // An unfinished download is of no use to anyone: nothing of it stays, so
  // that repeated cut-off transfers do not fill the disk.
  file.discard();
  state_ = State::kAbandoned;
}

Error fsCacheSaver::Finalize() {
  if (state_ != State::kOpen) return sysError(EINVAL);
  std::string digest = hash->hexDigest();
  hash.reset();
  state_ = State::kFinished;

  if (digest != expectedDigest) {
    file.discard();
    return digestMismatch(expectedDigest, digest);
  }
  std::string content =
      joinPath({baseDir, "sha256", digest.substr(0, 2), digest});
  Error err = mkdirAll(parentPath(content), 0755);
  // The mode is set before the file appears: a content path that another
  // launcher is about to execute must never hold a file without execute
  // permission, not even for a moment while this one replaces it.
  if (!err) err = file.chmod(0755);
  if (!err) {
    // A file already there is replaced (a download happens when it is not
    // executable); one that appears meanwhile is another launcher's
    // complete copy of the same bytes, and stays.
    err = file.place(content, absent(content) ? NewFile::Placing::kIfAbsent
                                              : NewFile::Placing::kReplace);
  }
  file.discard();
  if (err) return err;
  if (destSymlinkName.empty()) return Error();
  auto target = absolutePath(content);
  if (!target) return target.error();
  return makeLink(*target, destSymlinkName);
}

}  // namespace lumbrel

namespace lumbrel {
namespace {

// A validator file is small; anything larger is not one.
constexpr size_t kValidatorFileMaxBytes = 16 * 1024;

// The bytes of the file at `path` when it opens and holds at most
// `maxBytes`.
std::optional<std::string> readWholeFile(const std::string& path,
                                         size_t maxBytes) {
  auto file = File::open(path, O_RDONLY | O_CLOEXEC);
  if (!file) return std::nullopt;
  std::string bytes;
  auto ended = readUpTo(*file, maxBytes, bytes);
  if (!ended || !*ended) return std::nullopt;
  return bytes;
}

// Whether `value` can stand on a line of the validator file (and in a
// request header).
bool isFieldValue(const std::string& value) {
  for (char c : value) {
    if (c == '\n' || c == '\r' || c == '\0') return false;
  }
  return true;
}

}  // namespace

// The validator file: "sha256 DIGEST" (of the index bytes it was given
// for), then "etag VALUE" and/or "last-modified VALUE", one per line.
std::optional<ValidatedIndex> fsCache::getValidatedIndex() {
  auto text = readWholeFile(joinPath({baseDir_, "index.validator"}),
                            kValidatorFileMaxBytes);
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
      (validator.etag.empty() && validator.lastModified.empty())) {
    return std::nullopt;
  }
  auto bytes = readWholeFile(joinPath({baseDir_, "index"}), indexMaxBytes());
  if (!bytes || sha256Hex(*bytes) != digest) return std::nullopt;
  return ValidatedIndex{std::move(*bytes), std::move(validator)};
}

Error fsCache::saveIndexValidator(
    const std::optional<IndexValidator>& validator, const std::string& digest) {
  const std::string path = joinPath({baseDir_, "index.validator"});
  if (!validator || (validator->etag.empty() &&
                     validator->lastModified.empty())) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return fileError("remove", path, errno);
    }
    return Error();
  }
  std::string text = "sha256 " + digest + "\n";
  if (!validator->etag.empty() && isFieldValue(validator->etag)) {
    text += "etag " + validator->etag + "\n";
  }
  if (!validator->lastModified.empty() &&
      isFieldValue(validator->lastModified)) {
    text += "last-modified " + validator->lastModified + "\n";
  }
  StringReader reader(std::move(text));
  return atomicSaveFrom(path, 0644, reader);
}

}  // namespace lumbrel
