/*
 * Carries the launcher from start to handover: it selects a cache, finds its own path, then either
 * prints the tool list or checks for the named tool and executes it from the cache. Except after
 * printing the list, it returns only with a message on standard error and status 255.
 */
#include "trampoline/entry.h"

#include <errno.h>
#include <unistd.h>

#include <string_view>
#include <unordered_set>

#include "trampoline/cache.h"
#include "trampoline/fetch.h"
#include "trampoline/list.h"

namespace lumbrel {
namespace {

constexpr char kDefaultTool[] = "lumbrel-zsh";
constexpr int kFailure = 255;

// Writes a message to standard error; a failed write changes nothing.
void say(const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace

// Linux appends this suffix to the target of /proc/self/exe once the running file has been
// unlinked.
std::string stripDeleted(std::string target) {
  constexpr std::string_view kDeleted = " (deleted)";
  if (target.ends_with(kDeleted)) target.resize(target.size() - kDeleted.size());
  return target;
}

Result<std::string> ownExecutablePath() {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(fileError("readlink", "/proc/self/exe", errno));
    }
    // readlink cuts a long target without an error, so a completely filled buffer may hold a
    // truncated path: 256 bytes returned into 256 means another try with 512.
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return stripDeleted(std::move(buf));
    }
    buf.resize(buf.size() * 2);
  }
}

std::optional<std::string_view> lookupEnv(char** envp, std::string_view name) {
  for (char** e = envp; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    // The "=" must follow the name at once, so looking up "PATH" does not match "PATHEXT=x".
    if (entry.size() > name.size() && entry.starts_with(name) &&
        entry[name.size()] == '=') {
      return entry.substr(name.size() + 1);
    }
  }
  return std::nullopt;
}

std::vector<std::string> copyEnvironment(char** envp) {
  std::vector<std::string> out;
  // The views point into the strings of envp, not into `out`, so growth of `out` leaves them
  // valid.
  std::unordered_set<std::string_view> seen;
  for (char** e = envp; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    if (entry.empty()) continue;
    size_t eq = entry.find('=');
    // The first entry of a name wins, as in lookupEnv: of A=1 and A=2 only A=1 is kept. Entries
    // without "=" are kept even when repeated.
    if (eq != std::string_view::npos &&
        !seen.insert(entry.substr(0, eq)).second) {
      continue;
    }
    out.emplace_back(entry);
  }
  return out;
}

int realMain(int argc, char** argv, char** envp) {
  auto store = selectCache();
  if (!store) {
    say("lumbrel-trampoline: no usable cache location found, bailing out\n");
    return kFailure;
  }
  cache& c = **store;

  auto self = ownExecutablePath();
  if (!self) {
    say("lumbrel-trampoline: cannot find its own executable: " +
        self.error().message() + "\n");
    return kFailure;
  }

  std::string baseURL = LUMBREL_DEFAULT_BIN_HOST;
  if (auto host = lookupEnv(envp, "LUMBREL_BIN_HOST")) baseURL = *host;

  auto list = lookupEnv(envp, "LUMBREL_PRINT_LIST");
  if (list && !list->empty()) return printList(baseURL, c);

  std::vector<std::string> toolArgv;
  std::vector<std::string> toolEnv = copyEnvironment(envp);
  if (argc <= 0) {
    say("lumbrel-trampoline: empty argument vector, no tool to run\n");
    return kFailure;
  }
  if (argc == 1) {
    toolArgv.push_back(kDefaultTool);
    toolEnv.push_back("LUMBREL_TRAMPOLINE=" + *self);
  } else {
    // The launcher's own argv[0] is dropped, so the tool's name becomes the first element of its
    // arguments.
    toolArgv.assign(argv + 1, argv + argc);
  }
  const std::string& name = toolArgv[0];

  if (Error err = get(c, baseURL, name)) {
    say(err.message() + "\n");
    return kFailure;
  }
  Error err = c.exec(toolArgv, toolEnv);
  // A successful exec replaces the process, so reaching this line means that it failed.
  say(name + ": failed to run: " + err.message() + "\n");
  return kFailure;
}

}  // namespace lumbrel
