// The index file of a cache: read whole, checked against its signature,
// and replaced whole (base/atomic.h).
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/fs.h"
#include "base/io.h"
#include "cache/cache.h"
#include "index/parse.h"
#include "index/signature.h"

namespace lumbrel {

// Opens the index file at `path` and decodes it; none (nullptr) when it
// cannot be opened, is larger than `maxBytes` or does not decode. Never
// fails.
IndexPtr readIndexFile(const std::string& path,
                       size_t maxBytes = indexMaxBytes());

// readIndexFile for an index that must be signed: none unless the
// signature file at `signaturePath` (at most kSignatureFileMaxBytes) holds
// a valid signature of the index file's exact bytes, as this build's
// platform's index (indexRelPath), by one of `keys`.
// Never fails. `valid`, when not null, receives the valid line.
IndexPtr readSignedIndexFile(const std::string& path,
                             const std::string& signaturePath,
                             const std::vector<PublicKey>& keys,
                             size_t maxBytes = indexMaxBytes(),
                             SignatureLine* valid = nullptr);

// readIndexFile and readSignedIndexFile of the files `rel` (and
// `signatureRel`) below `dir`.
IndexPtr readIndexFile(const Dir& dir, const std::string& rel,
                       size_t maxBytes = indexMaxBytes());
IndexPtr readSignedIndexFile(const Dir& dir, const std::string& rel,
                             const std::string& signatureRel,
                             const std::vector<PublicKey>& keys,
                             size_t maxBytes = indexMaxBytes(),
                             SignatureLine* valid = nullptr);

// Stores `stream` as the index file at `path` (mode 0644, replaced whole)
// and decodes what it stored (not what another process may have put there
// since). A failure of the store comes back unchanged
// (a read failure of the stream exactly as the stream reported it); a stored
// document that does not decode gives "failed to parse downloaded index".
// `unsynced` as for atomicSave.
Result<IndexPtr> updateIndexFile(const std::string& path, Reader& stream,
                                 DirSyncs* unsynced = nullptr);
// updateIndexFile of the file `rel` below `dir` (atomicSave of a Dir).
Result<IndexPtr> updateIndexFile(const Dir& dir, const std::string& rel,
                                 Reader& stream, DirSyncs* unsynced = nullptr);

}  // namespace lumbrel
