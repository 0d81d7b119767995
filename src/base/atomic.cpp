/*
 * Saves a file by filling a new one in the destination's directory and then placing it over the
 * destination. The path forms delegate to the Dir forms with the current directory. There a stream
 * becomes a content source, a source becomes a write operation, and the write operation runs in
 * atomicSave, the one place that creates, places and discards the new file.
 */
#include "base/atomic.h"

#include <string>

#include "base/fs.h"
#include "base/path.h"

namespace lumbrel {
namespace {

// Copies a stream into the sink.
class CopySource {
 public:
  // Holds a reference, so the stream must outlive the save; a second run would go on from where
  // the first stopped.
  explicit CopySource(Reader& stream) : stream_(stream) {}
  Error operator()(Writer& sink) const { return copyStream(stream_, sink); }

 private:
  Reader& stream_;
};

}  // namespace

Error atomicSave(const std::string& path, const WriteOp& write,
                 DirSyncs* unsynced) {
  return atomicSave(Dir::cwd(), path, write, unsynced);
}

Error atomicSaveWith(const std::string& path, int mode,
                     const ContentSource& source, DirSyncs* unsynced) {
  return atomicSaveWith(Dir::cwd(), path, mode, source, unsynced);
}

Error atomicSaveFrom(const std::string& path, int mode, Reader& stream,
                     DirSyncs* unsynced) {
  return atomicSaveFrom(Dir::cwd(), path, mode, stream, unsynced);
}

Error atomicSave(const Dir& dir, const std::string& rel, const WriteOp& write,
                 DirSyncs* unsynced) {
  const std::string parent = parentPath(rel);
  if (Error err = mkdirAll(dir, parent, 0755, false, unsynced)) return err;
  auto file =
      NewFile::create(dir, parent, lastElement(rel) + "-", dir.shown(rel));
  if (!file) return file.error();
  Error result = write(*file);
  if (!result) {
    result = file->place(dir, rel, NewFile::Placing::kReplace, unsynced);
  }
  // Reached with or without a failure above; the result stays that of the write or the placing.
  file->discard();
  return result;
}

Error atomicSaveWith(const Dir& dir, const std::string& rel, int mode,
                     const ContentSource& source, DirSyncs* unsynced) {
  return atomicSave(
      dir, rel,
      [&](NewFile& file) -> Error {
        // On the open file, so that the umask does not reduce the mode.
        if (Error err = file.chmod(mode)) return err;
        return source(file);
      },
      unsynced);
}

Error atomicSaveFrom(const Dir& dir, const std::string& rel, int mode,
                     Reader& stream, DirSyncs* unsynced) {
  return atomicSaveWith(dir, rel, mode, CopySource(stream), unsynced);
}

}  // namespace lumbrel
