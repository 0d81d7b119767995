/*
 * Checks, hashes and stores tool files in a publish directory, loads and saves its indexes, and
 * builds and recognises the names used in it. A tool goes through hashToolFile first, which yields
 * its digest, size and stamp; storeContent then copies the source and compares the copied bytes
 * with that digest. Both take a digest from a publish record instead of reading a file when its
 * stamp matches. The functions that write take no lock themselves: the File from lockPublishDir,
 * or the one inside LockedIndex, has to stay open around them wherever publishers must take turns.
 */
#include "publish/tree.h"

#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "base/atomic.h"
#include "base/fs.h"
#include "base/io.h"
#include "base/path.h"
#include "base/sha256.h"
#include "base/trace.h"
#include "index/parse.h"
#include "publish/compress.h"

namespace lumbrel {
namespace {

constexpr mode_t kDirMode = 0755;
constexpr int kFileMode = 0644;

}  // namespace

Error makeDirs(const std::string& path) {
  // Exact mode: the directories must be readable by a server whatever the
  // umask.
  return mkdirAll(path, kDirMode, /*exactMode=*/true);
}

Result<LoadedIndex> loadIndex(const std::string& path) {
  auto file = File::open(path, O_RDONLY | O_CLOEXEC);
  if (!file) {
    // Only a missing file counts as an empty index. Any other failure to open stays an error,
    // since a caller that took an unreadable index for an empty one could publish over its
    // entries.
    if (hasErrno(file.error(), ENOENT)) return LoadedIndex{};
    return std::unexpected(file.error());
  }
  std::string bytes;
  auto ended = readUpTo(*file, indexMaxBytes(), bytes);
  if (!ended) return std::unexpected(ended.error());
  // False here means that the file goes on past the limit, so the bytes are only a part of the
  // document and are not parsed.
  if (!*ended) {
    return std::unexpected(makeError(path +
                                     ": the existing index is larger than " +
                                     sizeLimitText(indexMaxBytes())));
  }
  StringReader reader(bytes);
  auto index = parseIndex(reader);
  if (!index) {
    return std::unexpected(
        annotate(path + ": the existing index does not decode", index.error()));
  }
  // The bytes are moved only now because the reader worked on them until parsing was done. They
  // are kept because verifyPublished hashes them and checks signatures over them, which needs the
  // file exactly as it was.
  return LoadedIndex{std::move(*index), true, std::move(bytes)};
}

Error saveIndex(const std::string& path, const std::string& document) {
  if (Error err = makeDirs(parentPath(path))) return err;
  return atomicSaveWith(path, kFileMode, [&](Writer& sink) -> Error {
    WriteResult r = sink.write(document.data(), document.size());
    if (r.err) return r.err;
    // A short count without an error is still a failure; otherwise a cut-off document would be put
    // in place as the index.
    return r.count == document.size() ? Error() : errShortWrite();
  });
}

Result<ToolFile> hashToolFile(const std::string& path,
                              std::atomic<uint64_t>* read,
                              const PublishRecord* record) {
  struct stat st;
  // The type is looked up by path before the open, because opening a FIFO for reading would wait
  // for a writer.
  if (::stat(path.c_str(), &st) != 0) {
    return std::unexpected(fileError("stat", path, errno));
  }
  if (S_ISDIR(st.st_mode)) {
    return std::unexpected(makeError(path + ": is a directory, not a file"));
  }
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(makeError(path + ": not a regular file"));
  }
  // One execute bit for owner, group or others is enough: 0744 & 0111 leaves 0100 and passes, 0644
  // leaves 0 and is refused.
  if ((st.st_mode & 0111) == 0) {
    return std::unexpected(
        makeError(path + ": not executable (no execute permission bit set)"));
  }
  if (st.st_size == 0) {
    return std::unexpected(makeError(path + ": is empty"));
  }
  auto file = File::open(path, O_RDONLY | O_CLOEXEC);
  if (!file) return std::unexpected(file.error());
  const int fd = file->fd();
  // What is hashed is what was opened: its stamp is taken from the open
  // file, before its bytes are read, so that a change while it is read
  // gives it other times than those recorded.
  const int64_t seenAt = recordClockNs();
  if (::fstat(fd, &st) != 0) {
    return std::unexpected(fileError("stat", path, errno));
  }
  // pread does not move the file offset, so the hashing further down still starts at the first
  // byte. A failed read and the end of the file both give a shorter string, so users of this have
  // to check the length they get.
  auto readAt = [fd](uint64_t offset, size_t len) {
    std::string bytes(len, '\0');
    ssize_t n = ::pread(fd, bytes.data(), len, static_cast<off_t>(offset));
    bytes.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return bytes;
  };
  // Twenty bytes: the 16 of e_ident, then e_type and e_machine with two each. These lie at the
  // same offsets in 32-bit and 64-bit files, so the class need not be known yet.
  const std::string head = readAt(0, EI_NIDENT + 4);
  const bool elf = head.starts_with(ELFMAG);
  if (!elf && !head.starts_with("#!")) {
    return std::unexpected(makeError(
        path + ": neither an ELF executable nor a script starting with #!"));
  }
  uint16_t machine = 0;
  std::string form;
  if (elf) {
    // Stays 0 (ET_NONE) when the file ends before both fields, so that a cut-off ELF header is
    // refused by the type check below.
    uint16_t type = 0;
    if (head.size() == EI_NIDENT + 4) {
      // In the file's own byte order.
      const bool big = head[EI_DATA] == ELFDATA2MSB;
      // The bytes 3E 00 in a little-endian file and 00 3E in a big-endian one both give 62. The
      // cast to uint8_t matters where char is signed: a byte such as B7 would otherwise turn
      // negative and spoil the combined value.
      auto half = [&](size_t at) {
        auto b = [&](size_t i) { return static_cast<uint8_t>(head[at + i]); };
        return static_cast<uint16_t>(big ? b(0) << 8 | b(1) : b(1) << 8 | b(0));
      };
      type = half(EI_NIDENT);
      machine = half(EI_NIDENT + 2);
      const int cls = static_cast<uint8_t>(head[EI_CLASS]);
      const int data = static_cast<uint8_t>(head[EI_DATA]);
      if (cls == ELFCLASS32) {
        form = "32-bit";
      } else if (cls != ELFCLASS64) {
        form = "ELF class " + std::to_string(cls);
      }
      // The parts are joined, so a 32-bit big-endian file gives "32-bit, big-endian". A 64-bit
      // little-endian file passes both tests and leaves the form empty.
      if (data != ELFDATA2LSB) {
        form += std::string(form.empty() ? "" : ", ") +
                (big ? "big-endian" : "byte order " + std::to_string(data));
      }
    }
    // ET_DYN is accepted beside ET_EXEC because position-independent executables carry that type.
    if (type != ET_EXEC && type != ET_DYN) {
      return std::unexpected(makeError(
          path + ": an ELF file, but not an executable (an object file?)"));
    }
  }
  ToolFile tool;
  tool.size = static_cast<int64_t>(st.st_size);
  tool.elf = elf;
  tool.machine = machine;
  tool.elfForm = form;
  if (elf) tool.dynamic = dynamicNeeds(readAt, tool.size);
  tool.stamp = stampOf(st);
  tool.seenAtNs = seenAt;
  // A record spares only the hashing; the checks above have run by now. When the absolute path
  // cannot be found or the record has no digest for this stamp, the file is hashed as usual. On a
  // hit `read` is left as it was.
  if (record != nullptr) {
    auto key = absolutePath(path);
    auto digest = key ? record->digestOf(*key, tool.stamp) : std::nullopt;
    if (digest) {
      trace::line("publish: " + path + ": digest from the record");
      tool.digest = *digest;
      return tool;
    }
  }
  trace::line("publish: hashing " + path);
  Sha256 hash;
  // The bytes are wanted only for the hash, so the stream is copied into a writer that drops them.
  NullWriter null;
  HashingWriter sink(null, hash);
  CountingReader counted(*file, read);
  if (Error err = copyStream(counted, sink)) return std::unexpected(err);
  tool.digest = hash.hexDigest();
  return tool;
}

namespace {

template <typename T>
bool readRecord(const std::function<std::string(uint64_t, size_t)>& readAt,
                uint64_t offset, T& out) {
  // A short read returns false and leaves `out` untouched. The bytes are copied rather than cast,
  // because string data need not be aligned for T.
  std::string bytes = readAt(offset, sizeof(T));
  if (bytes.size() != sizeof(T)) return false;
  std::memcpy(&out, bytes.data(), sizeof(T));
  return true;
}

// The text that ends at the first NUL from `offset`, at most 4096 bytes.
std::string readText(const std::function<std::string(uint64_t, size_t)>& readAt,
                     uint64_t offset) {
  std::string bytes = readAt(offset, 4096);
  // Without a NUL, find gives npos and the whole piece is kept; a failed read gives an empty text.
  return bytes.substr(0, bytes.find('\0'));
}

}  // namespace

// Goes through the program headers for the interpreter, the loaded segments and the dynamic
// section, then turns the library entries of that section into names. A read that falls short ends
// the loop it happens in, so a damaged file yields what was gathered until then instead of an
// error.
std::string dynamicNeeds(
    const std::function<std::string(uint64_t, size_t)>& readAt, uint64_t size) {
  Elf64_Ehdr eh;
  // The loop below steps by sizeof(Elf64_Phdr), so a file that states another entry size cannot be
  // walked and gives an empty text.
  if (!readRecord(readAt, 0, eh) || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) ||
      eh.e_ident[EI_CLASS] != ELFCLASS64 ||
      eh.e_ident[EI_DATA] != ELFDATA2LSB ||
      eh.e_phentsize != sizeof(Elf64_Phdr)) {
    return "";
  }
  std::vector<Elf64_Phdr> loads;
  std::string interpreter;
  Elf64_Phdr dynamic{};
  bool hasDynamic = false;
  for (uint16_t i = 0; i < eh.e_phnum; ++i) {
    Elf64_Phdr ph;
    if (!readRecord(readAt, eh.e_phoff + uint64_t{i} * sizeof ph, ph)) break;
    if (ph.p_type == PT_INTERP && ph.p_offset < size) {
      interpreter = readText(readAt, ph.p_offset);
    } else if (ph.p_type == PT_DYNAMIC) {
      dynamic = ph;
      hasDynamic = true;
    } else if (ph.p_type == PT_LOAD) {
      loads.push_back(ph);
    }
  }
  // The dynamic section names its string table by address; the loaded
  // segment that holds the address tells where it is in the file.
  std::vector<uint64_t> needed;
  uint64_t strtab = 0;
  bool hasStrtab = false;
  // Only whole entries are read: with 16-byte entries and a p_filesz of 40, those at 0 and 16 are
  // taken and the last 8 bytes ignored.
  for (uint64_t at = 0;
       hasDynamic && at + sizeof(Elf64_Dyn) <= dynamic.p_filesz;
       at += sizeof(Elf64_Dyn)) {
    Elf64_Dyn d;
    if (!readRecord(readAt, dynamic.p_offset + at, d) || d.d_tag == DT_NULL) {
      break;
    }
    // The value is an offset into the string table, whose address may come in a later entry, so
    // names are looked up only after the loop.
    if (d.d_tag == DT_NEEDED) needed.push_back(d.d_un.d_val);
    if (d.d_tag == DT_STRTAB) {
      strtab = d.d_un.d_ptr;
      hasStrtab = true;
    }
  }
  std::string libraries;
  for (uint64_t name : needed) {
    // Remains when there is no string table or no segment holds it, so that the library is still
    // counted and shown.
    std::string text = "?";
    for (const Elf64_Phdr& ph : loads) {
      // Testing the lower bound first keeps the unsigned subtraction from wrapping. For a segment
      // with p_vaddr 0x400000, p_offset 0x1000 and p_filesz 0x800, a table at 0x400200 and a name
      // at 0x10 are read from 0x1000 + 0x200 + 0x10 = 0x1210.
      if (hasStrtab && strtab >= ph.p_vaddr &&
          strtab - ph.p_vaddr < ph.p_filesz) {
        text = readText(readAt, ph.p_offset + (strtab - ph.p_vaddr) + name);
        break;
      }
    }
    libraries += (libraries.empty() ? "" : ", ") + text;
  }
  std::string out;
  if (!interpreter.empty()) out = "interpreter " + interpreter;
  if (!libraries.empty()) {
    out += (out.empty() ? "" : "; ") +
           std::string(needed.size() == 1 ? "library " : "libraries ") +
           libraries;
  }
  return out;
}

// Whether the regular file at `path` is `tool`, byte for byte; a file that
// cannot be read is not.
bool holdsTool(const std::string& path, const ToolFile& tool,
               std::atomic<uint64_t>* read) {
  // With O_NOFOLLOW a symbolic link does not open, so it never counts as the content, even when
  // its target has the right bytes.
  auto file = File::open(path, O_RDONLY | O_NOFOLLOW);
  if (!file) return false;
  struct stat st;
  // A file of another size cannot have the same bytes, so it is turned down without being hashed.
  if (::fstat(file->fd(), &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_size != tool.size) {
    return false;
  }
  CountingReader counted(*file, read);
  auto digest = sha256Of(counted);
  return digest && *digest == tool.digest;
}

Result<Stored> storeContent(const std::string& source, const std::string& dest,
                            const ToolFile& tool, std::atomic<uint64_t>* read,
                            const PublishRecord* record,
                            const std::string& key) {
  struct stat st;
  // lstat sees a link itself, even a dangling one: it counts as existing, fails the regular-file
  // tests and ends up replaced as a repair.
  const bool exists = ::lstat(dest.c_str(), &st) == 0;
  // A digest missing from the record compares unequal to tool.digest, so the file is then hashed
  // by holdsTool.
  if (exists && record != nullptr && S_ISREG(st.st_mode) &&
      record->digestOf(key, stampOf(st)) == tool.digest) {
    trace::line("publish: " + key + ": content from the record");
    return Stored::kPresent;
  }
  if (exists && holdsTool(dest, tool, read)) return Stored::kPresent;
  // Drops what holdsTool counted: a damaged 1000-byte file and its new copy would otherwise add up
  // to 2000. The counter must therefore belong to this one call.
  if (read != nullptr) *read = 0;
  if (Error err = makeDirs(parentPath(dest))) return std::unexpected(err);
  auto file = File::open(source, O_RDONLY | O_CLOEXEC);
  if (!file) return std::unexpected(file.error());
  Error err = atomicSaveWith(dest, kFileMode, [&](Writer& sink) -> Error {
    Sha256 hash;
    HashingWriter hashing(sink, hash);
    CountingReader counted(*file, read);
    if (Error err = copyStream(counted, hashing)) return err;
    // Compared inside the callback, so that a mismatch makes the save fail before the new file
    // takes the place of `dest`.
    if (hash.hexDigest() != tool.digest) {
      return makeError(source + ": changed while it was being published");
    }
    return Error();
  });
  if (err) return std::unexpected(err);
  return exists ? Stored::kRepaired : Stored::kStored;
}

Error removeSeenFile(const std::string& path) {
  auto removed = removeFile(path);
  if (!removed) return removed.error();
  // removeFile tells by false that nothing was there, which is turned into an ENOENT failure here.
  return *removed ? Error() : fileError("remove", path, ENOENT);
}

std::string signaturePath(const std::string& dir, std::string_view platform) {
  return joinPath({dir, signatureRelPath(platform)});
}

std::string indexPath(const std::string& dir, std::string_view platform) {
  return joinPath({dir, indexRelPath(platform)});
}

std::vector<const Platform*> publishedPlatforms(const std::string& dir) {
  std::vector<const Platform*> out;
  for (const Platform& platform : kPlatforms) {
    if (fileSize(indexPath(dir, platform.name)) >= 0) out.push_back(&platform);
  }
  return out;
}

std::string contentPath(const std::string& dir, const std::string& digest) {
  return joinPath({dir, contentRelPath(digest)});
}

bool isTemporaryOf(std::string_view name, std::string_view base) {
  // The length test asks for at least one digit and keeps name[base.size()] in range. For the base
  // "-index", "-index-12" passes, while "-index-" and "-index.sig" do not.
  if (name.size() <= base.size() + 1 || !name.starts_with(base) ||
      name[base.size()] != '-') {
    return false;
  }
  for (char c : name.substr(base.size() + 1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

const char* copySuffixAt(std::string_view name, size_t base) {
  for (const char* suffix : kCopySuffixes) {
    // Only the start of the rest is compared, so ".gz-7" gives ".gz" too; a caller that wants
    // nothing after the suffix must check the length. `base` must not exceed the name's length, or
    // substr throws.
    if (name.substr(base).starts_with(suffix)) return suffix;
  }
  return nullptr;
}

// The result is a view into `name`, so it must not outlive the text behind it.
std::string_view contentDigestOf(std::string_view name) {
  if (name.size() < 64 || !isDigestText(name.substr(0, 64))) return {};
  if (name.size() == 64) return name;
  const char* suffix = copySuffixAt(name, 64);
  // The exact length keeps out leftovers such as DIGEST.gz-7, which isTemporaryContent recognises
  // instead.
  if (suffix != nullptr && name.size() == 64 + strlen(suffix)) {
    return name.substr(0, 64);
  }
  return {};
}

bool isTemporaryContent(std::string_view name) {
  if (name.size() <= 65 || !isDigestText(name.substr(0, 64))) return false;
  size_t base = 64;
  // For DIGEST.gz-7 the base grows from 64 to 67 and takes in the suffix; for DIGEST-7 it stays
  // 64.
  if (const char* suffix = copySuffixAt(name, 64)) base += strlen(suffix);
  return isTemporaryOf(name, name.substr(0, base));
}

Error checkPublishDir(const std::string& dir) {
  if (!isDirectory(dir)) return makeError(dir + ": no such publish directory");
  return Error();
}

Result<File> lockPublishDir(const std::string& dir) {
  if (Error err = checkPublishDir(dir)) return std::unexpected(err);
  return lockDirectory(dir);
}

Result<LockedIndex> lockWithIndex(const std::string& dir,
                                  std::string_view platform,
                                  const char* missing) {
  // The lock comes before the load, so that no other publisher taking it can replace the index
  // between reading and use. It moves into the result and is held on by the caller.
  auto lock = lockPublishDir(dir);
  if (!lock) return std::unexpected(lock.error());
  const std::string index = indexPath(dir, platform);
  auto loaded = loadIndex(index);
  if (!loaded) return std::unexpected(loaded.error());
  if (!loaded->exists) return std::unexpected(makeError(index + missing));
  return LockedIndex{std::move(*lock), index, std::move(*loaded)};
}

Error forEachShard(const std::string& dir,
                   const std::function<void(
                       const std::string& shard, const std::string& shardDir,
                       const std::vector<std::string>& names)>& visit) {
  auto shards = listDirectory(joinPath({dir, kContentDir}));
  if (!shards) return shards.error();
  for (const std::string& shard : *shards) {
    const std::string shardDir = joinPath({dir, kContentDir, shard});
    // Anything but a directory is passed over.
    if (!isDirectory(shardDir)) continue;
    auto names = listDirectory(shardDir);
    if (!names) return names.error();
    // Called before the next directory is listed, so when a later listing fails, earlier ones have
    // been visited already.
    visit(shard, shardDir, *names);
  }
  return Error();
}

}  // namespace lumbrel
