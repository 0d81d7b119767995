#include "cache/mem_cache.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>

#include "base/trace.h"
#include "cache/fs_cache.h"
#include "index/parse.h"

namespace lumbrel {
namespace {

constexpr size_t kChunk = 1 << 20;
constexpr unsigned kMfdCloexec = 1;
constexpr unsigned kMfdAllowSealing = 2;
constexpr int kAtEmptyPath = 0x1000;

}  // namespace

void Image::append(const char* data, size_t len) {
  while (len > 0) {
    if (chunks.empty() || chunks.back().size() == kChunk) {
      chunks.emplace_back();
      chunks.back().reserve(kChunk);
    }
    std::string& last = chunks.back();
    size_t n = std::min(len, kChunk - last.size());
    last.append(data, n);
    data += n;
    len -= n;
    size += n;
  }
}

std::unique_ptr<memCache> newMemCache() { return std::make_unique<memCache>(); }

bool memCache::hasByHash(const std::string& digest) {
  return byHash.contains(digest);
}

bool memCache::hasByName(const std::string& name) {
  return byName.contains(name);
}

Error memCache::linkNameToHash(const std::string& name,
                               const std::string& digest) {
  byName[name] = digest;
  return Error();
}

Result<std::unique_ptr<cacheSaver>> memCache::save(
    const std::string& name, const std::string& expectedDigest) {
  return std::make_unique<memCacheSaver>(*this, name, expectedDigest);
}

Result<IndexPtr> memCache::updateIndex(Reader& stream) {
  auto decoded = parseIndex(stream);
  if (!decoded) return std::unexpected(decoded.error());
  index = std::make_shared<const Index>(std::move(*decoded));
  indexSigned.reset();
  return index;
}

Error writeImage(int fd, const Image& image, const WriteFn& write) {
  for (const std::string& chunk : image.chunks) {
    size_t done = 0;
    while (done < chunk.size()) {
      long n = write(fd, chunk.data() + done, chunk.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return sysError(errno);
      }
      if (n == 0) return errShortWrite();
      done += static_cast<size_t>(n);
    }
  }
  return Error();
}

namespace {

// Seals the memory file `fd` so that its bytes can never change again, by
// anyone who has or gets hold of it; false where the kernel cannot.
bool sealImage(int fd) {
  return ::fcntl(fd, F_ADD_SEALS,
                 F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL) == 0;
}

// A read-only descriptor of the memory file `fd`, close-on-exec unless
// `inherited`, opened anew through /proc/self/fd; -1 with errno set when it
// cannot be.
int reopenReadOnly(int fd, bool inherited) {
  const std::string path = kOwnDescriptors + std::to_string(fd);
  return ::open(path.c_str(), O_RDONLY | (inherited ? 0 : O_CLOEXEC));
}

}  // namespace

Error memCache::exec(const std::vector<std::string>& argv,
                     const std::vector<std::string>& envv) {
  if (argv.empty()) return sysError(EINVAL);
  static const Image kEmpty;
  const Image* image = &kEmpty;
  if (auto name = byName.find(argv[0]); name != byName.end()) {
    if (auto it = byHash.find(name->second); it != byHash.end()) {
      image = it->second.get();
    }
  }
  // A script's interpreter is handed the path /dev/fd/N of the memory
  // file and opens it anew, so its descriptor must survive the exec (the
  // kernel refuses a script whose descriptor would close), and the
  // interpreter's descendants inherit it. So the file is sealed once
  // written and the tool is given a read-only descriptor: nothing that
  // holds or reopens it can change the running script. That one is the
  // only descriptor of the launcher's own the tool gets; a binary's
  // closes. A kernel that cannot seal (or an emulator that does not pass
  // the request on) still runs binaries, whose descriptor no one inherits,
  // but not scripts.
  const bool script =
      !image->chunks.empty() && image->chunks.front().starts_with("#!");
  long made = ::syscall(SYS_memfd_create, argv[0].c_str(),
                        kMfdCloexec | kMfdAllowSealing);
  if (made < 0 && errno == EINVAL) {
    made = ::syscall(SYS_memfd_create, argv[0].c_str(), kMfdCloexec);
  }
  if (made < 0) return sysError(errno);
  const int writable = static_cast<int>(made);
  auto sysWrite = [](int f, const char* data, size_t len) -> long {
    return ::write(f, data, len);
  };
  if (Error err = writeImage(writable, *image, sysWrite)) {
    ::close(writable);
    return err;
  }
  const bool sealed = sealImage(writable);
  if (!sealed && script) {
    int err = errno;
    ::close(writable);
    return makeError("cannot seal the memory file to read the script from (" +
                     sysErrorText(err) + ")");
  }
  const int fd = reopenReadOnly(writable, script);
  int err = errno;
  ::close(writable);
  if (fd < 0) return sysError(err);
  std::vector<char*> args = execVector(argv);
  std::vector<char*> env = execVector(envv);
  trace::line("exec " + argv[0] + " from a memory file" +
              (sealed ? "" : " (not sealed)"));
  ::syscall(SYS_execveat, fd, "", args.data(), env.data(), kAtEmptyPath);
  err = errno;
  ::close(fd);
  return sysError(err);
}

WriteResult memCacheSaver::Write(const char* data, size_t len) {
  if (finished_) return {0, sysError(EINVAL)};
  hash_.update(data, len);
  buffer_->append(data, len);
  return {len, Error()};
}

Error memCacheSaver::Finalize() {
  if (finished_) return sysError(EINVAL);
  finished_ = true;
  std::string digest = hash_.hexDigest();
  if (digest != expectedDigest_) return digestMismatch(expectedDigest_, digest);
  cache_.byHash[digest] = std::move(buffer_);
  cache_.byName[name_] = digest;
  return Error();
}

}  // namespace lumbrel
