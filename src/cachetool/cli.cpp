#include "cachetool/cli.h"

#include <errno.h>
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "base/cli.h"
#include "base/duration.h"
#include "base/fs.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/trace.h"
#include "cache/cache.h"
#include "cache/fs_cache.h"
#include "cachetool/format.h"
#include "cachetool/maintain.h"
#include "cachetool/report.h"
#include "cachetool/scan.h"
#include "fetch/fetch.h"

namespace lumbrel {
namespace {

constexpr int kFailure = 1;
constexpr int kUsage = 2;
constexpr char kProgram[] = "lumbrel-cache";

constexpr char kUsageText[] =
    "Usage: lumbrel-cache COMMAND [OPTIONS] [ARGS...]\n"
    "\n"
    "Looks after the tool cache of lumbrel-trampoline: the directory where\n"
    "the launcher keeps the tools it has fetched. Safe to run while launchers\n"
    "are at work.\n"
    "\n"
    "Commands:\n"
    "  dir                 print the cache directory the launcher would use\n"
    "  list [--json]       show each linked name and its state, and what\n"
    "                      else the cache holds\n"
    "  fetch NAME...       download and link tools without running them\n"
    "  update [--dry-run] [NAME...]\n"
    "                      fetch the index and bring linked names to the\n"
    "                      versions it gives\n"
    "  verify [--repair]   check every cached tool against its digest\n"
    "  prune [--older-than DURATION] [--dry-run] [--all]\n"
    "                      remove leftovers and content no name uses\n"
    "  help [COMMAND]      show the help of a command\n"
    "\n"
    "Options:\n"
    "  -h, --help          show this help (after a command: its help)\n"
    "      --version       show the version (as the only argument)\n"
    "\n"
    "The cache directory and the server are those of the launcher:\n"
    "$XDG_CACHE_HOME, $HOME and $TMPDIR choose the directory,\n"
    "$LUMBREL_BIN_HOST the server. Exit status: 0 on success, 1 on failure,\n"
    "2 for a usage error.\n";

struct Command {
  const char* name;
  const char* usage;  // the line after "Usage: lumbrel-cache "
  const char* help;   // what follows the usage line
  int minArgs;
  int maxArgs;  // -1: no limit
};

const Command kCommands[] = {
    {"dir", "dir",
     "Prints the cache directory that the launcher would use now (the first\n"
     "usable of $XDG_CACHE_HOME/lumbrel, $HOME/.cache/lumbrel,\n"
     "$TMPDIR/lumbrel, /tmp/lumbrel, /.lumbrel). The choice is the\n"
     "launcher's own, making the directory when it is missing, as the\n"
     "launcher does. Where none is usable the launcher runs tools from\n"
     "memory, and where the chosen one cannot be made it fails; then this\n"
     "says so on standard error, prints nothing and exits with 1.\n",
     0, 0},
    {"fetch", "fetch NAME...",
     "Downloads each tool NAME as the launcher would before running it:\n"
     "the index when the cached one lacks the name, then the content,\n"
     "checking its digest, and links the name to it. Nothing is run. For\n"
     "baking tools into an image, or before going offline. Names already\n"
     "linked are left as they are (see update). Prints one line per name.\n",
     1, -1},
    {"list", "list [--json]",
     "Shows each linked name with its state against the cached index,\n"
     "the size and digest of its content:\n"
     "\n"
     "  current    the index gives the same digest\n"
     "  outdated   the index gives another digest (see update)\n"
     "  unlisted   the cached index lacks the name, or there is none\n"
     "  broken     the content is missing or not executable\n"
     "  foreign    the link leads outside the cache\n"
     "\n"
     "then content that no name refers to, leftover temporary files, files\n"
     "the cache does not know (never touched), and totals.\n"
     "\n"
     "      --json   one JSON document instead, for scripts\n",
     0, 0},
    {"update", "update [--dry-run] [NAME...]",
     "Downloads the index once, as the launcher does, then brings each\n"
     "NAME (every linked name when none is given) to the digest that the\n"
     "index gives: downloads the new content, checking its digest, and\n"
     "replaces the name's link in one step. Prints one line per change.\n"
     "Names the index lacks are reported and left alone. The old content\n"
     "stays until prune.\n"
     "\n"
     "  -n, --dry-run  download the index, print what would change, change\n"
     "                 nothing in the cache (not even its index)\n",
     0, -1},
    {"verify", "verify [--repair]",
     "Hashes every content file again and compares the result with its\n"
     "name; reports each corrupt file and each link whose content is\n"
     "missing, and exits with 1 when it found any.\n"
     "\n"
     "      --repair   remove the corrupt content and the links that lead\n"
     "                 to it, and links to missing content, so that the\n"
     "                 next run of those tools downloads them again\n",
     0, 0},
    {"prune", "prune [--older-than DURATION] [--dry-run] [--all]",
     "Removes temporary files (downloads and index replacements) older\n"
     "than DURATION, dangling links, links that lead outside the cache\n"
     "(never their targets), and content that no link refers to and that is\n"
     "older than DURATION. Prints what it removed, the bytes freed and\n"
     "how many files it kept for being younger than DURATION.\n"
     "\n"
     "  -o, --older-than DURATION\n"
     "                 the age threshold: seconds, or a number with s, m,\n"
     "                 h or d (default 1h; a younger temporary file may be\n"
     "                 a download under way)\n"
     "  -n, --dry-run  print what would be removed, remove nothing\n"
     "      --all      also every link, all content and the index: empty\n"
     "                 the cache (temporary files still by the threshold)\n",
     0, 0},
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

void say(const std::string& message) {
  fprintf(stderr, "%s: %s\n", kProgram, message.c_str());
  fflush(stderr);
}

int usageError(const std::string& message, const Command* command) {
  say(message);
  std::string name;
  if (command != nullptr) {
    fprintf(stderr, "Usage: %s %s\n", kProgram, command->usage);
    name = std::string(command->name) + " ";
  }
  fprintf(stderr, "Try '%s %s--help'.\n", kProgram, name.c_str());
  return kUsage;
}

int failure(const Error& err) {
  say(err.message());
  return kFailure;
}

struct Options {
  bool help = false;
  bool json = false;
  bool repair = false;
  bool dryRun = false;
  bool all = false;
  std::optional<std::string> olderThan;
};

enum LongOnly { kJson = 256, kRepair, kAll };

// Parses options from args[0] (the program or command name) on: global
// ones with `command` null, stopping at the first operand; else the
// command's, anywhere among its operands. Returns the index of the first
// operand, or -1 after reporting a usage error.
int parseOptions(std::vector<char*>& args, const Command* command,
                 Options& options) {
  std::string shorts = command ? ":h" : "+:h";
  std::vector<option> longs = {{"help", no_argument, nullptr, 'h'}};
  std::string name = command ? command->name : "";
  if (name == "list") {
    longs.push_back({"json", no_argument, nullptr, kJson});
  } else if (name == "verify") {
    longs.push_back({"repair", no_argument, nullptr, kRepair});
  } else if (name == "update") {
    shorts += "n";
    longs.push_back({"dry-run", no_argument, nullptr, 'n'});
  } else if (name == "prune") {
    shorts += "o:n";
    longs.push_back({"older-than", required_argument, nullptr, 'o'});
    longs.push_back({"dry-run", no_argument, nullptr, 'n'});
    longs.push_back({"all", no_argument, nullptr, kAll});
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
      case 'h':
        options.help = true;
        break;
      case kJson:
        options.json = true;
        break;
      case kRepair:
        options.repair = true;
        break;
      case kAll:
        options.all = true;
        break;
      case 'n':
        options.dryRun = true;
        break;
      case 'o':
        options.olderThan = optarg;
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

// The base URL of the distribution server, as the launcher takes it: the
// environment's, even when empty, else the built-in default.
std::string baseURL() {
  const char* host = ::getenv("LUMBREL_BIN_HOST");
  return host != nullptr ? host : LUMBREL_DEFAULT_BIN_HOST;
}

Output standardOutput() {
  return Output{
      [](const std::string& line) {
        fputs((line + "\n").c_str(), stdout);
        fflush(stdout);
      },
      [](const std::string& line) { say(line); },
  };
}

int runDir() {
  auto dir = setUpCacheDir();
  if (!dir) {
    say("no usable cache location (the launcher fails too): " +
        dir.error().message());
    return kFailure;
  }
  if (dir->empty()) {
    if (Error err = probeSyscalls()) {
      say("no usable cache directory, and no running from memory "
          "(the launcher fails too): " +
          err.message());
    } else {
      say("no usable cache directory: the launcher would run tools from "
          "memory");
    }
    return kFailure;
  }
  auto abs = absolutePath(*dir);
  if (!abs) return failure(abs.error());
  printf("%s\n", abs->c_str());
  return 0;
}

int runFetch(const std::vector<std::string>& names) {
  auto dir = setUpCacheDir();
  if (!dir) {
    say("no usable cache location: " + dir.error().message());
    return kFailure;
  }
  if (dir->empty()) {
    say("no usable cache directory (the launcher runs tools from memory): "
        "nothing can be kept");
    return kFailure;
  }
  auto opened = fsCache::open(*dir);
  if (!opened) return failure(opened.error());
  fsCache& c = **opened;
  const std::string url = baseURL();
  int status = 0;
  std::vector<std::string> done;
  for (const std::string& name : names) {
    if (std::find(done.begin(), done.end(), name) != done.end()) continue;
    done.push_back(name);
    const std::string shown = displayText(name);
    if (c.hasByName(name)) {
      printf("%s: already cached\n", shown.c_str());
      continue;
    }
    if (Error err = get(c, url, name)) {
      say(err.message());
      status = kFailure;
      continue;
    }
    auto target = readLinkText(c.linkPath(name));
    printf("%s: fetched %s\n", shown.c_str(),
           target ? shortDigest(lastElement(*target)).c_str() : "");
    fflush(stdout);
  }
  return status;
}

int run(const Command& command, const std::vector<std::string>& args,
        const Options& options) {
  const std::string name = command.name;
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
  if (name == "dir") return runDir();
  if (name == "fetch") return runFetch(args);

  PruneOptions pruneOptions;
  if (options.olderThan) {
    auto d = parseDuration(*options.olderThan);
    if (!d) {
      return usageError("invalid duration '" + *options.olderThan +
                            "' (use seconds, or a number with s, m, h or d)",
                        &command);
    }
    pruneOptions.olderThan = d->count();
  }
  pruneOptions.dryRun = options.dryRun;
  pruneOptions.all = options.all;

  std::string dir = findCacheDir();
  if (dir.empty()) {
    say("no usable cache directory (the launcher runs tools from memory), "
        "nothing to do");
    if (options.json) fputs(emptyListJson("").c_str(), stdout);
    return 0;
  }
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 && errno == ENOENT) {
    say("no cache at " + displayText(dir) + " yet, nothing to do");
    if (options.json) fputs(emptyListJson(dir).c_str(), stdout);
    return 0;
  }
  // Opened and checked once; everything below goes through it.
  auto root = CacheRoot::open(dir);
  if (!root) return failure(root.error());
  auto scan = scanCache(*root);
  if (!scan) return failure(scan.error());
  const int64_t now = nowNs();
  const Output output = standardOutput();

  if (name == "list") {
    std::string text =
        options.json ? listJson(*scan, now) : listText(*scan, now);
    fputs(text.c_str(), stdout);
    return 0;
  }
  if (name == "verify") return verify(*scan, options.repair, output);
  if (name == "prune") return prune(*scan, pruneOptions, now, output);
  // update: with the parts that are missing made, in the directory
  // scanned.
  auto c = newFSCache(dir);
  if (!c) return failure(c.error());
  struct stat scanned, made;
  if (::fstat((*root)->fd(), &scanned) != 0 ||
      ::fstat((*c)->root()->fd(), &made) != 0 ||
      scanned.st_dev != made.st_dev || scanned.st_ino != made.st_ino) {
    return failure(newError<ForeignCacheDirError>(
        dir, "replaced by another directory while in use"));
  }
  return update(**c, *scan, baseURL(), args, output, options.dryRun);
}

}  // namespace

int cacheMain(int argc, char** argv) {
  trace::setProgram(kProgram);
  if (argc == 2 && strcmp(argv[1], "--version") == 0) {
    printf("%s %s\n", kProgram, LUMBREL_VERSION);
    return fflush(stdout) == 0 ? 0 : kFailure;
  }
  std::vector<char*> args(argv, argv + argc);
  if (args.empty()) args.push_back(const_cast<char*>(kProgram));
  Options options;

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
  int status = run(*command, operandList, options);
  if (fflush(stdout) != 0 && status == 0) status = kFailure;
  return status;
}

}  // namespace lumbrel
