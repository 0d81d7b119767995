/*
 * Reads a stored index into a shared, immutable Index, and replaces the stored file. Unsigned
 * reads parse straight from an open descriptor; signed reads load the index into memory first, so
 * that the bytes checked are the bytes parsed. An update writes and decodes a new file inside the
 * atomicSave callback, and reports a failed store before a failed decode.
 */
#include "cache/index_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>

#include "base/atomic.h"
#include "base/fs.h"
#include "base/layout.h"
#include "index/parse.h"

namespace lumbrel {
namespace {

// Reads an open file from its start without moving its offset.
class FileReader : public Reader {
 public:
  FileReader(int fd, const std::string& path) : fd_(fd), path_(path) {}
  Result<size_t> read(char* buf, size_t len) override {
    for (;;) {
      // Copying the stream in leaves the descriptor's own offset at the end of the data, so the
      // position is given explicitly, from 0.
      ssize_t n = ::pread(fd_, buf, len, offset_);
      if (n >= 0) {
        offset_ += n;
        return static_cast<size_t>(n);
      }
      // An interrupted call has read nothing and offset_ is unchanged, so the retry asks for the
      // same range.
      if (errno != EINTR) {
        return std::unexpected(fileError("read", path_, errno));
      }
    }
  }

 private:
  int fd_;
  // Held by reference: the string must outlive the reader.
  const std::string& path_;
  off_t offset_ = 0;
};

}  // namespace

namespace {

// The index that the open `file` holds (see readIndexFile).
IndexPtr readOpenIndexFile(Result<File> file, size_t maxBytes) {
  if (!file) return nullptr;
  struct stat st;
  // A file of exactly maxBytes passes.
  if (::fstat(file->fd(), &st) != 0 ||
      static_cast<uint64_t>(st.st_size) > maxBytes) {
    return nullptr;
  }
  // The file can grow after fstat, so the limit is enforced again on the bytes read.
  LimitReader limited(*file, maxBytes, makeError("index file grew"));
  auto index = parseIndex(limited, static_cast<size_t>(st.st_size));
  (void)file->close();
  if (!index) return nullptr;
  return std::make_shared<const Index>(std::move(*index));
}

// The index in `bytes` when `signatures` hold a valid signature of them
// (see readSignedIndexFile).
IndexPtr signedIndex(std::optional<std::string> bytes,
                     const std::optional<std::string>& signatures,
                     const std::vector<PublicKey>& keys, SignatureLine* valid) {
  // The signature is checked for the index's path as well as its bytes, so one made for another
  // platform's index gives none.
  if (!bytes || !signatures ||
      checkIndexSignature(*bytes, indexRelPath(), *signatures, keys, valid) !=
          SignatureVerdict::kValid) {
    return nullptr;
  }
  // Taken before the move below, which leaves the string's length unspecified.
  const size_t size = bytes->size();
  StringReader reader(std::move(*bytes));
  auto index = parseIndex(reader, size);
  if (!index) return nullptr;
  return std::make_shared<const Index>(std::move(*index));
}

}  // namespace

IndexPtr readIndexFile(const std::string& path, size_t maxBytes) {
  return readOpenIndexFile(File::open(path, O_RDONLY), maxBytes);
}

IndexPtr readIndexFile(const Dir& dir, const std::string& rel,
                       size_t maxBytes) {
  return readOpenIndexFile(dir.openFile(rel, O_RDONLY), maxBytes);
}

IndexPtr readSignedIndexFile(const std::string& path,
                             const std::string& signaturePath,
                             const std::vector<PublicKey>& keys,
                             size_t maxBytes, SignatureLine* valid) {
  auto bytes = readSmallFile(path, maxBytes);
  if (!bytes) return nullptr;
  // If the index is replaced between the two reads, the signature must still cover the bytes
  // already held, or the result is none.
  return signedIndex(std::move(bytes),
                     readSmallFile(signaturePath, kSignatureFileMaxBytes), keys,
                     valid);
}

IndexPtr readSignedIndexFile(const Dir& dir, const std::string& rel,
                             const std::string& signatureRel,
                             const std::vector<PublicKey>& keys,
                             size_t maxBytes, SignatureLine* valid) {
  auto bytes = readSmallFile(dir, rel, maxBytes);
  if (!bytes) return nullptr;
  return signedIndex(std::move(bytes),
                     readSmallFile(dir, signatureRel, kSignatureFileMaxBytes),
                     keys, valid);
}

Result<IndexPtr> updateIndexFile(const std::string& path, Reader& stream,
                                 DirSyncs* unsynced) {
  return updateIndexFile(Dir::cwd(), path, stream, unsynced);
}

Result<IndexPtr> updateIndexFile(const Dir& dir, const std::string& rel,
                                 Reader& stream, DirSyncs* unsynced) {
  // Stays empty when the callback fails before parsing.
  std::optional<Result<Index>> decoded;
  Error err = atomicSave(
      dir, rel,
      [&](NewFile& file) -> Error {
        // An explicit chmod is not narrowed by the process's umask.
        if (Error err = file.chmod(0644)) return err;
        if (Error err = copyStream(stream, file)) return err;
        // What this process stores is what it decodes, whatever other
        // processes do to the index file once it is in place.
        FileReader stored(file.fd(), file.path());
        // A parse failure is kept here, not returned, so the document is still stored:
        // {"Version":2} replaces the old index and the caller gets the error below.
        decoded = parseIndex(stored);
        return Error();
      },
      unsynced);
  // Comes first because the store can fail after a successful decode.
  if (err) return std::unexpected(err);
  if (!decoded || !*decoded) {
    return std::unexpected(makeError("failed to parse downloaded index"));
  }
  return std::make_shared<const Index>(std::move(**decoded));
}

}  // namespace lumbrel
