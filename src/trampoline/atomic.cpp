#include "trampoline/atomic.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "base/fs.h"
#include "base/path.h"
#include "base/random.h"
#include "trampoline/index.h"

namespace lumbrel {
namespace {

// Names drawn before giving up on creating a temporary file.
constexpr int kTempAttempts = 10000;

// Creates a new file beside `path`, exclusively, mode 0600, named after
// `path`'s last element, "-" and a random number.
Result<File> createTemp(const std::string& path) {
  const std::string dir = parentPath(path);
  const std::string prefix = lastElement(path) + "-";
  Error last;
  for (int i = 0; i < kTempAttempts; ++i) {
    std::string name = joinPath({dir, prefix + std::to_string(randomU32())});
    auto file = File::open(name, O_RDWR | O_CREAT | O_EXCL, 0600);
    if (file) return file;
    if (!hasErrno(file.error(), EEXIST)) return file;
    last = file.error();
  }
  return std::unexpected(last);
}

// Renames `from` over `to`. rename(2) replaces a file by itself, so `to`
// never goes missing; an empty directory in the way is removed and the
// rename repeated.
Error replace(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) == 0) return Error();
  if (errno != EISDIR) return fileError2("rename", from, to, errno);
  if (::rmdir(to.c_str()) != 0) return fileError("rmdir", to, errno);
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return fileError2("rename", from, to, errno);
  }
  return Error();
}

// Copies a stream into the sink.
class CopySource {
 public:
  explicit CopySource(Reader& stream) : stream_(stream) {}
  Error operator()(Writer& sink) const { return copyStream(stream_, sink); }

 private:
  Reader& stream_;
};

}  // namespace

Error atomicSave(const std::string& path, const WriteOp& write) {
  if (Error err = mkdirAll(parentPath(path), 0755)) return err;
  auto temp = createTemp(path);
  if (!temp) return temp.error();
  const std::string tempPath = temp->path();
  Error result = write(*temp);
  bool renamed = false;
  if (!result) {
    result = replace(tempPath, path);
    renamed = !result;
  }
  if (temp->isOpen()) (void)temp->close();
  // Once renamed, the temporary name is free and may already belong to
  // another process's temporary file.
  if (!renamed) (void)::unlink(tempPath.c_str());
  return result;
}

Error atomicSaveWith(const std::string& path, int mode,
                     const ContentSource& source) {
  return atomicSave(path, [&](File& file) -> Error {
    // On the open file, so that the umask does not reduce the mode.
    if (Error err = file.chmod(mode)) return err;
    if (Error err = source(file)) return err;
    return file.close();
  });
}

Error atomicSaveFrom(const std::string& path, int mode, Reader& stream) {
  return atomicSaveWith(path, mode, CopySource(stream));
}

IndexPtr readIndexFile(const std::string& path) {
  auto file = File::open(path, O_RDONLY);
  if (!file) return nullptr;
  auto index = parseIndex(*file);
  (void)file->close();
  if (!index) return nullptr;
  return std::make_shared<const Index>(std::move(*index));
}

Result<IndexPtr> updateIndexFile(const std::string& path, Reader& stream) {
  if (Error err = atomicSaveFrom(path, 0644, stream)) {
    return std::unexpected(err);
  }
  IndexPtr index = readIndexFile(path);
  if (!index) {
    return std::unexpected(makeError("failed to parse downloaded index"));
  }
  return index;
}

}  // namespace lumbrel
