#include "cache/fs_saver.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>
#include <string_view>

#include "base/atomic.h"
#include "base/digits.h"
#include "base/field.h"
#include "base/fs.h"
#include "base/layout.h"
#include "base/path.h"
#include "base/sha256.h"
#include "base/trace.h"

namespace lumbrel {

namespace {

// The most that a download keeps for a later run, whatever the space.
constexpr int64_t kPartialMaxBytes = int64_t{4} << 30;

// Half the space free for the user in the file system that `fs`
// describes.
int64_t halfFree(const struct statvfs& fs) {
  const uint64_t blocks = fs.f_bavail, size = fs.f_frsize;
  const uint64_t free =
      size != 0 && blocks > UINT64_MAX / size ? UINT64_MAX : blocks * size;
  return static_cast<int64_t>(
      std::min<uint64_t>(free / 2, std::numeric_limits<int64_t>::max()));
}

// `file`, opened, with an exclusive flock(2) taken without waiting.
Result<File> lockOpened(Result<File> file) {
  if (!file) return file;
  int rc;
  do {
    rc = ::flock(file->fd(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return std::unexpected(fileError("lock", file->path(), errno));
  return file;
}

}  // namespace

Result<File> lockIdleFile(const std::string& path) {
  return lockOpened(File::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
}

Result<File> lockIdleFile(const Dir& dir, const std::string& rel) {
  return lockOpened(dir.openFile(rel, O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
}

namespace {

// Half the space free for the user in the file system of `dir`, or of
// `rel` below `dir`; 0 when that cannot be told.
int64_t halfFreeIn(const std::string& dir) {
  struct statvfs fs;
  return ::statvfs(dir.c_str(), &fs) == 0 ? halfFree(fs) : 0;
}

int64_t halfFreeIn(const Dir& dir, const std::string& rel) {
  auto below = dir.openDir(rel, O_PATH);
  struct statvfs fs;
  return below && ::fstatvfs(below->fd(), &fs) == 0 ? halfFree(fs) : 0;
}

}  // namespace

int64_t partialBound(const std::string& dir) {
  return std::min(kPartialMaxBytes, halfFreeIn(dir));
}

int64_t partialBound(const Dir& dir, const std::string& rel) {
  return std::min(kPartialMaxBytes, halfFreeIn(dir, rel));
}

Error digestMismatch(const std::string& expected, const std::string& got) {
  return newError<DigestMismatch>(expected, got);
}

fsCacheSaver::fsCacheSaver(NewFile file, std::string destSymlinkName,
                           CacheRootPtr root, std::string expectedDigest,
                           std::shared_ptr<DirSyncs> unsynced)
    : file_(std::move(file)),
      destSymlinkName_(std::move(destSymlinkName)),
      root_(std::move(root)),
      hash_(std::make_unique<Sha256>()),
      expectedDigest_(std::move(expectedDigest)),
      unsynced_(unsynced ? std::move(unsynced) : std::make_shared<DirSyncs>()) {
}

fsCacheSaver::~fsCacheSaver() { Abandon(); }

WriteResult fsCacheSaver::Write(const char* data, size_t len) {
  if (state_ != State::kOpen) return {0, sysError(EINVAL)};
  written_ = true;
  bytes_ += static_cast<int64_t>(len);
  return relay_.write(data, len);
}

WriteResult fsCacheSaver::Sink::write(const char* data, size_t len) {
  if (hash_) {
    saver_.hash_->update(data, len);
    return {len, Error()};
  }
  return saver_.file_->write(data, len);
}

void fsCacheSaver::Abandon() {
  if (state_ != State::kOpen) return;
  // An unfinished download is of no use to anyone unless a later run may
  // continue it: nothing else of it stays, so that repeated cut-off
  // transfers do not fill the disk.
  // Bytes beyond the length the record gives cannot be continued.
  if (keeping_ && bytes_ < keepUpTo_) {
    (void)relay_.flush();
    relay_.stop();
    file_->keep();
  } else {
    relay_.stop();
    dropFile();
  }
  held_.reset();
  state_ = State::kAbandoned;
}

void fsCacheSaver::Discard() {
  if (state_ != State::kOpen) return;
  relay_.stop();
  dropFile();
  held_.reset();
  state_ = State::kAbandoned;
}

void fsCacheSaver::dropFile() {
  if (!keeping_) return file_->discard();
  file_->keep();
  removePartial();
}

Error fsCacheSaver::Finalize() {
  if (state_ != State::kOpen) return sysError(EINVAL);
  using Clock = std::chrono::steady_clock;
  auto at = Clock::now();
  // The time since `at`, which moves on to now.
  auto lap = [&at] {
    auto now = Clock::now();
    double seconds = std::chrono::duration<double>(now - at).count();
    at = now;
    return trace::preciseMillis(seconds);
  };
  Error written = relay_.flush();
  relay_.stop();
  if (trace::timed()) {
    auto ms = [](std::chrono::nanoseconds d) {
      return trace::preciseMillis(std::chrono::duration<double>(d).count());
    };
    trace::line("saved " + std::to_string(bytes_) + " bytes: hash " +
                ms(relay_.busy(0)) + ", write " + ms(relay_.busy(1)) +
                ", waited " + lap() + " for them at the end");
  }
  state_ = State::kFinished;
  if (written) {
    dropFile();
    held_.reset();
    return written;
  }
  std::string digest = hash_->hexDigest();
  hash_.reset();

  if (digest != expectedDigest_) {
    dropFile();
    held_.reset();
    return digestMismatch(expectedDigest_, digest);
  }
  const std::string contentRel = contentRelPath(digest);
  const Dir& dir = root_->dir();
  // The directories that change here are flushed together below, once the
  // content is in place, and before a name leads to it.
  Error err =
      mkdirAll(dir, parentPath(contentRel), 0755, false, unsynced_.get());
  // The mode is set before the file appears: a content path that another
  // launcher is about to execute must never hold a file without execute
  // permission, not even for a moment while this one replaces it.
  if (!err) err = file_->chmod(0755);
  if (!err) {
    // A file already there is replaced (a download happens when it is not
    // executable); one that appears meanwhile is another launcher's
    // complete copy of the same bytes, and stays. The partial download is
    // placed through its descriptor (placeThroughDescriptor), still under
    // its lock: what gets the digest's name is the file hashed here.
    err = file_->place(dir, contentRel,
                       absent(dir, contentRel) ? NewFile::Placing::kIfAbsent
                                               : NewFile::Placing::kReplace,
                       unsynced_.get());
  }
  // The partial download is the content now, or of no further use: its
  // name goes before its lock, so that a saver that waited for the lock
  // finds the name gone.
  dropFile();
  held_.reset();
  Error flushed = unsynced_->flush();
  if (trace::timed()) {
    trace::line("content flushed and filed in " + lap());
  }
  if (err) return err;
  if (flushed) return flushed;
  if (destSymlinkName_.empty()) return Error();
  Error linked = makeLink(dir, contentLinkTarget(digest),
                          "bin/" + destSymlinkName_, *unsynced_);
  if (trace::timed()) trace::line("linked in " + lap());
  return linked;
}

namespace {

// A record is small; anything larger is not one.
constexpr size_t kPartialRecordMaxBytes = 4096;
constexpr size_t kValidatorMaxBytes = 1024;
constexpr char kPartialRecordHead[] = "lumbrel partial 1\n";

// Opens the regular file `rel` below `dir` of this user for `flags`,
// without following a symbolic link or waiting on a FIFO, when it is this
// user's only name for it; `st` receives its status.
Result<File> openOwnFile(const Dir& dir, const std::string& rel, int flags,
                         struct stat& st) {
  auto file = dir.openFile(rel, flags | O_NOFOLLOW | O_NONBLOCK);
  if (!file) return file;
  if (::fstat(file->fd(), &st) != 0) {
    return std::unexpected(fileError("stat", file->path(), errno));
  }
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1) {
    return std::unexpected(fileError("open", file->path(), EPERM));
  }
  return file;
}

// Counts the first `size` bytes of `file` into `hash`.
Error hashPrefix(File& file, int64_t size, Sha256& hash) {
  std::string buf(256 * 1024, '\0');
  int64_t at = 0;
  while (at < size) {
    size_t want = static_cast<size_t>(
        std::min<int64_t>(size - at, static_cast<int64_t>(buf.size())));
    ssize_t n = ::pread(file.fd(), buf.data(), want, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fileError("read", file.path(), errno);
    if (n == 0) return errUnexpectedEOF();
    hash.update(buf.data(), static_cast<size_t>(n));
    at += n;
  }
  return Error();
}

}  // namespace

std::string partialDataName(const std::string& digest) {
  return digest + ".partial";
}

std::string partialRecordName(const std::string& digest) {
  return digest + ".resume";
}

std::string partialRecordText(const std::string& digest,
                              const PartialRecord& record) {
  if (record.length <= 0 || record.validator.empty() ||
      record.validator.size() > kValidatorMaxBytes ||
      !sendableFieldValue(record.validator)) {
    return "";
  }
  return std::string(kPartialRecordHead) + "sha256 " + digest + "\nlength " +
         std::to_string(record.length) + "\n" +
         (record.etag ? "etag " : "last-modified ") + record.validator + "\n";
}

std::optional<PartialRecord> parsePartialRecord(std::string_view text,
                                                const std::string& digest) {
  const std::string_view whole = text;
  auto line = [&](std::string_view key) -> std::optional<std::string_view> {
    if (!text.starts_with(key)) return std::nullopt;
    size_t end = text.find('\n');
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view value = text.substr(key.size(), end - key.size());
    text.remove_prefix(end + 1);
    return value;
  };
  if (!line(kPartialRecordHead) || line("sha256 ") != digest) {
    return std::nullopt;
  }
  auto length = line("length ");
  if (!length) return std::nullopt;
  PartialRecord record;
  auto n = parseDecimal(*length, std::numeric_limits<int64_t>::max());
  if (!n || *n == 0) return std::nullopt;
  record.length = static_cast<int64_t>(*n);
  auto validator = line("etag ");
  if (!validator) {
    validator = line("last-modified ");
    record.etag = false;
  }
  if (!validator || !text.empty()) return std::nullopt;
  record.validator = std::string(*validator);
  // Exactly as partialRecordText writes it, or not a record.
  if (partialRecordText(digest, record) != whole) return std::nullopt;
  return record;
}

void fsCacheSaver::removePartial() {
  // A name that leads to another file by now is another saver's.
  const Dir& dir = root_->dir();
  if (held_ &&
      !namesFile(held_->fd(), dir, "tmp/" + partialDataName(expectedDigest_))) {
    return;
  }
  for (const std::string& name :
       {partialRecordName(expectedDigest_), partialDataName(expectedDigest_)}) {
    (void)dir.unlink("tmp/" + name);
  }
}

void fsCacheSaver::replaceFile(NewFile file) {
  file_->discard();
  file_.reset();
  file_.emplace(std::move(file));
}

void fsCacheSaver::keepPartial(const PartialRecord& record) {
  if (state_ != State::kOpen || written_ || keeping_) return;
  const std::string text = partialRecordText(expectedDigest_, record);
  if (text.empty()) return;
  auto notKept = [&](const std::string& why) {
    trace::line("not keeping the download for a later run: " + why);
  };
  const Dir& dir = root_->dir();
  const std::string dataRel = "tmp/" + partialDataName(expectedDigest_);
  const std::string recordRel = "tmp/" + partialRecordName(expectedDigest_);
  if (int64_t bound = partialBound(dir, "tmp"); record.length > bound) {
    notKept(std::to_string(record.length) + " bytes, more than the " +
            std::to_string(bound) + " that may be kept");
    return;
  }
  // Another saver's partial download that it still writes (one whose turn
  // was taken from it) stays its own.
  if (auto other = lockIdleFile(dir, dataRel);
      !other && hasErrno(other.error(), EWOULDBLOCK)) {
    notKept("another process still writes the earlier one");
    return;
  }
  // The file is locked before it has the name, so that no other saver can
  // take it over meanwhile.
  auto file = NewFile::create(
      dir, "tmp", partialDataName(expectedDigest_) + "-", dir.shown(dataRel));
  if (!file) return notKept(file.error().message());
  // Opened anew for reading from the descriptor: no *at call opens a
  // descriptor itself with other flags.
  auto lock = lockOpened(
      File::open(kOwnDescriptors + std::to_string(file->fd()), O_RDONLY));
  if (!lock) return notKept(lock.error().message());
  // The old record goes first, so that a record never describes other
  // bytes than those of the partial download beside it.
  if (Error err = dir.unlink(recordRel); err && !hasErrno(err, ENOENT)) {
    return;
  }
  if (Error err = file->nameAs(dataRel)) return notKept(err.message());
  // Like the download itself, the record is not flushed: after a power
  // loss, a lost record leaves the bytes unused, and bytes that are lost
  // or damaged fail the digest check of the continued download, which then
  // starts over.
  Error err = atomicSave(dir, recordRel, [&](NewFile& f) {
    f.withoutFlushes();
    return f.write(text.data(), text.size()).err;
  });
  if (err) {
    notKept(err.message());
    file->keep();
    if (namesFile(lock->fd(), dir, dataRel)) (void)dir.unlink(dataRel);
    return;
  }
  file->placeThroughDescriptor();
  replaceFile(std::move(*file));
  held_ = std::move(*lock);
  keepUpTo_ = record.length;
  keeping_ = true;
}

std::optional<HeldPartial> fsCacheSaver::takePartial() {
  if (state_ != State::kOpen || written_ || keeping_) return std::nullopt;
  const Dir& dir = root_->dir();
  const std::string dataRel = "tmp/" + partialDataName(expectedDigest_);
  const std::string recordRel = "tmp/" + partialRecordName(expectedDigest_);
  auto drop = [&](const std::string& why) -> std::optional<HeldPartial> {
    if (!why.empty()) {
      trace::line("not continuing the earlier download: " + why);
    }
    removePartial();
    held_.reset();
    return std::nullopt;
  };
  // Taken only when no other saver holds it: one that still writes it
  // (whose turn was taken from it) may change any of its bytes later.
  auto lock = lockIdleFile(dir, dataRel);
  if (!lock && hasErrno(lock.error(), EWOULDBLOCK)) {
    trace::line(
        "not continuing the earlier download: another process "
        "still writes it");
    return std::nullopt;
  }
  // None, or not a file (a symbolic link): nothing to continue.
  if (!lock) return drop("");
  held_ = std::move(*lock);
  struct stat st;
  std::optional<PartialRecord> record;
  if (auto file = openOwnFile(dir, recordRel, O_RDONLY, st);
      file && st.st_size <= static_cast<off_t>(kPartialRecordMaxBytes)) {
    std::string text;
    auto ended = readUpTo(*file, kPartialRecordMaxBytes, text);
    if (ended && *ended) record = parsePartialRecord(text, expectedDigest_);
  }
  // Bytes without a record (or with a damaged one) cannot be continued.
  if (!record) return drop("");
  // The file locked is the one of that name, the user's, with no other
  // name (a hard link to a file elsewhere is not written through).
  if (::fstat(held_->fd(), &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_uid != ::geteuid() || st.st_nlink != 1 ||
      !namesFile(held_->fd(), dir, dataRel) || st.st_size <= 0 ||
      st.st_size >= record->length) {
    return drop("");
  }
  const int64_t size = st.st_size;
  // Bounded as a download that starts is, for what this run may add.
  if (record->length > kPartialMaxBytes ||
      record->length - size > halfFreeIn(dir, "tmp")) {
    return drop(std::to_string(record->length) +
                " bytes, more than may be "
                "kept");
  }
  // Opened anew for writing from the locked read-only descriptor: no *at
  // call opens a descriptor itself with other flags.
  auto data = File::open(kOwnDescriptors + std::to_string(held_->fd()), O_RDWR);
  if (!data) return drop(data.error().message());
  auto hash = std::make_unique<Sha256>();
  File own(data->release(), dir.shown(dataRel));
  Error err = hashPrefix(own, size, *hash);
  auto resumed = err ? Result<NewFile>(std::unexpected(err))
                     : NewFile::resume(std::move(own), size, dir, dataRel);
  if (!resumed) return drop(resumed.error().message());
  // Touched, so that cache maintenance sees a download under way.
  ::futimens(resumed->fd(), nullptr);
  ::utimensat(dir.fd(), recordRel.c_str(), nullptr, AT_SYMLINK_NOFOLLOW);
  resumed->placeThroughDescriptor();
  replaceFile(std::move(*resumed));
  hash_ = std::move(hash);
  bytes_ = size;
  keepUpTo_ = record->length;
  keeping_ = true;
  return HeldPartial{std::move(*record), size};
}

}  // namespace lumbrel
