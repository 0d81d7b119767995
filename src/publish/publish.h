// Publishing tools into a directory tree that a static web server serves to
// the launcher:
//
//   linux-amd64/-index      the index document of a platform (base/layout.h)
//   linux-amd64/-index.sig  its signatures, when signing keys are given
//   linux-arm64/-index ...  the same for each other platform published
//   sha256/<ab>/<digest>    each executable once, named by its digest,
//                           shared by the platforms
//
// and beside the index and each executable, unless switched off, the
// compressed copies that web servers hand out in their place (FILE.gz,
// FILE.br; publish/compress.h), each only where it saves enough.
//
// Files are written with mode 0644 and the directories this code creates
// with 0755, whatever the umask. The index is replaced whole, so a server
// hands out the old index or the new one, never a part. Publishers of one
// directory take turns through an exclusive lock on the directory.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/layout.h"
#include "index/signature.h"

namespace lumbrel {

// A tool to add, or to replace when the index has one of that name.
struct ToolChange {
  std::string name;
  // The executable to publish.
  std::string file;
  // Left empty: the existing entry's value, or for a new tool no section
  // (the empty key) and not boring.
  std::optional<std::string> section;
  std::optional<bool> boring;
  // Where the tool was given ("tools.manifest:3"), to begin the messages
  // about it; empty when on the command line.
  std::string origin;
};

// How a publishing step treats the signature file.
struct SignOptions {
  // How long new signatures hold, in seconds; 0: for ever. Not given: as
  // long as the signature of the index there did (for ever when it did not
  // expire).
  std::optional<int64_t> validFor;
  // Without signing keys, remove the signature file instead of refusing to
  // leave it beside an index that it does not sign.
  bool unsign = false;
  // Keys that signed the index there and are to sign no more. Any other
  // key that signed it must be among the signing keys.
  std::vector<PublicKey> dropSigners;
  // Sign at this machine's clock even when the signature file holds a
  // signature of these keys signed more than kClockSlack ahead of it
  // (which is otherwise refused).
  bool resetSignedTime = false;
};

// One publishing step, applied as a whole or not at all.
struct Changes {
  std::vector<ToolChange> tools;
  // Names of tools to take out of the index; each must be in it.
  std::vector<std::string> removals;
  // Section key to title, added or retitled.
  std::map<std::string, std::string> sections;
  // Make the index hold exactly `tools` and `sections`, dropping the rest.
  bool exact = false;
  // Check everything and tell what would change, writing nothing (not even
  // the publish directory).
  bool dryRun = false;
  // Write the compressed copies (FILE.gz, FILE.br) of content and index.
  bool compress = true;
  SignOptions signing;
  // The platform whose index changes (empty: this build's platform); each
  // ELF file must be built for it.
  std::string platform;
  // Faults already found in what gave the changes (a manifest's lines),
  // one line each: reported together with those of the files and
  // sections, and nothing is published.
  std::vector<std::string> faults;
};

// The location of the index document of `platform` below a publish
// directory.
std::string indexPath(const std::string& dir,
                      std::string_view platform = buildPlatform().name);

// The location of that index's signature file.
std::string signaturePath(const std::string& dir,
                          std::string_view platform = buildPlatform().name);

// The platforms that have an index in the publish directory `dir`.
std::vector<const Platform*> publishedPlatforms(const std::string& dir);

// The location of the content with `digest` below a publish directory.
std::string contentPath(const std::string& dir, const std::string& digest);

// Checks that the launcher can run a tool under `name`: not empty, not "."
// or "..", no "/", valid UTF-8, and no control characters (C0, DEL, C1),
// which would reach the terminals of those who list the tools; nor a
// leading "-", which would read as one of the launcher's options. The
// error says what is wrong.
Error checkToolName(std::string_view name);

// Checks a section key: valid UTF-8 without control characters or blanks.
Error checkSectionKey(std::string_view key);

// Applies `changes` to the publish directory `dir` (created when missing).
// Everything is checked before anything is written: tool names (removed
// ones may hold control characters), section keys and titles (valid UTF-8
// without control characters), that each file is a regular file with an
// execute permission bit, that every section a changed tool is listed under
// (other than the empty key) has a title, that removed tools exist, that an
// existing index decodes. On any failure the index is unchanged and
// content stored by this call is removed again. Content already present is
// not copied again once its bytes are checked; present content with other
// bytes (damaged) is replaced. Copied content is checked against the digest
// taken beforehand. Everything written is flushed to stable storage, the
// content before the index that names it. With `changes.compress`, content
// stored or repaired here, and present content that lacks a compressed
// copy, gets its copies; a replaced index gets new copies, or its old ones
// removed, before the new index is renamed into place, so that no copy
// older than the index is ever beside it. Returns one line per change made
// ("added NAME DIGEST", "replaced NAME DIGEST (was DIGEST)", "updated
// NAME", "unchanged NAME", "removed NAME", "section KEY: TITLE", "dropped
// section KEY", "repaired content DIGEST").
//
// With `signers`, the signature file is written too, signing the index as
// it is afterwards (changed or not) with every key, with a line "signed by
// TOKEN" per key. While the index is replaced the signature file holds
// both the new lines and those of the old index, so the two files agree at
// every moment. New signatures are signed at nextSignedTime of the latest
// signature in the file by these keys (or dropped ones); one more than
// kClockSlack ahead of the clock fails, unless
// `changes.signing.resetSignedTime`. They expire as `changes.signing`
// says: without a period, after that of the index's signature there, or
// for an index without one, after that of the other platforms' indexes. A key
// that signed the index there must sign again unless it is dropped
// (`changes.signing.dropSigners`), or the publish fails, naming it.
// Without `signers`, a change of an index that the signature file signs
// fails (it would leave the signature stale) unless
// `changes.signing.unsign`, which removes the signature file first.
//
// The files are checked all before failing: the error then has one line
// per file that cannot be published, each starting with its tool's origin.
// `warnings`, when not null, receives a line for each dynamically linked
// ELF file, whose libraries are not published with it. With
// `changes.dryRun` the result is the same lines, but nothing is written.
Result<std::vector<std::string>> publish(
    const std::string& dir, const Changes& changes,
    const std::vector<SigningKey>& signers = {},
    std::vector<std::string>* warnings = nullptr);

// A published tool as the publish directory holds it.
struct PublishedTool {
  std::string name;
  std::string digest;
  std::string section;
  bool boring = false;
  // Of its content file; -1 when it is missing.
  int64_t size = -1;
};

// The state of a publish directory's signature file.
enum class SignatureState {
  kNone,       // no signature file
  kValid,      // a line of its own keys signs the index and verifies
  kExpired,    // so, but every such signature has expired
  kStale,      // no line names the index's bytes (or no index)
  kInvalid,    // it does not parse, or a line for the index does not
               // verify or is for another index path
  kOldFormat,  // its lines for the index are of the older format, which
               // launchers refuse: it needs signing again
};

struct Published {
  bool indexExists = false;
  bool signatureExists = false;
  SignatureState signature = SignatureState::kNone;
  // With kValid or kExpired: the line signed last, and the keys that sign
  // the index.
  SignatureLine signedBy;
  std::vector<PublicKey> signers;
  std::vector<PublishedTool> tools;             // by name
  std::map<std::string, std::string> sections;  // key to title
};

// What the publish directory `dir` holds for `platform`, by its index. No
// index is an empty listing; an index that does not decode is an error.
Result<Published> listPublished(
    const std::string& dir, std::string_view platform = buildPlatform().name);

// Signs the index of `platform` that `dir` holds, or with an empty
// `platform` that of every platform published, with every key of `signers`
// (at least one) and replaces its signature file, signed and expiring as
// in publish (which renews an expiry). Fails, signing nothing, when there
// is no index, and when it would drop a key that signed an index (unless
// `options` drops it) or its times fail as in publish. Returns a line
// "signed by TOKEN" per key and index, and one of the times, each after
// "PLATFORM: " when several indexes are signed.
Result<std::vector<std::string>> signPublished(
    const std::string& dir, const std::vector<SigningKey>& signers,
    const SignOptions& options = {}, std::string_view platform = {});

// Checks the whole publish directory `dir` as launchers will see it: each
// platform's index (at least one; without any, the missing index of this
// build's platform is the fault) is there and decodes, each tool's digest names
// content that is there, each content file below sha256 hashes to its name and
// lies in the directory of its digest, each compressed copy (of content and of
// the index) decodes to the bytes it stands for, and the signature file, when
// there is one, is well formed and each key it names has a valid signature
// of the index. Returns one line per fault ("PATH: PROBLEM", the path
// relative to `dir`), none when everything is sound; fails only when `dir`
// cannot be read. Counts what it checked in `checked`, when not null.
struct Checked {
  size_t tools = 0, contents = 0, copies = 0;
  bool signature = false;
};
Result<std::vector<std::string>> verifyPublished(const std::string& dir,
                                                 Checked* checked = nullptr);

// Removes the files below `dir`/sha256 that no tool of any platform's index
// refers to: content named by a digest that no index names at that place
// (with its compressed copies, and copies whose content is gone),
// and temporary files that an interrupted publish left behind (also those
// beside each index). Empty fan-out directories go too; files of other names
// are left alone. Fails when the directory holds no index at all. With `dryRun`
// nothing is removed. Returns the paths, relative to `dir` and sorted, that
// were (or would be) removed.
Result<std::vector<std::string>> prune(const std::string& dir, bool dryRun);

}  // namespace lumbrel
