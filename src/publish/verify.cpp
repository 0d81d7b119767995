/*
 * Checks a publish directory under its lock and gathers what is wrong as lines of text, going on
 * after each fault. One pass starts from the platforms' indexes and checks their copies, the
 * presence of the content they name, and their signatures. A second pass starts from the content
 * directories and hashes what lies there, so content shared by several tools is read once for its
 * hash, and content no index names is checked too. Faults are a successful result; failing to lock
 * or to list the content is an error, which drops the faults found.
 */
#include "publish/verify.h"

#include <fcntl.h>

#include <algorithm>

#include "base/fs.h"
#include "base/io.h"
#include "base/layout.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/sha256.h"
#include "index/signature.h"
#include "publish/compress.h"
#include "publish/tree.h"

namespace lumbrel {
namespace {

// The faults of the signature file `signatures` of `platform` for the
// index bytes `index`: a file that does not parse, and each key it names
// without a valid signature of these bytes.
std::vector<std::string> signatureFaults(std::string_view platform,
                                         const std::string& index,
                                         const std::string& signatures) {
  const std::string where = signatureRelPath(platform) + ": ";
  const std::string rel = indexRelPath(platform);
  auto lines = parseSignatureFile(signatures);
  // Without parsed lines there are no keys to judge, so this is the only fault given.
  if (!lines) return {where + "malformed: " + lines.error().message()};
  std::vector<std::string> faults;
  std::vector<PublicKey> seen;
  // Read once, so that the lines of one file are judged against the same moment.
  const int64_t now = signatureClock();
  for (const SignatureLine& line : *lines) {
    // A key with several lines is judged once: the check below gets the whole signature file, not
    // this line alone.
    if (std::find(seen.begin(), seen.end(), line.key) != seen.end()) continue;
    seen.push_back(line.key);
    SignatureLine valid;
    const std::string by = "the signature by " + keyToken(line.key);
    // Only this key is passed, so the verdict is about it and a good signature by another key
    // cannot stand in for it.
    switch (checkIndexSignature(index, rel, signatures, {line.key}, &valid)) {
      case SignatureVerdict::kValid:
        // A valid verdict still leaves the dates to be judged here, and both tests use the line
        // that the check filled in.
        if (signedInFuture(valid, now)) {
          faults.push_back(where + by + " was signed at " +
                           formatUtcTime(valid.signedAt) +
                           ", ahead of this machine's clock (now " +
                           formatUtcTime(now) + ")");
        } else if (signatureExpired(valid, now)) {
          faults.push_back(where + by + " expired at " +
                           formatUtcTime(*valid.expires));
        }
        break;
      case SignatureVerdict::kBadSignature:
        faults.push_back(where + by + " does not verify");
        break;
      case SignatureVerdict::kOtherPath:
        faults.push_back(where + by + " is for another index: " +
                         signatureRejection(SignatureVerdict::kOtherPath, index,
                                            rel, signatures, {line.key}));
        break;
      case SignatureVerdict::kOldFormat:
        faults.push_back(where + by +
                         " is in the format of an older lumbrel-publish: "
                         "re-sign with lumbrel-publish sign");
        break;
      default:
        faults.push_back(where + keyToken(line.key) +
                         " signs other index bytes");
        break;
    }
  }
  // Otherwise a signature file that parses to no lines at all would yield no fault.
  if (seen.empty()) faults.push_back(where + "no signature");
  return faults;
}

// The SHA-256 of the file at `path`.
Result<std::string> fileDigest(const std::string& path) {
  auto file = File::open(path, O_RDONLY | O_CLOEXEC);
  if (!file) return std::unexpected(file.error());
  return sha256Of(*file);
}

}  // namespace

Result<std::vector<std::string>> verifyPublished(const std::string& dir,
                                                 Checked* checked) {
  // Held until the function returns, so that publishers taking the lock cannot change the tree
  // between the two passes.
  auto lock = lockPublishDir(dir);
  if (!lock) return std::unexpected(lock.error());
  Checked count;
  std::vector<std::string> faults;
  // The copy with `suffix` of the file with `digest` at `path` (`rel`
  // below `dir`), when there is one.
  auto checkCopy = [&](const std::string& path, const std::string& rel,
                       const char* suffix, const std::string& digest) {
    // Copies are optional, so a missing one is neither counted nor a fault.
    if (!isRegularFile(path + suffix)) return;
    ++count.copies;
    auto fault = copyFault(path, suffix, digest);
    // A copy that could not be checked and one found damaged both become faults; an empty text
    // means that nothing is wrong with it.
    if (!fault) {
      faults.push_back(rel + suffix + ": " + fault.error().message());
    } else if (!fault->empty()) {
      faults.push_back(rel + suffix + ": " + *fault);
    }
  };
  auto checkCopies = [&](const std::string& path, const std::string& rel,
                         const std::string& digest) {
    for (const char* suffix : kCopySuffixes) {
      checkCopy(path, rel, suffix, digest);
    }
  };

  std::vector<const Platform*> platforms = publishedPlatforms(dir);
  // With no index at all, the build platform is put in so that the loop reports its index as
  // missing; an empty directory would otherwise pass without a fault.
  if (platforms.empty()) platforms.push_back(&buildPlatform());
  for (const Platform* platform : platforms) {
    const std::string index = indexPath(dir, platform->name);
    const std::string indexRel = indexRelPath(platform->name);
    auto loaded = loadIndex(index);
    if (!loaded) {
      faults.push_back(loaded.error().message());
    } else if (!loaded->exists) {
      faults.push_back(indexRel + ": missing");
    } else {
      // The copies must unpack to the index file's exact bytes, so the digest is taken from those
      // and not from the decoded index.
      checkCopies(index, indexRel, sha256Hex(loaded->bytes));
      for (const auto& [name, program] : loaded->index.Programs) {
        // Counted per platform: a tool in the indexes of two platforms adds 2.
        ++count.tools;
        const std::string& digest = program.SHA256;
        // The form is tested first because the digest becomes part of the path looked up next.
        // That lookup asks only whether the file is there; its bytes are hashed in the second
        // pass.
        if (!isDigestText(digest)) {
          faults.push_back("tool " + quoteText(name) +
                           ": not a SHA-256 digest " + quoteText(digest));
        } else if (!isRegularFile(contentPath(dir, digest))) {
          faults.push_back("tool " + quoteText(name) + ": no content " +
                           contentRelPath(digest));
        }
      }
      const std::string sig = signaturePath(dir, platform->name);
      // An index without a signature file is no fault. One such file on any platform sets the
      // flag, even if it then proves unreadable.
      if (fileSize(sig) >= 0) {
        count.signature = true;
        auto text = readSmallFile(sig, kSignatureFileMaxBytes);
        if (!text) {
          faults.push_back(signatureRelPath(platform->name) +
                           ": unreadable, or larger than " +
                           std::to_string(kSignatureFileMaxBytes) + " bytes");
        } else {
          for (std::string& fault :
               signatureFaults(platform->name, loaded->bytes, *text)) {
            faults.push_back(std::move(fault));
          }
        }
      }
    }
  }

  Error listed = forEachShard(
      dir, [&](const std::string& shard, const std::string& shardDir,
               const std::vector<std::string>& names) {
        for (const std::string& name : names) {
          // Content files; their copies are checked with them, or alone when
          // the content is gone.
          std::string_view digest = contentDigestOf(name);
          // Names that are neither content nor a copy, such as leftovers of interrupted writes,
          // are passed over without a fault.
          if (digest.empty()) continue;
          const std::string path = joinPath({shardDir, std::string(digest)});
          const std::string rel =
              joinPath({kContentDir, shard, std::string(digest)});
          // A longer name means a copy, and contentDigestOf accepted it, so copySuffixAt finds its
          // suffix. With the content gone, DIGEST.gz and DIGEST.br are each checked at their own
          // entry.
          if (digest.size() != name.size()) {
            if (!isRegularFile(path)) {
              checkCopy(path, rel, copySuffixAt(name, 64), std::string(digest));
            }
            continue;
          }
          if (!isRegularFile(path)) continue;
          ++count.contents;
          // Content named ab... in the directory cd is reported with sha256/ab as its place, and
          // its bytes are still checked below.
          if (digest.substr(0, 2) != shard) {
            faults.push_back(rel + ": not in the directory of its digest (" +
                             parentPath(contentRelPath(digest)) + ")");
          }
          auto got = fileDigest(path);
          if (!got) {
            faults.push_back(rel + ": " + got.error().message());
          } else if (*got != digest) {
            faults.push_back(rel + ": its bytes have sha256 " + *got);
          }
          // Compared with the digest in the name, not the one just computed, so an intact copy
          // beside damaged content is not reported as well.
          checkCopies(path, rel, std::string(digest));
        }
      });
  if (listed) return std::unexpected(listed);
  // Set only on success; after an error the caller's counts are unchanged.
  if (checked != nullptr) *checked = count;
  return faults;
}

}  // namespace lumbrel
