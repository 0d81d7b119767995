// The publish directory, a tree that a static web server serves to the
// launcher:
//
//   linux-amd64/-index      the index document of a platform (base/layout.h)
//   linux-amd64/-index.sig  its signatures, when signing keys are given
//   linux-arm64/-index ...  the same for each other platform published
//   sha256/<ab>/<digest>    each executable once, named by its digest,
//                           shared by the platforms
//
// and beside the index and each executable, unless switched off, their
// compressed copies (FILE.gz, FILE.br; publish/compress.h). Files are
// written with mode 0644 and the directories made here with 0755, whatever
// the umask. Publishers of one directory take turns through an exclusive
// lock on it. Here: the paths and file names of the tree, its lock, and
// reading and writing its files.
#pragma once

#include <stdint.h>

#include <atomic>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "base/layout.h"
#include "index/index.h"
#include "publish/record.h"

namespace lumbrel {

// The location of the index document of `platform` below a publish
// directory.
std::string indexPath(const std::string& dir,
                      std::string_view platform = buildPlatform().name);

// The location of that index's signature file.
std::string signaturePath(const std::string& dir,
                          std::string_view platform = buildPlatform().name);

// The platforms that have an index in the publish directory `dir`.
std::vector<const Platform*> publishedPlatforms(const std::string& dir);

// The location of the content with `digest` below a publish directory.
std::string contentPath(const std::string& dir, const std::string& digest);

// Whether `name` is what writing the file `base` leaves behind when
// interrupted: `base`, "-" and a decimal number.
bool isTemporaryOf(std::string_view name, std::string_view base);

// The suffix of a compressed copy that `name` ends with after `base`
// characters, or null.
const char* copySuffixAt(std::string_view name, size_t base);

// The digest of the content that a file below sha256 belongs to: the
// content file itself, or one of its compressed copies. Empty for others.
std::string_view contentDigestOf(std::string_view name);

// Whether `name` is a leftover of a content file or of a copy: its name,
// "-" and a number.
bool isTemporaryContent(std::string_view name);

// Calls `visit` with each fan-out directory below `dir`'s content
// directory: its name, its path and the names in it. Fails with the first
// listing that fails, ending the walk.
Error forEachShard(const std::string& dir,
                   const std::function<void(
                       const std::string& shard, const std::string& shardDir,
                       const std::vector<std::string>& names)>& visit);

// Fails unless the publish directory `dir` is there.
Error checkPublishDir(const std::string& dir);

// Locks the existing publish directory `dir` against other publishers, for
// as long as the returned File stays open; fails when it is not there.
Result<File> lockPublishDir(const std::string& dir);

// Creates `path` and its missing parents; each directory created here gets
// mode 0755 whatever the umask. Existing directories are left as they are.
Error makeDirs(const std::string& path);

struct LoadedIndex {
  Index index;
  // False when there was no index file (the index is then empty).
  bool exists = false;
  // The file's exact bytes.
  std::string bytes;
};

// Reads and decodes the index file at `path`. A missing file gives an empty
// index; a file that cannot be read or does not decode is an error that
// names the path.
Result<LoadedIndex> loadIndex(const std::string& path);

// Replaces the index file at `path` with `document` (mode 0644). The
// signature file beside it is written the same way.
Error saveIndex(const std::string& path, const std::string& document);

// A publish directory locked by lockPublishDir, and its index.
struct LockedIndex {
  File lock;
  std::string path;  // of the index
  LoadedIndex loaded;
};

// Locks the publish directory `dir` and loads its index of `platform`.
// Fails when the index is missing, with the index's path followed by
// `missing` as the error, or when it does not load.
Result<LockedIndex> lockWithIndex(const std::string& dir,
                                  std::string_view platform,
                                  const char* missing);

struct ToolFile {
  std::string digest;
  int64_t size = 0;
  // For an ELF executable that needs a program interpreter or shared
  // libraries: which ("interpreter /lib64/ld-linux-x86-64.so.2; library
  // libc.so.6"); empty for a static executable or a script.
  std::string dynamic;
  // Whether it is an ELF executable (not a script).
  bool elf = false;
  // The ELF machine (e_machine) of an executable; 0 for a script.
  unsigned machine = 0;
  // For an ELF executable not of the 64-bit class in little-endian byte
  // order, as every platform's are: what it is instead ("32-bit",
  // "big-endian", "ELF class 3"); empty otherwise.
  std::string elfForm;
  // The file as it was opened, and when (for the publish record).
  StatStamp stamp;
  int64_t seenAtNs = 0;
};

// Checks that `path` (or what a symbolic link there leads to) is a tool
// file: a regular file with an execute permission bit, not empty, an ELF
// executable or a "#!" script; returns its digest and what it is. Counts
// the bytes hashed in `read`, when not null. With `record`, a file that it
// holds under its absolute path with the stamp it has now is not hashed:
// its digest is the one recorded.
Result<ToolFile> hashToolFile(const std::string& path,
                              std::atomic<uint64_t>* read = nullptr,
                              const PublishRecord* record = nullptr);

// What the ELF file of `size` bytes that `readAt` reads asks of the system
// at run time ("interpreter PATH; libraries A, B"); empty for a static
// executable, or a file that is no 64-bit little-endian ELF file.
std::string dynamicNeeds(
    const std::function<std::string(uint64_t offset, size_t len)>& readAt,
    uint64_t size);

// What storeContent did.
enum class Stored {
  kPresent,   // the content was there already
  kStored,    // there was no content file
  kRepaired,  // a file with other bytes was there, and was replaced
};

// Stores the file `source` at `dest` (mode 0644, replaced whole, flushed
// before it is renamed into place), unless a regular file with
// `tool.digest` is there already (hashed before it is trusted). Fails,
// storing nothing, when the bytes copied do not have `tool.digest`. Counts
// the bytes read in `read`, when not null. A file at `dest` that `record`
// (when not null) holds under `key` with its stamp and `tool.digest` is
// trusted without hashing.
Result<Stored> storeContent(const std::string& source, const std::string& dest,
                            const ToolFile& tool,
                            std::atomic<uint64_t>* read = nullptr,
                            const PublishRecord* record = nullptr,
                            const std::string& key = {});

// Removes the file at `path`, which was seen there under the directory
// lock: a file gone meanwhile is a failure too ("remove PATH: ...").
Error removeSeenFile(const std::string& path);

}  // namespace lumbrel
