// File system operations of the publish directory, over the general ones
// of base/fs.h.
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

// Removes the file at `path`, which was seen there under the directory
// lock: a file gone meanwhile is a failure too ("remove PATH: ...").
Error removeSeenFile(const std::string& path);

}  // namespace lumbrel
