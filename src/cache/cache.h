// The tool store contract, and the choice of where tools are held.
#pragma once

#include <stdint.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "index/index.h"
#include "index/signature.h"
#include "warm/location.h"

namespace lumbrel {

// An index, or none (null).
using IndexPtr = std::shared_ptr<const Index>;

// What a server gave to ask it later whether its index has changed: an
// entity tag (sent back as If-None-Match), else a modification date (sent
// back as If-Modified-Since).
struct IndexValidator {
  std::string etag;
  std::string lastModified;
  bool operator==(const IndexValidator&) const = default;
};

// The cached index's exact bytes with the validator kept for them.
struct ValidatedIndex {
  std::string bytes;
  IndexValidator validator;
};

// Content whose bytes do not have the digest they were to have:
// "digest mismatch: expected sha256 EXPECTED, got GOT".
class DigestMismatch : public ErrorNode {
 public:
  DigestMismatch(std::string expected, std::string got)
      : expected_(std::move(expected)), got_(std::move(got)) {}
  std::string message() const override {
    return "digest mismatch: expected sha256 " + expected_ + ", got " + got_;
  }

 private:
  std::string expected_, got_;
};

// What a download that ends early keeps for a later run to continue: the
// validator of the representation whose first bytes it holds (an entity
// tag, else a modification date) and that representation's complete length.
struct PartialRecord {
  bool etag = true;  // whether `validator` is an entity tag
  std::string validator;
  int64_t length = 0;
  bool operator==(const PartialRecord&) const = default;
};

// A partial download that a saver took over: its record and the bytes it
// holds, fewer than the record's length.
struct HeldPartial {
  PartialRecord record;
  int64_t bytes = 0;
};

// The store-in-progress of one downloaded program, created by cache::save.
class cacheSaver {
 public:
  virtual ~cacheSaver() = default;
  // Gives up an unfinished store. Never fails; does nothing after Finalize
  // or an earlier Abandon. What keepPartial asked to keep stays.
  virtual void Abandon() = 0;
  // Checks the SHA-256 of every byte written against the expected digest;
  // on a match files the content under it and links the tool name to it.
  // On a mismatch fails with a DigestMismatch, filing nothing.
  virtual Error Finalize() = 0;
  // Appends bytes to the content and to the digest computation.
  virtual WriteResult Write(const char* data, size_t len) = 0;

  // Continuing a download in a later run. Both calls are for a process
  // that holds the turn to download the expected digest (see
  // cache::awaitTurn), before the first Write; a store that keeps nothing
  // between runs (the default) does nothing.
  //
  // Keeps what is written from now on, with `record`, when the store ends
  // unfinished: by Abandon, or by the end of the process however it comes.
  virtual void keepPartial(const PartialRecord& /*record*/) {}
  // Takes over what an earlier run's store of the same digest kept, and
  // counts it into the digest: later Writes continue it. None when nothing
  // usable is kept; what is unusable is removed.
  virtual std::optional<HeldPartial> takePartial() { return std::nullopt; }
  // Like Abandon, but also removes what keepPartial or takePartial would
  // keep: for bytes that cannot be continued.
  virtual void Discard() { Abandon(); }
};

// One process's turn to download something into a cache that several
// processes share (see cache::awaitTurn). Destroying it ends the turn; so
// does the end of the process, however it ends.
class DownloadTurn {
 public:
  virtual ~DownloadTurn() = default;
  // Whether no other process can have the turn meanwhile (a turn given
  // without a lock cannot tell).
  virtual bool exclusive() const { return false; }
};

// The tool store.
class cache {
 public:
  virtual ~cache() = default;
  // Replaces the process with the tool named by argv[0]. Returns only when
  // it fails, with the cause.
  virtual Error exec(const std::vector<std::string>& argv,
                     const std::vector<std::string>& envv) = 0;
  // The index that the cache holds if it has one that decodes; none
  // otherwise. Never fails.
  virtual IndexPtr getIndex() = 0;
  // The index that the cache holds, if it decodes and the signature file
  // kept beside it (saveIndexSignature) holds a valid signature of its exact
  // bytes by one of `keys`; none otherwise. Never fails. `valid`, when not
  // null, receives the valid line (checkIndexSignature), which tells when
  // the index was signed and until when.
  virtual IndexPtr getSignedIndex(const std::vector<PublicKey>& keys,
                                  SignatureLine* valid = nullptr) = 0;
  // Keeps `signatures`, a signature file that verified for the index just
  // stored by updateIndex, beside it; `valid` is its valid line.
  virtual Error saveIndexSignature(const std::string& signatures,
                                   const SignatureLine& valid) = 0;
  // Whether content with this digest is held and can be executed.
  virtual bool hasByHash(const std::string& digest) = 0;
  // Whether the name is linked to content that can be executed.
  virtual bool hasByName(const std::string& name) = 0;
  // Links the name to the content of this digest.
  virtual Error linkNameToHash(const std::string& name,
                               const std::string& digest) = 0;
  // Begins receiving new content for the name, to be checked against the
  // expected digest.
  virtual Result<std::unique_ptr<cacheSaver>> save(
      const std::string& name, const std::string& expectedDigest) = 0;
  // Reads one index document from the stream, makes it the cache's index
  // and returns it decoded. A read failure of the stream comes back
  // unchanged.
  virtual Result<IndexPtr> updateIndex(Reader& stream) = 0;
  // The index that the cache holds, byte for byte, with the validator kept
  // for exactly those bytes (saveIndexValidator); none when either is
  // missing, the validator was kept for other bytes, or it holds a value
  // that a request cannot carry (base/field.h). Never fails. A cache that
  // keeps no validators has none.
  virtual std::optional<ValidatedIndex> getValidatedIndex() {
    return std::nullopt;
  }
  // Keeps `validator` for the index whose bytes have the SHA-256 `digest`
  // (the one just stored by updateIndex), or with none forgets any kept
  // validator.
  virtual Error saveIndexValidator(const std::optional<IndexValidator>&,
                                   const std::string& /*digest*/) {
    return Error();
  }
  // Checks the content that `name` is linked to against the digest it is
  // held under. Content that fails the check (damaged after it was stored)
  // is removed, so that the name is no longer runnable and the next get
  // downloads it again. Whether it removed anything; every failure gives
  // false.
  virtual bool removeCorrupt(const std::string& name) = 0;
  // How long ago the held index was stored, for the trace; nullopt when
  // there is none or the cache cannot tell.
  virtual std::optional<std::chrono::seconds> indexAge() {
    return std::nullopt;
  }

  // Waits until this process may download `what` (a digest, or "index")
  // into the cache: of the processes that share the cache, one at a time.
  // While another has the turn, calls `waiting` every few milliseconds and
  // stops waiting when it returns true. Returns the turn, held until it is
  // destroyed; null when `waiting` said so or `deadline` passed first. When
  // the turn cannot be had at all (no lock file can be made), the turn is
  // given without one: waiting is an economy, never a condition. Reading the
  // cache or running a tool needs no turn.
  virtual std::unique_ptr<DownloadTurn> awaitTurn(
      const std::string& what, std::chrono::steady_clock::time_point deadline,
      const std::function<bool()>& waiting) = 0;
  // A text that changes whenever the index is replaced (by any process);
  // empty while there is none, and always for a cache that no other process
  // shares.
  virtual std::string indexVersion() = 0;
};

}  // namespace lumbrel

namespace lumbrel {

// Chooses where tools are held: a directory cache in the first usable
// candidate directory (a failure to set it up is returned unchanged; a
// directory that turns out not to be the user's own once set up, because
// another user made it meanwhile, is passed over for the next candidate),
// or, where none is usable, a memory cache when the kernel offers the calls
// it needs.
Result<std::unique_ptr<cache>> selectCache();

// The directory that selectCache holds tools in, chosen and set up exactly
// as it does (the same candidates, checks and creation): the empty path
// when no candidate is usable, the error of setting up the chosen one when
// that fails.
Result<std::string> setUpCacheDir();

// The first usable candidate directory: $XDG_CACHE_HOME/lumbrel (when set
// and not empty), $HOME/.cache/lumbrel, $TMPDIR/lumbrel (when set),
// /tmp/lumbrel, /.lumbrel, from the candidate at position `from` on. Only
// absolute candidates count, and only when what exists of them is the
// user's own (lite::findCacheDir). The empty path when none is usable.
// `facts`, when not null, receives what was found about the result. With
// `readOnlyToo`, a complete cache on a read-only filesystem counts as well
// (facts->readOnly).
std::string findCacheDir(lite::CacheDirFacts* facts = nullptr, int from = 0,
                         bool readOnlyToo = false);

// The complete cache on a read-only filesystem (one baked into an image)
// that comes before every usable candidate, opened as it is for reading its
// index and tools; null when the first candidate that counts is writable,
// or there is none.
std::unique_ptr<cache> readOnlyCache();

// When the cache directory that the user named ($XDG_CACHE_HOME/lumbrel)
// exists but fails the ownership checks, one line (no program prefix, no
// newline) that names it, the check it failed (owner, mode bits, not a
// directory) and the fix; empty otherwise.
std::string namedCacheRefusal();

// Why each candidate from position `from` on cannot hold the cache, one
// line each ("$HOME/.cache/lumbrel: /home is on a read-only mount").
std::vector<std::string> candidateRefusals(int from = 0);

// Whether `path` can hold the cache: its nearest existing directory grants
// write and search permission and lies on a filesystem mounted neither
// read-only nor without execution. Every failure gives false.
bool execAllowedOnFs(const std::string& path);

// `path` itself or its nearest existing ancestor, which must be a directory.
Result<std::string> findNearestDir(const std::string& path);

// Whether the kernel offers memfd_create and execveat.
Error probeSyscalls();

}  // namespace lumbrel
