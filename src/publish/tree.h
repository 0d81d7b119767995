// File system operations of the publish directory. All system calls of the
// publishing tool are made here.
#pragma once

#include <stdint.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "index/index.h"

namespace lumbrel {

// Whether `path` names an existing directory.
bool isDirectory(const std::string& path);

// Whether `path` itself (not a link) is a regular file.
bool isRegularFile(const std::string& path);

// Creates `path` and its missing parents; each directory created here gets
// mode 0755 whatever the umask. Existing directories are left as they are.
Error makeDirs(const std::string& path);

// Takes an exclusive lock on the directory `dir`, waiting for other holders;
// the lock lasts as long as the returned File stays open.
Result<File> lockDirectory(const std::string& dir);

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

struct ToolFile {
  std::string digest;
  int64_t size = 0;
  // For an ELF executable that needs a program interpreter or shared
  // libraries: which ("interpreter /lib64/ld-linux-x86-64.so.2, libraries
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
};

// Checks that `path` is a regular file (a symbolic link to one is fine)
// with at least one execute permission bit, not empty, and either an ELF
// executable or a script that starts with "#!"; takes its digest and tells
// whether it is linked dynamically. Counts the bytes hashed in `read`, when
// not null.
Result<ToolFile> hashToolFile(const std::string& path,
                              std::atomic<uint64_t>* read = nullptr);

// What the dynamic section and program headers of the ELF image `head` (the
// start of a file of `size` bytes, read on demand by `readAt`) ask of the
// system at run time: "interpreter PATH" and "libraries A, B"; empty when
// nothing (a static executable), or when the image is not a 64-bit
// little-endian ELF file.
std::string dynamicNeeds(
    const std::function<std::string(uint64_t offset, size_t len)>& readAt,
    uint64_t size);

// What storeContent did.
enum class Stored {
  kPresent,   // the content was there already
  kStored,    // there was no content file
  kRepaired,  // a file with other bytes was there, and was replaced
};

// Stores the file `source` at `dest` (mode 0644, replaced whole, flushed to
// stable storage before it is renamed into place), unless a regular file
// with `tool.digest` is there already: a file of the right size is hashed
// before it is trusted. Fails, storing nothing, when the bytes copied do
// not have `tool.digest`. Counts the bytes read (of the file there, then
// of `source`) in `read`, when not null.
Result<Stored> storeContent(const std::string& source, const std::string& dest,
                            const ToolFile& tool,
                            std::atomic<uint64_t>* read = nullptr);

// The size of the regular file at `path` (following a symbolic link); -1
// when there is none.
int64_t fileSize(const std::string& path);

// pread(2) of up to `len` bytes at `offset` of `file`, retried when
// interrupted; returns the count read (0 at the end).
Result<size_t> preadFile(const File& file, uint64_t offset, char* buf,
                         size_t len);

// unlink(2).
Error removeFile(const std::string& path);

// rmdir(2), doing nothing when the directory is not empty.
Error removeEmptyDirectory(const std::string& path);

}  // namespace lumbrel
