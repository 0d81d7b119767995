/*
 * Turns the command line into operations on a publish directory, and their outcome into text, JSON
 * and an exit status. publishMain fills one Options from the environment, runSubcommands lets the
 * option setters change it, and the chosen entry of kCommands starts its run function through
 * withSettings. Commands that write the index load their keys in withSigners and end in finish,
 * which prints warnings, then the error or the lines of what was done; prune ends there too but
 * needs no keys. The commands list, verify and check print their own results, as JSON when asked.
 */
#include "publish/cli.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/fs.h"
#include "base/io.h"
#include "base/layout.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/settings.h"
#include "base/subcommand.h"
#include "base/utc_time.h"
#include "index/lock_file.h"
#include "index/signature.h"
#include "publish/check.h"
#include "publish/compress.h"
#include "publish/index_json.h"
#include "publish/list.h"
#include "publish/manifest.h"
#include "publish/prune.h"
#include "publish/publish.h"
#include "publish/signing.h"
#include "publish/status.h"
#include "publish/tree.h"
#include "publish/verify.h"
#include "term/text.h"

namespace lumbrel {
namespace {

// Begins the failure messages and the note about the directory, and names the program in the
// command table.
constexpr char kProgram[] = "lumbrel-publish";
// A manifest larger than this is surely not one.
constexpr size_t kManifestLimit = 1 << 20;

constexpr char kIntro[] =
    "Usage: lumbrel-publish [--dir DIR] COMMAND [ARGS...]\n"
    "\n"
    "Maintains a publish directory: the static files that a web server\n"
    "serves to lumbrel-trampoline, linux-amd64/-index (the index) and\n"
    "sha256/<ab>/<digest> (each executable, named by its digest). Each\n"
    "platform has an index of its own (linux-arm64/-index); content is\n"
    "shared.\n";

// Written by hand, so an option added to kPublish, or a changed default, has to be entered here as
// well.
constexpr char kClosing[] =
    "Options (also accepted after the command):\n"
    "  -d, --dir DIR       the publish directory (default: "
    "$LUMBREL_PUBLISH_DIR,\n"
    "                      or else the current directory, named on\n"
    "                      standard error)\n"
    "  -p, --platform NAME the platform whose index to read or write:\n"
    "                      linux-amd64 or linux-arm64 (default: the one\n"
    "                      this program is built for); list and sign\n"
    "                      without it cover every platform's index\n"
    "  -k, --sign-key FILE sign the index with this private key, writing\n"
    "                      linux-amd64/-index.sig; repeat for more keys\n"
    "                      (default: $LUMBREL_PUBLISH_SIGN_KEY when set)\n"
    "  --valid-for PERIOD  let the signatures expire after PERIOD (30d,\n"
    "                      12h, 90m, 3600s), or never with \"none\"\n"
    "                      (default: the period of the signature there,\n"
    "                      or for a platform's first, the other\n"
    "                      platforms')\n"
    "  --drop-signer KEY   stop signing with KEY (ed25519:...), which\n"
    "                      signed the index; repeatable\n"
    "  --reset-signed-time sign at this machine's clock although the\n"
    "                      signature file holds a signature from more than\n"
    "                      10 minutes ahead of it (otherwise refused)\n"
    "  --unsigned          change a signed index without a key, removing\n"
    "                      the signature file\n"
    "  --compress LIST     the compressed copies to write of new content\n"
    "                      and the index: br, gz (comma-separated) or\n"
    "                      none (default: br,gz); stale copies of the\n"
    "                      index are removed all the same\n"
    "  --compress-level LEVEL\n"
    "                      fast (about the speed of copying), default,\n"
    "                      or best (several times slower, a few percent\n"
    "                      smaller)\n"
    "  --no-compress       the same as --compress=none\n"
    "  -q, --quiet         print nothing on success\n"
    "  -h, --help          show this help\n"
    "  -V, --version       show the version (as the only argument)\n"
    "\n"
    "A failing command changes nothing. Exit status: 0 on success, 1 on\n"
    "failure, 2 for a usage error.\n";

// Where every command reports its failures.
const Output output = standardOutput(kProgram);

// The line is an argument and not the format, so a percent sign in a title or path prints as it
// stands.
void printLines(const std::vector<std::string>& lines, const char* prefix) {
  for (const std::string& line : lines) printf("%s%s\n", prefix, line.c_str());
}

// Values of the options.
struct Options {
  // Set by publishMain before the options are parsed, so a command finds the environment's
  // directory or "." here when --dir is not given.
  std::string dir;
  bool quiet = false;
  // This and the next three stay unset unless their option is given: for `add`, unset leaves the
  // choice to the rules of ToolChange, while an empty version or description clears the old one.
  std::optional<std::string> section;
  std::optional<bool> boring;
  std::optional<std::string> version;
  std::optional<std::string> description;
  bool exact = false;
  bool dryRun = false;
  bool json = false;
  CompressOptions compress;
  // Whether --dir or $LUMBREL_PUBLISH_DIR named the directory.
  bool dirGiven = false;
  // Holds a valid platform from the start, so commands that need one can use it directly.
  // platformGiven tells whether the user chose it, since list, sign and apply cover more than one
  // platform otherwise.
  std::string platform = buildPlatform().name;
  bool platformGiven = false;
  std::vector<std::string> signKeys;
  SignOptions signing;
  // prune --keep-lock: lock files whose pins stay.
  std::vector<std::string> keepLocks;
  // check: --keys, --warn-expiry and --deep.
  std::optional<std::vector<PublicKey>> checkKeys;
  // runCheck copies this over the value in CheckOptions, so this default is the one that counts
  // for the command; keep the two and the help text equal.
  std::chrono::seconds warnExpiry{std::chrono::hours(24 * 7)};
  bool deep = false;
};

// Reads the whole manifest into memory, up to 1048576 bytes, and parses it. An unreadable or
// oversized file is an error; the parser is given the manifest's path to name its lines by.
Result<Changes> readManifest(const std::string& path) {
  auto file = File::open(path, O_RDONLY | O_CLOEXEC);
  if (!file) return std::unexpected(file.error());
  std::string text;
  auto ended = readUpTo(*file, kManifestLimit, text);
  if (!ended) return std::unexpected(ended.error());
  // False when the limit was reached before the end of the file: a manifest cut off there must not
  // be parsed, since with --exact the tools beyond the cut would be removed.
  if (!*ended) {
    return std::unexpected(makeError(path + ": too large for a manifest"));
  }
  // The parent path is what a relative FILE in a tool line is resolved against, so a manifest
  // works from any current directory.
  return parseManifestFaults(text, parentPath(path), path);
}

// The keys of --sign-key, or else of $LUMBREL_PUBLISH_SIGN_KEY.
Result<std::vector<SigningKey>> loadSigners(const Options& options) {
  std::vector<std::string> paths = options.signKeys;
  // The environment's key counts only when no --sign-key was given; the two are not added
  // together.
  if (auto envKey = settings::publishSignKey(); paths.empty() && envKey) {
    paths.push_back(*envKey);
  }
  std::vector<SigningKey> keys;
  for (const std::string& path : paths) {
    auto key = SigningKey::load(path);
    // One key that does not load fails the command, rather than leaving an index signed by fewer
    // keys than were asked for.
    if (!key) return std::unexpected(key.error());
    keys.push_back(std::move(*key));
  }
  // May be empty without being an error: the commands that write decide what a run without keys
  // means.
  return keys;
}

// A negative size stands for content whose file is not there; platformJson writes null for the
// same case.
std::string sizeText(int64_t size) {
  return size < 0 ? "missing" : std::to_string(size);
}

// Scripts read these names under "signature" in list --json, and the help of list spells them out,
// so a change here breaks the first and outdates the second.
const char* signatureStateName(SignatureState state) {
  switch (state) {
    case SignatureState::kNone:
      return "none";
    case SignatureState::kValid:
      return "valid";
    case SignatureState::kExpired:
      return "expired";
    case SignatureState::kStale:
      return "stale";
    case SignatureState::kInvalid:
      return "invalid";
    case SignatureState::kOldFormat:
      return "old-format";
  }
  // The switch has no default, which lets a compiler warn about a state added later; this line
  // satisfies the return type.
  return "invalid";
}

// What the listing says after the number of tools about the signature.
std::string signatureNote(const Published& listed) {
  // Made for each state, but shown just for a valid or an expired signature, where the times
  // belong to this index.
  const std::string at = formatUtcTime(listed.signedBy.signedAt);
  const auto& expires = listed.signedBy.expires;
  switch (listed.signature) {
    case SignatureState::kNone:
      return "";
    case SignatureState::kValid:
      return " (index signed at " + at +
             (expires ? ", expires " + formatUtcTime(*expires) : "") + ")";
    case SignatureState::kExpired:
      // Relies on kExpired coming with an expiry time, so it is read without a test; a valid
      // signature may have none, hence the choice above.
      return " (index signed at " + at + ", EXPIRED at " +
             formatUtcTime(*expires) + ")";
    case SignatureState::kStale:
      return " (the signature file does NOT sign this index)";
    case SignatureState::kInvalid:
      return " (the signature file does NOT verify)";
    case SignatureState::kOldFormat:
      return " (the signature file is in an OLDER FORMAT, which launchers "
             "refuse: run lumbrel-publish sign)";
  }
  return "";
}

// Names the publish directory on standard error when neither --dir nor
// $LUMBREL_PUBLISH_DIR named it.
void noteDir(const Options& options) {
  // Standard error keeps the note out of a listing or JSON document that a script reads from
  // standard output.
  if (!options.dirGiven && !options.quiet) {
    // The absolute path shows where "." points; if it cannot be found, the name is printed as it
    // was given.
    auto abs = absolutePath(options.dir);
    fprintf(stderr,
            "%s: publish directory %s (no --dir or "
            "$LUMBREL_PUBLISH_DIR given)\n",
            kProgram, displayText(abs ? *abs : options.dir).c_str());
  }
}

// `text` as a JSON string, or null when it is empty.
std::string jsonTextOrNull(const std::string& text) {
  // Version and description use an empty text for none, which scripts should see as null rather
  // than as a value.
  return text.empty() ? "null" : jsonString(text);
}

// The members of the JSON document of `platform`'s index, `listed`, from
// "platform" to "tools", each line after the first indented by `indent`.
std::string platformJson(const std::string& platform, const Published& listed,
                         const std::string& indent) {
  // In the other states no signature vouches for the times, so both are written as null instead of
  // being passed on.
  const bool hasTimes = listed.signature == SignatureState::kValid ||
                        listed.signature == SignatureState::kExpired;
  const auto& line = listed.signedBy;
  std::string signers;
  for (const PublicKey& key : listed.signers) {
    signers += (signers.empty() ? "" : ", ") + jsonString(keyToken(key));
  }
  // "signed" is true for kValid alone. An expired signature therefore gives "signed": false
  // together with its "signed_at" and "expires", and "signature" tells the reason.
  std::string out =
      "\"platform\": " + jsonString(platform) +
      ", \"index\": " + (listed.indexExists ? "true" : "false") +
      ", \"signed\": " +
      (listed.signature == SignatureState::kValid ? "true" : "false") + ",\n" +
      indent +
      "\"signature\": " + jsonString(signatureStateName(listed.signature)) +
      ", \"signed_at\": " +
      (hasTimes ? jsonString(formatUtcTime(line.signedAt)) : "null") +
      ", \"expires\": " +
      (hasTimes && line.expires ? jsonString(formatUtcTime(*line.expires))
                                : "null") +
      ", \"signers\": [" + signers + "]" + ",\n" + indent + "\"sections\": {";
  // Empty before the first member and a comma after it, so that no comma leads or trails, which
  // JSON forbids.
  const char* separator = "";
  for (const auto& [key, title] : listed.sections) {
    out += separator + jsonString(key) + ": " + jsonString(title);
    separator = ", ";
  }
  out += "},\n" + indent + "\"tools\": [";
  // The first tool starts on a new line without a comma; with no tools nothing is added and the
  // array closes as [].
  separator = "\n";
  for (const PublishedTool& t : listed.tools) {
    out += separator + indent + " ";
    // Texts go through jsonString, so quotes in a name or description cannot end the string early.
    out += "{\"name\": " + jsonString(t.name) +
           ", \"section\": " + jsonString(t.section) +
           ", \"boring\": " + (t.boring ? "true" : "false") +
           ", \"digest\": " + jsonString(t.digest) +
           ", \"size\": " + (t.size < 0 ? "null" : std::to_string(t.size)) +
           ", \"version\": " + jsonTextOrNull(t.version) +
           ", \"description\": " + jsonTextOrNull(t.description) + "}";
    separator = ",\n";
  }
  // The enclosing braces are left to listJson, which puts these members once among others and once
  // in an object of their own.
  return out + "]";
}

// Prints the JSON document of a listing: the members of the index of
// `top` at the top, for scripts that read one platform, and under
// "platforms" those of each of `platforms`.
int listJson(const Options& options, const std::string& top,
             const std::vector<std::string>& platforms) {
  auto listedTop = listPublished(options.dir, top);
  if (!listedTop) return output.failure(listedTop.error());
  // The document is built whole before it is printed, so a later platform that cannot be listed
  // leaves standard output empty instead of holding half a document.
  std::string out = "{\"dir\": " + jsonString(options.dir) + ", " +
                    platformJson(top, *listedTop, " ") + ",\n \"platforms\": [";
  for (size_t i = 0; i < platforms.size(); ++i) {
    auto listed = listPublished(options.dir, platforms[i]);
    if (!listed) return output.failure(listed.error());
    // The choice between two literals has to become a std::string first, since two char pointers
    // cannot be added.
    out += std::string(i > 0 ? "," : "") + "\n  {" +
           platformJson(platforms[i], *listed, "   ") + "}";
  }
  out += "]}\n";
  fputs(out.c_str(), stdout);
  return 0;
}

// Lists the index of `platform`, under a heading that names the platform
// when `heading`.
int listPlatform(const Options& options, const std::string& platform,
                 bool heading) {
  const std::string& dir = options.dir;
  auto listed = listPublished(dir, platform);
  if (!listed) return output.failure(listed.error());
  if (heading) printf("platform %s:\n", platform.c_str());
  // A directory without an index is a normal start and not a failure, so the command still ends
  // with 0.
  if (!listed->indexExists) {
    printf("no index in %s yet\n", displayText(dir).c_str());
    return 0;
  }
  // Aligned columns: the widest name, version, section and size set them.
  // The version column is there when a tool has a version.
  size_t nameWidth = 0, versionWidth = 0, sectionWidth = 0, sizeWidth = 0;
  for (const PublishedTool& t : listed->tools) {
    // Measures the text as it will be printed, since displayText may change its length. Both
    // size() and the printf padding count bytes, so the two agree.
    nameWidth = std::max(nameWidth, displayText(t.name).size());
    // The index's decoder keeps versions within printable ASCII.
    versionWidth = std::max(versionWidth, t.version.size());
    sectionWidth = std::max(sectionWidth, displayText(t.section).size());
    sizeWidth = std::max(sizeWidth, sizeText(t.size).size());
  }
  if (!listed->sections.empty()) printf("sections:\n");
  for (const auto& [key, title] : listed->sections) {
    // The width comes from the sections that tools name; a longer key that no tool uses just
    // pushes its own title to the right. printf takes the width for * as an int, hence the cast.
    printf("  %-*s  %s\n", static_cast<int>(sectionWidth),
           displayText(key).c_str(), displayText(title).c_str());
  }
  printf("tools: %zu%s\n", listed->tools.size(),
         signatureNote(*listed).c_str());
  for (const PublishedTool& t : listed->tools) {
    std::string version;
    // The gap after the column is part of the text, so the column disappears entirely when no tool
    // has a version.
    if (versionWidth > 0) {
      version = t.version.empty() ? "-" : t.version;
      // With 1.7.1 as the widest version, a tool without one gets "-" and four blanks, then the
      // two blanks of the gap.
      version.resize(std::max<size_t>(versionWidth, 1), ' ');
      version += "  ";
    }
    // The temporary strings live until printf returns, so their c_str() pointers hold for the
    // whole call. The description comes last because its length varies freely and needs no column.
    printf("  %-*s  %s%-*s  %*s  %s%s%s\n", static_cast<int>(nameWidth),
           displayText(t.name).c_str(), version.c_str(),
           static_cast<int>(sectionWidth), displayText(t.section).c_str(),
           static_cast<int>(sizeWidth), sizeText(t.size).c_str(),
           displayText(t.digest).c_str(), t.boring ? "  boring" : "",
           t.description.empty()
               ? ""
               : ("  " + term::sanitize(t.description)).c_str());
  }
  return 0;
}

// Lists --platform's index, or else that of every platform published: as
// text each under a heading unless the only one is this build's own, as
// JSON under "platforms" (with --platform's, or this build's, at the top).
int runList(const Call&, const Options& options) {
  noteDir(options);
  std::vector<std::string> platforms;
  // With --platform the tree is not searched: that one index is listed, even if it turns out not
  // to exist.
  if (!options.platformGiven) {
    for (const Platform* platform : publishedPlatforms(options.dir)) {
      platforms.push_back(platform->name);
    }
  }
  // Nothing published yet leaves the list empty; the fallback reports on --platform's or this
  // build's index, and platforms[0] below needs an element.
  if (platforms.empty()) platforms.push_back(options.platform);
  if (options.json) return listJson(options, options.platform, platforms);
  const bool headings =
      platforms.size() > 1 || platforms[0] != buildPlatform().name;
  for (size_t i = 0; i < platforms.size(); ++i) {
    if (i > 0) printf("\n");
    // Ends at the first index that cannot be listed; the text of the earlier ones is already
    // printed, unlike with --json.
    if (int status = listPlatform(options, platforms[i], headings)) {
      return status;
    }
  }
  return 0;
}

// `lines` as a JSON array of strings.
std::string jsonLines(const std::vector<std::string>& lines) {
  // No lines give [], so scripts need no special case for a result without faults.
  std::string out = "[";
  for (size_t i = 0; i < lines.size(); ++i) {
    out += (i > 0 ? ", " : "") + jsonString(lines[i]);
  }
  return out + "]";
}

// Tells two outcomes apart: an error when the check itself could not be done, and a list of faults
// when it was done and the tree is wrong. Both end in a failure status.
int runVerify(const Call&, const Options& options) {
  noteDir(options);
  Checked checked;
  auto faults = verifyPublished(options.dir, &checked);
  if (!faults) return output.failure(faults.error());
  if (options.json) {
    // The faults are part of the document here and go to standard output, and --quiet does not
    // suppress it; the exit status still tells sound from faulty.
    printf(
        "{\"dir\": %s, \"sound\": %s, \"tools\": %zu, \"contents\": %zu, "
        "\"copies\": %zu, \"signature\": %s,\n \"faults\": %s}\n",
        jsonString(options.dir).c_str(), faults->empty() ? "true" : "false",
        checked.tools, checked.contents, checked.copies,
        checked.signature ? "true" : "false", jsonLines(*faults).c_str());
    return faults->empty() ? 0 : kExitFailure;
  }
  if (!faults->empty()) {
    // --quiet does not hold these back, since it silences success only.
    for (const std::string& fault : *faults) output.err(fault);
    return kExitFailure;
  }
  if (!options.quiet) {
    printf("sound: %zu tools, %zu content files, %zu compressed copies%s\n",
           checked.tools, checked.contents, checked.copies,
           checked.signature ? ", signature" : "");
  }
  return 0;
}

// The findings of a check as one JSON document.
std::string checkJson(const CheckReport& report, const char* verdict) {
  std::string out = "{\"url\": " + jsonString(report.url) +
                    ", \"status\": " + jsonString(verdict) +
                    ",\n \"platforms\": [";
  for (size_t i = 0; i < report.platforms.size(); ++i) {
    // A platform that is not served keeps its defaults (0 tools, not verified, null times), so
    // each object has the same members.
    const CheckedPlatform& p = report.platforms[i];
    // Both branches have to be std::string for the choice to compile, hence the explicit one
    // around null.
    auto time = [](const std::optional<int64_t>& t) {
      return t ? jsonString(formatUtcTime(*t)) : std::string("null");
    };
    out += std::string(i > 0 ? "," : "") +
           "\n  {\"platform\": " + jsonString(p.name) +
           ", \"present\": " + (p.present ? "true" : "false") +
           ", \"tools\": " + std::to_string(p.tools) +
           ", \"verified\": " + (p.verified ? "true" : "false") +
           ", \"signed_at\": " + time(p.signedAt) +
           ", \"expires\": " + time(p.expires) + "}";
  }
  out += "],\n \"contents\": " + std::to_string(report.contents) +
         ", \"copies\": " + std::to_string(report.copies) +
         ",\n \"faults\": " + jsonLines(report.faults) +
         ",\n \"warnings\": " + jsonLines(report.warnings) + "}\n";
  return out;
}

// What the check tells of one platform: "linux-amd64: 12 tools, signed at
// ..., expires ...".
std::string checkedLine(const CheckedPlatform& p, bool keys) {
  if (!p.present) return p.name + ": not served";
  std::string line = p.name + ": " + std::to_string(p.tools) + " tools";
  // Says outright that nothing was checked, so that a line without a signing time is not read as a
  // verdict on the signature.
  if (!keys) return line + " (signature not checked: no keys)";
  // Claims nothing about a signature that did not verify or whose time is not known.
  if (!p.verified || !p.signedAt) return line;
  return line + ", signed at " + formatUtcTime(*p.signedAt) +
         (p.expires ? ", expires " + formatUtcTime(*p.expires)
                    : std::string(", does not expire"));
}

// Chooses the keys, lets checkServed do all the requests, then derives the exit status, the
// verdict and the output from the one report.
int runCheck(const Call& call, const Options& options) {
  CheckOptions check;
  check.deep = options.deep;
  check.warnExpiry = options.warnExpiry;
  // --keys wins even when it is "none": the option is then set but holds no key, which turns
  // signature checks off. Leaving it out takes the launcher's trusted keys instead.
  if (options.checkKeys) {
    check.keys = *options.checkKeys;
  } else {
    auto keys = trustedIndexKeys();
    if (!keys) return output.failure(keys.error());
    check.keys = *keys;
  }
  const CheckReport report = checkServed(call.args[0], check);
  // Faults outrank warnings: 1 fault and 3 warnings give a failure, 3 warnings alone give 2, and
  // neither gives 0. A usage error ends with 2 as well.
  const int status = !report.faults.empty()     ? kExitFailure
                     : !report.warnings.empty() ? 2
                                                : 0;
  const char* verdict = status == 0   ? "healthy"
                        : status == 2 ? "warning"
                                      : "fault";
  // The document carries the warnings and faults itself, so none of the text below may follow it
  // on standard output.
  if (options.json) {
    fputs(checkJson(report, verdict).c_str(), stdout);
    return status;
  }
  if (!options.quiet) {
    for (const CheckedPlatform& p : report.platforms) {
      printf("%s\n", checkedLine(p, !check.keys.empty()).c_str());
    }
    std::string copies;
    if (check.deep) {
      // The word is put together from its ending: 1 gives "1 compressed copy decoded", 0 or 2 give
      // "copies".
      copies = ", " + std::to_string(report.copies) + " compressed cop" +
               (report.copies == 1 ? "y" : "ies") + " decoded";
    }
    printf("%zu content file%s %s%s\n", report.contents,
           report.contents == 1 ? "" : "s",
           check.deep ? "hashed" : "there (HEAD)", copies.c_str());
  }
  // Findings are printed even with --quiet, which drops only the progress lines above and the word
  // "healthy" below.
  printLines(report.warnings, "WARNING: ");
  printLines(report.faults, "FAULT: ");
  if (!options.quiet || status != 0) {
    if (status == 0) {
      printf("healthy\n");
    } else {
      printf("%zu fault%s, %zu warning%s\n", report.faults.size(),
             report.faults.size() == 1 ? "" : "s", report.warnings.size(),
             report.warnings.size() == 1 ? "" : "s");
    }
  }
  return status;
}

// Like the other option setters, returns an empty text on success, or the message of a usage
// error. A setting without keys still fills checkKeys, and runCheck depends on that difference.
std::string setCheckKeys(Options& options, const char* value) {
  auto keys = parseTrustedKeySetting(value);
  if (!keys) return "--keys: " + keys.error().message();
  options.checkKeys = *keys;
  return "";
}

std::string setWarnExpiry(Options& options, const char* value) {
  auto period = parseDuration(value);
  if (!period) {
    return "invalid --warn-expiry " + quoteText(value) +
           ": use a whole number with s, m, h or d (such as 7d)";
  }
  // The cast cuts toward zero to whole seconds, the unit in which checkServed compares the time
  // left.
  options.warnExpiry =
      std::chrono::duration_cast<std::chrono::seconds>(*period);
  return "";
}

// The command table asks for exactly two arguments, so both can be read without a test; the first
// picks the action and the second is the key file.
int runKey(const Call& call, const Options&) {
  const std::vector<std::string>& args = call.args;
  // Starts as an error and is replaced by either action, so that both share the failure report and
  // the output below.
  Result<SigningKey> key = std::unexpected(Error());
  if (args[0] == "generate") {
    key = SigningKey::generate(args[1]);
  } else if (args[0] == "public") {
    key = SigningKey::load(args[1]);
  } else {
    return call.usageError("unknown key command '" + args[0] + "'");
  }
  if (!key) return output.failure(key.error());
  // Prints the public half only, in the token form that --drop-signer and --keys accept.
  printf("%s\n", keyToken(key->publicKey()).c_str());
  return 0;
}

// Runs `write`, a command that writes the index, with the signing keys,
// once they are loaded and checked against --unsigned and the publish
// directory is named.
int withSigners(
    const Call& call, const Options& options,
    const std::function<int(const std::vector<SigningKey>&)>& write) {
  // Keys come first, so a key file that does not load ends the command before anything is written.
  auto signers = loadSigners(options);
  if (!signers) return output.failure(signers.error());
  // Checked on the loaded keys and not on the options, so --unsigned is also refused while
  // $LUMBREL_PUBLISH_SIGN_KEY supplies a key.
  if (options.signing.unsign && !signers->empty()) {
    return call.usageError("--unsigned and a signing key exclude each other");
  }
  // Comes after the checks above, so a refused command prints its error without the note.
  noteDir(options);
  return write(*signers);
}

// Reports the outcome of a command that changed the publish directory:
// `warnings`, then its failure or (unless quiet) the lines of what it did,
// each after `prefix`.
int finish(const Options& options, const Result<std::vector<std::string>>& done,
           const char* prefix = "",
           const std::vector<std::string>& warnings = {}) {
  // Warnings are printed before the result is looked at, so they appear with a failure and with
  // --quiet too.
  for (const std::string& warning : warnings) output.err("warning: " + warning);
  if (!done) return output.failure(done.error());
  if (!options.quiet) printLines(*done, prefix);
  return 0;
}

// Publishes `changes` as the options say: compressed copies, signing.
int publishChanges(const Options& options, Changes changes,
                   const std::vector<SigningKey>& signers,
                   const char* prefix = "") {
  // Takes `changes` by value and completes its own copy: the callers fill in only tools, removals
  // or sections, and the rest comes from the options.
  changes.compress = options.compress;
  changes.signing = options.signing;
  // An empty platform means that the changes name none, so --platform's or this build's applies.
  if (changes.platform.empty()) changes.platform = options.platform;
  std::vector<std::string> warnings;
  Result<std::vector<std::string>> done;
  {
    // The block ends the life of `shown` right after publishing, so its destructor has run before
    // finish prints a line.
    publishstatus::Shown shown;
    done = publish(options.dir, changes, signers, &warnings);
  }
  return finish(options, done, prefix, warnings);
}

// A new tool and a replaced one take the same path; publishing finds out which it is from the
// index there.
int runAdd(const Call& call, const Options& options) {
  return withSigners(call, options, [&](const auto& signers) {
    Changes changes;
    // The values follow the member order of ToolChange, so inserting a member there shifts them.
    // The empty text is the origin, since a tool from the command line has no manifest line to
    // name.
    changes.tools.push_back({call.args[0], call.args[1], options.section,
                             options.boring, "", options.version,
                             options.description});
    return publishChanges(options, changes, signers);
  });
}

int runRemove(const Call& call, const Options& options) {
  return withSigners(call, options, [&](const auto& signers) {
    Changes changes;
    // The names form one step, so a single name that is not in the index fails the command and
    // none is removed.
    changes.removals = call.args;
    return publishChanges(options, changes, signers);
  });
}

int runSection(const Call& call, const Options& options) {
  return withSigners(call, options, [&](const auto& signers) {
    Changes changes;
    // The same entry defines a new section or retitles an existing one.
    changes.sections[call.args[0]] = call.args[1];
    return publishChanges(options, changes, signers);
  });
}

// Publishes a manifest in four steps: read it, put the command line's options into it, split it
// into one Changes per platform, and publish these together.
int runApply(const Call& call, const Options& options) {
  return withSigners(call, options, [&](const auto& signers) {
    auto manifest = readManifest(call.args[0]);
    if (!manifest) return output.failure(manifest.error());
    // Set before the split, since it is the parts made from the manifest that get published, not
    // the manifest itself.
    manifest->exact = options.exact;
    manifest->dryRun = options.dryRun;
    manifest->compress = options.compress;
    manifest->signing = options.signing;
    // platformGiven goes along because --platform's index takes part when it was asked for by
    // name, even if no tool line goes to it.
    const std::vector<Changes> each =
        splitByPlatform(*manifest, options.platform, options.platformGiven);
    // The lines name their platform once the tree has several, so that
    // those of a tree with one read as they always have.
    std::set<std::string> platforms;
    for (const Platform* platform : publishedPlatforms(options.dir)) {
      platforms.insert(platform->name);
    }
    // Counts the platforms there already together with those of the manifest: a tree with
    // linux-amd64 and a manifest for linux-arm64 alone give 2, so the names are shown from the
    // first such run.
    for (const Changes& changes : each) platforms.insert(changes.platform);
    std::vector<std::string> warnings;
    Result<std::vector<std::string>> done;
    {
      publishstatus::Shown shown;
      // One call for all parts rather than a loop over publish, so that the whole manifest can be
      // checked before the first index is written.
      done = publishPlatforms(options.dir, each, signers, platforms.size() > 1,
                              &warnings);
    }
    // The prefix marks each line as a plan, so a dry run's output is not mistaken for changes
    // made.
    return finish(options, done, options.dryRun ? "dry run: " : "", warnings);
  });
}

// Writes new signatures without changing any tool or section; the work is done by signPublished.
int runSign(const Call& call, const Options& options) {
  return withSigners(call, options, [&](const auto& signers) {
    // withSigners accepts a run without keys, which the other writing commands allow, so sign has
    // to insist on one itself.
    if (signers.empty()) {
      return call.usageError("sign needs a key: --sign-key FILE");
    }
    if (options.signing.unsign) {
      return call.usageError("sign does not take --unsigned");
    }
    // An empty platform name asks for each index that the directory holds; a name limits the
    // signing to that one.
    return finish(options,
                  signPublished(options.dir, signers, options.signing,
                                options.platformGiven ? options.platform : ""));
  });
}

// Collects the digests that lock files pin, then lets prune remove what neither an index nor a pin
// refers to. No signing key is involved, since the index is not written.
int runPrune(const Call& call, const Options& options) {
  // An option takes a single value, so in `prune --keep-lock a.lock b.lock` the second file
  // arrives as a plain argument. Such arguments are meaningful only after the option.
  if (!call.args.empty() && options.keepLocks.empty()) {
    return call.usageError("prune takes files only after --keep-lock");
  }
  std::vector<std::string> lockFiles = options.keepLocks;
  // Both sources are joined, so the example above reads a.lock and then b.lock.
  lockFiles.insert(lockFiles.end(), call.args.begin(), call.args.end());
  // Every lock file is read whole before anything is removed: one that
  // does not read stops the prune, since what it pins cannot be known.
  std::set<std::string> keep;
  std::vector<std::string> warnings;
  for (const std::string& path : lockFiles) {
    auto lock = readLockFile(path);
    if (!lock) {
      return output.failure(
          makeError(lock.error().message() + " (nothing pruned)"));
    }
    for (const LockPinEntry& pin : lock->pins) {
      // A set, since several lock files or platforms may pin the same content.
      keep.insert(pin.digest);
      struct stat st {};
      // The pin stays in `keep` regardless; absent content is worth a warning but no reason to
      // stop, as nothing would be lost by the prune.
      if (::stat(contentPath(options.dir, pin.digest).c_str(), &st) != 0) {
        warnings.push_back(path + ":" + std::to_string(pin.line) + ": " +
                           pin.name + " " + pin.platform + " pins " +
                           contentRelPath(pin.digest) +
                           ", which the tree does not hold");
      }
    }
  }
  noteDir(options);
  // prune has finished by the time finish is entered, so the warnings about pins are printed once
  // the removal is over. The prefix keeps a dry run apart from a real one.
  return finish(options, prune(options.dir, options.dryRun, keep),
                options.dryRun ? "would remove " : "removed ", warnings);
}

std::string addKeepLock(Options& options, const char* value) {
  // An unset shell variable gives such an empty value; it is refused here as a usage error, before
  // any lock file is read.
  if (*value == '\0') return "--keep-lock: the lock file name is empty";
  options.keepLocks.push_back(value);
  return "";
}

// Zero stands for a signature that does not expire. That differs from leaving validFor unset,
// which carries on the period of the signature already there.
std::string setValidFor(Options& options, const char* value) {
  if (strcmp(value, "none") == 0) {
    options.signing.validFor = 0;
  } else if (auto period = parseValidity(value)) {
    options.signing.validFor = *period;
  } else {
    return "invalid --valid-for " + quoteText(value) +
           ": use a whole number with s, m, h or d (such as 30d), or none";
  }
  return "";
}

// Checks just the form of the key; the token is the one that `key public` prints. Each use adds a
// key, so the option can be repeated.
std::string setDropSigner(Options& options, const char* value) {
  auto key = parseKeyToken(value);
  if (!key) return "--drop-signer: " + key.error().message();
  options.signing.dropSigners.push_back(*key);
  return "";
}

// Shared by apply and prune, so that both spell it alike. The fields are the long name, the short
// letter (0 for none), whether a value follows, and the setter.
const Option<Options> kDryRun = {"dry-run", 'n', false,
                                 setFlag<Options, &Options::dryRun>};

// The command `run`, once the settings files are read.
template <int (*run)(const Call&, const Options&)>
int withSettings(const Call& call, const Options& options) {
  // Stops with a failure when the settings files cannot be used, so no command runs on incomplete
  // settings. Each entry of kCommands is wrapped in this, and a new one has to be too.
  return output.settingsFilesRead() ? run(call, options) : kExitFailure;
}

// Each entry holds the name, usage, summary and help, then the least and greatest number of
// arguments (-1 for no upper limit), its own options and the function to run. The run functions
// index their arguments without a test, so the counts are part of their contract: runAdd reads two
// and therefore has 2 and 2.
const std::vector<Command<Options>> kCommands = {
    {"add",
     "add NAME FILE [--section KEY] [--boring | --no-boring]\n"
     "    [--version V] [--description TEXT]",
     "publish FILE as the tool NAME (or replace it)",
     "Publishes the executable FILE as the tool NAME: copies it to\n"
     "sha256/<ab>/<digest> (unless it is there already) and points NAME at\n"
     "it in the index. A tool of that name is replaced; its old content stays\n"
     "until `prune`. Options not given keep the existing tool's values (a\n"
     "new tool has no section and is not boring), except the version: new\n"
     "content without --version has none.\n"
     "\n"
     "  -s, --section KEY   list the tool under section KEY, which must have\n"
     "                      a title (see the section command)\n"
     "  -b, --boring        hide the tool from the default listing\n"
     "      --no-boring     show it again\n"
     "      --version V     the tool's version (1.7.1): at most 64 bytes\n"
     "                      of printable ASCII, no blanks; \"\" for none\n"
     "      --description TEXT\n"
     "                      one line about the tool: at most 200 bytes,\n"
     "                      no control characters; \"\" for none\n"
     "\n"
     "FILE must be an ELF executable built for the platform (--platform)\n"
     "or a script that starts with \"#!\" (for any platform); a\n"
     "dynamically linked executable is published with a warning, since the\n"
     "libraries it needs are not. NAME must not be empty, \".\" or \"..\",\n"
     "must not start with \"-\" and must not contain \"/\" or control\n"
     "characters. Put \"--\" before a FILE that starts with \"-\".\n",
     2,
     2,
     {{"section", 's', true, setValue<Options, &Options::section>},
      {"boring", 'b', false, setFlag<Options, &Options::boring>},
      {"no-boring", 0, false, setFlag<Options, &Options::boring, false>},
      {"version", 0, true, setValue<Options, &Options::version>},
      {"description", 0, true, setValue<Options, &Options::description>}},
     withSettings<runAdd>},
    {"remove",
     "remove NAME...",
     "take tools out of the index",
     "Takes the named tools out of the index. Their content stays until\n"
     "`prune`. Every NAME must be in the index.\n",
     1,
     -1,
     {},
     withSettings<runRemove>},
    {"section",
     "section KEY TITLE",
     "give a section its title (define or retitle it)",
     "Gives section KEY the title TITLE, shown above its tools in the\n"
     "listing; defines the section when it is new. Neither KEY nor TITLE may\n"
     "hold control characters, and KEY no blanks.\n",
     2,
     2,
     {},
     withSettings<runSection>},
    {"apply",
     "apply [--exact] [--dry-run] MANIFEST",
     "publish the tools and sections a manifest lists",
     "Publishes every tool and section that the manifest lists, as one\n"
     "change: the whole manifest is checked before anything is written.\n"
     "The manifest has one entry per line:\n"
     "\n"
     "  # a comment\n"
     "  section KEY TITLE...\n"
     "  tool NAME FILE [section=KEY] [platform=NAME] [boring]\n"
     "       [version=V] [description=TEXT]\n"
     "\n"
     "FILE is relative to the manifest's directory. Fields are separated by\n"
     "blanks; write a field with blanks in double quotes (\\\" and \\\\ "
     "inside),\n"
     "or an option's value: description=\"JSON processor\".\n"
     "A tool line gives the whole entry: without section= the tool has no\n"
     "section, without \"boring\" it is listed, without version= or\n"
     "description= it has none. platform= puts the line's tool in that\n"
     "platform's index; a line without it goes to --platform's (default:\n"
     "this program's), so one manifest may publish for every platform.\n"
     "The manifest names the platforms of its tool lines, and --platform's\n"
     "when given (or when it has no tool line); its sections go to each\n"
     "of them, and an index of a platform it does not name is left alone.\n"
     "Once the tree holds several platforms, each line printed ends with\n"
     "the platform's name: \"added jq DIGEST (linux-arm64)\".\n"
     "\n"
     "Every faulty line is reported, with its line number.\n"
     "\n"
     "      --exact     make the index of each platform that the manifest\n"
     "                  names hold exactly the manifest's tools for it\n"
     "                  and its sections, removing the others\n"
     "  -n, --dry-run   check everything and print what would change\n"
     "                  (each line starting with \"dry run: \"), write\n"
     "                  nothing\n",
     1,
     1,
     {{"exact", 0, false, setFlag<Options, &Options::exact>}, kDryRun},
     withSettings<runApply>},
    {"list",
     "list [--json]",
     "show the published tools and sections",
     "Shows what the publish directory holds: the sections with their\n"
     "titles, then each tool with its version (when any tool has one,\n"
     "\"-\" for none), its section, the size of its content (\"missing\"\n"
     "when the content file is not there), its digest, \"boring\" when it\n"
     "is hidden from the default listing, and its description. Without\n"
     "--platform, each platform's index in turn, after a line \"platform\n"
     "NAME:\" (none when the only index is this program's platform's).\n"
     "\n"
     "      --json   one JSON document instead, for scripts:\n"
     "               {\"dir\", \"platform\", \"index\", \"signed\",\n"
     "                \"signature\", \"signed_at\", \"expires\", \"signers\",\n"
     "                \"sections\": {KEY: TITLE},\n"
     "                \"tools\": [{\"name\", \"section\", \"boring\",\n"
     "                           \"digest\", \"size\", \"version\",\n"
     "                           \"description\"}],\n"
     "                \"platforms\": [{\"platform\", \"index\", ...}]}\n"
     "               (size null when the content is missing, version\n"
     "               and description null when there is none): at the top\n"
     "               the index of --platform (default: this program's),\n"
     "               under \"platforms\" the same members for each\n"
     "               platform's index (only --platform's when given)\n"
     "\n"
     "The signature is checked with the keys of the signature file itself:\n"
     "\"signed\" is true for a valid signature that has not expired, and\n"
     "\"signature\" is none, valid, expired, stale (the signature file does\n"
     "not sign this index), invalid, or old-format (signed by an older\n"
     "lumbrel-publish: launchers refuse it until it is signed again).\n",
     0,
     0,
     {{"json", 0, false, setFlag<Options, &Options::json>}},
     withSettings<runList>},
    {"prune",
     "prune [--dry-run] [--keep-lock FILE...]",
     "remove content that no tool refers to any more",
     "Removes the content files (and leftovers of interrupted publishing)\n"
     "that no tool of the index refers to, and prints their paths. Launchers\n"
     "that still hold an older index may need the old content: prune once\n"
     "they have had time to fetch the new index.\n"
     "\n"
     "  -n, --dry-run   print what would be removed, remove nothing\n"
     "      --keep-lock FILE...\n"
     "                  keep the content that a pin of these lock files\n"
     "                  names, for any platform (see lumbrel-cache lock),\n"
     "                  so that pinned builds keep working; repeatable. A\n"
     "                  lock file that does not read stops the prune\n"
     "                  before anything is removed; a pin of content the\n"
     "                  tree lacks is warned about\n",
     0,
     -1,
     {kDryRun, {"keep-lock", 0, true, addKeepLock}},
     withSettings<runPrune>},
    {"sign",
     "sign --sign-key FILE... [--valid-for PERIOD]",
     "sign the indexes that are there",
     "Signs the index of every platform that the publish directory holds\n"
     "(only --platform's when given) with every key given (--sign-key, or\n"
     "$LUMBREL_PUBLISH_SIGN_KEY) and replaces its signature file\n"
     "(linux-amd64/-index.sig); --valid-for and --drop-signer apply to each.\n"
     "Every other command that writes an index signs it as well when keys\n"
     "are given; one that leaves the index as it is keeps the signature\n"
     "file while each signature is valid for more than a quarter of its\n"
     "period (unless --valid-for). Each index is checked before any is\n"
     "signed.\n"
     "\n"
     "A signature names the index it is for (linux-amd64/-index), so that\n"
     "one platform's index does not pass for another's. It says when it was\n"
     "made (now, or one second after the latest signature there by these\n"
     "keys, whichever is later; a latest signature more than 10 minutes\n"
     "ahead of this machine's clock is refused, unless --reset-signed-time)\n"
     "and, with --valid-for or when the signature there expires, when it\n"
     "expires: run sign from a timer to renew it. Launchers refuse an index\n"
     "signed before the one they hold, one signed more than 10 minutes\n"
     "ahead of their clock, and an expired one. A key that signed the index\n"
     "must sign again unless --drop-signer names it. Signature files of an\n"
     "older lumbrel-publish, which named no index, need one sign.\n",
     0,
     0,
     {},
     withSettings<runSign>,
     "sign"},
    {"check",
     "check URL [--keys KEYS] [--warn-expiry DURATION] [--deep] [--json]",
     "check the served tree as launchers fetch it",
     "Checks the tree served at URL from the outside, as launchers fetch\n"
     "it: the index of each platform (one the server answers with 404 is\n"
     "not served; none served is a fault) with its signature file, which\n"
     "must verify with the keys, and every content file an index names,\n"
     "asked for with HEAD: it must be there, with a length. Prints a line\n"
     "per platform, then one per finding (\"WARNING: ...\", \"FAULT:\n"
     "...\"), then \"healthy\" or the count of findings. Exit status: 0\n"
     "healthy, 1 with a fault, 2 with only warnings (or a usage error).\n"
     "\n"
     "      --keys KEYS  the public keys that sign the indexes\n"
     "                   (ed25519:..., blank-separated, or \"none\" to\n"
     "                   check no signatures; default:\n"
     "                   $LUMBREL_INDEX_KEYS, else the keys this program\n"
     "                   was built with, as the launcher takes them)\n"
     "      --warn-expiry DURATION\n"
     "                   warn about a signature that expires sooner than\n"
     "                   this (default: 7d)\n"
     "      --deep       download and hash every content file and each\n"
     "                   compressed copy of content and index: finds\n"
     "                   content cut short or damaged, which HEAD cannot\n"
     "      --json       one JSON document instead: {\"url\", \"status\"\n"
     "                   (healthy, warning or fault), \"platforms\":\n"
     "                   [{\"platform\", \"present\", \"tools\",\n"
     "                   \"verified\", \"signed_at\", \"expires\"}],\n"
     "                   \"contents\", \"copies\", \"faults\",\n"
     "                   \"warnings\"}\n"
     "\n"
     "Requests are retried as the launcher's are, within $LUMBREL_TIMEOUT.\n",
     1,
     1,
     {{"keys", 0, true, setCheckKeys},
      {"warn-expiry", 0, true, setWarnExpiry},
      {"deep", 0, false, setFlag<Options, &Options::deep>},
      {"json", 0, false, setFlag<Options, &Options::json>}},
     withSettings<runCheck>},
    {"verify",
     "verify [--json]",
     "check the whole tree: content, copies, index,\n"
     "signature",
     "Checks the whole publish directory as launchers will see it: the\n"
     "index is there and decodes, every tool's content is there, every file\n"
     "below sha256/ has the digest it is named by, every compressed copy\n"
     "(FILE.gz, FILE.br) decodes to the bytes of its file, and the signature\n"
     "file, when there is one, holds a valid signature of the index by each\n"
     "key it names. Prints what it checked; with a fault, one line per\n"
     "fault on standard error instead (\"PATH: PROBLEM\") and exit status\n"
     "1. `add` or `apply` of a tool repairs its content and copies.\n"
     "\n"
     "      --json   one JSON document instead, on standard output:\n"
     "               {\"dir\", \"sound\", \"tools\", \"contents\",\n"
     "                \"copies\", \"signature\", \"faults\": [...]}\n",
     0,
     0,
     {{"json", 0, false, setFlag<Options, &Options::json>}},
     withSettings<runVerify>},
    {"key",
     "key generate FILE | key public FILE",
     "make a signing key; print its public key\n"
     "print the public key of a signing key",
     "generate: makes a new Ed25519 signing key, writes it to FILE (PEM,\n"
     "mode 0600; FILE must not exist) and prints its public key.\n"
     "public: prints the public key of the signing key in FILE.\n"
     "\n"
     "A public key is printed as one token, ed25519:<base64>, the form that\n"
     "LUMBREL_INDEX_KEYS takes.\n",
     2,
     2,
     {},
     withSettings<runKey>,
     "key generate FILE\n"
     "key public FILE"},
};

// Ties the program together: its name, version and help texts, the options common to all commands,
// the commands, and a final check of the options. Setters and check alike return an empty text
// when all is well.
const Subcommands<Options> kPublish = {
    kProgram,
    LUMBREL_VERSION,
    kIntro,
    kClosing,
    {{"dir", 'd', true,
      [](Options& o, const char* value) {
        // Overwrites the value from the environment, and dirGiven silences the note of noteDir.
        o.dir = value;
        o.dirGiven = true;
        return std::string();
      }},
     {"sign-key", 'k', true,
      [](Options& o, const char* value) {
        // Adds to the list instead of replacing it, so repeated options sign with several keys;
        // the files are opened later, in loadSigners.
        o.signKeys.push_back(value);
        return std::string();
      }},
     {"platform", 'p', true,
      [](Options& o, const char* value) {
        // Unknown names stop here, so the commands can take options.platform as one of the known
        // platforms when they build paths from it.
        if (findPlatform(value) == nullptr) {
          return "unknown platform " + quoteText(value) + " (expected " +
                 platformNames() + ")";
        }
        o.platform = value;
        o.platformGiven = true;
        return std::string();
      }},
     {"quiet", 'q', false, setFlag<Options, &Options::quiet>},
     {"compress", 0, true,
      [](Options& o, const char* value) {
        Error err = parseCompressList(value, o.compress);
        return err ? err.message() : std::string();
      }},
     {"compress-level", 0, true,
      [](Options& o, const char* value) {
        auto level = parseCompressLevel(value);
        // The level is written only once it has parsed, and the chosen codings stay as they are.
        if (!level) return level.error().message();
        o.compress.level = *level;
        return std::string();
      }},
     {"no-compress", 0, false,
      [](Options& o, const char*) {
        // Turns off both codings and leaves the level alone; a coding added to CompressOptions
        // would have to be cleared here too.
        o.compress.gzip = o.compress.brotli = false;
        return std::string();
      }},
     {"valid-for", 0, true, setValidFor},
     {"drop-signer", 0, true, setDropSigner},
     {"reset-signed-time", 0, false,
      [](Options& o, const char*) {
        o.signing.resetSignedTime = true;
        return std::string();
      }},
     {"unsigned", 0, false,
      [](Options& o, const char*) {
        // Only noted here: whether a key conflicts with it is known once withSigners has looked at
        // the environment as well.
        o.signing.unsign = true;
        return std::string();
      }}},
    kCommands,
    [](const Options& o) {
      // Looks at the resulting options instead of sitting in the --dir setter, so that a name from
      // the environment is covered too.
      return std::string(o.dir.empty() ? "the publish directory name is empty"
                                       : "");
    },
};

}  // namespace

// Sets the directory before parsing, which gives the order --dir, then $LUMBREL_PUBLISH_DIR, then
// the current directory. In the last case dirGiven stays false, and noteDir tells the user which
// directory was taken.
int publishMain(int argc, char** argv) {
  Options options;
  const std::optional<std::string> envDir = settings::publishDir();
  options.dirGiven = envDir.has_value();
  options.dir = envDir.value_or(".");
  return runSubcommands(kPublish, options, argc, argv);
}

}  // namespace lumbrel
