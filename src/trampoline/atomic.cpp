/*
 * Replaces files whole through a temporary file and a rename, and keeps the index file that way.
 * The saves are layered: the stream form wraps its reader in a source, the mode form turns a
 * source into a write operation, and atomicSave runs that operation between creating and placing
 * the file. Updating the index stores first and then decodes the stored file.
 */
#include "trampoline/atomic.h"

#include <fcntl.h>
#include <stdint.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "base/fs.h"
#include "base/path.h"
#include "trampoline/index.h"

namespace lumbrel {
namespace {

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
  const std::string dir = parentPath(path);
  if (Error err = mkdirAll(dir, 0755)) return err;
  auto file = NewFile::create(dir, lastElement(path) + "-", path);
  if (!file) return file.error();
  Error result = write(*file);
  // Placed only after a successful write, so a failed one leaves the old file at the destination.
  if (!result) result = file->place(path, NewFile::Placing::kReplace);
  file->discard();
  return result;
}

Error atomicSaveWith(const std::string& path, int mode,
                     const ContentSource& source) {
  return atomicSave(path, [&](NewFile& file) -> Error {
    // On the open file, so that the umask does not reduce the mode.
    if (Error err = file.chmod(mode)) return err;
    return source(file);
  });
}

Error atomicSaveFrom(const std::string& path, int mode, Reader& stream) {
  return atomicSaveWith(path, mode, CopySource(stream));
}

IndexPtr readIndexFile(const std::string& path, size_t maxBytes) {
  auto file = File::open(path, O_RDONLY);
  if (!file) return nullptr;
  struct stat st;
  if (::fstat(file->fd(), &st) != 0 ||
      static_cast<uint64_t>(st.st_size) > maxBytes) {
    return nullptr;
  }
  // The size check above holds only for that moment; the limit also covers a file that grows while
  // it is parsed.
  LimitReader limited(*file, maxBytes, makeError("index file grew"));
  auto index = parseIndex(limited);
  (void)file->close();
  if (!index) return nullptr;
  return std::make_shared<const Index>(std::move(*index));
}

Result<IndexPtr> updateIndexFile(const std::string& path, Reader& stream) {
  if (Error err = atomicSaveFrom(path, 0644, stream)) {
    return std::unexpected(err);
  }
  // Null stands for a failed open, an oversized file or a decode error alike.
  IndexPtr index = readIndexFile(path);
  if (!index) {
    return std::unexpected(makeError("failed to parse downloaded index"));
  }
  return index;
}

}  // namespace lumbrel
