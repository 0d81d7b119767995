/*
 * Sets the tools of the cached index against the names linked in the cache, and words the result
 * as a table, a JSON document or lines about changes. For a listing, toolRows joins both sides by
 * name, stateName derives each row's state, and toolsText or toolsJson renders it. The outdated
 * check walks the scan's links directly and leaves the wording of a changed digest to changeLine.
 * An absent index is told on output.err and is no failure: both commands then return 0.
 */
#include "cachetool/tools.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <stdio.h>

#include <algorithm>
#include <map>
#include <vector>

#include "base/quote.h"
#include "cachetool/format.h"
#include "term/text.h"

namespace lumbrel {
namespace {

// It ends without a full stop because outdated appends ": nothing to compare with" to it.
constexpr char kNoIndex[] =
    "no cached index yet (lumbrel-cache update, or running any tool, "
    "fetches one)";

// A row of the listing: an index entry, a linked name, or both.
struct ToolRow {
  // Both pointers lead into the scan, which must outlive the rows unchanged. toolRows sets at
  // least one of them in each row.
  const Program* program = nullptr;  // null: withdrawn
  const NameEntry* link = nullptr;   // null: not linked
};

// The order of the tests guards the dereferences in the last line. A link outside the cache has an
// empty digest and so counts as "outdated" against an index entry that has one.
const char* stateName(const ToolRow& row) {
  if (row.program == nullptr) return "withdrawn";
  if (row.link == nullptr) return "absent";
  return row.link->digest == row.program->SHA256 ? "cached" : "outdated";
}

// The index's tools and the linked names it lacks, by name.
std::map<std::string, ToolRow> toolRows(const CacheScan& scan) {
  std::map<std::string, ToolRow> rows;
  // The index is dereferenced untested: toolsJson checks it before calling, and listTools calls
  // toolsText only when there is one.
  for (const auto& [name, program] : scan.index->Programs) {
    rows[name].program = &program;
  }
  // A name that the index has too lands in the row made above; any other gets a new row whose
  // program stays null, which means withdrawn.
  for (const NameEntry& e : scan.names) rows[e.name].link = &e;
  return rows;
}

std::string toolsJson(const CacheScan& scan) {
  rapidjson::StringBuffer buffer;
  JsonWriter w(buffer);
  w.StartObject();
  w.Key("dir"), jsonText(w, scan.shownDir);
  w.Key("index"), w.Bool(scan.index != nullptr);
  w.Key("tools");
  w.StartArray();
  // Without an index the array stays empty but is still written, so the document has the same keys
  // either way.
  if (scan.index) {
    for (const auto& [name, row] : toolRows(scan)) {
      const Program* p = row.program;
      w.StartObject();
      w.Key("name"), jsonText(w, name);
      w.Key("version"), jsonTextOrNull(w, p ? p->Version : "");
      w.Key("description"), jsonTextOrNull(w, p ? p->Description : "");
      // Null marks a withdrawn tool only; an indexed tool's section is written as text even when
      // it is empty.
      w.Key("section");
      if (p) {
        jsonText(w, p->Section);
      } else {
        w.Null();
      }
      w.Key("boring"), w.Bool(p && p->Boring);
      w.Key("digest"), jsonTextOrNull(w, p ? p->SHA256 : "");
      w.Key("state"), w.String(stateName(row));
      w.Key("linkedDigest"),
          jsonTextOrNull(w, row.link ? row.link->digest : "");
      w.EndObject();
    }
  }
  w.EndArray();
  w.EndObject();
  return std::string(buffer.GetString(), buffer.GetSize()) + "\n";
}

std::string toolsText(const CacheScan& scan) {
  std::vector<std::vector<std::string>> rows;
  for (const auto& [name, row] : toolRows(scan)) {
    const Program* p = row.program;
    std::string version = p && !p->Version.empty() ? p->Version : "-";
    // An unlinked tool gets a blank mark here, where the JSON document says "absent".
    std::string mark = row.link ? stateName(row) : "";
    rows.push_back({displayText(name), term::sanitize(version), mark,
                    p ? term::sanitize(p->Description) : ""});
  }
  // Each column as wide as its widest cell; the last is not padded.
  size_t widths[3] = {};
  for (const auto& row : rows) {
    for (size_t i = 0; i < 3; ++i) {
      // Widths count terminal columns of the text as it will be printed, not bytes, so that names
      // beyond ASCII still line up.
      widths[i] = std::max(widths[i], term::textColumns(row[i]));
    }
  }
  std::string out;
  for (const auto& row : rows) {
    std::string line;
    for (size_t i = 0; i < 4; ++i) {
      if (i > 0) line += "  ";
      line += row[i];
      // The subtraction cannot wrap, since the width is the maximum over these same cells. With
      // "jq" and "ripgrep" in the first column the width is 7, and "jq" gets 5 spaces before the
      // separator.
      if (i < 3) line.append(widths[i] - term::textColumns(row[i]), ' ');
    }
    while (line.ends_with(' ')) line.pop_back();
    out += line + "\n";
  }
  return out;
}

}  // namespace

std::string digestPrefix(std::string_view digest) {
  return std::string(digest.substr(0, 8));
}

std::string versionFor(const IndexPtr& index, const std::string& name,
                       const std::string& digest) {
  if (!index) return "";
  auto it = index->Programs.find(name);
  // The digest must match because the index's version describes its own content only: a link still
  // on older content must not be given the new version.
  if (it == index->Programs.end() || it->second.SHA256 != digest) return "";
  return it->second.Version;
}

// The name goes in as it is, so callers pass it through displayText first, as outdated does;
// versions and digests are sanitized here.
std::string changeLine(const std::string& shownName,
                       std::string_view oldVersion, std::string_view oldDigest,
                       std::string_view newVersion,
                       std::string_view newDigest) {
  const std::string to = term::sanitize(digestPrefix(newDigest));
  if (oldVersion.empty() && newVersion.empty()) {
    return shownName + ": " +
           (oldDigest.empty() ? std::string("(outside the cache)")
                              : term::sanitize(digestPrefix(oldDigest))) +
           " -> " + to;
  }
  auto shown = [](std::string_view version) {
    return version.empty() ? std::string("?") : term::sanitize(version);
  };
  return shownName + ": " + shown(oldVersion) + " -> " + shown(newVersion) +
         " (" +
         (oldDigest.empty() ? std::string("outside the cache")
                            : term::sanitize(digestPrefix(oldDigest))) +
         " -> " + to + ")";
}

int listTools(const CacheScan& scan, bool json, const Output& output) {
  // The note goes to output.err, so that with `json` standard output still holds nothing but the
  // document.
  if (!scan.index) output.err(kNoIndex);
  if (json) {
    fputs(toolsJson(scan).c_str(), stdout);
  } else if (scan.index) {
    fputs(toolsText(scan).c_str(), stdout);
  }
  return 0;
}

std::string noCacheToolsJson() {
  return "{\"dir\":null,\"index\":false,\"tools\":[]}\n";
}

int outdated(const CacheScan& scan, const Output& output) {
  if (!scan.index) {
    output.err(kNoIndex + std::string(": nothing to compare with"));
    return 0;
  }
  int status = 0;
  for (const NameEntry& e : scan.names) {
    const std::string shown = displayText(e.name);
    auto program = scan.index->Programs.find(e.name);
    if (program == scan.index->Programs.end()) {
      // A withdrawn link that leads outside the cache has no digest, and its line then ends
      // without the parentheses.
      output.out(shown + ": withdrawn" +
                 (e.digest.empty()
                      ? std::string()
                      : " (" + term::sanitize(digestPrefix(e.digest)) + ")"));
      status = 1;
      continue;
    }
    const Program& p = program->second;
    // A link outside the cache passes this test too, and gives a line such as "jq: ? -> 1.7.1
    // (outside the cache -> cbc046c8)".
    if (e.digest == p.SHA256) continue;
    // The cached index names the new content only: the linked content's
    // version is not known.
    output.out(changeLine(shown, "", e.digest, p.Version, p.SHA256));
    status = 1;
  }
  return status;
}

}  // namespace lumbrel
