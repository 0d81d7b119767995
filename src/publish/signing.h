// The signature file of a publish directory: reading it, checking what a
// signing step may do, the times of new signatures, and writing it around
// the index.
#pragma once

#include <stdint.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "index/signature.h"
#include "publish/changes.h"

namespace lumbrel {

// The signature file of a publish directory as it is.
struct Signatures {
  bool exists = false;
  // Whether it was read and parsed; `lines` then holds its lines.
  bool parsed = false;
  std::vector<SignatureLine> lines;
};

// Reads the signature file at `path`; one that cannot be read or parsed is
// not `parsed`.
Signatures readSignatures(const std::string& path);

bool containsKey(const std::vector<PublicKey>& keys, const PublicKey& key);

// The lines for the index `bytes` at `path` ("linux-amd64/-index") that
// verify, each key once (its line signed last).
std::vector<SignatureLine> linesFor(const Signatures& signatures,
                                    std::string_view path,
                                    std::string_view bytes);

// Fails, naming each, when signing with `signers` would leave out a key
// that signs the index `bytes` at `path` and that `options` does not drop.
Error checkNoSignerDropped(const Signatures& signatures, std::string_view path,
                           std::string_view bytes,
                           const std::vector<SigningKey>& signers,
                           const SignOptions& options);

// Fails when a change (`changed`) without `signers` would leave the
// signature file at `sigPath` beside an index that it does not sign
// (unless `options.unsign`), and when `options.unsign` comes with signers.
Error checkNotLeftStale(const std::string& sigPath,
                        const Signatures& signatures, bool changed,
                        const std::vector<SigningKey>& signers,
                        const SignOptions& options);

// Whether the signature file `signatures` of the unchanged index `bytes` at
// `path` may stay as it is: it holds a line of the current format by each
// key of `signers` for these bytes, nothing else, none signed ahead of the
// clock and each valid for more than a quarter of its period yet (or
// without expiry), and `options` asks for no new times (--valid-for,
// --reset-signed-time).
bool signaturesHold(const Signatures& signatures, std::string_view path,
                    std::string_view bytes,
                    const std::vector<SigningKey>& signers,
                    const SignOptions& options);

// The times of new signatures.
struct SignTimes {
  int64_t signedAt;
  std::optional<int64_t> expires;
};

// The times of new signatures by `signers` of the index `current` of
// `platform` in `dir`, whose signature file is `signatures`: signed at
// nextSignedTime of the latest signature there by these keys (or dropped
// ones), expiring as `options` says, or else after the period of the
// index's last signature (or the tree's). Fails when that latest signature
// lies more than kClockSlack ahead of the clock (unless
// `options.resetSignedTime`), or a time would not fit a signature file.
Result<SignTimes> newSignTimes(const std::string& dir,
                               std::string_view platform,
                               const Signatures& signatures,
                               std::string_view current,
                               const std::vector<SigningKey>& signers,
                               const SignOptions& options);

// Writes the signature file at `sigPath` for `document`, the index at
// `rel`, signed by `signers` at `times`, and, unless `index` is null, puts
// `document` in place as that index (saveIndexWithCopies) in between, so
// that the two files agree at every moment: `previous` is the index there,
// whose lines of `existing` the file keeps meanwhile. Without signers it
// only removes the signature file (with `options.unsign`) before the index
// is put in place. Appends the lines "signed by TOKEN" and "signed at ..."
// to `notes`, after `notePrefix`.
Error writeSigned(const std::string& sigPath, const std::string& rel,
                  const std::string* index, const std::string& document,
                  const std::string* previous,
                  const std::vector<SigningKey>& signers,
                  const Signatures& existing, const SignOptions& options,
                  const SignTimes& times, const CompressOptions& compress,
                  std::vector<std::string>& notes,
                  const std::string& notePrefix = "");

// Signs the index of `platform` in `dir`, or with an empty `platform` that
// of every platform published, with every key of `signers` (at least one),
// replacing its signature file. Every index is checked before any is
// signed: fails, signing nothing, without an index, when a key that signs
// one would be left out (unless `options` drops it), or as newSignTimes
// fails. Returns a line "signed by TOKEN" per key and index and one of the
// times, each after "PLATFORM: " when several indexes are signed.
Result<std::vector<std::string>> signPublished(
    const std::string& dir, const std::vector<SigningKey>& signers,
    const SignOptions& options = {}, std::string_view platform = {});

}  // namespace lumbrel
