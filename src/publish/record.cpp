/*
 * Caches file digests under a key and a stat stamp, as a sorted map in memory and as text with one
 * line per entry on disk. load reads the text and hands it to decode, which accepts all of it or
 * none; digestOf and note then query and change the map, and save encodes it again. The file is
 * replaced only when the new text differs from the loaded one. That comparison relies on the map's
 * order, which gives equal entries equal text.
 */
#include "publish/record.h"

#include <errno.h>
#include <time.h>

#include <vector>

#include "base/atomic.h"
#include "base/digits.h"
#include "base/fs.h"
#include "base/io.h"
#include "base/path.h"
#include "base/sha256.h"

namespace lumbrel {
namespace {

// The first line of a record, naming its format.
constexpr std::string_view kFormat = "lumbrel-publish record 1";

constexpr int64_t kFineTick = 50'000'000;       // 50 ms
constexpr int64_t kCoarseTick = 2'000'000'000;  // 2 s

// The seconds are widened before the multiplication, so it is done in 64 bits whatever the width
// of time_t: 1700 s and 7 ns give 1'700'000'000'007.
int64_t nanos(const struct timespec& ts) {
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Times before 1970 are negative, so the sign is taken off first and the rest parsed as a
// magnitude. Its limit of INT64_MAX keeps both the cast and the negation in range.
std::optional<int64_t> parseSigned(std::string_view text) {
  const bool negative = text.starts_with('-');
  if (negative) text.remove_prefix(1);
  auto value = parseDecimal(text, uint64_t{INT64_MAX});
  if (!value) return std::nullopt;
  return negative ? -static_cast<int64_t>(*value)
                  : static_cast<int64_t>(*value);
}

// The blank-separated fields of `line`: `count` of them, the last taking
// the rest of the line.
std::vector<std::string_view> fields(std::string_view line, size_t count) {
  std::vector<std::string_view> out;
  // Stops one field short of `count`, so blanks in the last one survive: a file line ending in
  // "/src/bin/my tool" keeps that key whole. A line with too few blanks yields fewer fields, which
  // callers detect by the size.
  while (out.size() + 1 < count) {
    const size_t blank = line.find(' ');
    if (blank == std::string_view::npos) break;
    out.push_back(line.substr(0, blank));
    line.remove_prefix(blank + 1);
  }
  out.push_back(line);
  return out;
}

}  // namespace

StatStamp stampOf(const struct stat& st) {
  return StatStamp{
      static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
      static_cast<int64_t>(st.st_size), nanos(st.st_mtim), nanos(st.st_ctim)};
}

int64_t recordClockNs() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return nanos(ts);
}

bool tooFresh(const StatStamp& stamp, int64_t seenAtNs) {
  // Zero nanoseconds in both times are taken as the mark of whole-second times. A file changed at
  // 1700 s and seen at 1701 s is then too fresh (1700 > 1699), but seen at 1703 s it is not (1700
  // > 1701 fails). A fine-grained time that happens to end in zeros only costs another hashing.
  const bool wholeSeconds =
      stamp.mtimeNs % 1'000'000'000 == 0 && stamp.ctimeNs % 1'000'000'000 == 0;
  const int64_t tick = wholeSeconds ? kCoarseTick : kFineTick;
  // A time ahead of the clock is as doubtful as a fresh one.
  return stamp.mtimeNs > seenAtNs - tick || stamp.ctimeNs > seenAtNs - tick;
}

PublishRecord PublishRecord::load(const std::string& dir) {
  struct stat st;
  // The identity stays 0 and 0 here; save fills in the real one once the directory exists.
  if (::stat(dir.c_str(), &st) != 0) return PublishRecord();
  const uint64_t dev = static_cast<uint64_t>(st.st_dev);
  const uint64_t ino = static_cast<uint64_t>(st.st_ino);
  auto text = readSmallFile(joinPath({dir, kRecordFile}), kRecordMaxBytes);
  if (!text) return PublishRecord(dev, ino);
  PublishRecord record = decode(*text, dev, ino);
  // Kept even when decode rejected the text, so that save compares with what the file really holds
  // and replaces a damaged record. The move is possible because the entries own copies of their
  // keys and digests.
  record.loaded_ = std::move(*text);
  return record;
}

PublishRecord PublishRecord::decode(std::string_view text, uint64_t treeDev,
                                    uint64_t treeIno) {
  // Returned on any fault, so that entries read before a bad line are not used.
  PublishRecord empty(treeDev, treeIno);
  PublishRecord record(treeDev, treeIno);
  size_t number = 0;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    if (end == std::string_view::npos) return empty;  // cut short
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    ++number;
    if (number == 1) {
      if (line != kFormat) return empty;
      continue;
    }
    if (number == 2) {
      auto f = fields(line, 3);
      // A number that does not parse gives nullopt, which never equals the engaged optional, so it
      // is refused like the number of another directory.
      if (f.size() != 3 || f[0] != "tree" ||
          parseDecimal(f[1]) != std::optional<uint64_t>(treeDev) ||
          parseDecimal(f[2]) != std::optional<uint64_t>(treeIno)) {
        return empty;
      }
      continue;
    }
    auto f = fields(line, 8);
    if (f.size() != 8 || f[0] != "file" || !isDigestText(f[6]) ||
        f[7].empty()) {
      return empty;
    }
    auto dev = parseDecimal(f[1]);
    auto ino = parseDecimal(f[2]);
    auto size = parseSigned(f[3]);
    auto mtime = parseSigned(f[4]);
    auto ctime = parseSigned(f[5]);
    if (!dev || !ino || !size || !mtime || !ctime) return empty;
    // Should a key occur twice, the later line wins.
    record.entries_[std::string(f[7])] =
        Entry{StatStamp{*dev, *ino, *size, *mtime, *ctime}, std::string(f[6])};
  }
  // An empty text, or one with the format line alone, names no directory.
  if (number < 2) return empty;
  return record;
}

std::string PublishRecord::encode() const {
  std::string out = std::string(kFormat) + "\n";
  out += "tree " + std::to_string(treeDev_) + " " + std::to_string(treeIno_) +
         "\n";
  for (const auto& [key, entry] : entries_) {
    const StatStamp& s = entry.stamp;
    out += "file " + std::to_string(s.dev) + " " + std::to_string(s.ino) + " " +
           std::to_string(s.size) + " " + std::to_string(s.mtimeNs) + " " +
           std::to_string(s.ctimeNs) + " " + entry.digest + " " + key + "\n";
  }
  return out;
}

Error PublishRecord::save(const std::string& dir) {
  // The directory may have been made by this publish, after the record was
  // loaded.
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return fileError("stat", dir, errno);
  if (static_cast<uint64_t>(st.st_dev) != treeDev_ ||
      static_cast<uint64_t>(st.st_ino) != treeIno_) {
    // Must happen before encode, which writes both numbers into the tree line that the next load
    // checks against stat.
    treeDev_ = static_cast<uint64_t>(st.st_dev);
    treeIno_ = static_cast<uint64_t>(st.st_ino);
  }
  const std::string text = encode();
  if (text == loaded_) return Error();
  // Only the publisher reads it: it names files outside the tree.
  if (Error err = mkdirAll(joinPath({dir, kRecordDir}), 0700,
                           /*exactMode=*/true)) {
    return err;
  }
  if (text.size() > kRecordMaxBytes) {
    // Too large to be read back: better none than one that is ignored.
    auto removed = removeFile(joinPath({dir, kRecordFile}));
    return removed ? Error() : removed.error();
  }
  return atomicSaveWith(
      joinPath({dir, kRecordFile}), 0600, [&](Writer& sink) -> Error {
        WriteResult r = sink.write(text.data(), text.size());
        if (r.err) return r.err;
        // A short count without an error is still a failure, as the text would lack its end.
        return r.count == text.size() ? Error() : errShortWrite();
      });
}

std::optional<std::string> PublishRecord::digestOf(
    const std::string& key, const StatStamp& stamp) const {
  auto it = entries_.find(key);
  if (it == entries_.end() || it->second.stamp != stamp) return std::nullopt;
  ++hits_;
  return it->second.digest;
}

void PublishRecord::note(const std::string& key, const StatStamp& stamp,
                         const std::string& digest, int64_t seenAtNs) {
  if (tooFresh(stamp, seenAtNs) || key.empty() ||
      key.find('\n') != std::string::npos || !isDigestText(digest)) {
    // An earlier entry must go too: after a change within one tick it could carry the very same
    // stamp and answer with the old digest.
    entries_.erase(key);
    return;
  }
  entries_[key] = Entry{stamp, digest};
}

void PublishRecord::forget(const std::string& key) { entries_.erase(key); }

}  // namespace lumbrel
