#include "base/atomic.h"

#include <string>

#include "base/fs.h"
#include "base/path.h"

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

Error atomicSave(const std::string& path, const WriteOp& write,
                 DirSyncs* unsynced) {
  const std::string dir = parentPath(path);
  if (Error err = mkdirAll(dir, 0755, false, unsynced)) return err;
  auto file = NewFile::create(dir, lastElement(path) + "-", path);
  if (!file) return file.error();
  Error result = write(*file);
  if (!result) {
    result = file->place(path, NewFile::Placing::kReplace, unsynced);
  }
  file->discard();
  return result;
}

Error atomicSaveWith(const std::string& path, int mode,
                     const ContentSource& source, DirSyncs* unsynced) {
  return atomicSave(
      path,
      [&](NewFile& file) -> Error {
        // On the open file, so that the umask does not reduce the mode.
        if (Error err = file.chmod(mode)) return err;
        return source(file);
      },
      unsynced);
}

Error atomicSaveFrom(const std::string& path, int mode, Reader& stream,
                     DirSyncs* unsynced) {
  return atomicSaveWith(path, mode, CopySource(stream), unsynced);
}

}  // namespace lumbrel
