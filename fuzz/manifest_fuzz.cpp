// Fuzz target for manifests. Each line stands for itself: a manifest that
// parses without faults gives the same tools and sections with its lines in
// reverse order, and with CRLF line ends. Every fault is one line that
// begins with the source and the line number.
#include <stddef.h>
#include <stdint.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "property.h"
#include "publish/manifest.h"

namespace {

using namespace lumbrel;

std::vector<std::string_view> linesOf(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t end = text.find('\n');
    lines.push_back(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  return lines;
}

std::string joined(const std::vector<std::string_view>& lines,
                   std::string_view end) {
  std::string text;
  for (std::string_view line : lines) text += std::string(line) + end.data();
  return text;
}

// The tools without their origins (which name line numbers), by name.
using Tool = std::tuple<std::string, std::string, std::optional<std::string>,
                        std::optional<bool>>;
std::vector<Tool> toolsOf(const Changes& changes) {
  std::vector<Tool> tools;
  for (const ToolChange& t : changes.tools) {
    tools.emplace_back(t.name, t.file, t.section, t.boring);
  }
  std::sort(tools.begin(), tools.end());
  return tools;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string source = "m";
  Changes changes = parseManifestFaults(text, "/base", source);
  for (const std::string& fault : changes.faults) {
    PROPERTY(fault.starts_with(source + ":") &&
             fault.find('\n') == std::string::npos);
  }
  for (const ToolChange& tool : changes.tools) {
    PROPERTY(tool.file.starts_with("/") &&
             tool.origin.starts_with(source + ":"));
  }
  if (!changes.faults.empty()) return 0;

  std::vector<std::string_view> lines = linesOf(text);
  std::vector<std::string_view> reversed(lines.rbegin(), lines.rend());
  for (const std::string& other :
       {joined(reversed, "\n"), joined(lines, "\r\n")}) {
    Changes again = parseManifestFaults(other, "/base", source);
    PROPERTY(again.faults.empty() && toolsOf(again) == toolsOf(changes) &&
             again.sections == changes.sections);
  }
  return 0;
}
