/*
 * Builds the listing of one platform: it loads the index, judges the signature file, and copies
 * out the index's sections and programs with the sizes of their content files. Only a failed
 * directory check or index load ends in an error; a bad signature becomes a state in the result.
 * The signature is judged against the very bytes that were loaded, so that state and the listed
 * tools describe the same index.
 */
#include "publish/list.h"

#include "base/fs.h"
#include "base/layout.h"
#include "base/sha256.h"
#include "publish/signing.h"
#include "publish/tree.h"

namespace lumbrel {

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
      // Several lines may carry the same key, which is then passed to the check once.
      if (!containsKey(keys, line.key)) keys.push_back(line.key);
    }
    const std::string rel = indexRelPath(platform);
    switch (
        checkIndexSignature(loaded->bytes, rel, text, keys, &out.signedBy)) {
      case SignatureVerdict::kValid:
        // Expiry is judged from signedBy, which the check above fills, so it has to come after a
        // valid verdict.
        out.signature = signatureExpired(out.signedBy, signatureClock())
                            ? SignatureState::kExpired
                            : SignatureState::kValid;
        for (const SignatureLine& line :
             linesFor(signatures, rel, loaded->bytes)) {
          // Lines without a path are passed over and add no signer.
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
    tool.version = program.Version;
    tool.description = program.Description;
    // The digest is whatever text the index holds, so its form is checked before a path is built
    // from it; otherwise the size stays -1.
    if (isDigestText(program.SHA256)) {
      tool.size = fileSize(contentPath(dir, program.SHA256));
    }
    out.tools.push_back(std::move(tool));
  }
  return out;
}

}  // namespace lumbrel
