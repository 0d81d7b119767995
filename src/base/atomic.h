// Replacement of a file as a whole.
//
// A replacement writes a new file in the destination's directory, flushes
// it to stable storage and renames it over the destination, so a reader
// sees the old file or the complete new one, never a part of it, and so
// does a reader after a power loss. The new file has no name while it is
// written where the file system allows (nothing is left behind when the
// process dies); it gets a temporary name for the rename, and everywhere
// else from the start: the destination's last element, "-" and a random
// decimal number.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"
#include "base/fs.h"
#include "base/io.h"

namespace lumbrel {

// Receives the open new file (created with mode 0600).
using WriteOp = std::function<Error(NewFile& file)>;
// Writes the content into the sink.
using ContentSource = std::function<Error(Writer& sink)>;

// Creates the parent directory of `path` (with missing parents, mode 0755),
// creates the new file, runs `write` on it and puts it at `path` (flushed,
// see above). A destination that is an empty directory is replaced. The new
// file is closed and removed on every way out. Failures (of creation, of
// `write`, of the flush, of the rename) are returned unchanged; on any
// failure before the rename the previous file stays at `path`. With
// `unsynced`, the directories whose entries changed (the new file's, and
// those holding new directories) are added there unflushed, for the caller
// to flush before the file is relied on (see DirSyncs).
Error atomicSave(const std::string& path, const WriteOp& write,
                 DirSyncs* unsynced = nullptr);

// atomicSave with a write operation that sets the file's mode to `mode`
// (not reduced by the umask) and runs `source` with the file as sink,
// returning the first failure.
Error atomicSaveWith(const std::string& path, int mode,
                     const ContentSource& source, DirSyncs* unsynced = nullptr);

// atomicSaveWith with a source that copies `stream` to its end; a read
// failure of the stream comes back unchanged.
Error atomicSaveFrom(const std::string& path, int mode, Reader& stream,
                     DirSyncs* unsynced = nullptr);

// The forms of the three above for the file `rel` below the directory
// `dir`: the parent directories missing below `dir`, the new file and the
// rename are made there (the *at calls), whatever the path of `dir` leads
// to by then; messages show names as Dir::shown does.
Error atomicSave(const Dir& dir, const std::string& rel, const WriteOp& write,
                 DirSyncs* unsynced = nullptr);
Error atomicSaveWith(const Dir& dir, const std::string& rel, int mode,
                     const ContentSource& source, DirSyncs* unsynced = nullptr);
Error atomicSaveFrom(const Dir& dir, const std::string& rel, int mode,
                     Reader& stream, DirSyncs* unsynced = nullptr);

}  // namespace lumbrel
