#include "publish/tree.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/fs.h"
#include "base/path.h"
#include "base/sha256.h"
#include "cache/atomic.h"
#include "index/parse.h"

namespace lumbrel {
namespace {

constexpr mode_t kDirMode = 0755;
constexpr int kFileMode = 0644;

// Passes bytes on to another sink and hashes those it accepted.
class HashingWriter : public Writer {
 public:
  HashingWriter(Writer& sink, Sha256& hash) : sink_(sink), hash_(hash) {}
  WriteResult write(const char* buf, size_t len) override {
    WriteResult r = sink_.write(buf, len);
    hash_.update(buf, r.count);
    return r;
  }

 private:
  Writer& sink_;
  Sha256& hash_;
};

// Discards what it is given.
class NullWriter : public Writer {
 public:
  WriteResult write(const char*, size_t len) override { return {len, {}}; }
};

}  // namespace

bool isDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool isRegularFile(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Error makeDirs(const std::string& path) {
  // Exact mode: the directories must be readable by a server whatever the
  // umask.
  return mkdirAll(path, kDirMode, /*exactMode=*/true);
}

Result<File> lockDirectory(const std::string& dir) {
  auto file = File::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (!file) return file;
  while (::flock(file->fd(), LOCK_EX) != 0) {
    if (errno != EINTR) return std::unexpected(fileError("flock", dir, errno));
  }
  return file;
}

Result<LoadedIndex> loadIndex(const std::string& path) {
  auto file = File::open(path, O_RDONLY | O_CLOEXEC);
  if (!file) {
    if (hasErrno(file.error(), ENOENT)) return LoadedIndex{};
    return std::unexpected(file.error());
  }
  std::string bytes;
  auto ended = readUpTo(*file, indexMaxBytes(), bytes);
  if (!ended) return std::unexpected(ended.error());
  if (!*ended) {
    return std::unexpected(makeError(path +
                                     ": the existing index is larger than " +
                                     sizeLimitText(indexMaxBytes())));
  }
  StringReader reader(bytes);
  auto index = parseIndex(reader);
  if (!index) {
    return std::unexpected(
        annotate(path + ": the existing index does not decode", index.error()));
  }
  return LoadedIndex{std::move(*index), true, std::move(bytes)};
}

Error saveIndex(const std::string& path, const std::string& document) {
  if (Error err = makeDirs(parentPath(path))) return err;
  return atomicSaveWith(path, kFileMode, [&](Writer& sink) -> Error {
    WriteResult r = sink.write(document.data(), document.size());
    if (r.err) return r.err;
    return r.count == document.size() ? Error() : errShortWrite();
  });
}

Result<ToolFile> hashToolFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    return std::unexpected(fileError("stat", path, errno));
  }
  if (S_ISDIR(st.st_mode)) {
    return std::unexpected(makeError(path + ": is a directory, not a file"));
  }
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(makeError(path + ": not a regular file"));
  }
  if ((st.st_mode & 0111) == 0) {
    return std::unexpected(
        makeError(path + ": not executable (no execute permission bit set)"));
  }
  auto file = File::open(path, O_RDONLY | O_CLOEXEC);
  if (!file) return std::unexpected(file.error());
  Sha256 hash;
  NullWriter null;
  HashingWriter sink(null, hash);
  if (Error err = copyStream(*file, sink)) return std::unexpected(err);
  return ToolFile{hash.hexDigest(), static_cast<int64_t>(st.st_size)};
}

// Whether the regular file at `path` is `tool`, byte for byte; a file that
// cannot be read is not.
bool holdsTool(const std::string& path, const ToolFile& tool) {
  auto file = File::open(path, O_RDONLY | O_NOFOLLOW);
  if (!file) return false;
  struct stat st;
  if (::fstat(file->fd(), &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_size != tool.size) {
    return false;
  }
  auto digest = sha256Of(*file);
  return digest && *digest == tool.digest;
}

Result<Stored> storeContent(const std::string& source, const std::string& dest,
                            const ToolFile& tool) {
  struct stat st;
  const bool exists = ::lstat(dest.c_str(), &st) == 0;
  if (exists && holdsTool(dest, tool)) return Stored::kPresent;
  if (Error err = makeDirs(parentPath(dest))) return std::unexpected(err);
  auto file = File::open(source, O_RDONLY | O_CLOEXEC);
  if (!file) return std::unexpected(file.error());
  Error err = atomicSaveWith(dest, kFileMode, [&](Writer& sink) -> Error {
    Sha256 hash;
    HashingWriter hashing(sink, hash);
    if (Error err = copyStream(*file, hashing)) return err;
    if (hash.hexDigest() != tool.digest) {
      return makeError(source + ": changed while it was being published");
    }
    return Error();
  });
  if (err) return std::unexpected(err);
  return exists ? Stored::kRepaired : Stored::kStored;
}

Result<std::vector<std::string>> listDirectory(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    if (errno == ENOENT) return names;
    return std::unexpected(fileError("open", dir, errno));
  }
  for (;;) {
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (e == nullptr) break;
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return std::unexpected(fileError("readdirent", dir, err));
  std::sort(names.begin(), names.end());
  return names;
}

Error removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return fileError("remove", path, errno);
  return Error();
}

Error removeEmptyDirectory(const std::string& path) {
  if (::rmdir(path.c_str()) != 0) {
    if (errno == ENOTEMPTY || errno == EEXIST) return Error();
    return fileError("remove", path, errno);
  }
  return Error();
}

}  // namespace lumbrel
