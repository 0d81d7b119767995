/*
 * Defines the commands of the cache tool and the table that connects them to their names, options
 * and help. cacheMain hands the table and one Options object to runSubcommands, and the chosen
 * command runs behind withSettings, which reads the settings files first; the settings command
 * alone skips that step. Commands on an existing cache go through withCache, which finds, opens
 * and scans it once and passes the result on as a Scanned; those that download into it reopen it
 * with openScanned. Results go to standard output and explanations to the shared output object,
 * and the returned int is the exit status.
 */
#include "cachetool/cli.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/fs.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/settings.h"
#include "base/subcommand.h"
#include "cache/cache.h"
#include "cache/fs_cache.h"
#include "cachetool/format.h"
#include "cachetool/lock.h"
#include "cachetool/maintain.h"
#include "cachetool/report.h"
#include "cachetool/scan.h"
#include "cachetool/settings_cmd.h"
#include "cachetool/shims.h"
#include "cachetool/tools.h"
#include "fetch/fetch.h"
#include "fetch/pinned.h"

namespace lumbrel {
namespace {

// Used for both the messages and the command table, so that the two go by one name.
constexpr char kProgram[] = "lumbrel-cache";

constexpr char kIntro[] =
    "Usage: lumbrel-cache COMMAND [OPTIONS] [ARGS...]\n"
    "\n"
    "Looks after the tool cache of lumbrel-trampoline: the directory where\n"
    "the launcher keeps the tools it has fetched. Safe to run while launchers\n"
    "are at work.\n";

// States behaviour that is coded further down: the commands listed as refusing when offline have
// to match the callers of refusedOffline, which are runFetch, runUpdate, runLock and runVerify
// with --repair.
constexpr char kClosing[] =
    "Options:\n"
    "  -h, --help          show this help (after a command: its help)\n"
    "  -V, --version       show the version (as the only argument)\n"
    "\n"
    "The cache directory and the server are those of the launcher:\n"
    "$XDG_CACHE_HOME, $HOME and $TMPDIR choose the directory,\n"
    "$LUMBREL_BIN_HOST the server; with $LUMBREL_OFFLINE=1 the commands that\n"
    "download (fetch, update, lock, verify --repair) refuse. Private servers\n"
    "get the launcher's credentials ($NETRC or ~/.netrc, and\n"
    "$LUMBREL_CREDENTIAL_HELPER). The LUMBREL_ settings may come from\n"
    "settings files as well (see settings). Exit status: 0 on success, 1 on\n"
    "failure, 2 for a usage error.\n";

// Where every command reports.
const Output output = standardOutput(kProgram);

// One structure serves the whole table. A command can be given just the options that its own entry
// lists, so the other fields keep these defaults while it runs.
struct Options {
  bool json = false;
  bool repair = false;
  bool dryRun = false;
  bool all = false;
  bool keepContent = false;
  bool keepWithdrawn = false;
  // Kept as text until runPrune parses it, so that a bad value can be answered with a usage error.
  // Unset leaves the default of PruneOptions in force.
  std::optional<std::string> olderThan;
  // Unset and empty differ: unset means the default file name, while an empty name is refused by
  // runLock.
  std::optional<std::string> lockFile;
};

// The servers, as the launcher takes them: the base URLs of the
// environment's setting (even an empty one), else the built-in default.
HostList servers() { return HostList::fromSettings(); }

// Says, once a command, why the cache directory the user named is passed
// over, when it is.
void tellPassedOver() {
  // An empty text means that there is nothing to tell.
  if (std::string refusal = namedCacheRefusal(); !refusal.empty()) {
    output.err(refusal);
  }
}

// Says why no candidate can hold the cache, one line each.
void explainCandidates() {
  for (const std::string& line : candidateRefusals()) {
    output.err("  " + line);
  }
}

// The complete read-only cache that comes first among the candidates (one
// baked into an image), when there is one: printed as the directory, with
// where the launcher downloads the tools it lacks. Whether there was one.
bool printReadOnlyDir() {
  // The search starts at candidate 0, and the last argument lets it accept a read-only cache.
  lite::CacheDirFacts facts;
  std::string dir = findCacheDir(&facts, 0, true);
  // The search can leave an open descriptor in the facts. Just the path and the flags are needed
  // here, so it is closed at once, before any of the returns below.
  if (facts.fd >= 0) ::close(facts.fd);
  // When a writable directory comes first, nothing is printed and runDir goes on to set that one
  // up.
  if (dir.empty() || !facts.readOnly) return false;
  lite::CacheDirFacts next;
  // Resumes behind the read-only cache and accepts writable places alone this time: if that cache
  // was candidate 1, the search starts at 2. An empty answer means that the missing tools are run
  // from memory.
  std::string elsewhere = findCacheDir(&next, facts.candidate + 1);
  if (next.fd >= 0) ::close(next.fd);
  output.err(displayText(dir) +
             " is read-only: the launcher runs the tools it links; others are "
             "downloaded " +
             (elsewhere.empty() ? std::string("into memory on every run")
                                : "into " + displayText(elsewhere)));
  // Standard output gets the bare path and nothing else, so that a script can capture it; the
  // explanation above went to standard error.
  printf("%s\n", dir.c_str());
  return true;
}

// Whether LUMBREL_OFFLINE forbids the requests that `what` needs: then says
// so, naming the command, and the command fails before it touches anything.
bool refusedOffline(const std::string& what, const std::string& consequence) {
  if (!settings::offline()) return false;
  output.err(what + ": offline (" + kOfflineVar + " is set): " + consequence);
  return true;
}

// Answers for a read-only cache first, because the steps after it set up a directory to write to.
// Whatever keeps a directory from being printed gives a failure status, even where the launcher
// itself could still work from memory.
int runDir(const Call&, const Options&) {
  tellPassedOver();
  if (printReadOnlyDir()) return 0;
  auto dir = setUpCacheDir();
  // An error and an empty path are different outcomes: an error means that the launcher fails as
  // well, an empty path that it falls back to memory.
  if (!dir) {
    output.err("no usable cache location (the launcher fails too): " +
               dir.error().message());
    return kExitFailure;
  }
  if (dir->empty()) {
    // Running from memory needs system calls that some kernels lack, so the probe decides which of
    // the two messages is true.
    if (Error err = probeSyscalls()) {
      output.err(
          "no usable cache directory, and no running from memory "
          "(the launcher fails too): " +
          err.message());
    } else {
      output.err(
          "no usable cache directory: the launcher would run tools from "
          "memory");
    }
    explainCandidates();
    return kExitFailure;
  }
  // The directory can come from a relative setting; the printed path should hold from any working
  // directory.
  auto abs = absolutePath(*dir);
  if (!abs) return output.failure(abs.error());
  printf("%s\n", abs->c_str());
  return 0;
}

// Handles the names one by one and goes on after a failure: with three names of which the second
// fails, the other two are still fetched and the exit status is kExitFailure.
int runFetch(const Call& call, const Options&) {
  const std::vector<std::string>& names = call.args;
  // Comes before the directory is set up, so a refused command leaves no new directory behind.
  if (refusedOffline("fetch", "nothing is downloaded")) return kExitFailure;
  tellPassedOver();
  auto dir = setUpCacheDir();
  if (!dir) {
    output.err("no usable cache location: " + dir.error().message());
    return kExitFailure;
  }
  // The launcher can live with this case, but here it is a failure: content held in memory would
  // be gone when this process ends.
  if (dir->empty()) {
    output.err(
        "no usable cache directory (the launcher runs tools from memory): "
        "nothing can be kept");
    return kExitFailure;
  }
  auto opened = fsCache::open(*dir);
  if (!opened) return output.failure(opened.error());
  // The reference stays valid because opened owns the cache until the function returns.
  fsCache& c = **opened;
  HostList hosts = servers();
  // Names that the lock file pins are fetched as the launcher runs them:
  // their pinned content, by digest, linking nothing.
  auto lock = loadLockSettings();
  // A lock file that cannot be loaded stops the command before the first name. Going on would
  // fetch pinned names as if they were free.
  if (!lock) return output.failure(lock.error());
  int status = 0;
  for (const std::string& name : withoutRepeats(names)) {
    const std::string shown = displayText(name);
    // There are three outcomes: an error refuses this name, an empty value sends it on to the
    // index below, and a pin is provided by its digest.
    auto pin = pinOf(*lock, name);
    if (!pin) {
      output.err(pin.error().message());
      status = kExitFailure;
      continue;
    }
    if (*pin) {
      // The whole digest, as the lock file gives it.
      const std::string& digest = (*pin)->digest;
      // Asked before providePinned, which can add the content: asked afterwards, a fresh download
      // would be reported as already cached.
      const bool held = c.hasByHash(digest);
      if (Error err = providePinned(c, hosts, *lock, **pin)) {
        output.err(explainBaseURL(err, hosts.fromEnvironment()).message());
        status = kExitFailure;
        continue;
      }
      printf("%s: %s %s (pinned)\n", shown.c_str(),
             held ? "already cached" : "fetched", digest.c_str());
      // Output to a pipe or file is buffered. Flushing shows this line before the next download,
      // which may take long.
      fflush(stdout);
      continue;
    }
    // The link alone decides. Whether the index gives newer content by now is not looked at here;
    // that is the work of update.
    if (c.hasByName(name)) {
      printf("%s: already cached\n", shown.c_str());
      continue;
    }
    if (Error err = get(c, hosts, name)) {
      output.err(err.message());
      status = kExitFailure;
      continue;
    }
    // Reads the new link back to learn which content the name got, since the last element of its
    // target is the digest. If the link cannot be read, the line is printed without a digest and
    // the name still counts as fetched.
    auto target = readLinkText(c.linkPath(name));
    printf("%s: fetched %s\n", shown.c_str(),
           target ? shortDigest(lastElement(*target)).c_str() : "");
    fflush(stdout);
  }
  return status;
}

// The cache that list, verify, remove, prune and update work on: opened and
// checked once, then scanned; everything works through it.
struct Scanned {
  // The path as it was found. It can lead to another directory later on, which is why openScanned
  // compares what it reaches with root.
  std::string dir;
  // Holds the directory that was scanned by an open descriptor, so it stays the same one even if
  // the path is replaced.
  CacheRootPtr root;
  CacheScan scan;
  // Read once, after the scan, so that ages within one command are measured against the same
  // moment.
  int64_t now;
  // On a read-only filesystem: a cache baked into an image.
  bool readOnly = false;
};

// Runs `work` on the scanned cache. Where there is no cache, says so (with
// --json an empty listing) and returns 0. With `readOnlyToo`, a complete
// cache on a read-only filesystem that comes first among the candidates is
// the one (for reading it).
int withCache(const Options& options,
              const std::function<int(const Scanned&)>& work,
              bool readOnlyToo = false) {
  tellPassedOver();
  lite::CacheDirFacts facts;
  // By default a read-only cache is not accepted. prune, update and remove rely on that, as they
  // change what they are given; a caller that passes readOnlyToo has to look at the readOnly field
  // before it writes.
  std::string dir = findCacheDir(&facts, 0, readOnlyToo);
  if (facts.fd >= 0) ::close(facts.fd);
  if (dir.empty()) {
    output.err(
        "no usable cache directory (the launcher runs tools from memory), "
        "nothing to do");
    // The message above goes to standard error, so a script that asked for JSON still gets a
    // document to parse, here one without a directory.
    if (options.json) fputs(emptyListJson("").c_str(), stdout);
    return 0;
  }
  struct stat st;
  // ENOENT alone means that there is no cache yet, which is no failure. Another error, such as
  // EACCES, falls through to the open below, and its error becomes the command's.
  if (::stat(dir.c_str(), &st) != 0 && errno == ENOENT) {
    output.err("no cache at " + displayText(dir) + " yet, nothing to do");
    if (options.json) fputs(emptyListJson(dir).c_str(), stdout);
    return 0;
  }
  auto root = CacheRoot::open(dir);
  if (!root) return output.failure(root.error());
  auto scan = scanCache(*root);
  if (!scan) return output.failure(scan.error());
  // The values stand in the order of the fields of Scanned. The temporary lives until work
  // returns, so work may use references to it but must not keep them.
  return work(Scanned{dir, *root, std::move(*scan), nowNs(), facts.readOnly});
}

// The directory cache over the directory scanned, to download into: with
// the parts that are missing made, and refused when the path leads to
// another directory by now.
Result<std::unique_ptr<fsCache>> openScanned(const Scanned& cache) {
  // Opens by path a second time, since the scan holds a root and not a cache to download into.
  // Between the two openings the path may have come to lead elsewhere.
  auto c = newFSCache(cache.dir);
  if (!c) return c;
  struct stat scanned, made;
  // Device and inode together identify a directory, whatever path led to it. A failed fstat counts
  // as a mismatch, and because it is tested first, the comparison never reads a structure that was
  // not filled.
  if (::fstat(cache.root->fd(), &scanned) != 0 ||
      ::fstat((*c)->root()->fd(), &made) != 0 ||
      scanned.st_dev != made.st_dev || scanned.st_ino != made.st_ino) {
    // The caller gets an error in place of the cache, so it stops before it downloads into a
    // directory that the scan does not describe.
    return std::unexpected(newError<ForeignCacheDirError>(
        cache.dir, "replaced by another directory while in use"));
  }
  return c;
}

// Reads and changes nothing, so it accepts a read-only cache too, by the true at the end of the
// call.
int runList(const Call&, const Options& options) {
  return withCache(
      options,
      [&](const Scanned& cache) {
        std::string text = options.json ? listJson(cache.scan, cache.now)
                                        : listText(cache.scan, cache.now);
        fputs(text.c_str(), stdout);
        return 0;
      },
      true);
}

int runVerify(const Call&, const Options& options) {
  // Checked for --repair alone: a plain verify hashes what is on disk and works offline.
  if (options.repair &&
      refusedOffline("verify --repair",
                     "nothing can be downloaded again (verify without "
                     "--repair checks the cache)")) {
    return kExitFailure;
  }
  return withCache(
      options,
      [&](const Scanned& cache) {
        // Without repairing, no server is asked.
        HostList none("");
        // The null pointer stands for having no cache to download into, so this call checks and
        // repairs nothing.
        if (!options.repair) return verify(cache.scan, nullptr, none, output);
        // Repair was asked for but cannot be done. The check still runs, and the note about the
        // read-only cache is added just when it found something: an intact cache exits with 0 even
        // with --repair.
        if (cache.readOnly) {
          int status = verify(cache.scan, nullptr, none, output);
          if (status != 0) {
            output.err(displayText(cache.dir) +
                       " is read-only: nothing can be repaired");
          }
          return status;
        }
        // Opened on this path alone, because opening makes missing parts of the cache, and a check
        // without repair should leave the directory as it is.
        auto c = openScanned(cache);
        if (!c) return output.failure(c.error());
        HostList hosts = servers();
        return verify(cache.scan, c->get(), hosts, output);
      },
      true);
}

// Reads the duration before it looks for a cache, so a wrong one is a usage error even where there
// is nothing to prune.
int runPrune(const Call& call, const Options& options) {
  PruneOptions pruneOptions;
  if (options.olderThan) {
    auto d = parseDuration(*options.olderThan);
    if (!d) {
      return call.usageError("invalid duration '" + *options.olderThan +
                             "' (use seconds, or a number with s, m, h or d)");
    }
    pruneOptions.olderThan = d->count();
  }
  pruneOptions.dryRun = options.dryRun;
  pruneOptions.all = options.all;
  // The lambda refers to pruneOptions on this stack frame, which is sound because withCache calls
  // it before it returns.
  return withCache(options, [&](const Scanned& cache) {
    return prune(cache.scan, pruneOptions, cache.now, output);
  });
}

// Needs two views of one cache: the scan says which names are linked to what, and the reopened
// cache takes the new index and content. openScanned makes sure that both are the same directory.
int runUpdate(const Call& call, const Options& options) {
  if (refusedOffline("update",
                     "the index is not asked for; the cached tools stay as "
                     "they are")) {
    return kExitFailure;
  }
  return withCache(options, [&](const Scanned& cache) {
    auto c = openScanned(cache);
    if (!c) return output.failure(c.error());
    // Read here and not earlier, so the servers are worked out once there is a cache to update.
    HostList hosts = servers();
    return update(**c, cache.scan, hosts, call.args, output, options.dryRun,
                  options.keepWithdrawn);
  });
}

// Asks no server, so it has no offline check and works on the scan alone, without openScanned.
int runRemove(const Call& call, const Options& options) {
  return withCache(options, [&](const Scanned& cache) {
    // The option says keep while the parameter says remove, hence the negation: without
    // --keep-content the call gets true, and the content goes with the link.
    return removeNames(cache.scan, call.args, options.dryRun,
                       !options.keepContent, output);
  });
}

// Works on a lock file and not on the cache directory, so it does without withCache and runs where
// there is no cache at all.
int runLock(const Call& call, const Options& options) {
  // The default replaces an option that was not given, not one given as an empty text. That one
  // arrives here as an empty path and is refused by the next line.
  const std::string path = options.lockFile.value_or(kDefaultLockFile);
  if (path.empty()) return call.usageError("the lock file name is empty");
  // Comes after the path is settled because the message names the file that stays untouched.
  if (refusedOffline("lock", "the indexes are not asked for; " +
                                 displayText(path) + " stays as it is")) {
    return kExitFailure;
  }
  HostList hosts = servers();
  return lockTools(call, hosts, path, output);
}

int runTools(const Call&, const Options& options) {
  // Where there is no cache, the listing's own empty document.
  Options plain = options;
  // With this flag set, withCache would print the empty document of the list command when it finds
  // no cache. Clearing it in the copy leaves standard output free for the document printed below,
  // while the lambda still reads the caller's own flag.
  plain.json = false;
  bool listed = false;
  int status = withCache(
      plain,
      [&](const Scanned& cache) {
        // Tells afterwards whether the work ran, which the status cannot: withCache returns 0 both
        // for a finished listing and for a missing cache.
        listed = true;
        return listTools(cache.scan, options.json, output);
      },
      true);
  // Also reached when the cache could not be opened or scanned. The document is then printed too,
  // and the status from withCache is passed on unchanged.
  if (!listed && options.json) fputs(noCacheToolsJson().c_str(), stdout);
  return status;
}

// A cache that is missing gives 0 through withCache, the same as a cache with nothing to report.
int runOutdated(const Call&, const Options& options) {
  return withCache(
      options,
      [&](const Scanned& cache) { return outdated(cache.scan, output); }, true);
}

// Links given names without needing a cached index; the cache is scanned just when no names are
// given.
int runShims(const Call& call, const Options&) {
  auto launcher = launcherBeside();
  if (!launcher) {
    output.err("no launcher beside lumbrel-cache: " +
               launcher.error().message());
    return kExitFailure;
  }
  // Not tested for being empty here: without names, a path that is no directory leads to the
  // message about the missing index below.
  const std::string cacheDir = findCacheDir();
  // The first argument is DIR, the rest are names. Stepping past it needs at least one argument,
  // which the 1 in this command's table entry asks for.
  std::vector<std::string> names(call.args.begin() + 1, call.args.end());
  if (names.empty()) {
    // Every tool of the cached index.
    auto scan = isDirectory(cacheDir) ? scanCache(cacheDir)
                                      : Result<CacheScan>(CacheScan());
    if (!scan) return output.failure(scan.error());
    // A cache directory that does not exist was turned into an empty scan above, so it ends here
    // as well, with the same advice as a cache that lacks an index.
    if (!scan->index) {
      output.err(
          "no cached index to take the tools from: name them, or run "
          "lumbrel-cache update first");
      return kExitFailure;
    }
    for (const auto& [name, program] : scan->index->Programs) {
      names.push_back(name);
    }
  }
  // Names from the command line and names from the index take the same way from here on.
  return makeShims(call.args[0], names, *launcher, cacheDir, output);
}

// Stands in the table without withSettings. The wrapper would stop at a faulty settings file
// before this command could show anything, and such a file is one of the things it is there to
// report.
int runSettings(const Call&, const Options& options) {
  return printSettings(options.json, output);
}

// The command `run`, once the settings files are read.
template <int (*run)(const Call&, const Options&)>
int withSettings(const Call& call, const Options& options) {
  // The command is a template argument and not a parameter, so each instance is a plain function
  // with the signature the table expects. When the files cannot be read, the command does not run
  // at all.
  return output.settingsFilesRead() ? run(call, options) : kExitFailure;
}

// Shared by update, remove and prune, so that the option is spelled alike in the three. The values
// are the long name, the short letter (0 for none), whether a value follows, and the function that
// stores it.
const Option<Options> kDryRun = {"dry-run", 'n', false,
                                 setFlag<Options, &Options::dryRun>};

// An entry holds the name, the usage line, the summary, the full help, the least and the most
// arguments (-1 for no limit), the options and the function. So 0, 0 takes no arguments and 1, -1
// needs one or more. Options belong to their command: -o is the output file of lock and the age of
// prune. The help texts describe behaviour coded above and elsewhere, so a change there has to be
// made here too.
const std::vector<Command<Options>> kCommands = {
    {"dir",
     "dir",
     "print the cache directory the launcher would use",
     "Prints the cache directory that the launcher would use now (the first\n"
     "usable of $XDG_CACHE_HOME/lumbrel, $HOME/.cache/lumbrel,\n"
     "$TMPDIR/lumbrel, /tmp/lumbrel, /.lumbrel). The choice is the\n"
     "launcher's own, making the directory when it is missing, as the\n"
     "launcher does. Where none is usable the launcher runs tools from\n"
     "memory, and where the chosen one cannot be made it fails; then this\n"
     "says so on standard error, with why each candidate cannot hold the\n"
     "cache, prints nothing and exits with 1. A complete cache on a\n"
     "read-only filesystem that comes first (baked into an image) is\n"
     "printed, with where the tools it lacks are downloaded. When\n"
     "$XDG_CACHE_HOME/lumbrel is passed over for failing the ownership\n"
     "checks, standard error says which one and the fix.\n",
     0,
     0,
     {},
     withSettings<runDir>},
    {"list",
     "list [--json]",
     "show each linked name and its state, and what\n"
     "else the cache holds",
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
     "the cache does not know (never touched), and totals. A complete\n"
     "cache on a read-only filesystem that comes first among the\n"
     "candidates (baked into an image) is listed.\n"
     "\n"
     "      --json   one JSON document instead, for scripts\n",
     0,
     0,
     {{"json", 0, false, setFlag<Options, &Options::json>}},
     withSettings<runList>},
    {"tools",
     "tools [--json]",
     "list the cached index's tools with versions",
     "Lists the tools of the cached index (the one the launcher last\n"
     "fetched; no network access), one per line: name, version (\"-\" for\n"
     "none), a mark for the names linked in the cache (\"cached\", or\n"
     "\"outdated\" when linked to other content than the index gives) and\n"
     "the description. Linked names that the index no longer lists follow\n"
     "in their place, marked \"withdrawn\". lumbrel-trampoline's own\n"
     "listing (LUMBREL_PRINT_LIST) keeps its format.\n"
     "\n"
     "      --json   one JSON document instead, for scripts:\n"
     "               {\"dir\", \"index\": bool,\n"
     "                \"tools\": [{\"name\", \"version\", \"description\",\n"
     "                           \"section\", \"boring\", \"digest\",\n"
     "                           \"state\", \"linkedDigest\"}]}\n"
     "               state: cached, outdated, absent or withdrawn; absent\n"
     "               values are null\n",
     0,
     0,
     {{"json", 0, false, setFlag<Options, &Options::json>}},
     withSettings<runTools>},
    {"outdated",
     "outdated",
     "list linked names whose content the cached\n"
     "index replaced or withdrew",
     "Lists each linked name whose content differs from what the cached\n"
     "index gives, as update prints it (\"jq: ? -> 1.7.1 (f59f6cf5 ->\n"
     "cbc046c8)\": the version of the linked content is not in the index,\n"
     "\"?\"), and each linked name that the index no longer lists\n"
     "(\"NAME: withdrawn (DIGEST)\"). No network access: the cached index\n"
     "is the one the launcher last fetched (update fetches a new one).\n"
     "Exits with 1 when it printed any line, 0 otherwise; without a cached\n"
     "index it says so and exits with 0.\n",
     0,
     0,
     {},
     withSettings<runOutdated>},
    {"fetch",
     "fetch NAME...",
     "download and link tools without running them",
     "Downloads each tool NAME as the launcher would before running it:\n"
     "the index when the cached one lacks the name, then the content,\n"
     "checking its digest, and links the name to it. Nothing is run. For\n"
     "baking tools into an image, or before going offline. Names already\n"
     "linked are left as they are (see update). Prints one line per name.\n"
     "\n"
     "With LUMBREL_LOCK naming a lock file, a NAME that it pins is fetched\n"
     "as the launcher runs it: the pinned content, by its digest, with no\n"
     "index and no link; LUMBREL_LOCKED=1 refuses names that it does not\n"
     "pin.\n",
     1,
     -1,
     {},
     withSettings<runFetch>},
    {"update",
     "update [--dry-run] [--keep-withdrawn] [NAME...]",
     "fetch the index and bring linked names to the\n"
     "versions it gives",
     "Downloads the index once, as the launcher does, then brings each\n"
     "NAME (every linked name when none is given) to the digest that the\n"
     "index gives: downloads the new content, checking its digest, and\n"
     "replaces the name's link in one step. Prints one line per change.\n"
     "A line gives the versions when the index gives them (\"jq: 1.7.0 ->\n"
     "1.7.1 (f59f6cf5 -> cbc046c8)\", \"?\" for one not known), else the\n"
     "digests alone (\"jq: f59f6cf5 -> cbc046c8\").\n"
     "The old content stays until prune. A name the index no longer lists\n"
     "has been withdrawn: its link is removed, and its content too unless\n"
     "another name links it.\n"
     "\n"
     "  -n, --dry-run  download the index, print what would change, change\n"
     "                 nothing in the cache (not even its index)\n"
     "      --keep-withdrawn\n"
     "                 leave the names the index no longer lists as they\n"
     "                 are (reported)\n",
     0,
     -1,
     {kDryRun,
      {"keep-withdrawn", 0, false, setFlag<Options, &Options::keepWithdrawn>}},
     withSettings<runUpdate>},
    {"remove",
     "remove [--dry-run] [--keep-content] NAME...",
     "unlink tools and remove their content",
     "Removes the link of each NAME, so that the tool is no longer cached\n"
     "under that name; the next run of it downloads it again, if the\n"
     "server still offers it. Its content goes too, unless another name\n"
     "links it. A NAME that is not linked is reported; the others are\n"
     "still removed. Prints one line per name.\n"
     "\n"
     "  -n, --dry-run       print what would be removed, remove nothing\n"
     "  -k, --keep-content  remove the links only; the content stays\n"
     "                      until prune\n",
     1,
     -1,
     {kDryRun,
      {"keep-content", 'k', false, setFlag<Options, &Options::keepContent>}},
     withSettings<runRemove>},
    {"lock",
     "lock [-o FILE] [NAME...]",
     "pin tools to the content the server gives them\n"
     "now, in a lock file for a repository",
     "Downloads the index of every platform that the server publishes,\n"
     "checked as the launcher checks its own (signature, expiry, no\n"
     "rollback from the index the cache holds), and writes a lock file\n"
     "that pins each NAME, for each platform whose index lists it, to the\n"
     "digest that index gives, with the signed time of the index:\n"
     "\n"
     "  signed-at 2026-12-18T08:00:00Z\n"
     "  jq linux-amd64 <SHA-256 of its content>\n"
     "  jq linux-arm64 <SHA-256 of its content>\n"
     "\n"
     "With NAMEs the file pins exactly those; without, the names that the\n"
     "file pins already are locked again (a refresh). The file is replaced\n"
     "in one step (mode 0644), and only when every name is in some\n"
     "platform's index; a file there that does not read as a lock file is\n"
     "never written over. A platform whose index the server does not have\n"
     "is skipped, said on standard error. Prints one line per name and\n"
     "platform: the digest, and what it was when the file pinned it.\n"
     "\n"
     "  -o, --output FILE  the lock file (default: lumbrel.lock)\n",
     0,
     -1,
     {{"output", 'o', true, setValue<Options, &Options::lockFile>}},
     withSettings<runLock>},
    {"verify",
     "verify [--repair]",
     "check every cached tool against its digest",
     "Hashes every content file again and compares the result with its\n"
     "name; reports each corrupt file and each link whose content is\n"
     "missing, and exits with 1 when it found any.\n"
     "\n"
     "      --repair   remove the corrupt content, and download it and\n"
     "                 missing content again from the server; where that\n"
     "                 fails, remove the links that lead to it, so that the\n"
     "                 next run of those tools downloads them. Exits with 0\n"
     "                 when everything was repaired.\n"
     "\n"
     "A complete cache on a read-only filesystem that comes first among the\n"
     "candidates (baked into an image) is verified too, never repaired.\n",
     0,
     0,
     {{"repair", 0, false, setFlag<Options, &Options::repair>}},
     withSettings<runVerify>},
    {"prune",
     "prune [--older-than DURATION] [--dry-run] [--all]",
     "remove leftovers and content no name uses",
     "Removes temporary files (downloads, partial downloads kept for a\n"
     "later run with their records, and index replacements) older than\n"
     "DURATION, dangling links, links that lead outside the cache (never\n"
     "their targets), and content that no link refers to and that is\n"
     "older than DURATION. A partial download and its record are as old\n"
     "as the last byte it got. Prints what it removed, the bytes freed and\n"
     "how many files it kept for being younger than DURATION.\n"
     "\n"
     "  -o, --older-than DURATION\n"
     "                 the age threshold: seconds, or a number with s, m,\n"
     "                 h or d (default 1h; a younger temporary file may be\n"
     "                 a download under way)\n"
     "  -n, --dry-run  print what would be removed, remove nothing\n"
     "      --all      also every link, all content and the index: empty\n"
     "                 the cache (temporary files still by the threshold)\n",
     0,
     0,
     {{"older-than", 'o', true, setValue<Options, &Options::olderThan>},
      kDryRun,
      {"all", 0, false, setFlag<Options, &Options::all>}},
     withSettings<runPrune>},
    {"settings",
     "settings [--json]",
     "show each setting in effect and where it comes\n"
     "from",
     "Shows every setting that the launcher, lumbrel-cache and\n"
     "lumbrel-publish know, with its value in effect and where it comes\n"
     "from: FILE:LINE of a settings file, \"environment\", or \"built in\"\n"
     "(the build's default, or \"(unset)\"). The files read are\n"
     "/etc/lumbrel/settings, then $XDG_CONFIG_HOME/lumbrel/settings (else\n"
     "~/.config/lumbrel/settings), then the environment: later wins. The\n"
     "user information of a URL is shown as \"***\". A settings file that\n"
     "is malformed or that another user could write is reported, and the\n"
     "command fails (so does every other command, and the launcher).\n"
     "\n"
     "      --json   one JSON document instead, for scripts: each setting's\n"
     "               name with its \"value\" (null when unset), \"origin\"\n"
     "               and \"file\" (whether a settings file may give it)\n",
     0,
     0,
     {{"json", 0, false, setFlag<Options, &Options::json>}},
     runSettings},
    {"shims",
     "shims DIR [NAME...]",
     "make links that run tools by their own names",
     "Makes in DIR (made when missing) a link NAME to the launcher\n"
     "lumbrel-trampoline beside lumbrel-cache for each NAME (every tool of\n"
     "the cached index when none is given). Run through such a link, the\n"
     "launcher runs that tool with all of its arguments; with DIR in PATH\n"
     "the tools run by their own names. Links that already lead to the\n"
     "launcher stay, links to another launcher's path are replaced, every\n"
     "other file is left alone and reported (exit status 1). Prints one\n"
     "line per link made or replaced.\n",
     1,
     -1,
     {},
     withSettings<runShims>},
};

// Has to stay below kCommands, as that has to stay below kDryRun: objects at this level in one
// file are initialised in the order of their definitions, and an earlier place would take in a
// table that is not built yet.
const Subcommands<Options> kCacheTool = {
    kProgram, LUMBREL_VERSION, kIntro, kClosing, {}, kCommands};

}  // namespace

// The Options object starts with its defaults here and is handed over to be filled from the
// command line, so a second call would begin afresh.
int cacheMain(int argc, char** argv) {
  Options options;
  return runSubcommands(kCacheTool, options, argc, argv);
}

}  // namespace lumbrel
