// Replacement of a file as a whole, and the index file kept that way.
//
// A replacement writes a temporary file beside the destination, named after
// the destination's last element, "-" and a random decimal number, and
// renames it over the destination, so a reader sees the old file or the
// complete new one, never a part of it.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"
#include "base/io.h"
#include "trampoline/cache.h"

namespace lumbrel {

// Receives the open temporary file (created with mode 0600).
using WriteOp = std::function<Error(File& file)>;
// Writes the content into the sink.
using ContentSource = std::function<Error(Writer& sink)>;

// Creates the parent directory of `path` (with missing parents, mode 0755),
// creates the temporary file, runs `write` on it and renames it to `path`.
// A destination that is an empty directory is replaced. The temporary file
// is closed and removed on every way out. Failures (of creation, of
// `write`, of the rename) are returned unchanged; on any failure before the
// rename the previous file stays at `path`.
Error atomicSave(const std::string& path, const WriteOp& write);

// atomicSave with a write operation that sets the file's mode to `mode`
// (not reduced by the umask), runs `source` with the file as sink and closes
// the file, returning the first failure.
Error atomicSaveWith(const std::string& path, int mode,
                     const ContentSource& source);

// atomicSaveWith with a source that copies `stream` to its end; a read
// failure of the stream comes back unchanged.
Error atomicSaveFrom(const std::string& path, int mode, Reader& stream);

// Opens the index file at `path` and decodes it; none (nullptr) when it
// cannot be opened or does not decode. Never fails.
IndexPtr readIndexFile(const std::string& path);

// Stores `stream` as the index file at `path` (mode 0644, replaced whole)
// and decodes what was stored. A failure of the store comes back unchanged
// (a read failure of the stream exactly as the stream reported it); a stored
// document that does not decode gives "failed to parse downloaded index".
Result<IndexPtr> updateIndexFile(const std::string& path, Reader& stream);

}  // namespace lumbrel
