// The order of a publish.
//
// A publish checks everything before it writes anything, so that a step
// that fails changes nothing: the names, keys and titles of the changes
// (checkChanges), then every tool file, hashed once and checked for the
// platform's machine, and the sections the tools are listed under. All the
// faults of the files and sections (and a manifest's) are told together,
// one line each. Then it locks the directory and applies the changes to
// the index that is there (applyChanges); a directory that is not there
// yet is made and locked, and the changes applied again, in case another
// publisher came first. The signature file is checked last: a change
// without a key must not leave it stale, a key that signs the index must
// not be left out, and the new signed time must not follow one far ahead.
// A dry run stops here.
//
// Then the writing, in the order in which launchers depend on the files:
//
// 1. Content. Each executable is stored below sha256 under its digest,
//    copied through the hash and flushed before it is renamed into place
//    (storeAll): the index that names it comes later, so that no launcher
//    is ever sent to content that is not there, not even after a power
//    loss. Content that is there already is hashed, not copied again.
// 2. Copies. The compressed copies of the content are made once all of it
//    is stored, several files at once; damaged ones are made anew.
// 3. Index and signature (writeSigned). The signature file gets the new
//    lines beside those of the index that is there; then the index's
//    copies are replaced, so that none is older than the index; then the
//    index is renamed into place; then the signature file keeps the new
//    lines alone. A launcher that fetches the index and then its
//    signature file gets a pair that agrees at every moment. An index
//    that stays as it was gets its missing or damaged copies instead.
//
// A file whose stamp (size, times, inode, device) matches the publish record
// (publish/record.h) is taken at the digest recorded, not read: the tool
// files when they are hashed, content and copies when they are checked. An
// index that stays as it is keeps signatures that hold long enough yet
// (signaturesHold). Once all is in place the record is brought up to date,
// still under the lock.
//
// Every file is flushed to stable storage before it is renamed into place.
// A failure on the way removes the content stored by this call (and its
// copies) and leaves the index as it was, with a signature file that still
// signs it.
#include "publish/publish.h"

#include <algorithm>
#include <atomic>

#include "base/fs.h"
#include "base/layout.h"
#include "base/quote.h"
#include "base/sha256.h"
#include "base/trace.h"
#include "publish/compress.h"
#include "publish/index_json.h"
#include "publish/record.h"
#include "publish/signing.h"
#include "publish/status.h"
#include "publish/store.h"
#include "publish/tree.h"

namespace lumbrel {
namespace {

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

}  // namespace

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
  // Read before the lock is taken, since the files are hashed before; an
  // entry is trusted only for a file whose stamp it holds, whenever the
  // record was written.
  PublishRecord record = PublishRecord::load(dir);
  for (const ToolChange& tool : changes.tools) {
    std::atomic<uint64_t> read = 0;
    publishstatus::Step step("hashing", tool.name,
                             std::max<int64_t>(0, fileSize(tool.file)), read);
    auto file = hashToolFile(tool.file, &read, &record);
    if (!file) {
      problems += (problems.empty() ? "" : "\n") +
                  toolMessage(tool, file.error().message());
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
      problems += (problems.empty() ? "" : "\n") +
                  toolMessage(tool, tool.file + " is built for " + built +
                                        ", not for " +
                                        machineText(platform->elfMachine));
      files.emplace_back();
      continue;
    }
    if (!file->dynamic.empty() && warnings != nullptr) {
      warnings->push_back(toolMessage(
          tool, tool.file + " is linked dynamically (" + file->dynamic +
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
  Error err = storeAll(dir, changes, files, stored, notes, &record);
  const std::string document = changed ? encodeIndex(*next) : old->bytes;
  if (!err) {
    // An index that stays as it is keeps signatures that hold long enough
    // yet: nothing is written, and the tree stays as it was.
    const bool keepSigned =
        !changed &&
        signaturesHold(existing, rel, document, signers, changes.signing);
    if (!keepSigned) {
      err = writeSigned(sigPath, rel, changed ? &index : nullptr, document,
                        old->exists ? &old->bytes : nullptr, signers, existing,
                        changes.signing, times, changes.compress, notes);
    }
    // An index published before copies were made gets them now, and
    // damaged copies are made anew; they hold the very bytes of the index,
    // so their order does not matter.
    if (!err && !changed) {
      if (changes.compress.any() &&
          !hasCompressedCopies(index, changes.compress)) {
        err = saveIndexWithCopies(index, document, changes.compress);
      } else {
        err = mendCopies(
            index, rel, sha256Hex(document), changes.compress.any(),
            [&] {
              return saveIndexWithCopies(index, document, changes.compress);
            },
            notes, &record);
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
  // Still under the lock, so that the tree's files are noted as this
  // publish left them.
  for (size_t i = 0; i < files.size(); ++i) {
    auto key = absolutePath(changes.tools[i].file);
    if (!key) continue;
    record.note(*key, files[i].stamp, files[i].digest, files[i].seenAtNs);
  }
  recordTree(dir, files, index, rel, document, record);
  if (Error saved = record.save(dir)) {
    trace::line("publish: the record is not saved: " + saved.message());
  }
  return notes;
}

Result<std::vector<std::string>> publishPlatforms(
    const std::string& dir, const std::vector<Changes>& each,
    const std::vector<SigningKey>& signers, bool namePlatforms,
    std::vector<std::string>* warnings) {
  std::vector<std::string> notes;
  auto add = [&](const std::vector<std::string>& lines,
                 const Changes& changes) {
    for (const std::string& line : lines) {
      notes.push_back(namePlatforms ? line + " (" + changes.platform + ")"
                                    : line);
    }
  };
  if (each.size() == 1) {
    auto done = publish(dir, each[0], signers, warnings);
    if (!done) return done;
    add(*done, each[0]);
    return notes;
  }
  // Every platform is checked before any is written, so that a fault of
  // the last does not leave the first changed.
  std::string problems;
  for (const Changes& changes : each) {
    Changes check = changes;
    check.dryRun = true;
    auto done = publish(dir, check, signers, warnings);
    if (!done) {
      problems += (problems.empty() ? "" : "\n") + done.error().message();
    } else if (changes.dryRun) {
      add(*done, changes);
    }
  }
  if (!problems.empty()) return std::unexpected(makeError(problems));
  if (each.empty() || each[0].dryRun) return notes;
  std::string written;
  for (const Changes& changes : each) {
    auto done = publish(dir, changes, signers);
    if (!done) {
      return std::unexpected(makeError(
          changes.platform + ": " + done.error().message() +
          (written.empty()
               ? ""
               : " (the index of " + written + " is published already)")));
    }
    add(*done, changes);
    written += (written.empty() ? "" : " and ") + changes.platform;
  }
  return notes;
}

}  // namespace lumbrel
