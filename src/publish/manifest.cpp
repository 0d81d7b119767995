/*
 * Turns manifest text into Changes in two stages. Parsing cuts each line into fields and checks
 * it, collecting faults by line instead of stopping at the first; parseManifest then makes any
 * fault an error, while parseManifestFaults hands back the good lines along with the faults.
 * splitByPlatform takes such a result and deals its tools out to one Changes for each platform
 * concerned, finding the duplicates that show only once the run's platform is known.
 */
#include "publish/manifest.h"

#include <map>
#include <vector>

#include "base/layout.h"
#include "base/path.h"
#include "base/quote.h"

namespace lumbrel {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// Whether `field` is an option's name and "=" (such as "section="), after
// which a quoted value may follow.
bool isOptionName(std::string_view field) {
  // At least one letter must come before the "=", so "section=" passes and a lone "=" does not.
  if (field.size() < 2 || !field.ends_with('=')) return false;
  for (char c : field.substr(0, field.size() - 1)) {
    if (c < 'a' || c > 'z') return false;
  }
  return true;
}

// The quoted text of `line` from `i` (after the opening quote) to the next
// unescaped quote, which must end the field; `i` moves past it.
Result<std::string> readQuoted(std::string_view line, size_t& i) {
  std::string text;
  for (;;) {
    if (i == line.size()) {
      return std::unexpected(makeError("missing closing quote"));
    }
    char c = line[i++];
    if (c == '"') break;
    // A backslash makes the next character plain text, whichever it is, so \" does not end the
    // field. A backslash at the very end of the line is kept as text, and the next round then
    // reports the missing quote.
    if (c == '\\' && i < line.size()) c = line[i++];
    text += c;
  }
  // Without this check, "a"b would quietly become the two fields a and b.
  if (i < line.size() && !isBlank(line[i])) {
    return std::unexpected(makeError("blank expected after closing quote"));
  }
  return text;
}

// Splits one line into fields; fails on an unterminated quote.
Result<std::vector<std::string>> splitFields(std::string_view line) {
  std::vector<std::string> fields;
  size_t i = 0;
  for (;;) {
    while (i < line.size() && isBlank(line[i])) ++i;
    // A "#" is looked for only where a field starts, so a#b stays one field.
    if (i == line.size() || line[i] == '#') break;
    std::string field;
    if (line[i] == '"') {
      // The increment steps over the opening quote; readQuoted then leaves i after the closing
      // one. An empty pair of quotes still gives a field, which is how an empty tool name reaches
      // its own check.
      auto quoted = readQuoted(line, ++i);
      if (!quoted) return std::unexpected(quoted.error());
      field = std::move(*quoted);
    } else {
      while (i < line.size() && !isBlank(line[i])) {
        // An option's value may be quoted: description="a b".
        if (line[i] == '"' && isOptionName(field)) {
          auto quoted = readQuoted(line, ++i);
          if (!quoted) return std::unexpected(quoted.error());
          field += *quoted;
          // readQuoted has made sure that a blank or the end of the line follows, so the field is
          // complete.
          break;
        }
        field += line[i++];
      }
    }
    fields.push_back(std::move(field));
  }
  return fields;
}

}  // namespace

Changes parseManifestFaults(std::string_view text, const std::string& baseDir,
                            const std::string& source) {
  Changes changes;
  // The line on which each tool or section was first given, for the message about a repeat.
  std::map<std::string, size_t> toolLines, sectionLines;
  std::vector<std::string>& errors = changes.faults;
  size_t number = 0;
  while (!text.empty()) {
    ++number;
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // The last line may lack a newline: find then gives npos, and the whole rest is consumed. A
    // final newline adds no empty line, as the loop ends once the text is empty.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    const std::string origin = source + ":" + std::to_string(number);
    // Every line is checked: all errors are reported at once.
    auto fail = [&](const std::string& message) {
      errors.push_back(origin + ": " + message);
    };
    // A line may add several faults; comparing the count later tells whether this one added any,
    // and only a line without faults enters the changes.
    const size_t faultsBefore = errors.size();

    auto fields = splitFields(line);
    if (!fields) {
      fail(fields.error().message());
      continue;
    }
    if (fields->empty()) continue;
    const std::string& kind = (*fields)[0];
    if (kind == "section") {
      if (fields->size() < 3) {
        fail("expected: section KEY TITLE");
        continue;
      }
      const std::string& key = (*fields)[1];
      if (Error err = checkSectionKey(key)) fail(err.message());
      // The key is recorded even when it is invalid, so a repeat of it is reported as well.
      auto [at, fresh] = sectionLines.emplace(key, number);
      if (!fresh) {
        fail("section " + quoteText(key) + " already given on line " +
             std::to_string(at->second));
        continue;
      }
      std::string title = (*fields)[2];
      // The title's fields are joined by one blank, so Developer   tools becomes "Developer
      // tools"; blanks inside a quoted field are kept.
      for (size_t i = 3; i < fields->size(); ++i) title += " " + (*fields)[i];
      if (errors.size() == faultsBefore) changes.sections[key] = title;
    } else if (kind == "tool") {
      if (fields->size() < 3) {
        fail(
            "expected: tool NAME FILE [section=KEY] [platform=NAME] [boring] "
            "[version=V] [description=TEXT] [compress=LIST] "
            "[compress-level=LEVEL]");
        continue;
      }
      ToolChange tool;
      tool.name = (*fields)[1];
      tool.origin = origin;
      if (Error err = checkToolName(tool.name)) fail(err.message());
      const std::string& file = (*fields)[2];
      tool.file = file.starts_with("/") ? file : joinPath({baseDir, file});
      // These are set before the options are read, so that an option left out means none or false
      // rather than a value not given.
      tool.section = "";
      tool.boring = false;
      tool.version = "";
      tool.description = "";
      // Options may come in any order, and a repeated one overrides the earlier. Each substr skips
      // exactly the prefix just matched, such as 8 characters for "section=" and 15 for
      // "compress-level=", so a changed name needs its number changed too.
      for (size_t i = 3; i < fields->size(); ++i) {
        const std::string& option = (*fields)[i];
        if (option == "boring") {
          tool.boring = true;
        } else if (option.starts_with("section=")) {
          tool.section = option.substr(8);
          if (Error err = checkSectionKey(*tool.section)) fail(err.message());
        } else if (option.starts_with("version=")) {
          tool.version = option.substr(8);
        } else if (option.starts_with("description=")) {
          tool.description = option.substr(12);
        } else if (option.starts_with("compress=")) {
          // Parsed here only to report a bad list on its own line; the tool keeps the text, and
          // the parsed options are dropped.
          CompressOptions checked;
          if (Error err = parseCompressList(option.substr(9), checked)) {
            fail(err.message());
          }
          tool.compress = option.substr(9);
        } else if (option.starts_with("compress-level=")) {
          auto level = parseCompressLevel(option.substr(15));
          if (!level) {
            fail(level.error().message());
          } else {
            tool.compressLevel = *level;
          }
        } else if (option.starts_with("platform=")) {
          // Each line names its own platform; the run's platform takes the
          // lines that name none.
          tool.platform = option.substr(9);
          if (findPlatform(tool.platform) == nullptr) {
            fail("unknown platform " + quoteText(tool.platform) +
                 " (expected " + platformNames() + ")");
          }
        } else {
          fail("unknown tool option " + quoteText(option) +
               " (expected section=KEY, platform=NAME, boring, version=V, "
               "description=TEXT, compress=LIST or compress-level=LEVEL)");
        }
      }
      // Checked without the origin, which fail puts first.
      // A name may come once for each platform; a line without platform=
      // may still meet one that names the run's platform, which
      // splitByPlatform finds.
      const std::string key = tool.platform + "/" + tool.name;
      if (auto [at, fresh] = toolLines.emplace(key, number); !fresh) {
        fail("tool " + quoteText(tool.name) +
             (tool.platform.empty() ? "" : " for " + tool.platform) +
             " already given on line " + std::to_string(at->second));
        continue;
      }
      // A copy is cleared, because the tool itself must keep its origin for the duplicate message
      // of splitByPlatform.
      ToolChange texts = tool;
      texts.origin.clear();
      if (Error err = checkToolTexts(texts)) fail(err.message());
      if (errors.size() == faultsBefore) {
        changes.tools.push_back(std::move(tool));
      }
    } else {
      fail("unknown line kind " + quoteText(kind) +
           " (expected \"tool\" or \"section\")");
    }
  }
  return changes;
}

Result<Changes> parseManifest(std::string_view text, const std::string& baseDir,
                              const std::string& source) {
  Changes changes = parseManifestFaults(text, baseDir, source);
  if (changes.faults.empty()) return changes;
  std::string errors;
  for (const std::string& fault : changes.faults) {
    errors += (errors.empty() ? "" : "\n") + fault;
  }
  return std::unexpected(makeError(errors));
}

std::vector<Changes> splitByPlatform(const Changes& manifest,
                                     const std::string& runPlatform,
                                     bool runNamed) {
  std::vector<Changes> out;
  std::vector<std::string> errors;
  for (const Platform& platform : kPlatforms) {
    const std::string name = platform.name;
    // The copy carries over the sections, options and faults; only the tools are chosen anew for
    // each platform.
    Changes changes = manifest;
    changes.tools.clear();
    changes.platform = name;
    // The pointers refer to the manifest's own tools, which stay unchanged throughout.
    std::map<std::string, const ToolChange*> given;
    for (const ToolChange& tool : manifest.tools) {
      const std::string& wanted =
          tool.platform.empty() ? runPlatform : tool.platform;
      if (wanted != name) continue;
      auto [at, fresh] = given.emplace(tool.name, &tool);
      if (!fresh) {
        // Gathered apart from changes.faults, which is cleared for all but the first platform
        // kept. The earlier tool stays and the later one is dropped.
        errors.push_back(
            toolMessage(tool, "tool " + quoteText(tool.name) + " for " + name +
                                  " already given at " + at->second->origin));
        continue;
      }
      changes.tools.push_back(tool);
      changes.tools.back().platform = name;
    }
    // --platform names a platform with nothing of its own to publish only
    // where the manifest changes it even so (its sections, --exact), so
    // that no empty index is made for nothing.
    const bool changesRun = manifest.exact || !manifest.sections.empty();
    // With one tool line for linux-arm64 and a run for linux-amd64, linux-amd64 is kept only if
    // runNamed is set and the manifest has sections or is exact.
    const bool named = !changes.tools.empty() ||
                       (name == runPlatform &&
                        ((runNamed && changesRun) || manifest.tools.empty()));
    // The manifest's own faults are told once.
    if (!out.empty()) changes.faults.clear();
    if (named) out.push_back(std::move(changes));
  }
  // Reached when no known platform took the manifest, such as for a run platform outside
  // kPlatforms. It is then passed on whole, which also gives front() below an element.
  if (out.empty()) out.push_back(manifest);
  out.front().faults.insert(out.front().faults.end(), errors.begin(),
                            errors.end());
  return out;
}

}  // namespace lumbrel
