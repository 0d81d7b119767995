#include "publish/cli.h"

#include <fcntl.h>
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "base/cli.h"
#include "base/fs.h"
#include "base/io.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/trace.h"
#include "index/signature.h"
#include "publish/index_json.h"
#include "publish/manifest.h"
#include "publish/publish.h"

namespace lumbrel {
namespace {

constexpr int kFailure = 1;
constexpr int kUsage = 2;
constexpr char kProgram[] = "lumbrel-publish";
// A manifest larger than this is surely not one.
constexpr size_t kManifestLimit = 1 << 20;

constexpr char kUsageText[] =
    "Usage: lumbrel-publish [--dir DIR] COMMAND [ARGS...]\n"
    "\n"
    "Maintains a publish directory: the static files that a web server\n"
    "serves to lumbrel-trampoline, linux-amd64/-index (the index) and\n"
    "sha256/<ab>/<digest> (each executable, named by its digest).\n"
    "\n"
    "Commands:\n"
    "  add NAME FILE [--section KEY] [--boring | --no-boring]\n"
    "                      publish FILE as the tool NAME (or replace it)\n"
    "  remove NAME...      take tools out of the index\n"
    "  section KEY TITLE   give a section its title (define or retitle it)\n"
    "  apply [--exact] [--dry-run] MANIFEST\n"
    "                      publish the tools and sections a manifest lists\n"
    "  list [--json]       show the published tools and sections\n"
    "  prune [--dry-run]   remove content that no tool refers to any more\n"
    "  sign                sign the index that is there\n"
    "  verify              check the whole tree: content, copies, index,\n"
    "                      signature\n"
    "  key generate FILE   make a signing key; print its public key\n"
    "  key public FILE     print the public key of a signing key\n"
    "  help [COMMAND]      show the help of a command\n"
    "\n"
    "Options (also accepted after the command):\n"
    "  -d, --dir DIR       the publish directory (default: "
    "$LUMBREL_PUBLISH_DIR,\n"
    "                      or else the current directory, named on\n"
    "                      standard error)\n"
    "  -k, --sign-key FILE sign the index with this private key, writing\n"
    "                      linux-amd64/-index.sig; repeat for more keys\n"
    "                      (default: $LUMBREL_PUBLISH_SIGN_KEY when set)\n"
    "  --valid-for PERIOD  let the signatures expire after PERIOD (30d,\n"
    "                      12h, 90m, 3600s), or never with \"none\"\n"
    "                      (default: the period of the signature there)\n"
    "  --drop-signer KEY   stop signing with KEY (ed25519:...), which\n"
    "                      signed the index; repeatable\n"
    "  --unsigned          change a signed index without a key, removing\n"
    "                      the signature file\n"
    "  --no-compress       write no compressed copies (FILE.gz, FILE.br)\n"
    "                      of new content and the index; stale copies\n"
    "                      of the index are removed all the same\n"
    "  -q, --quiet         print nothing on success\n"
    "  -h, --help          show this help\n"
    "      --version       show the version (as the only argument)\n"
    "\n"
    "A failing command changes nothing. Exit status: 0 on success, 1 on\n"
    "failure, 2 for a usage error.\n";

struct Command {
  const char* name;
  const char* usage;  // the line after "Usage: lumbrel-publish "
  const char* help;   // what follows the usage line
  int minArgs;
  int maxArgs;  // -1: no limit
};

const Command kCommands[] = {
    {"add", "add NAME FILE [--section KEY] [--boring | --no-boring]",
     "Publishes the executable FILE as the tool NAME: copies it to\n"
     "sha256/<ab>/<digest> (unless it is there already) and points NAME at\n"
     "it in the index. A tool of that name is replaced; its old content stays\n"
     "until `prune`. Options not given keep the existing tool's values (a\n"
     "new tool has no section and is not boring).\n"
     "\n"
     "  -s, --section KEY   list the tool under section KEY, which must have\n"
     "                      a title (see the section command)\n"
     "  -b, --boring        hide the tool from the default listing\n"
     "      --no-boring     show it again\n"
     "\n"
     "FILE must be an ELF executable or a script that starts with \"#!\";\n"
     "a dynamically linked one is published with a warning, since the\n"
     "libraries it needs are not. NAME must not be empty, \".\" or \"..\",\n"
     "must not start with \"-\" and must not contain \"/\" or control\n"
     "characters. Put \"--\" before a FILE that starts with \"-\".\n",
     2, 2},
    {"remove", "remove NAME...",
     "Takes the named tools out of the index. Their content stays until\n"
     "`prune`. Every NAME must be in the index.\n",
     1, -1},
    {"section", "section KEY TITLE",
     "Gives section KEY the title TITLE, shown above its tools in the\n"
     "listing; defines the section when it is new. Neither KEY nor TITLE may\n"
     "hold control characters, and KEY no blanks.\n",
     2, 2},
    {"apply", "apply [--exact] [--dry-run] MANIFEST",
     "Publishes every tool and section that the manifest lists, as one\n"
     "change: the whole manifest is checked before anything is written.\n"
     "The manifest has one entry per line:\n"
     "\n"
     "  # a comment\n"
     "  section KEY TITLE...\n"
     "  tool NAME FILE [section=KEY] [boring]\n"
     "\n"
     "FILE is relative to the manifest's directory. Fields are separated by\n"
     "blanks; write a field with blanks in double quotes (\\\" and \\\\ "
     "inside).\n"
     "A tool line gives the whole entry: without section= the tool has no\n"
     "section, without \"boring\" it is listed.\n"
     "\n"
     "Every faulty line is reported, with its line number.\n"
     "\n"
     "      --exact     make the index hold exactly the manifest's tools\n"
     "                  and sections, removing the others\n"
     "  -n, --dry-run   check everything and print what would change\n"
     "                  (each line starting with \"dry run: \"), write\n"
     "                  nothing\n",
     1, 1},
    {"list", "list [--json]",
     "Shows what the publish directory holds: the sections with their\n"
     "titles, then each tool with its section, the size of its content\n"
     "(\"missing\" when the content file is not there), its digest, and\n"
     "\"boring\" when it is hidden from the default listing.\n"
     "\n"
     "      --json   one JSON document instead, for scripts:\n"
     "               {\"dir\", \"index\", \"signed\", \"signature\",\n"
     "                \"signed_at\", \"expires\", \"signers\",\n"
     "                \"sections\": {KEY: TITLE},\n"
     "                \"tools\": [{\"name\", \"section\", \"boring\",\n"
     "                           \"digest\", \"size\"}]}\n"
     "               (size null when the content is missing)\n"
     "\n"
     "The signature is checked with the keys of the signature file itself:\n"
     "\"signed\" is true for a valid signature that has not expired, and\n"
     "\"signature\" is none, valid, expired, stale (the signature file does\n"
     "not sign this index) or invalid.\n",
     0, 0},
    {"prune", "prune [--dry-run]",
     "Removes the content files (and leftovers of interrupted publishing)\n"
     "that no tool of the index refers to, and prints their paths. Launchers\n"
     "that still hold an older index may need the old content: prune once\n"
     "they have had time to fetch the new index.\n"
     "\n"
     "  -n, --dry-run   print what would be removed, remove nothing\n",
     0, 0},
    {"sign", "sign --sign-key FILE... [--valid-for PERIOD]",
     "Signs the index that the publish directory holds with every key given\n"
     "(--sign-key, or $LUMBREL_PUBLISH_SIGN_KEY) and replaces\n"
     "linux-amd64/-index.sig. Every other command that writes the index signs\n"
     "it as well when keys are given.\n"
     "\n"
     "Each signature says when it was made (now, or one second after the\n"
     "latest signature there, whichever is later) and, with --valid-for or\n"
     "when the signature there expires, when it expires: run sign from a\n"
     "timer to renew it. Launchers refuse an index signed before the one they\n"
     "hold, and an expired one. A key that signed the index must sign again\n"
     "unless --drop-signer names it.\n",
     0, 0},
    {"verify", "verify",
     "Checks the whole publish directory as launchers will see it: the\n"
     "index is there and decodes, every tool's content is there, every file\n"
     "below sha256/ has the digest it is named by, every compressed copy\n"
     "(FILE.gz, FILE.br) decodes to the bytes of its file, and the signature\n"
     "file, when there is one, holds a valid signature of the index by each\n"
     "key it names. Prints what it checked; with a fault, one line per\n"
     "fault on standard error instead (\"PATH: PROBLEM\") and exit status\n"
     "1. `add` or `apply` of a tool repairs its content and copies.\n",
     0, 0},
    {"key", "key generate FILE | key public FILE",
     "generate: makes a new Ed25519 signing key, writes it to FILE (PEM,\n"
     "mode 0600; FILE must not exist) and prints its public key.\n"
     "public: prints the public key of the signing key in FILE.\n"
     "\n"
     "A public key is printed as one token, ed25519:<base64>, the form that\n"
     "LUMBREL_INDEX_KEYS takes.\n",
     2, 2},
    {"help", "help [COMMAND]", "Shows the help of COMMAND, or the overview.\n",
     0, 1},
};

const Command* findCommand(const std::string& name) {
  for (const Command& c : kCommands) {
    if (name == c.name) return &c;
  }
  return nullptr;
}

void printHelp(const Command* command) {
  if (command == nullptr) {
    fputs(kUsageText, stdout);
  } else {
    printf("Usage: %s %s\n\n%s", kProgram, command->usage, command->help);
  }
}

// Reports a usage error with the command's usage line, if there is a
// command, and where to find help.
int usageError(const std::string& message, const Command* command) {
  fprintf(stderr, "%s: %s\n", kProgram, message.c_str());
  std::string name;
  if (command != nullptr) {
    fprintf(stderr, "Usage: %s %s\n", kProgram, command->usage);
    name = std::string(command->name) + " ";
  }
  fprintf(stderr, "Try '%s %s--help'.\n", kProgram, name.c_str());
  return kUsage;
}

// Says each line of `message` on standard error, after the program's name.
void say(const std::string& message) {
  size_t start = 0;
  for (;;) {
    size_t end = message.find('\n', start);
    fprintf(stderr, "%s: %s\n", kProgram,
            message.substr(start, end - start).c_str());
    if (end == std::string::npos) break;
    start = end + 1;
  }
}

int failure(const Error& err) {
  say(err.message());
  return kFailure;
}

void printLines(const std::vector<std::string>& lines, const char* prefix) {
  for (const std::string& line : lines) printf("%s%s\n", prefix, line.c_str());
}

// Values of the options.
struct Options {
  std::string dir;
  bool quiet = false;
  bool help = false;
  std::optional<std::string> section;
  std::optional<bool> boring;
  bool exact = false;
  bool dryRun = false;
  bool json = false;
  bool compress = true;
  // Whether --dir or $LUMBREL_PUBLISH_DIR named the directory.
  bool dirGiven = false;
  std::vector<std::string> signKeys;
  SignOptions signing;
};

enum LongOnly {
  kNoBoring = 256,
  kExact,
  kJson,
  kNoCompress,
  kValidFor,
  kDropSigner,
  kUnsigned
};

// Parses options from args[0] (the program or command name) on. Global
// options only with `command` null, stopping at the first other argument;
// else the command's options, anywhere among its arguments. Returns the
// index of the first operand (getopt moves the operands behind the
// options), or -1 after reporting a usage error on standard error.
int parseOptions(std::vector<char*>& args, const Command* command,
                 Options& options) {
  std::string shorts = command ? ":d:qhk:" : "+:d:qhk:";
  std::vector<option> longs = {
      {"dir", required_argument, nullptr, 'd'},
      {"sign-key", required_argument, nullptr, 'k'},
      {"quiet", no_argument, nullptr, 'q'},
      {"help", no_argument, nullptr, 'h'},
      {"no-compress", no_argument, nullptr, kNoCompress},
      {"valid-for", required_argument, nullptr, kValidFor},
      {"drop-signer", required_argument, nullptr, kDropSigner},
      {"unsigned", no_argument, nullptr, kUnsigned}};
  std::string name = command ? command->name : "";
  if (name == "add") {
    shorts += "s:b";
    longs.push_back({"section", required_argument, nullptr, 's'});
    longs.push_back({"boring", no_argument, nullptr, 'b'});
    longs.push_back({"no-boring", no_argument, nullptr, kNoBoring});
  } else if (name == "apply") {
    shorts += "n";
    longs.push_back({"exact", no_argument, nullptr, kExact});
    longs.push_back({"dry-run", no_argument, nullptr, 'n'});
  } else if (name == "list") {
    longs.push_back({"json", no_argument, nullptr, kJson});
  } else if (name == "prune") {
    shorts += "n";
    longs.push_back({"dry-run", no_argument, nullptr, 'n'});
  }
  longs.push_back({nullptr, 0, nullptr, 0});

  args.push_back(nullptr);
  int argc = static_cast<int>(args.size()) - 1;
  optind = 0;  // a full reset, since getopt has been used before
  opterr = 0;
  int c;
  while ((c = getopt_long(argc, args.data(), shorts.c_str(), longs.data(),
                          nullptr)) != -1) {
    switch (c) {
      case 'd':
        options.dir = optarg;
        options.dirGiven = true;
        break;
      case 'q':
        options.quiet = true;
        break;
      case 'k':
        options.signKeys.push_back(optarg);
        break;
      case 'h':
        options.help = true;
        break;
      case 's':
        options.section = optarg;
        break;
      case 'b':
        options.boring = true;
        break;
      case kNoBoring:
        options.boring = false;
        break;
      case kExact:
        options.exact = true;
        break;
      case kJson:
        options.json = true;
        break;
      case kNoCompress:
        options.compress = false;
        break;
      case kValidFor:
        if (strcmp(optarg, "none") == 0) {
          options.signing.validFor = 0;
        } else if (auto period = parseValidity(optarg)) {
          options.signing.validFor = *period;
        } else {
          usageError("invalid --valid-for " + quoteText(optarg) +
                         ": use a whole number with s, m, h or d (such as "
                         "30d), or none",
                     command);
          return -1;
        }
        break;
      case kDropSigner: {
        auto key = parseKeyToken(optarg);
        if (!key) {
          usageError("--drop-signer: " + key.error().message(), command);
          return -1;
        }
        options.signing.dropSigners.push_back(*key);
        break;
      }
      case kUnsigned:
        options.signing.unsign = true;
        break;
      case 'n':
        options.dryRun = true;
        break;
      default:
        usageError(optionProblem(c, args.data(), shorts), command);
        return -1;
    }
  }
  int first = optind;
  args.pop_back();
  return first;
}

Result<Changes> readManifest(const std::string& path) {
  auto file = File::open(path, O_RDONLY | O_CLOEXEC);
  if (!file) return std::unexpected(file.error());
  std::string text;
  auto ended = readUpTo(*file, kManifestLimit, text);
  if (!ended) return std::unexpected(ended.error());
  if (!*ended) {
    return std::unexpected(makeError(path + ": too large for a manifest"));
  }
  return parseManifest(text, parentPath(path), path);
}

// The keys of --sign-key, or else of $LUMBREL_PUBLISH_SIGN_KEY.
Result<std::vector<SigningKey>> loadSigners(const Options& options) {
  std::vector<std::string> paths = options.signKeys;
  const char* envKey = getenv("LUMBREL_PUBLISH_SIGN_KEY");
  if (paths.empty() && envKey != nullptr && *envKey != '\0') {
    paths.push_back(envKey);
  }
  std::vector<SigningKey> keys;
  for (const std::string& path : paths) {
    auto key = SigningKey::load(path);
    if (!key) return std::unexpected(key.error());
    keys.push_back(std::move(*key));
  }
  return keys;
}

int runKey(const Command& command, const std::vector<std::string>& args) {
  Result<SigningKey> key = std::unexpected(Error());
  if (args[0] == "generate") {
    key = SigningKey::generate(args[1]);
  } else if (args[0] == "public") {
    key = SigningKey::load(args[1]);
  } else {
    return usageError("unknown key command '" + args[0] + "'", &command);
  }
  if (!key) return failure(key.error());
  printf("%s\n", keyToken(key->publicKey()).c_str());
  return 0;
}

std::string sizeText(int64_t size) {
  return size < 0 ? "missing" : std::to_string(size);
}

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
  }
  return "invalid";
}

// What the listing says after the number of tools about the signature.
std::string signatureNote(const Published& listed) {
  const std::string at = formatUtcTime(listed.signedBy.signedAt);
  const auto& expires = listed.signedBy.expires;
  switch (listed.signature) {
    case SignatureState::kNone:
      return "";
    case SignatureState::kValid:
      return " (index signed at " + at +
             (expires ? ", expires " + formatUtcTime(*expires) : "") + ")";
    case SignatureState::kExpired:
      return " (index signed at " + at + ", EXPIRED at " +
             formatUtcTime(*expires) + ")";
    case SignatureState::kStale:
      return " (the signature file does NOT sign this index)";
    case SignatureState::kInvalid:
      return " (the signature file does NOT verify)";
  }
  return "";
}

int runList(const std::string& dir, bool json) {
  auto listed = listPublished(dir);
  if (!listed) return failure(listed.error());
  if (json) {
    const bool hasTimes = listed->signature == SignatureState::kValid ||
                          listed->signature == SignatureState::kExpired;
    const auto& line = listed->signedBy;
    std::string signers;
    for (const PublicKey& key : listed->signers) {
      signers += (signers.empty() ? "" : ", ") + jsonString(keyToken(key));
    }
    std::string out =
        "{\"dir\": " + jsonString(dir) +
        ", \"index\": " + (listed->indexExists ? "true" : "false") +
        ", \"signed\": " +
        (listed->signature == SignatureState::kValid ? "true" : "false") +
        ",\n \"signature\": " +
        jsonString(signatureStateName(listed->signature)) +
        ", \"signed_at\": " +
        (hasTimes ? jsonString(formatUtcTime(line.signedAt)) : "null") +
        ", \"expires\": " +
        (hasTimes && line.expires ? jsonString(formatUtcTime(*line.expires))
                                  : "null") +
        ", \"signers\": [" + signers + "]" + ",\n \"sections\": {";
    const char* separator = "";
    for (const auto& [key, title] : listed->sections) {
      out += separator + jsonString(key) + ": " + jsonString(title);
      separator = ", ";
    }
    out += "},\n \"tools\": [";
    separator = "\n  ";
    for (const PublishedTool& t : listed->tools) {
      out += separator;
      out += "{\"name\": " + jsonString(t.name) +
             ", \"section\": " + jsonString(t.section) +
             ", \"boring\": " + (t.boring ? "true" : "false") +
             ", \"digest\": " + jsonString(t.digest) +
             ", \"size\": " + (t.size < 0 ? "null" : std::to_string(t.size)) +
             "}";
      separator = ",\n  ";
    }
    out += "]}\n";
    fputs(out.c_str(), stdout);
    return 0;
  }
  if (!listed->indexExists) {
    printf("no index in %s yet\n", displayText(dir).c_str());
    return 0;
  }
  // Aligned columns: the widest name, section and size set them.
  size_t nameWidth = 0, sectionWidth = 0, sizeWidth = 0;
  for (const PublishedTool& t : listed->tools) {
    nameWidth = std::max(nameWidth, displayText(t.name).size());
    sectionWidth = std::max(sectionWidth, displayText(t.section).size());
    sizeWidth = std::max(sizeWidth, sizeText(t.size).size());
  }
  if (!listed->sections.empty()) printf("sections:\n");
  for (const auto& [key, title] : listed->sections) {
    printf("  %-*s  %s\n", static_cast<int>(sectionWidth),
           displayText(key).c_str(), displayText(title).c_str());
  }
  printf("tools: %zu%s\n", listed->tools.size(),
         signatureNote(*listed).c_str());
  for (const PublishedTool& t : listed->tools) {
    printf("  %-*s  %-*s  %*s  %s%s\n", static_cast<int>(nameWidth),
           displayText(t.name).c_str(), static_cast<int>(sectionWidth),
           displayText(t.section).c_str(), static_cast<int>(sizeWidth),
           sizeText(t.size).c_str(), displayText(t.digest).c_str(),
           t.boring ? "  boring" : "");
  }
  return 0;
}

int runVerify(const std::string& dir, bool quiet) {
  Checked checked;
  auto faults = verifyPublished(dir, &checked);
  if (!faults) return failure(faults.error());
  if (!faults->empty()) {
    for (const std::string& fault : *faults) say(fault);
    return kFailure;
  }
  if (!quiet) {
    printf("sound: %zu tools, %zu content files, %zu compressed copies%s\n",
           checked.tools, checked.contents, checked.copies,
           checked.signature ? ", signature" : "");
  }
  return 0;
}

int run(const Command& command, const std::vector<std::string>& args,
        const Options& options) {
  const std::string& dir = options.dir;
  Result<std::vector<std::string>> done;
  const char* prefix = "";
  std::string name = command.name;
  if (name == "key") return runKey(command, args);
  Result<std::vector<SigningKey>> signers = std::vector<SigningKey>();
  if (name != "help" && name != "prune" && name != "list" && name != "verify") {
    signers = loadSigners(options);
  }
  if (!signers) return failure(signers.error());
  if (options.signing.unsign && !signers->empty()) {
    return usageError("--unsigned and a signing key exclude each other",
                      &command);
  }
  if (name == "help") {
    const Command* topic = nullptr;
    if (!args.empty()) {
      topic = findCommand(args[0]);
      if (topic == nullptr) {
        return usageError("unknown command '" + args[0] + "'", nullptr);
      }
    }
    printHelp(topic);
    return 0;
  }
  if (!options.dirGiven && !options.quiet) {
    auto abs = absolutePath(dir);
    fprintf(stderr,
            "%s: publish directory %s (no --dir or "
            "$LUMBREL_PUBLISH_DIR given)\n",
            kProgram, displayText(abs ? *abs : dir).c_str());
  }
  std::vector<std::string> warnings;
  if (name == "list") {
    return runList(dir, options.json);
  } else if (name == "verify") {
    return runVerify(dir, options.quiet);
  } else if (name == "add") {
    Changes changes;
    changes.tools.push_back(
        {args[0], args[1], options.section, options.boring, ""});
    changes.compress = options.compress;
    changes.signing = options.signing;
    done = publish(dir, changes, *signers, &warnings);
  } else if (name == "remove") {
    Changes changes;
    changes.removals = args;
    changes.compress = options.compress;
    changes.signing = options.signing;
    done = publish(dir, changes, *signers);
  } else if (name == "section") {
    Changes changes;
    changes.sections[args[0]] = args[1];
    changes.compress = options.compress;
    changes.signing = options.signing;
    done = publish(dir, changes, *signers);
  } else if (name == "apply") {
    auto changes = readManifest(args[0]);
    if (!changes) return failure(changes.error());
    changes->exact = options.exact;
    changes->dryRun = options.dryRun;
    changes->compress = options.compress;
    changes->signing = options.signing;
    done = publish(dir, *changes, *signers, &warnings);
    if (options.dryRun) prefix = "dry run: ";
  } else if (name == "sign") {
    if (signers->empty()) {
      return usageError("sign needs a key: --sign-key FILE", &command);
    }
    if (options.signing.unsign) {
      return usageError("sign does not take --unsigned", &command);
    }
    done = signPublished(dir, *signers, options.signing);
  } else {  // prune
    done = prune(dir, options.dryRun);
    prefix = options.dryRun ? "would remove " : "removed ";
  }
  for (const std::string& warning : warnings) say("warning: " + warning);
  if (!done) return failure(done.error());
  if (!options.quiet) printLines(*done, prefix);
  return 0;
}

}  // namespace

int publishMain(int argc, char** argv) {
  trace::setProgram(kProgram);
  if (argc == 2 && strcmp(argv[1], "--version") == 0) {
    printf("%s %s\n", kProgram, LUMBREL_VERSION);
    return fflush(stdout) == 0 ? 0 : kFailure;
  }
  std::vector<char*> args(argv, argv + argc);
  if (args.empty()) args.push_back(const_cast<char*>(kProgram));
  Options options;
  const char* envDir = getenv("LUMBREL_PUBLISH_DIR");
  options.dirGiven = envDir != nullptr && *envDir != '\0';
  options.dir = options.dirGiven ? envDir : ".";

  int first = parseOptions(args, nullptr, options);
  if (first < 0) return kUsage;
  if (first == static_cast<int>(args.size())) {
    if (options.help) {
      printHelp(nullptr);
      return 0;
    }
    return usageError("no command given", nullptr);
  }
  const Command* command = findCommand(args[first]);
  if (command == nullptr) {
    return usageError(std::string("unknown command '") + args[first] + "'",
                      nullptr);
  }
  std::vector<char*> rest(args.begin() + first, args.end());
  int operands = parseOptions(rest, command, options);
  if (operands < 0) return kUsage;
  if (options.help) {
    printHelp(command);
    return 0;
  }
  std::vector<std::string> operandList(rest.begin() + operands, rest.end());
  int count = static_cast<int>(operandList.size());
  if (count < command->minArgs ||
      (command->maxArgs >= 0 && count > command->maxArgs)) {
    return usageError(
        std::string(count < command->minArgs ? "too few" : "too many") +
            " arguments for " + command->name,
        command);
  }
  if (options.dir.empty()) {
    return usageError("the publish directory name is empty", command);
  }
  int status = run(*command, operandList, options);
  if (fflush(stdout) != 0 && status == 0) status = kFailure;
  return status;
}

}  // namespace lumbrel
