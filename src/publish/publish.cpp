#include "publish/publish.h"

#include <fcntl.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <set>

#include "base/fs.h"
#include "base/io.h"
#include "base/layout.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/sha256.h"
#include "base/utf8.h"
#include "publish/compress.h"
#include "publish/index_json.h"
#include "publish/status.h"
#include "publish/tree.h"

namespace lumbrel {
namespace {

// The most files whose compressed copies are made at once (each takes two
// processors or more, and brotli's tables take some memory).
constexpr unsigned kFilesAtOnce = 4;

// Checks a section key or title: valid UTF-8 for the index document, and no
// control characters, which would reach the terminals of those who list the
// tools.
Error checkText(const char* what, std::string_view text,
                bool noBlanks = false) {
  const char* problem = nullptr;
  if (!isValidUtf8(text)) {
    problem = " is not valid UTF-8";
  } else if (hasControlCharacter(text)) {
    problem = " contains a control character";
  } else if (noBlanks && text.find(' ') != std::string::npos) {
    problem = " contains a blank";
  }
  if (problem == nullptr) return Error();
  return makeError(std::string(what) + " " + quoteText(text) + problem);
}

// The ELF machine `machine` as a message names it: "x86-64 (linux-amd64)",
// with the platform that runs it.
std::string machineText(unsigned machine) {
  for (const Platform& platform : kPlatforms) {
    if (platform.elfMachine == machine) {
      return std::string(platform.machineName) + " (" + platform.name + ")";
    }
  }
  return "ELF machine " + std::to_string(machine);
}

// `message` as said about `tool`: after its origin, when it has one.
std::string about(const ToolChange& tool, const std::string& message) {
  return tool.origin.empty() ? message : tool.origin + ": " + message;
}

// What makes `name` unusable as a tool name for the launcher, or null.
const char* nameProblem(std::string_view name) {
  if (name.empty()) return "it is empty";
  if (name == "." || name == "..") {
    return "\".\" and \"..\" are not tool names";
  }
  if (name.find('/') != std::string_view::npos) return "it contains \"/\"";
  if (!isValidUtf8(name)) return "it is not valid UTF-8";
  return nullptr;
}

Error invalidName(std::string_view name, const char* problem) {
  return makeError("invalid tool name " + quoteText(name) + ": " + problem);
}

// Whether `name` is what storing content leaves behind when interrupted:
// the file's name, "-" and a decimal number.
bool isTemporaryOf(std::string_view name, std::string_view base) {
  if (name.size() <= base.size() + 1 || !name.starts_with(base) ||
      name[base.size()] != '-') {
    return false;
  }
  for (char c : name.substr(base.size() + 1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The suffix of a compressed copy that `name` ends with after `base`
// characters, or null.
const char* copySuffixAt(std::string_view name, size_t base) {
  for (const char* suffix : kCopySuffixes) {
    if (name.substr(base).starts_with(suffix)) return suffix;
  }
  return nullptr;
}

// The digest of the content that a file below sha256 belongs to: the
// content file itself, or one of its compressed copies. Empty for others.
std::string_view contentDigestOf(std::string_view name) {
  if (name.size() < 64 || !isDigestText(name.substr(0, 64))) return {};
  if (name.size() == 64) return name;
  const char* suffix = copySuffixAt(name, 64);
  if (suffix != nullptr && name.size() == 64 + strlen(suffix)) {
    return name.substr(0, 64);
  }
  return {};
}

// A leftover of a content file or of a copy: its name, "-" and a number.
bool isTemporaryContent(std::string_view name) {
  if (name.size() <= 65 || !isDigestText(name.substr(0, 64))) return false;
  size_t base = 64;
  if (const char* suffix = copySuffixAt(name, 64)) base += strlen(suffix);
  return isTemporaryOf(name, name.substr(0, base));
}

// Checks the arguments that need no file system access.
Error checkChanges(const Changes& changes) {
  std::set<std::string> named;
  for (const ToolChange& tool : changes.tools) {
    if (Error err = checkToolName(tool.name)) return err;
    if (!named.insert(tool.name).second) {
      return makeError("tool " + quoteText(tool.name) + " is given twice");
    }
    if (tool.section) {
      if (Error err = checkSectionKey(*tool.section)) return err;
    }
  }
  // A name with control characters can still be removed, should an index
  // hold one.
  for (const std::string& name : changes.removals) {
    if (const char* problem = nameProblem(name)) {
      return invalidName(name, problem);
    }
    if (named.contains(name)) {
      return makeError("tool " + quoteText(name) +
                       " is both published and removed");
    }
  }
  for (const auto& [key, title] : changes.sections) {
    if (Error err = checkSectionKey(key)) return err;
    if (Error err = checkText("section title", title)) return err;
  }
  return Error();
}

// The fault of `tool` placed in `section`, which has no title.
std::string unknownSection(const ToolChange& tool, const std::string& section) {
  return about(tool, "unknown section " + quoteText(section) + " for tool " +
                         quoteText(tool.name) +
                         ": give the section a title first (the section "
                         "command, or a \"section\" line of the manifest)");
}

// The index after `changes`, with a line for each change; `files` holds the
// tool files of `changes.tools`, in order.
Result<Index> applyChanges(const Index& old, const Changes& changes,
                           const std::vector<ToolFile>& files,
                           std::vector<std::string>& notes) {
  Index next = old;
  if (changes.exact) {
    next.Programs.clear();
    next.Sections.clear();
  }
  for (const auto& [key, title] : changes.sections) {
    next.Sections[key] = title;
    auto was = old.Sections.find(key);
    if (was == old.Sections.end() || was->second != title) {
      notes.push_back("section " + key + ": " + title);
    }
  }
  if (changes.exact) {
    for (const auto& [key, title] : old.Sections) {
      if (!next.Sections.contains(key))
        notes.push_back("dropped section " + key);
    }
  }
  for (size_t i = 0; i < changes.tools.size(); ++i) {
    const ToolChange& tool = changes.tools[i];
    auto was = old.Programs.find(tool.name);
    const Program* before = was == old.Programs.end() ? nullptr : &was->second;
    Program program;
    program.SHA256 = files[i].digest;
    program.Section = tool.section ? *tool.section
                      : before     ? before->Section
                                   : std::string();
    program.Boring = tool.boring ? *tool.boring : before && before->Boring;
    if (!program.Section.empty() && !next.Sections.contains(program.Section)) {
      return std::unexpected(makeError(unknownSection(tool, program.Section)));
    }
    next.Programs[tool.name] = program;
    if (before == nullptr) {
      notes.push_back("added " + tool.name + " " + program.SHA256);
    } else if (before->SHA256 != program.SHA256) {
      notes.push_back("replaced " + tool.name + " " + program.SHA256 +
                      " (was " + before->SHA256 + ")");
    } else if (*before != program) {
      notes.push_back("updated " + tool.name);
    } else {
      notes.push_back("unchanged " + tool.name);
    }
  }
  for (const std::string& name : changes.removals) {
    if (!old.Programs.contains(name)) {
      return std::unexpected(
          makeError("no tool " + quoteText(name) + " in the index"));
    }
    if (next.Programs.erase(name) > 0) notes.push_back("removed " + name);
  }
  if (changes.exact) {
    for (const auto& [name, program] : old.Programs) {
      if (!next.Programs.contains(name)) notes.push_back("removed " + name);
    }
  }
  // The document cannot hold text that is not UTF-8; an existing index
  // decodes with such text, so check what is kept from it as well.
  for (const auto& [name, program] : next.Programs) {
    if (Error err = checkText("tool name", name)) return std::unexpected(err);
    if (Error err = checkText("digest", program.SHA256)) {
      return std::unexpected(err);
    }
    if (Error err = checkText("section key", program.Section)) {
      return std::unexpected(err);
    }
  }
  for (const auto& [key, title] : next.Sections) {
    if (Error err = checkText("section key", key)) return std::unexpected(err);
    if (Error err = checkText("section title", title)) {
      return std::unexpected(err);
    }
  }
  return next;
}

// Puts the compressed copies of the content file `dest` beside it.
Error compressContent(const std::string& dest, const ToolFile& file,
                      CopyProgress* progress) {
  auto opened = File::open(dest, O_RDONLY | O_CLOEXEC);
  if (!opened) return opened.error();
  const File& samples = *opened;
  CopySource source;
  source.size = static_cast<uint64_t>(file.size);
  source.open = [&]() -> Result<std::unique_ptr<Reader>> {
    auto opened = File::open(dest, O_RDONLY | O_CLOEXEC);
    if (!opened) return std::unexpected(opened.error());
    return std::make_unique<File>(std::move(*opened));
  };
  source.readAt = [&](uint64_t offset, char* buf,
                      size_t len) -> Result<size_t> {
    return preadFile(samples, offset, buf, len);
  };
  return writeCompressedCopies(source, dest, progress);
}

// Makes the compressed copies of the content of the tools numbered
// `which`, as many files at once as there are processors (at most
// kFilesAtOnce), with one status line step for all.
Error compressAll(const std::string& dir, const Changes& changes,
                  const std::vector<ToolFile>& files,
                  const std::vector<size_t>& which) {
  if (which.empty()) return Error();
  std::vector<CopyProgress> progress(which.size());
  std::vector<std::function<Error()>> jobs;
  int64_t total = 0;
  for (size_t j = 0; j < which.size(); ++j) {
    const ToolFile& file = files[which[j]];
    total += file.size;
    jobs.push_back([&dir, &file, &progress, j] {
      return compressContent(contentPath(dir, file.digest), file, &progress[j]);
    });
  }
  publishstatus::Step step("compressing",
                           which.size() == 1
                               ? changes.tools[which[0]].name
                               : std::to_string(which.size()) + " tools",
                           total, [&progress] {
                             uint64_t done = 0;
                             for (const CopyProgress& p : progress)
                               done += p.done();
                             return done;
                           });
  return runJobs(jobs, std::min(processorCount(), kFilesAtOnce));
}

// The suffixes of the compressed copies beside `path` that are there but
// are no sound copy of the bytes with `digest` (a copy made of damaged
// bytes, or damaged itself).
Result<std::vector<const char*>> damagedCopies(const std::string& path,
                                               const std::string& digest) {
  std::vector<const char*> damaged;
  for (const char* suffix : kCopySuffixes) {
    if (!isRegularFile(path + suffix)) continue;
    auto fault = copyFault(path, suffix, digest);
    if (!fault) return std::unexpected(fault.error());
    if (!fault->empty()) damaged.push_back(suffix);
  }
  return damaged;
}

// Checks the compressed copies beside `path` (`rel` below the publish
// directory) against `digest`, which the file there has: damaged ones are
// made anew by `rewrite` when `compress`, and removed otherwise, with a
// line each.
Error mendCopies(const std::string& path, const std::string& rel,
                 const std::string& digest, bool compress,
                 const std::function<Error()>& rewrite,
                 std::vector<std::string>& notes) {
  auto damaged = damagedCopies(path, digest);
  if (!damaged) return damaged.error();
  if (damaged->empty()) return Error();
  for (const char* suffix : *damaged) {
    if (!compress) {
      if (Error err = removeSeenFile(path + suffix)) return err;
    }
    notes.push_back(
        std::string(compress ? "repaired copy " : "removed damaged copy ") +
        rel + suffix);
  }
  return compress ? rewrite() : Error();
}

// Stores the content of every tool, noting the paths of new content files
// in `stored` (to be removed again on failure) and a line for each damaged
// one it replaced. With `changes.compress`, content stored or repaired here
// and content that lacks a copy get their compressed copies; repaired
// content loses copies that may have been made of damaged bytes otherwise.
// Copies that are there already are decoded and checked against the
// content: damaged ones are made anew (or, without `changes.compress`,
// removed), so that no server hands out other bytes in place of the
// content. The copies are made once all content is stored, of several
// files at once.
Error storeAll(const std::string& dir, const Changes& changes,
               const std::vector<ToolFile>& files,
               std::vector<std::string>& stored,
               std::vector<std::string>& notes) {
  std::vector<size_t> toCompress;
  for (size_t i = 0; i < files.size(); ++i) {
    const std::string& digest = files[i].digest;
    std::string dest = contentPath(dir, digest);
    std::atomic<uint64_t> read = 0;
    Result<Stored> done;
    {
      publishstatus::Step step("copying", changes.tools[i].name, files[i].size,
                               read);
      done = storeContent(changes.tools[i].file, dest, files[i], &read);
    }
    if (!done) return done.error();
    if (*done == Stored::kStored) stored.push_back(dest);
    if (*done == Stored::kRepaired) {
      notes.push_back("repaired content " + digest);
    }
    const std::string rel = contentRelPath(digest);
    // Each content once, also when two tools share it.
    auto rewrite = [&] {
      if (std::none_of(toCompress.begin(), toCompress.end(),
                       [&](size_t j) { return files[j].digest == digest; })) {
        toCompress.push_back(i);
      }
      return Error();
    };
    Error err;
    if (changes.compress) {
      if (*done != Stored::kPresent || !hasCompressedCopies(dest)) {
        err = rewrite();
      } else {
        err = mendCopies(dest, rel, digest, true, rewrite, notes);
      }
    } else if (*done == Stored::kRepaired) {
      err = removeCompressedCopies(dest);
    } else {
      err = mendCopies(dest, rel, digest, false, rewrite, notes);
    }
    if (err) return err;
  }
  return compressAll(dir, changes, files, toCompress);
}

// The signature file of a publish directory as it is.
struct Signatures {
  bool exists = false;
  // Whether it was read and parsed; `lines` then holds its lines.
  bool parsed = false;
  std::vector<SignatureLine> lines;
};

// Reads the signature file at `path`.
Signatures readSignatures(const std::string& path) {
  Signatures out;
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

// The public keys of `signers`.
std::vector<PublicKey> publicKeys(const std::vector<SigningKey>& signers) {
  std::vector<PublicKey> out;
  for (const SigningKey& key : signers) out.push_back(key.publicKey());
  return out;
}

// Whether `line` is one of the index at `path` ("linux-amd64/-index"), or
// of the older format that names no path, and verifies with its own key.
bool verifiesFor(const SignatureLine& line, std::string_view path) {
  return (line.path.empty() || line.path == path) && lineVerifies(line);
}

// The line signed last of those of the index at `path` that one of `keys`
// made and that verify; null when there is none.
const SignatureLine* lastSignedBy(const Signatures& signatures,
                                  std::string_view path,
                                  const std::vector<PublicKey>& keys) {
  const SignatureLine* last = nullptr;
  for (const SignatureLine& line : signatures.lines) {
    if (containsKey(keys, line.key) && verifiesFor(line, path) &&
        (last == nullptr || line.signedAt > last->signedAt)) {
      last = &line;
    }
  }
  return last;
}

// The lines for the index `bytes` at `path` that verify, each key once (its
// line signed last).
std::vector<SignatureLine> linesFor(const Signatures& signatures,
                                    std::string_view path,
                                    std::string_view bytes) {
  const std::string digest = sha256Hex(bytes);
  std::vector<SignatureLine> out;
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

// Fails when signing with `signers` would leave out a key that signs the
// index `bytes` at `path` and is not dropped by `options`.
Error checkNoSignerDropped(const Signatures& signatures, std::string_view path,
                           std::string_view bytes,
                           const std::vector<SigningKey>& signers,
                           const SignOptions& options) {
  const std::vector<PublicKey> given = publicKeys(signers);
  std::string problems;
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

// Fails when publishing without keys would leave the signature file beside
// an index that it does not sign (at `sigPath`).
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
  if (!signatures.exists || !changed || options.unsign) return Error();
  return makeError(
      sigPath +
      " signs the index: a change without a signing key would leave it "
      "stale, and launchers that require a signature would refuse the "
      "index; give the key with --sign-key FILE (or "
      "$LUMBREL_PUBLISH_SIGN_KEY), or --unsigned to remove the signature "
      "file");
}

// The validity period of `line`; none when it does not expire.
std::optional<int64_t> periodOf(const SignatureLine& line) {
  if (!line.expires) return std::nullopt;
  return *line.expires - line.signedAt;
}

// The validity period of the tree `dir` for an index of `platform` that has
// no signature of its own yet: that of the signature signed last by one of
// `keys` of any other platform's index; none when there is none, or when
// it does not expire.
std::optional<int64_t> treePeriod(const std::string& dir,
                                  std::string_view platform,
                                  const std::vector<PublicKey>& keys) {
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
  return last ? periodOf(*last) : std::nullopt;
}

// The times of new signatures.
struct SignTimes {
  int64_t signedAt;
  std::optional<int64_t> expires;
};

// The times of new signatures by `signers` of the index of `platform` in
// the publish directory `dir`, whose signature file is `signatures` and
// whose index (before the change) is `current`: signed at nextSignedTime
// of the latest signature there by one of `signers` or of the keys that
// `options` drops (a line of another key is no measure: whoever can write
// the file could date it at will), and
// expiring as `options` says or, without --valid-for, after the period of
// the current index's last signature by them, or for an index that has
// none, the tree's (treePeriod). Fails when that latest signature lies
// more than kClockSlack ahead of the clock (unless
// `options.resetSignedTime`, which signs at the clock), and when a time
// would not fit a signature file.
Result<SignTimes> newSignTimes(const std::string& dir,
                               std::string_view platform,
                               const Signatures& signatures,
                               std::string_view current,
                               const std::vector<SigningKey>& signers,
                               const SignOptions& options) {
  const std::string path = indexRelPath(platform);
  std::vector<PublicKey> keys = publicKeys(signers);
  keys.insert(keys.end(), options.dropSigners.begin(),
              options.dropSigners.end());
  const int64_t now = signatureClock();
  std::optional<int64_t> previous;
  if (const SignatureLine* last = lastSignedBy(signatures, path, keys)) {
    if (last->signedAt - now >= kClockSlack && !options.resetSignedTime) {
      return std::unexpected(makeError(
          signatureRelPath(platform) + " holds a signature by " +
          keyToken(last->key) + " signed at " + formatUtcTime(last->signedAt) +
          ", ahead of this machine's clock (now " + formatUtcTime(now) +
          "): a new signature would have to be later still, and launchers "
          "refuse an index signed ahead of their clock; set the clock right, "
          "or give --reset-signed-time to sign at this clock all the same"));
    }
    if (!options.resetSignedTime) previous = last->signedAt;
  }
  SignTimes out;
  out.signedAt = nextSignedTime(now, previous);
  std::optional<int64_t> period;
  if (options.validFor) {
    if (*options.validFor > 0) period = options.validFor;
  } else {
    // Renew the period that the index's last signature had.
    const SignatureLine* last = nullptr;
    for (const SignatureLine& line : linesFor(signatures, path, current)) {
      if (!containsKey(keys, line.key)) continue;
      if (last == nullptr || line.signedAt > last->signedAt) last = &line;
    }
    period =
        last != nullptr ? periodOf(*last) : treePeriod(dir, platform, keys);
  }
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

// Puts `document` in place as the index file at `index`. Its compressed
// copies are replaced (or, when not wanted or saving too little, removed)
// before the index is renamed into place: a server that hands out a copy in
// place of the index then hands out the old index or the new one, and once
// the new index is there, never the old.
Error saveIndexWithCopies(const std::string& index, const std::string& document,
                          bool compress) {
  if (Error err = makeDirs(parentPath(index))) return err;
  CopySource source;
  source.size = document.size();
  source.open = [&]() -> Result<std::unique_ptr<Reader>> {
    return std::make_unique<StringReader>(document);
  };
  Error err = compress ? writeCompressedCopies(source, index)
                       : removeCompressedCopies(index);
  if (err) return err;
  return saveIndex(index, document);
}

// Writes the signature file of `document` and, unless `index` is null,
// puts `document` in place as the index file. A launcher fetches the index
// and then its signature file, so the two files must agree at every moment
// or it fetches the pair again: while the index is replaced, the signature
// file holds the new lines and the lines of `existing` that sign the index
// that is there (`previous`, when not null), unchanged, so that it is not
// signed anew; once the new index is in place it signs the new one alone.
// A failure to replace the index leaves a signature file that still signs
// the index that is there. Without signers and with `options.unsign`, the
// signature file is removed before the index is replaced. Appends a line
// per key to `notes`, each after `notePrefix`. The signature file is the
// one at `sigPath`, of the index published at `rel`; new signatures have
// the times `times`.
Error writeSigned(const std::string& sigPath, const std::string& rel,
                  const std::string* index, const std::string& document,
                  const std::string* previous,
                  const std::vector<SigningKey>& signers,
                  const Signatures& existing, const SignOptions& options,
                  const SignTimes& times, bool compress,
                  std::vector<std::string>& notes,
                  const std::string& notePrefix = "") {
  if (signers.empty()) {
    if (options.unsign && existing.exists) {
      if (Error err = removeSeenFile(sigPath)) return err;
      notes.push_back("removed the signature file");
    }
    return index != nullptr ? saveIndexWithCopies(*index, document, compress)
                            : Error();
  }
  auto signatures =
      signIndex(document, rel, signers, times.signedAt, times.expires);
  if (!signatures) return signatures.error();
  if (index != nullptr) {
    std::string both = *signatures;
    if (previous != nullptr) {
      const std::string digest = sha256Hex(*previous);
      for (const SignatureLine& line : existing.lines) {
        if (line.sha256 == digest) both += formatSignatureLine(line);
      }
    }
    if (Error err = saveIndex(sigPath, both)) return err;
    if (Error err = saveIndexWithCopies(*index, document, compress)) {
      return err;
    }
  }
  if (Error err = saveIndex(sigPath, *signatures)) return err;
  for (const SigningKey& key : signers) {
    notes.push_back(notePrefix + "signed by " + keyToken(key.publicKey()));
  }
  notes.push_back(notePrefix + "signed at " + formatUtcTime(times.signedAt) +
                  (times.expires ? ", expires " + formatUtcTime(*times.expires)
                                 : std::string(", does not expire")));
  return Error();
}

}  // namespace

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

Error checkToolName(std::string_view name) {
  const char* problem = nameProblem(name);
  if (problem == nullptr && hasControlCharacter(name)) {
    problem = "it contains a control character";
  }
  if (problem == nullptr && name.starts_with("-")) {
    problem = "it starts with \"-\", which the launcher takes for an option";
  }
  if (problem == nullptr) return Error();
  return invalidName(name, problem);
}

Error checkSectionKey(std::string_view key) {
  return checkText("section key", key, true);
}

Result<std::vector<std::string>> publish(const std::string& dir,
                                         const Changes& changes,
                                         const std::vector<SigningKey>& signers,
                                         std::vector<std::string>* warnings) {
  if (Error err = checkChanges(changes)) return std::unexpected(err);
  const Platform* platform = changes.platform.empty()
                                 ? &buildPlatform()
                                 : findPlatform(changes.platform);
  if (platform == nullptr) {
    return std::unexpected(makeError("unknown platform " +
                                     quoteText(changes.platform) +
                                     " (expected " + platformNames() + ")"));
  }
  std::vector<ToolFile> files;
  std::string problems;
  for (const std::string& fault : changes.faults) {
    problems += (problems.empty() ? "" : "\n") + fault;
  }
  for (const ToolChange& tool : changes.tools) {
    std::atomic<uint64_t> read = 0;
    publishstatus::Step step("hashing", tool.name,
                             std::max<int64_t>(0, fileSize(tool.file)), read);
    auto file = hashToolFile(tool.file, &read);
    if (!file) {
      problems +=
          (problems.empty() ? "" : "\n") + about(tool, file.error().message());
      files.emplace_back();
      continue;
    }
    // Exactly the platform's machine, class and byte order: machine 0
    // (EM_NONE) is no machine at all, and a 32-bit x86-64 executable (x32)
    // does not run where only 64-bit ones do.
    if (file->elf &&
        (file->machine != platform->elfMachine || !file->elfForm.empty())) {
      const std::string built =
          file->elfForm.empty()
              ? machineText(file->machine)
              : file->elfForm + " ELF machine " + std::to_string(file->machine);
      problems +=
          (problems.empty() ? "" : "\n") +
          about(tool, tool.file + " is built for " + built + ", not for " +
                          machineText(platform->elfMachine));
      files.emplace_back();
      continue;
    }
    if (!file->dynamic.empty() && warnings != nullptr) {
      warnings->push_back(
          about(tool, tool.file + " is linked dynamically (" + file->dynamic +
                          "): only the file is published, not what it needs"));
    }
    files.push_back(*file);
  }
  // Sections the index would lack, told with the other faults; checked
  // again once the directory is locked.
  const std::string index = indexPath(dir, platform->name);
  const std::string sigPath = signaturePath(dir, platform->name);
  auto held = loadIndex(index);
  for (const ToolChange& tool : changes.tools) {
    if (!tool.section || tool.section->empty() ||
        changes.sections.contains(*tool.section) ||
        (held && !changes.exact &&
         held->index.Sections.contains(*tool.section))) {
      continue;
    }
    problems +=
        (problems.empty() ? "" : "\n") + unknownSection(tool, *tool.section);
  }
  if (!problems.empty()) return std::unexpected(makeError(problems));
  // Without a directory there is nothing to lock yet: the changes are
  // checked against the empty index before the directory is created, and
  // again once it is locked, in case another publisher came first.
  File lock;
  Result<LoadedIndex> old;
  Result<Index> next;
  std::vector<std::string> notes;
  for (;;) {
    if (!lock.isOpen() && isDirectory(dir)) {
      auto locked = lockDirectory(dir);
      if (!locked) return std::unexpected(locked.error());
      lock = std::move(*locked);
    }
    old = loadIndex(index);
    if (!old) return std::unexpected(old.error());
    notes.clear();
    next = applyChanges(old->index, changes, files, notes);
    if (!next) return std::unexpected(next.error());
    if (lock.isOpen() || changes.dryRun) break;
    if (Error err = makeDirs(dir)) return std::unexpected(err);
  }
  const bool changed = !old->exists || *next != old->index;
  const Signatures existing = readSignatures(sigPath);
  if (Error err = checkNotLeftStale(sigPath, existing, changed, signers,
                                    changes.signing)) {
    return std::unexpected(err);
  }
  const std::string rel = indexRelPath(platform->name);
  if (!signers.empty() && old->exists) {
    if (Error err = checkNoSignerDropped(existing, rel, old->bytes, signers,
                                         changes.signing)) {
      return std::unexpected(err);
    }
  }
  SignTimes times{};
  if (!signers.empty()) {
    auto newTimes =
        newSignTimes(dir, platform->name, existing,
                     old->exists ? std::string_view(old->bytes) : "", signers,
                     changes.signing);
    if (!newTimes) return std::unexpected(newTimes.error());
    times = *newTimes;
  }
  if (changes.dryRun) return notes;
  std::vector<std::string> stored;
  Error err = storeAll(dir, changes, files, stored, notes);
  if (!err) {
    const std::string document = changed ? encodeIndex(*next) : old->bytes;
    err = writeSigned(sigPath, rel, changed ? &index : nullptr, document,
                      old->exists ? &old->bytes : nullptr, signers, existing,
                      changes.signing, times, changes.compress, notes);
    // An index published before copies were made gets them now, and
    // damaged copies are made anew; they hold the very bytes of the index,
    // so their order does not matter.
    if (!err && !changed) {
      if (changes.compress && !hasCompressedCopies(index)) {
        err = saveIndexWithCopies(index, document, true);
      } else {
        err = mendCopies(
            index, rel, sha256Hex(document), changes.compress,
            [&] { return saveIndexWithCopies(index, document, true); }, notes);
      }
    }
  }
  if (err) {
    for (const std::string& path : stored) {
      (void)removeCompressedCopies(path);
      (void)removeFile(path);
    }
    return std::unexpected(err);
  }
  return notes;
}

namespace {

// Fails unless the publish directory `dir` is there.
Error checkPublishDir(const std::string& dir) {
  if (!isDirectory(dir)) return makeError(dir + ": no such publish directory");
  return Error();
}

// Locks the existing publish directory `dir` against other publishers, for
// as long as the returned File stays open.
Result<File> lockPublishDir(const std::string& dir) {
  if (Error err = checkPublishDir(dir)) return std::unexpected(err);
  return lockDirectory(dir);
}

// A publish directory locked by lockPublishDir, and its index.
struct LockedIndex {
  File lock;
  std::string path;  // of the index
  LoadedIndex loaded;
};

// Locks the publish directory `dir` and loads its index of `platform`,
// which must be there: else the error is the index's path followed by
// `missing`.
Result<LockedIndex> lockWithIndex(const std::string& dir,
                                  std::string_view platform,
                                  const char* missing) {
  auto lock = lockPublishDir(dir);
  if (!lock) return std::unexpected(lock.error());
  const std::string index = indexPath(dir, platform);
  auto loaded = loadIndex(index);
  if (!loaded) return std::unexpected(loaded.error());
  if (!loaded->exists) return std::unexpected(makeError(index + missing));
  return LockedIndex{std::move(*lock), index, std::move(*loaded)};
}

}  // namespace

Result<Published> listPublished(const std::string& dir,
                                std::string_view platform) {
  Published out;
  if (Error err = checkPublishDir(dir)) return std::unexpected(err);
  auto loaded = loadIndex(indexPath(dir, platform));
  if (!loaded) return std::unexpected(loaded.error());
  out.indexExists = loaded->exists;
  const Signatures signatures = readSignatures(signaturePath(dir, platform));
  out.signatureExists = signatures.exists;
  if (!signatures.exists) {
    out.signature = SignatureState::kNone;
  } else if (!signatures.parsed) {
    out.signature = SignatureState::kInvalid;
  } else {
    // Checked with the keys of the file itself: whether it signs this
    // index at all, whoever trusts those keys.
    std::string text;
    std::vector<PublicKey> keys;
    for (const SignatureLine& line : signatures.lines) {
      text += formatSignatureLine(line);
      if (!containsKey(keys, line.key)) keys.push_back(line.key);
    }
    const std::string rel = indexRelPath(platform);
    switch (
        checkIndexSignature(loaded->bytes, rel, text, keys, &out.signedBy)) {
      case SignatureVerdict::kValid:
        out.signature = signatureExpired(out.signedBy, signatureClock())
                            ? SignatureState::kExpired
                            : SignatureState::kValid;
        for (const SignatureLine& line :
             linesFor(signatures, rel, loaded->bytes)) {
          if (!line.path.empty()) out.signers.push_back(line.key);
        }
        break;
      case SignatureVerdict::kOldFormat:
        out.signature = SignatureState::kOldFormat;
        break;
      case SignatureVerdict::kBadSignature:
      case SignatureVerdict::kOtherPath:
      case SignatureVerdict::kMalformed:
        out.signature = SignatureState::kInvalid;
        break;
      case SignatureVerdict::kOtherBytes:
      case SignatureVerdict::kNoTrustedKey:
        out.signature = SignatureState::kStale;
        break;
    }
  }
  out.sections = loaded->index.Sections;
  for (const auto& [name, program] : loaded->index.Programs) {
    PublishedTool tool;
    tool.name = name;
    tool.digest = program.SHA256;
    tool.section = program.Section;
    tool.boring = program.Boring;
    if (isDigestText(program.SHA256)) {
      tool.size = fileSize(contentPath(dir, program.SHA256));
    }
    out.tools.push_back(std::move(tool));
  }
  return out;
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
  if (platforms.empty()) {
    platforms.push_back(
        std::string(platform.empty() ? buildPlatform().name : platform));
  }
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
    if (!err && !times) err = times.error();
    if (err) {
      std::string message = err.message();
      for (size_t at = 0; at != std::string::npos;) {
        size_t end = message.find('\n', at);
        problems +=
            (problems.empty() ? "" : "\n") + prefix +
            message.substr(at, end == std::string::npos ? end : end - at);
        at = end == std::string::npos ? end : end + 1;
      }
      continue;
    }
    one.times = *times;
    all.push_back(std::move(one));
  }
  if (!problems.empty()) return std::unexpected(makeError(problems));
  std::vector<std::string> notes;
  for (const Signing& one : all) {
    if (Error err = writeSigned(
            one.sigPath, indexRelPath(one.platform), nullptr, one.loaded.bytes,
            nullptr, signers, one.existing, options, one.times,
            /*compress=*/false, notes, several ? one.platform + ": " : "")) {
      return std::unexpected(err);
    }
  }
  return notes;
}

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
  if (!lines) return {where + "malformed: " + lines.error().message()};
  std::vector<std::string> faults;
  std::vector<PublicKey> seen;
  const int64_t now = signatureClock();
  for (const SignatureLine& line : *lines) {
    if (std::find(seen.begin(), seen.end(), line.key) != seen.end()) continue;
    seen.push_back(line.key);
    SignatureLine valid;
    const std::string by = "the signature by " + keyToken(line.key);
    switch (checkIndexSignature(index, rel, signatures, {line.key}, &valid)) {
      case SignatureVerdict::kValid:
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
  if (seen.empty()) faults.push_back(where + "no signature");
  return faults;
}

// Calls `visit` with each fan-out directory below `dir`'s content
// directory: its name, its path and the names in it. A listing that fails
// ends the walk with its error.
Error forEachShard(const std::string& dir,
                   const std::function<void(
                       const std::string& shard, const std::string& shardDir,
                       const std::vector<std::string>& names)>& visit) {
  auto shards = listDirectory(joinPath({dir, kContentDir}));
  if (!shards) return shards.error();
  for (const std::string& shard : *shards) {
    const std::string shardDir = joinPath({dir, kContentDir, shard});
    if (!isDirectory(shardDir)) continue;
    auto names = listDirectory(shardDir);
    if (!names) return names.error();
    visit(shard, shardDir, *names);
  }
  return Error();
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
  auto lock = lockPublishDir(dir);
  if (!lock) return std::unexpected(lock.error());
  Checked count;
  std::vector<std::string> faults;
  // The copy with `suffix` of the file with `digest` at `path` (`rel`
  // below `dir`), when there is one.
  auto checkCopy = [&](const std::string& path, const std::string& rel,
                       const char* suffix, const std::string& digest) {
    if (!isRegularFile(path + suffix)) return;
    ++count.copies;
    auto fault = copyFault(path, suffix, digest);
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
      checkCopies(index, indexRel, sha256Hex(loaded->bytes));
      for (const auto& [name, program] : loaded->index.Programs) {
        ++count.tools;
        const std::string& digest = program.SHA256;
        if (!isDigestText(digest)) {
          faults.push_back("tool " + quoteText(name) +
                           ": not a SHA-256 digest " + quoteText(digest));
        } else if (!isRegularFile(contentPath(dir, digest))) {
          faults.push_back("tool " + quoteText(name) + ": no content " +
                           contentRelPath(digest));
        }
      }
      const std::string sig = signaturePath(dir, platform->name);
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
          if (digest.empty()) continue;
          const std::string path = joinPath({shardDir, std::string(digest)});
          const std::string rel =
              joinPath({kContentDir, shard, std::string(digest)});
          if (digest.size() != name.size()) {
            if (!isRegularFile(path)) {
              checkCopy(path, rel, copySuffixAt(name, 64), std::string(digest));
            }
            continue;
          }
          if (!isRegularFile(path)) continue;
          ++count.contents;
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
          checkCopies(path, rel, std::string(digest));
        }
      });
  if (listed) return std::unexpected(listed);
  if (checked != nullptr) *checked = count;
  return faults;
}

Result<std::vector<std::string>> prune(const std::string& dir, bool dryRun) {
  // Content that any platform's index names stays: the indexes are read
  // under the lock, that of this build's platform required when none is
  // there.
  std::vector<const Platform*> platforms = publishedPlatforms(dir);
  if (platforms.empty()) platforms.push_back(&buildPlatform());
  auto locked = lockWithIndex(dir, platforms[0]->name,
                              ": no index, so nothing to tell used content by");
  if (!locked) return std::unexpected(locked.error());
  std::set<std::string> used;
  std::vector<std::string> indexes;
  for (const Platform* platform : platforms) {
    const std::string index = indexPath(dir, platform->name);
    auto loaded = platform == platforms[0] ? Result<LoadedIndex>(locked->loaded)
                                           : loadIndex(index);
    if (!loaded) return std::unexpected(loaded.error());
    for (const auto& [name, program] : loaded->index.Programs) {
      used.insert(program.SHA256);
    }
    indexes.push_back(index);
  }

  std::vector<std::string> unused;  // relative to dir
  std::vector<std::string> fanOuts;
  Error listed =
      forEachShard(dir, [&](const std::string& shard, const std::string&,
                            const std::vector<std::string>& names) {
        size_t before = unused.size();
        for (const std::string& name : names) {
          std::string_view digest = contentDigestOf(name);
          bool content = !digest.empty();
          if (content && used.contains(std::string(digest)) &&
              digest.substr(0, 2) == shard) {
            continue;
          }
          if (content || isTemporaryContent(name)) {
            unused.push_back(joinPath({kContentDir, shard, name}));
          }
        }
        if (unused.size() - before == names.size()) fanOuts.push_back(shard);
      });
  if (listed) return std::unexpected(listed);
  for (const std::string& index : indexes) {
    auto beside = listDirectory(parentPath(index));
    if (!beside) return std::unexpected(beside.error());
    const std::string base = lastElement(index);
    for (const std::string& name : *beside) {
      bool leftover = isTemporaryOf(name, base) ||
                      isTemporaryOf(name, base + kSignatureSuffix);
      for (const char* suffix : kCopySuffixes) {
        leftover = leftover || isTemporaryOf(name, base + suffix);
      }
      if (leftover) {
        unused.push_back(joinPath({lastElement(parentPath(index)), name}));
      }
    }
  }

  if (!dryRun) {
    for (const std::string& path : unused) {
      if (Error err = removeSeenFile(joinPath({dir, path}))) {
        return std::unexpected(err);
      }
    }
    for (const std::string& shard : fanOuts) {
      if (Error err =
              removeEmptyDirectory(joinPath({dir, kContentDir, shard}))) {
        return std::unexpected(err);
      }
    }
  }
  std::sort(unused.begin(), unused.end());
  return unused;
}

}  // namespace lumbrel
