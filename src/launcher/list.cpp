#include "launcher/list.h"

#include <stdlib.h>
#include <unistd.h>

#include <map>
#include <string_view>
#include <vector>

#include "base/quote.h"
#include "base/settings.h"
#include "fetch/fetch.h"
#include "index/signature.h"
#include "term/progress.h"
#include "term/text.h"
#include "term/width.h"

namespace lumbrel {
namespace {

constexpr char kBlue[] = "\x1b[34m";
constexpr char kReset[] = "\x1b[0m";

// Writes to standard output, after erasing the status line.
void writeOut(const std::string& text) {
  progress::erase();
  (void)writeFully(STDOUT_FILENO, text);
}

}  // namespace

int64_t listWidth(const char* columns) {
  return term::columnsSetting(columns).value_or(80);
}

std::string formatList(const Index& index, int64_t width, bool boring,
                       bool colour) {
  // Keys of std::map<std::string, ...> order byte by byte as unsigned
  // values, which is the order the listing shows.
  std::map<std::string, std::vector<const std::string*>> groups;
  for (const auto& [name, program] : index.Programs) {
    if (program.Boring && !boring) continue;
    groups[program.Section].push_back(&name);
  }
  std::string out;
  for (const auto& [section, names] : groups) {
    auto title = index.Sections.find(section);
    if (colour) out += kBlue;
    if (title != index.Sections.end()) out += displayText(title->second);
    out += ":";
    if (colour) out += kReset;
    out += "\n";
    int64_t column = 0;
    for (const std::string* name : names) {
      // The index is not trusted with the terminal: names and titles with
      // control characters are printed escaped, and the escaped form is
      // what takes room on the line.
      const std::string shown = displayText(*name);
      int64_t len = static_cast<int64_t>(term::textColumns(shown));
      if (width < column + len + 1) {
        out += "\n";
        column = 0;
      }
      out += " ";
      out += shown;
      column += len + 1;
    }
    out += "\n";
  }
  return out;
}

int printList(HostList& hosts, cache& c) {
  int64_t width = listWidth(::getenv("COLUMNS"));
  IndexPtr index = cachedIndex(c);
  if (!index && settings::offline()) {
    progress::erase();
    (void)writeFully(STDERR_FILENO,
                     std::string("no index of programs in the cache, and ") +
                         kOfflineVar + " is set (list once while online)\n");
    return 1;
  }
  if (!index) {
    auto downloaded = downloadIndex(hosts, c);
    if (!downloaded) {
      std::string msg;
      // A rejected index is told as such; other failures as ever.
      if (as<IndexRejected>(downloaded.error()) != nullptr) {
        msg = downloaded.error().message() + "\n";
      }
      // So is a base URL that cannot work, with where it comes from.
      Error explained =
          explainBaseURL(downloaded.error(), hosts.fromEnvironment());
      if (!(explained == downloaded.error())) {
        msg = explained.message() + "\n";
      }
      // And a key setting that cannot work, which names its variable.
      if (auto keys = trustedIndexKeys(); !keys) {
        msg = keys.error().message() + "\n";
      }
      msg += "unable to download current index of programs, bailing out\n";
      progress::erase();
      (void)writeFully(STDERR_FILENO, msg);
      return 1;
    }
    index = *downloaded;
  }
  writeOut("Available tools:\n\n");
  const char* noColour = ::getenv("NO_COLOR");
  writeOut(formatList(*index, width, settings::printListBoring(),
                      noColour == nullptr || *noColour == '\0'));
  return 0;
}

}  // namespace lumbrel
