#include "launcher/entry.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <string_view>

#include "base/layout.h"
#include "base/quote.h"
#include "base/settings.h"
#include "base/trace.h"
#include "cache/cache.h"
#include "cache/mem_cache.h"
#include "fetch/fetch.h"
#include "fetch/pinned.h"
#include "launcher/descriptors.h"
#include "launcher/list.h"
#include "term/progress.h"
#include "transport/http_client.h"
#include "warm/env.h"
#include "warm/self.h"
#include "warm/shim.h"
#include "warm/startup.h"

namespace lumbrel {
namespace {

// Writes a message to standard error, after erasing the status line; a
// failed write changes nothing.
void say(const std::string& text) {
  progress::erase();
  (void)writeFully(STDERR_FILENO, text);
}

// Whether a run from memory is told so: on a terminal, as the status line
// is (progress::shouldShow; the trace says it anyway). Off a terminal
// nothing is added to the tool's standard error.
bool inMemoryNoticeShown() {
  return progress::shouldShow(::isatty(STDERR_FILENO) == 1, ::getenv("TERM"),
                              settings::progress());
}

// How often a run fetches again content that went away before it ran.
constexpr int kRefetchAttempts = 5;

lite::Str liteStr(std::string_view s) { return lite::Str(s.data(), s.size()); }
std::string_view toStringView(lite::Str s) {
  return std::string_view(s.data, s.size);
}

Error readSelfError(int err) {
  return fileError("readlink", lite::kSelfLink, err);
}

// Replaces the process with the tool. The tool gets the descriptors the
// launcher was handed (`inherited`) as they were and none of the
// launcher's own: the HTTP client's connections are closed and whatever
// else is open is marked close-on-exec. Returns only when that fails.
// With `digest`, the content of that digest runs (a pinned tool), whatever
// the name leads to.
Error execTool(cache& c, const std::vector<std::string>& argv,
               const std::vector<std::string>& envv,
               const std::vector<int>& inherited,
               const std::string& digest = "") {
  progress::erase();
  closeDownloads();
  closeOnExecExcept(inherited);
  return digest.empty() ? c.exec(argv, envv)
                        : c.execContent(digest, argv, envv);
}

// Tells a run from memory so, where that is shown (inMemoryNoticeShown).
void noticeInMemory(cache& c, const std::string& name) {
  if (dynamic_cast<memCache*>(&c) != nullptr && inMemoryNoticeShown()) {
    say(std::string(startup::kMessagePrefix) +
        "no cache directory is usable: " + displayText(name) +
        " runs from memory and is downloaded again next run (lumbrel-cache "
        "dir explains)\n");
  }
}

// Runs the content that `pin` names under the tool's name: the cached
// content, else downloaded by its digest, with no index and no name link
// involved. Returns the exit status when that fails.
int runPinned(cache& c, HostList& hosts, const LockSettings& lock,
              const LockPinEntry& pin, const std::vector<std::string>& toolArgv,
              const std::vector<std::string>& toolEnv,
              const std::vector<int>& inherited) {
  auto provide = [&] {
    Error err = providePinned(c, hosts, lock, pin);
    if (err) say(explainBaseURL(err, hosts.fromEnvironment()).message() + "\n");
    return !err;
  };
  if (!provide()) return startup::kFailureStatus;
  noticeInMemory(c, pin.name);
  Error err = execTool(c, toolArgv, toolEnv, inherited, pin.digest);
  // Content that cache maintenance took away between the look and the
  // execution (no name needs pinned content) is fetched again.
  for (int again = 0; again < kRefetchAttempts && hasErrno(err, ENOENT) &&
                      !c.hasByHash(pin.digest);
       ++again) {
    trace::line(pin.name + ": its pinned content went away before it ran");
    if (!provide()) return startup::kFailureStatus;
    err = execTool(c, toolArgv, toolEnv, inherited, pin.digest);
  }
  // Content that no longer has its digest is fetched again, once.
  if (hasErrno(err, ENOEXEC) && c.removeCorruptContent(pin.digest)) {
    if (!provide()) return startup::kFailureStatus;
    err = execTool(c, toolArgv, toolEnv, inherited, pin.digest);
  }
  say(pin.name + ": failed to run: " + err.message() + "\n");
  return startup::kFailureStatus;
}

constexpr char kHelp[] =
    "Usage: lumbrel-trampoline [TOOL [ARGS...]]\n"
    "\n"
    "Runs TOOL with ARGS: looks it up in the program index of the\n"
    "distribution server, downloads it by its SHA-256 digest into the cache\n"
    "on first use, and executes it. A cached tool starts without any network\n"
    "access. Without arguments it runs lumbrel-zsh.\n"
    "\n"
    "  -h, --help     show this help (as the only argument)\n"
    "  -V, --version  show the version (as the only argument)\n"
    "\n"
    "Environment:\n"
    "  LUMBREL_BIN_HOST      base URL of the server, or several separated\n"
    "                        by blanks: mirrors, asked in turn\n"
    "                        (default " LUMBREL_DEFAULT_BIN_HOST
    ")\n"
    "  LUMBREL_PRINT_LIST    non-empty: list the tools of the cached index\n"
    "  LUMBREL_TIMEOUT       how long downloads keep retrying (default 10m)\n"
    "  LUMBREL_MAX_AGE       refresh a cached index older than this (such\n"
    "                        as 1d) before a run; unset: never\n"
    "  LUMBREL_LOCK          lock file whose pinned tools run exactly as\n"
    "                        pinned (relative: to the current directory)\n"
    "  LUMBREL_LOCKED        1: refuse tools that the lock file does not pin\n"
    "  LUMBREL_OFFLINE       1: no network at all; only cached tools run\n"
    "  NETRC                 netrc file with logins for private servers\n"
    "                        (default ~/.netrc)\n"
    "  LUMBREL_CREDENTIAL_HELPER\n"
    "                        program asked for private servers' credentials\n"
    "  LUMBREL_DEBUG         1: trace each step on standard error\n"
    "  LUMBREL_PROGRESS      0: no status line, no notice of long retries\n"
    "  NO_COLOR              non-empty: no colours in the list\n"
    "\n"
    "The LUMBREL_ settings may be given in /etc/lumbrel/settings and\n"
    "~/.config/lumbrel/settings too (NAME = value lines; the environment\n"
    "wins); lumbrel-cache settings shows where each comes from.\n"
    "\n"
    "Tools are updated and the cache is cleaned with lumbrel-cache; see\n"
    "lumbrel-trampoline(1).\n";

// Answers -h/--help and -V/--version given as the only argument: no tool has a
// name that starts with "-", so none is shadowed. Returns the exit status,
// or -1 for any other command line.
int answerOption(int argc, char** argv) {
  if (argc != 2) return -1;
  const char* text = nullptr;
  std::string version;
  if (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0) {
    text = kHelp;
  } else if (strcmp(argv[1], "--version") == 0 || strcmp(argv[1], "-V") == 0) {
    // The platform too: it names the index that this launcher reads.
    version = std::string("lumbrel-trampoline ") + LUMBREL_VERSION + " (" +
              buildPlatform().name + ")\n";
    text = version.c_str();
  } else {
    return -1;
  }
  return writeFully(STDOUT_FILENO, text) ? 0 : startup::kFailureStatus;
}

}  // namespace

std::string stripDeleted(std::string target) {
  target.resize(lite::stripDeleted(liteStr(target)));
  return target;
}

Result<std::string> ownExecutablePath() {
  std::string buf(256, '\0');
  for (;;) {
    long n = lite::readSelfLink(buf.data(), buf.size());
    if (n < 0) return std::unexpected(readSelfError(static_cast<int>(-n)));
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return stripDeleted(std::move(buf));
    }
    buf.resize(buf.size() * 2);
  }
}

std::vector<std::string> copyEnvironment(char** envp, std::string_view drop) {
  size_t count = lite::countEntries(envp);
  std::vector<char*> kept(count);
  std::vector<unsigned> table(lite::envTableSize(count));
  kept.resize(lite::copyEnvironment(envp, kept.data(), table.data(),
                                    table.size(), liteStr(drop)));
  return std::vector<std::string>(kept.begin(), kept.end());
}

int realMain(int argc, char** argv, char** envp) {
  trace::startClock();
  // Run through a shim (the executed file, not argv[0], tells), every
  // argument is the tool's, --help included.
  const std::string shim(toStringView(
      lite::shimOf(reinterpret_cast<const char*>(::getauxval(AT_EXECFN)))));
  if (shim.empty()) {
    if (int status = answerOption(argc, argv); status >= 0) return status;
  }
  // A settings file that is malformed or that another user could write
  // ends the run before anything is done with what it says.
  auto settingsFiles = settings::loadFiles();
  if (!settingsFiles) {
    say(std::string(startup::kMessagePrefix) + settingsFiles.error().message() +
        "\n");
    return startup::kFailureStatus;
  }
  for (const std::string& warning : *settingsFiles) {
    say(std::string(startup::kMessagePrefix) + "warning: " + warning + "\n");
  }
  auto store = selectCache();
  // A cache that the user named and that is passed over for another (or for
  // none) would otherwise go unnoticed, everything downloaded again
  // elsewhere: said once a run, with the fix.
  if (std::string refusal = namedCacheRefusal(); !refusal.empty()) {
    say(std::string(startup::kMessagePrefix) + refusal + "\n");
  }
  if (!store) {
    say(std::string(startup::kMessagePrefix) +
        "no usable cache location found, bailing out\n");
    return startup::kFailureStatus;
  }
  cache& c = **store;

  // Read in every mode, listing included, although only the default tool
  // is told the path.
  auto self = ownExecutablePath();
  if (!self) {
    // Without /proc the link is missing; so are the memory cache's paths
    // through /proc/self/fd.
    const char* hint = hasErrno(self.error(), ENOENT)
                           ? " (is /proc mounted? mount -t proc proc /proc)"
                           : "";
    say(std::string(startup::kMessagePrefix) +
        "cannot find its own executable: " + self.error().message() + hint +
        "\n");
    return startup::kFailureStatus;
  }

  // The servers, in the order to ask them for the rest of the run.
  HostList hosts = HostList::fromSettings();
  if (auto timeout = downloadTimeout(); !timeout) {
    say(std::string(startup::kMessagePrefix) + timeout.error().message() +
        "\n");
    return startup::kFailureStatus;
  }
  const auto maxAge = indexMaxAge();
  if (!maxAge) {
    say(std::string(startup::kMessagePrefix) + maxAge.error().message() + "\n");
    return startup::kFailureStatus;
  }

  if (shim.empty() && settings::printList()) {
    // A cache baked into a read-only image comes first among the
    // candidates, and its tools run without a download: its index is the
    // one to list, when it holds one.
    if (auto baked = readOnlyCache(); baked && cachedIndex(*baked)) {
      return printList(hosts, *baked);
    }
    return printList(hosts, c);
  }

  // Before anything stays open here: what the caller handed over, which the
  // tool gets as it is.
  const std::vector<int> inherited = openDescriptors();

  if (argc <= 0) {
    say(std::string(startup::kMessagePrefix) +
        "empty argument vector, no tool to run\n");
    return startup::kFailureStatus;
  }
  const bool isDefault = shim.empty() && argc == 1;
  std::vector<std::string> toolArgv;
  std::vector<std::string> toolEnv =
      copyEnvironment(envp, isDefault ? startup::kTrampolineVar : "");
  if (!shim.empty()) {
    // A copy of the launcher published as the tool would come back here
    // under the same name for ever.
    if (lite::isCachedTool(liteStr(*self))) {
      say(std::string(startup::kMessagePrefix) + shim +
          ": the cached tool is a copy of the launcher, not the tool; "
          "refusing to run it through a shim\n");
      return startup::kFailureStatus;
    }
    toolArgv.push_back(shim);
    toolArgv.insert(toolArgv.end(), argv + 1, argv + argc);
  } else if (isDefault) {
    toolArgv.push_back(startup::kDefaultTool);
    toolEnv.push_back(startup::kTrampolineEntry + *self);
  } else {
    toolArgv.assign(argv + 1, argv + argc);
  }
  const std::string& name = toolArgv[0];

  // A name that the lock file pins runs its pinned content; the default
  // tool follows the same rules under its name.
  auto lock = loadLockSettings();
  auto pin =
      lock ? pinOf(*lock, name)
           : Result<std::optional<LockPinEntry>>(std::unexpected(lock.error()));
  if (!pin) {
    say(std::string(startup::kMessagePrefix) + pin.error().message() + "\n");
    return startup::kFailureStatus;
  }
  if (*pin) {
    return runPinned(c, hosts, *lock, **pin, toolArgv, toolEnv, inherited);
  }

  // An index older than LUMBREL_MAX_AGE is asked about first, so that
  // updates and withdrawals reach a name that is cached already.
  Error err;
  if (*maxAge) {
    std::string notice;
    err = refreshStale(c, hosts, name, **maxAge, notice);
    if (!notice.empty()) say(notice + "\n");
  }
  if (!err) err = get(c, hosts, name);
  if (err) {
    std::string message =
        explainBaseURL(err, hosts.fromEnvironment()).message();
    // Run without arguments by someone who meant to name a tool: the
    // missing name is one they never typed.
    if (isDefault && as<CommandNotFound>(err) != nullptr) {
      message += std::string("\n") + startup::kMessagePrefix +
                 "without arguments it runs " + startup::kDefaultTool +
                 "; see 'lumbrel-trampoline --help'";
    }
    say(message + "\n");
    return startup::kFailureStatus;
  }
  noticeInMemory(c, name);
  err = execTool(c, toolArgv, toolEnv, inherited);
  // Cache maintenance may have taken away, between the look and the
  // execution, the content that the name leads to (pruned as unreferenced
  // just before this run linked it, or after an update pointed the name
  // elsewhere): it is fetched again. A missing file that the name does not
  // explain (a tool's own interpreter) fails at once.
  for (int again = 0;
       again < kRefetchAttempts && hasErrno(err, ENOENT) && !c.hasByName(name);
       ++again) {
    trace::line(name + ": its content went away before it ran: again");
    if (Error got = get(c, hosts, name)) {
      say(explainBaseURL(got, hosts.fromEnvironment()).message() + "\n");
      return startup::kFailureStatus;
    }
    err = execTool(c, toolArgv, toolEnv, inherited);
  }
  // Content that no longer has its digest (damaged on the disk, or cut
  // short by a power loss) is fetched again, once.
  if (hasErrno(err, ENOEXEC) && c.removeCorrupt(name)) {
    if (Error again = get(c, hosts, name)) {
      say(explainBaseURL(again, hosts.fromEnvironment()).message() + "\n");
      return startup::kFailureStatus;
    }
    err = execTool(c, toolArgv, toolEnv, inherited);
  }
  say(name + ": failed to run: " + err.message() + "\n");
  return startup::kFailureStatus;
}

}  // namespace lumbrel
