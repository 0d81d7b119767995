#include "launcher/entry.h"

#include <errno.h>
#include <unistd.h>

#include <string_view>

#include "cache/cache.h"
#include "fetch/fetch.h"
#include "fetch/http_client.h"
#include "fetch/progress.h"
#include "launcher/descriptors.h"
#include "launcher/list.h"
#include "warm/env.h"
#include "warm/self.h"
#include "warm/startup.h"

namespace lumbrel {
namespace {

// Writes a message to standard error, after erasing the status line; a
// failed write changes nothing.
void say(const std::string& text) {
  progress::erase();
  (void)writeFully(STDERR_FILENO, text);
}

lite::Str liteStr(std::string_view s) { return lite::Str(s.data(), s.size()); }

Error readSelfError(int err) {
  return fileError("readlink", lite::kSelfLink, err);
}

// Replaces the process with the tool. The tool gets the descriptors the
// launcher was handed (`inherited`) as they were and none of the
// launcher's own: the HTTP client's connections are closed and whatever
// else is open is marked close-on-exec. Returns only when that fails.
Error execTool(cache& c, const std::vector<std::string>& argv,
               const std::vector<std::string>& envv,
               const std::vector<int>& inherited) {
  progress::erase();
  closeDownloads();
  closeOnExecExcept(inherited);
  return c.exec(argv, envv);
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

std::optional<std::string_view> lookupEnv(char** envp, std::string_view name) {
  const char* value = lite::lookupEnv(envp, liteStr(name));
  if (value == nullptr) return std::nullopt;
  return std::string_view(value);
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
  auto store = selectCache();
  if (!store) {
    say(std::string(startup::kMessagePrefix) +
        "no usable cache location found, bailing out\n");
    return startup::kFailureStatus;
  }
  cache& c = **store;

  std::string baseURL = LUMBREL_DEFAULT_BIN_HOST;
  if (auto host = lookupEnv(envp, startup::kBinHostVar)) baseURL = *host;

  auto list = lookupEnv(envp, startup::kPrintListVar);
  if (list && !list->empty()) return printList(baseURL, c);

  auto self = ownExecutablePath();
  if (!self) {
    say(std::string(startup::kMessagePrefix) +
        "cannot find its own executable: " + self.error().message() + "\n");
    return startup::kFailureStatus;
  }

  // Before anything stays open here: what the caller handed over, which the
  // tool gets as it is.
  const std::vector<int> inherited = openDescriptors();

  if (argc <= 0) {
    say(std::string(startup::kMessagePrefix) +
        "empty argument vector, no tool to run\n");
    return startup::kFailureStatus;
  }
  std::vector<std::string> toolArgv;
  std::vector<std::string> toolEnv =
      copyEnvironment(envp, argc == 1 ? startup::kTrampolineVar : "");
  if (argc == 1) {
    toolArgv.push_back(startup::kDefaultTool);
    toolEnv.push_back(startup::kTrampolineEntry + *self);
  } else {
    toolArgv.assign(argv + 1, argv + argc);
  }
  const std::string& name = toolArgv[0];

  if (Error err = get(c, baseURL, name)) {
    say(err.message() + "\n");
    return startup::kFailureStatus;
  }
  Error err = execTool(c, toolArgv, toolEnv, inherited);
  // Content that no longer has its digest (damaged on the disk, or cut
  // short by a power loss) is fetched again, once.
  if (hasErrno(err, ENOEXEC) && c.removeCorrupt(name)) {
    if (Error again = get(c, baseURL, name)) {
      say(again.message() + "\n");
      return startup::kFailureStatus;
    }
    err = execTool(c, toolArgv, toolEnv, inherited);
  }
  say(name + ": failed to run: " + err.message() + "\n");
  return startup::kFailureStatus;
}

}  // namespace lumbrel
