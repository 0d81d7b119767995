/*
 * Decides whether an index needs signing and may be signed, picks the times of the new signature
 * and writes it. The signature file is read once into a Signatures value, and the checks work on
 * its lines, selecting them by path, key and digest. signPublished shows the order of calls: lock
 * and load, check for dropped signers, choose the times, and write only when every platform has
 * passed. The time of an earlier signature limits the next one unless the options reset it, and
 * its validity period carries over unless they set another.
 */
#include "publish/signing.h"

#include <algorithm>

#include "base/fs.h"
#include "base/layout.h"
#include "base/path.h"
#include "base/sha256.h"
#include "publish/store.h"
#include "publish/tree.h"

namespace lumbrel {
namespace {

// The public keys of `signers`.
std::vector<PublicKey> publicKeys(const std::vector<SigningKey>& signers) {
  std::vector<PublicKey> out;
  for (const SigningKey& key : signers) out.push_back(key.publicKey());
  return out;
}

// Whether `line` is one of the index at `path` ("linux-amd64/-index"), or
// of the older format that names no path, and verifies with its own key.
bool verifiesFor(const SignatureLine& line, std::string_view path) {
  // The path is compared first, so that the signature is verified only for lines that can concern
  // this index.
  return (line.path.empty() || line.path == path) && lineVerifies(line);
}

// The line signed last of those of the index at `path` that one of `keys`
// made and that verify; null when there is none.
const SignatureLine* lastSignedBy(const Signatures& signatures,
                                  std::string_view path,
                                  const std::vector<PublicKey>& keys) {
  // The digest is not looked at: a line over older bytes of the index counts as well, since its
  // signing time has been used all the same. On equal times the first line stays. The result
  // points into `signatures` and is valid only as long as its lines are.
  const SignatureLine* last = nullptr;
  for (const SignatureLine& line : signatures.lines) {
    if (containsKey(keys, line.key) && verifiesFor(line, path) &&
        (last == nullptr || line.signedAt > last->signedAt)) {
      last = &line;
    }
  }
  return last;
}

// The validity period of `line`; none when it does not expire.
std::optional<int64_t> periodOf(const SignatureLine& line) {
  if (!line.expires) return std::nullopt;
  // A line signed at 1000 that expires at 1600 has a period of 600, to be counted afresh from the
  // next signing time.
  return *line.expires - line.signedAt;
}

// The validity period of the tree `dir` for an index of `platform` that has
// no signature of its own yet: that of the signature signed last by one of
// `keys` of any other platform's index; none when there is none, or when
// it does not expire.
std::optional<int64_t> treePeriod(const std::string& dir,
                                  std::string_view platform,
                                  const std::vector<PublicKey>& keys) {
  // Holds a copy, not a pointer, because the signatures a line comes from are gone after each pass
  // of the loop.
  std::optional<SignatureLine> last;
  for (const Platform* other : publishedPlatforms(dir)) {
    if (other->name == platform) continue;
    const Signatures signatures =
        readSignatures(joinPath({dir, signatureRelPath(other->name)}));
    const SignatureLine* line =
        lastSignedBy(signatures, indexRelPath(other->name), keys);
    if (line != nullptr && (!last || line->signedAt > last->signedAt)) {
      last = *line;
    }
  }
  // Only the latest line counts: if it does not expire, the result is none even where an older one
  // of another platform does.
  return last ? periodOf(*last) : std::nullopt;
}

}  // namespace

Signatures readSignatures(const std::string& path) {
  Signatures out;
  // `exists` and `parsed` are kept apart: a file that is there but cannot be read or parsed has no
  // lines, yet still counts as present for checkNotLeftStale and for removal in writeSigned.
  out.exists = fileSize(path) >= 0;
  if (!out.exists) return out;
  auto text = readSmallFile(path, kSignatureFileMaxBytes);
  if (!text) return out;
  auto lines = parseSignatureFile(*text);
  if (!lines) return out;
  out.parsed = true;
  out.lines = std::move(*lines);
  return out;
}

bool containsKey(const std::vector<PublicKey>& keys, const PublicKey& key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

std::vector<SignatureLine> linesFor(const Signatures& signatures,
                                    std::string_view path,
                                    std::string_view bytes) {
  const std::string digest = sha256Hex(bytes);
  std::vector<SignatureLine> out;
  // Unlike lastSignedBy, this takes only lines over exactly `bytes`, and at most one for each key.
  // When a key has several, the one signed last takes the place of the earlier one; on equal times
  // the first stays.
  for (const SignatureLine& line : signatures.lines) {
    if (line.sha256 != digest || !verifiesFor(line, path)) continue;
    auto same = std::find_if(out.begin(), out.end(),
                             [&](const auto& o) { return o.key == line.key; });
    if (same == out.end()) {
      out.push_back(line);
    } else if (line.signedAt > same->signedAt) {
      *same = line;
    }
  }
  return out;
}

Error checkNoSignerDropped(const Signatures& signatures, std::string_view path,
                           std::string_view bytes,
                           const std::vector<SigningKey>& signers,
                           const SignOptions& options) {
  const std::vector<PublicKey> given = publicKeys(signers);
  std::string problems;
  // Only keys that signed the present bytes have to be given or dropped by name; a line left over
  // from other bytes demands nothing. The problems are gathered one to a line, so that the caller
  // learns of all missing keys at once, and signPublished splits them there again.
  for (const SignatureLine& line : linesFor(signatures, path, bytes)) {
    if (containsKey(given, line.key) ||
        containsKey(options.dropSigners, line.key)) {
      continue;
    }
    const std::string token = keyToken(line.key);
    if (!problems.empty()) problems += "\n";
    problems += "the index is signed by " + token +
                ", which is not among the signing keys: give its key file as "
                "well (--sign-key FILE), or --drop-signer " +
                token + " to stop signing with it";
  }
  return problems.empty() ? Error() : makeError(problems);
}

Error checkNotLeftStale(const std::string& sigPath,
                        const Signatures& signatures, bool changed,
                        const std::vector<SigningKey>& signers,
                        const SignOptions& options) {
  if (!signers.empty()) {
    if (options.unsign) {
      return makeError("--unsigned and a signing key exclude each other");
    }
    return Error();
  }
  // Reached only without signing keys. Going by `exists` means that a signature file which does
  // not parse also blocks a change.
  if (!signatures.exists || !changed || options.unsign) return Error();
  return makeError(
      sigPath +
      " signs the index: a change without a signing key would leave it "
      "stale, and launchers that require a signature would refuse the "
      "index; give the key with --sign-key FILE (or "
      "$LUMBREL_PUBLISH_SIGN_KEY), or --unsigned to remove the signature "
      "file");
}

bool signaturesHold(const Signatures& signatures, std::string_view path,
                    std::string_view bytes,
                    const std::vector<SigningKey>& signers,
                    const SignOptions& options) {
  // A wish for another period or a reset time can only be met by signing again, however good the
  // present lines are. The equal counts work together with `seen` below: as many lines as signers,
  // no key twice and each key among the signers leave every signer exactly one line.
  if (options.validFor || options.resetSignedTime || !signatures.parsed ||
      signers.empty() || signatures.lines.size() != signers.size()) {
    return false;
  }
  const std::string digest = sha256Hex(bytes);
  const int64_t now = signatureClock();
  std::vector<PublicKey> seen;
  for (const SignatureLine& line : signatures.lines) {
    // Stricter than verifiesFor: a line that names no path does not match here, so a file in the
    // older format is signed anew.
    if (line.path != path || line.sha256 != digest ||
        !containsKey(publicKeys(signers), line.key) ||
        containsKey(seen, line.key) || !lineVerifies(line) ||
        line.signedAt - now >= kClockSlack) {
      return false;
    }
    // Renewed once less than a quarter of its period is left, so that a
    // publish from time to time keeps it from expiring.
    if (line.expires &&
        (*line.expires - now) * 4 <= *line.expires - line.signedAt) {
      // With a line signed at 1000 that expires at 1400, the signature still holds at 1299 (101 *
      // 4 = 404 > 400) and is renewed from 1300 on (100 * 4 = 400). Past the expiry the left side
      // is zero or negative, so an expired line is renewed too.
      return false;
    }
    seen.push_back(line.key);
  }
  return true;
}

Result<SignTimes> newSignTimes(const std::string& dir,
                               std::string_view platform,
                               const Signatures& signatures,
                               std::string_view current,
                               const std::vector<SigningKey>& signers,
                               const SignOptions& options) {
  const std::string path = indexRelPath(platform);
  // The keys being dropped count as well, so that their signing time and period carry over to the
  // signers that remain.
  std::vector<PublicKey> keys = publicKeys(signers);
  keys.insert(keys.end(), options.dropSigners.begin(),
              options.dropSigners.end());
  const int64_t now = signatureClock();
  std::optional<int64_t> previous;
  if (const SignatureLine* last = lastSignedBy(signatures, path, keys)) {
    // A line ahead of the clock by less than kClockSlack is let through, and its time is passed on
    // as `previous` below.
    if (last->signedAt - now >= kClockSlack && !options.resetSignedTime) {
      return std::unexpected(makeError(
          signatureRelPath(platform) + " holds a signature by " +
          keyToken(last->key) + " signed at " + formatUtcTime(last->signedAt) +
          ", ahead of this machine's clock (now " + formatUtcTime(now) +
          "): a new signature would have to be later still, and launchers "
          "refuse an index signed ahead of their clock; set the clock right, "
          "or give --reset-signed-time to sign at this clock all the same"));
    }
    // With a reset, `previous` stays unset and the old signing time has no say in the new one.
    if (!options.resetSignedTime) previous = last->signedAt;
  }
  SignTimes out;
  out.signedAt = nextSignedTime(now, previous);
  std::optional<int64_t> period;
  if (options.validFor) {
    // Zero or less asks for a signature that does not expire, whereas an unset validFor means to
    // keep the period in use.
    if (*options.validFor > 0) period = options.validFor;
  } else {
    // Renew the period that the index's last signature had.
    const std::vector<SignatureLine> lines =
        linesFor(signatures, path, current);
    // Points into `lines`, which must therefore live until the period is taken. Only lines over
    // `current` are considered here, unlike in the search for the previous time above.
    const SignatureLine* last = nullptr;
    for (const SignatureLine& line : lines) {
      if (!containsKey(keys, line.key)) continue;
      if (last == nullptr || line.signedAt > last->signedAt) last = &line;
    }
    // A last line without expiry gives no period, and the new signature does not expire either;
    // other platforms are asked only when no line of these keys covers the present bytes.
    period =
        last != nullptr ? periodOf(*last) : treePeriod(dir, platform, keys);
  }
  // A period of 600 with a signing time of 5000 gives an expiry of 5600. Both ends are checked
  // next, because a late signing time or a long period can go beyond what the file format holds.
  if (period) out.expires = out.signedAt + *period;
  if (!isSignatureTime(out.signedAt) ||
      (out.expires && !isSignatureTime(*out.expires))) {
    return std::unexpected(
        makeError("cannot sign at " + formatUtcTime(out.signedAt) +
                  (out.expires ? " until " + formatUtcTime(*out.expires) : "") +
                  ": a signature file holds times up to 9999-12-31T23:59:59Z"));
  }
  return out;
}

Error writeSigned(const std::string& sigPath, const std::string& rel,
                  const std::string* index, const std::string& document,
                  const std::string* previous,
                  const std::vector<SigningKey>& signers,
                  const Signatures& existing, const SignOptions& options,
                  const SignTimes& times, const CompressOptions& compress,
                  std::vector<std::string>& notes,
                  const std::string& notePrefix) {
  if (signers.empty()) {
    if (options.unsign && existing.exists) {
      // The signature file goes before the index is saved, so that a new index never stands beside
      // signatures of the old one. If the removal fails, the index is left as it was.
      if (Error err = removeSeenFile(sigPath)) return err;
      notes.push_back("removed the signature file");
    }
    return index != nullptr ? saveIndexWithCopies(*index, document, compress)
                            : Error();
  }
  // Signing comes before any write, so a failure here leaves the files on disk untouched.
  auto signatures =
      signIndex(document, rel, signers, times.signedAt, times.expires);
  if (!signatures) return signatures.error();
  if (index != nullptr) {
    // The index and its signatures are separate files and cannot be replaced in one step. So the
    // signature file first gets the new lines together with those of the previous bytes, then the
    // index is replaced, and last the old lines are taken out. Whichever index a reader meets in
    // between, the file holds lines for it, provided that the old one was signed and `previous`
    // was given.
    std::string both = *signatures;
    if (previous != nullptr) {
      const std::string digest = sha256Hex(*previous);
      for (const SignatureLine& line : existing.lines) {
        // Lines over still older bytes match neither index and are left out.
        if (line.sha256 == digest) both += formatSignatureLine(line);
      }
    }
    if (Error err = saveIndex(sigPath, both)) return err;
    if (Error err = saveIndexWithCopies(*index, document, compress)) {
      return err;
    }
  }
  // Drops the lines carried over above. When only the signatures are renewed and `index` is null,
  // this is the sole write.
  if (Error err = saveIndex(sigPath, *signatures)) return err;
  for (const SigningKey& key : signers) {
    notes.push_back(notePrefix + "signed by " + keyToken(key.publicKey()));
  }
  notes.push_back(notePrefix + "signed at " + formatUtcTime(times.signedAt) +
                  (times.expires ? ", expires " + formatUtcTime(*times.expires)
                                 : std::string(", does not expire")));
  return Error();
}

Result<std::vector<std::string>> signPublished(
    const std::string& dir, const std::vector<SigningKey>& signers,
    const SignOptions& options, std::string_view platform) {
  if (signers.empty()) {
    return std::unexpected(makeError("no signing key given"));
  }
  std::vector<std::string> platforms;
  if (platform.empty()) {
    for (const Platform* p : publishedPlatforms(dir)) {
      platforms.push_back(p->name);
    }
  }
  // Also the way in for a platform named by the caller, as the block above fills the list only
  // when none is named. With nothing published, the platform of this build stands in, so that
  // platforms[0] exists for the lock.
  if (platforms.empty()) {
    platforms.push_back(
        std::string(platform.empty() ? buildPlatform().name : platform));
  }
  // Taken before any signature file or further index is read. `locked` stays in scope until the
  // function returns, past the last write.
  auto locked = lockWithIndex(dir, platforms[0], ": no index to sign");
  if (!locked) return std::unexpected(locked.error());
  // Every index is checked before any is signed, so that a failure signs
  // none; with several, each message names its platform.
  struct Signing {
    std::string platform, sigPath;
    LoadedIndex loaded;
    Signatures existing;
    SignTimes times;
  };
  std::vector<Signing> all;
  const bool several = platforms.size() > 1;
  std::string problems;
  for (const std::string& name : platforms) {
    Signing one{name, signaturePath(dir, name), {}, {}, {}};
    if (name == platforms[0]) {
      // The index loaded along with the lock is used again instead of being read a second time.
      one.loaded = locked->loaded;
    } else {
      auto loaded = loadIndex(indexPath(dir, name));
      if (!loaded) return std::unexpected(loaded.error());
      one.loaded = std::move(*loaded);
    }
    one.existing = readSignatures(one.sigPath);
    const std::string prefix = several ? name + ": " : "";
    Error err = checkNoSignerDropped(one.existing, indexRelPath(name),
                                     one.loaded.bytes, signers, options);
    auto times = newSignTimes(dir, name, one.existing, one.loaded.bytes,
                              signers, options);
    // The times are worked out even when a signer is missing, but a platform reports only its
    // first failure. Past the check below, `times` is sure to hold a value.
    if (!err && !times) err = times.error();
    if (err) {
      std::string message = err.message();
      // Puts the prefix on every line of the message, not just the first: with "linux-amd64: ", a
      // message of the two lines "a" and "b" becomes "linux-amd64: a" and "linux-amd64: b".
      for (size_t at = 0; at != std::string::npos;) {
        size_t end = message.find('\n', at);
        problems +=
            (problems.empty() ? "" : "\n") + prefix +
            message.substr(at, end == std::string::npos ? end : end - at);
        at = end == std::string::npos ? end : end + 1;
      }
      // Goes on to the next platform, so that one run reports the problems of all; an index that
      // cannot be loaded ends the run at once instead.
      continue;
    }
    one.times = *times;
    all.push_back(std::move(one));
  }
  if (!problems.empty()) return std::unexpected(makeError(problems));
  std::vector<std::string> notes;
  // The index bytes stay as they are, hence the null `index` and `previous`: only signature files
  // are written, and the compression options are not used. A write error ends the loop, and
  // platforms handled before it keep their new signatures.
  for (const Signing& one : all) {
    if (Error err =
            writeSigned(one.sigPath, indexRelPath(one.platform), nullptr,
                        one.loaded.bytes, nullptr, signers, one.existing,
                        options, one.times, CompressOptions{false, false},
                        notes, several ? one.platform + ": " : "")) {
      return std::unexpected(err);
    }
  }
  return notes;
}

}  // namespace lumbrel
