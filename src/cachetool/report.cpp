/*
 * Turns a finished CacheScan into the cache listing, as aligned text or as one JSON document. Both
 * forms walk the same entry lists in the order the scan left them and take their sums from
 * totals(), so their figures agree. The scan must already have its link counts filled in, since a
 * count of zero is what makes content unreferenced. Ages come from the `now` handed in; nothing
 * here reads the clock or the disk. The document for a directory that does not exist has the same
 * members as the full one, with empty values.
 */
#include "cachetool/report.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <vector>

#include "base/duration.h"
#include "base/quote.h"
#include "cachetool/format.h"
#include "term/text.h"

namespace lumbrel {
namespace {

// Key() returns a bool; dropping it here lets callers write key and value as one comma expression,
// whose left side is complete before the right side starts, so the key comes out before its value.
void jsonKey(JsonWriter& w, const char* key) { w.Key(key); }

// The members "path", "size" and "age" (whole seconds before `now`, never
// negative) of a file below the cache directory.
void jsonFileFacts(JsonWriter& w, std::string_view relPath, int64_t size,
                   const FileStamp& stamp, int64_t now) {
  jsonKey(w, "path"), jsonText(w, relPath);
  jsonKey(w, "size"), w.Int64(size);
  // Integer division cuts off the fraction: a file modified 2500000000 ns before `now` has age 2.
  // A modification time later than `now` gives a negative difference, which becomes 0.
  jsonKey(w, "age"),
      w.Int64(std::max<int64_t>(0, (now - stamp.modified) / 1000000000));
}

// Rows of cells, printed with each column as wide as its widest cell (the
// last cell of a row is not padded). Columns listed in `right` are aligned
// to the right.
std::string table(const std::vector<std::vector<std::string>>& rows,
                  const std::string& indent, std::vector<bool> right = {}) {
  std::vector<size_t> widths;
  for (const auto& row : rows) {
    // Rows may differ in length, so the list of widths grows to the longest one.
    if (widths.size() < row.size()) widths.resize(row.size());
    for (size_t i = 0; i < row.size(); ++i) {
      widths[i] = std::max(widths[i], term::textColumns(row[i]));
    }
  }
  // Columns the caller did not mention become left-aligned, and the lookup below stays in range
  // even when `right` was empty.
  right.resize(widths.size());
  std::string out;
  for (const auto& row : rows) {
    std::string line = indent;
    for (size_t i = 0; i < row.size(); ++i) {
      // The subtraction cannot wrap, as the first pass made each width at least that of this cell.
      // With widths 5 and 3, the left-aligned cells "jq" and "9 B" are joined as "jq", three
      // spaces of padding, the two-space gap and "9 B".
      std::string pad(widths[i] - term::textColumns(row[i]), ' ');
      if (i > 0) line += "  ";
      if (right[i]) {
        line += pad + row[i];
      } else if (i + 1 < row.size()) {
        line += row[i] + pad;
      } else {
        // The last cell gets no padding, but when it is empty the padding and gap before it would
        // end the line; the trim below removes them.
        line += row[i];
      }
    }
    while (line.ends_with(' ')) line.pop_back();
    out += line + "\n";
  }
  return out;
}

// Only exactly 1 takes the singular, so 0 gives "0 names".
std::string plural(int64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// What is wrong with a link, or how it differs from the index.
std::string linkNote(const NameEntry& e) {
  switch (e.state) {
    case LinkState::kOutdated:
      return "index has " + shortDigest(e.indexDigest);
    case LinkState::kBroken:
      // Broken covers two cases: nothing at the target, or something there that is not an
      // executable regular file.
      return e.dangling ? "content missing" : "content not executable";
    case LinkState::kForeign:
      return "-> " + displayText(e.target);
    default:
      return "";
  }
}

}  // namespace

CacheTotals totals(const CacheScan& scan) {
  CacheTotals t;
  t.names = static_cast<int64_t>(scan.names.size());
  for (const ContentEntry& c : scan.contents) {
    ++t.contentFiles;
    t.contentBytes += c.size;
    // These are a part of the content sums above, so `bytes` below must not add them again.
    // Content of 100 and 40 bytes, the second without links, 5 temporary bytes and an index of 10
    // give 40 unreferenced and 155 in all.
    if (c.links == 0) {
      ++t.unreferencedFiles;
      t.unreferencedBytes += c.size;
    }
  }
  for (const TempEntry& e : scan.temporaries) {
    ++t.temporaryFiles;
    t.temporaryBytes += e.size;
  }
  t.indexBytes = scan.indexFile ? scan.indexSize : 0;
  t.bytes = t.contentBytes + t.temporaryBytes + t.indexBytes;
  return t;
}

std::string listText(const CacheScan& scan, int64_t now) {
  std::string out = "Cache: " + displayText(scan.shownDir) + "\n";
  if (scan.index) {
    out += "Index: " +
           plural(static_cast<int64_t>(scan.index->Programs.size()), "tool",
                  "tools") +
           "\n";
  } else if (scan.indexFile) {
    out += "Index: does not decode (the next update replaces it)\n";
  } else {
    out += "Index: none (the next update fetches it)\n";
  }
  out += "\n";
  if (scan.names.empty()) {
    out += "No names are linked.\n";
  } else {
    std::vector<std::vector<std::string>> rows = {
        {"NAME", "STATE", "SIZE", "DIGEST", ""}};
    for (const NameEntry& e : scan.names) {
      rows.push_back({displayText(e.name), linkStateName(e.state),
                      e.size < 0 ? "-" : formatSize(e.size, kSizeDigits),
                      e.digest.empty() ? "-" : shortDigest(e.digest),
                      linkNote(e)});
    }
    out += table(rows, "", {false, false, true, false, false});
  }
  std::vector<std::vector<std::string>> rows;
  for (const ContentEntry& c : scan.contents) {
    // Linked content is already represented by its names in the table above.
    if (c.links > 0) continue;
    rows.push_back({formatSize(c.size, kSizeDigits),
                    formatAge(std::chrono::nanoseconds(now - c.stamp.modified)),
                    c.relPath});
  }
  if (!rows.empty()) {
    out += "\nContent no name refers to:\n";
    out += table(rows, "  ", {true, true, false});
  }
  // The vector serves both tables; without this the unreferenced content would appear again among
  // the temporary files.
  rows.clear();
  for (const TempEntry& e : scan.temporaries) {
    rows.push_back({formatSize(e.size, kSizeDigits),
                    formatAge(std::chrono::nanoseconds(now - e.stamp.modified)),
                    displayText(e.relPath)});
  }
  if (!rows.empty()) {
    out += "\nTemporary files:\n";
    out += table(rows, "  ", {true, true, false});
  }
  // The scan keeps only paths for these files, no sizes, so the totals leave them out.
  if (!scan.unknown.empty()) {
    out += "\nOther files (left alone):\n";
    for (const std::string& p : scan.unknown)
      out += "  " + displayText(p) + "\n";
  }
  CacheTotals t = totals(scan);
  out += "\nTotal: " + plural(t.names, "name", "names") + ", " +
         plural(t.contentFiles, "content file", "content files") + " (" +
         formatSize(t.contentBytes, kSizeDigits) + "), " +
         std::to_string(t.unreferencedFiles) + " unreferenced (" +
         formatSize(t.unreferencedBytes, kSizeDigits) + "), " +
         plural(t.temporaryFiles, "temporary file", "temporary files") + " (" +
         formatSize(t.temporaryBytes, kSizeDigits) + "); " +
         formatSize(t.bytes, kSizeDigits) + " in all\n";
  return out;
}

namespace {

// Writes only the object, so the caller must have written its key just before. Both JSON documents
// go through here, which keeps their totals alike in members and order.
void writeTotals(JsonWriter& w, const CacheTotals& t) {
  w.StartObject();
  jsonKey(w, "names"), w.Int64(t.names);
  jsonKey(w, "contentFiles"), w.Int64(t.contentFiles);
  jsonKey(w, "contentBytes"), w.Int64(t.contentBytes);
  jsonKey(w, "unreferencedFiles"), w.Int64(t.unreferencedFiles);
  jsonKey(w, "unreferencedBytes"), w.Int64(t.unreferencedBytes);
  jsonKey(w, "temporaryFiles"), w.Int64(t.temporaryFiles);
  jsonKey(w, "temporaryBytes"), w.Int64(t.temporaryBytes);
  jsonKey(w, "indexBytes"), w.Int64(t.indexBytes);
  jsonKey(w, "bytes"), w.Int64(t.bytes);
  w.EndObject();
}

}  // namespace

std::string listJson(const CacheScan& scan, int64_t now) {
  rapidjson::StringBuffer buffer;
  JsonWriter w(buffer);
  w.StartObject();
  jsonKey(w, "dir"), jsonText(w, scan.shownDir);
  jsonKey(w, "exists"), w.Bool(true);
  jsonKey(w, "index");
  w.StartObject();
  jsonKey(w, "present"), w.Bool(scan.indexFile);
  jsonKey(w, "tools");
  // "present" and "tools" are independent: an index file can exist without having been accepted,
  // which gives true and null.
  if (scan.index) {
    w.Int64(static_cast<int64_t>(scan.index->Programs.size()));
  } else {
    w.Null();
  }
  w.EndObject();

  jsonKey(w, "names");
  w.StartArray();
  for (const NameEntry& e : scan.names) {
    w.StartObject();
    jsonKey(w, "name"), jsonText(w, e.name);
    jsonKey(w, "state"), w.String(linkStateName(e.state));
    jsonKey(w, "digest"), jsonTextOrNull(w, e.digest);
    jsonKey(w, "indexDigest"), jsonTextOrNull(w, e.indexDigest);
    jsonKey(w, "size");
    if (e.size < 0) {
      w.Null();
    } else {
      w.Int64(e.size);
    }
    jsonKey(w, "target"), jsonText(w, e.target);
    w.EndObject();
  }
  w.EndArray();

  jsonKey(w, "unreferenced");
  w.StartArray();
  for (const ContentEntry& c : scan.contents) {
    if (c.links > 0) continue;
    w.StartObject();
    jsonKey(w, "digest"), jsonText(w, c.digest);
    // Adds members to the object that is open at this point, so it belongs between StartObject and
    // EndObject.
    jsonFileFacts(w, c.relPath, c.size, c.stamp, now);
    w.EndObject();
  }
  w.EndArray();

  jsonKey(w, "temporary");
  w.StartArray();
  for (const TempEntry& e : scan.temporaries) {
    w.StartObject();
    jsonFileFacts(w, e.relPath, e.size, e.stamp, now);
    w.EndObject();
  }
  w.EndArray();

  jsonKey(w, "unknown");
  w.StartArray();
  for (const std::string& p : scan.unknown) jsonText(w, p);
  w.EndArray();

  jsonKey(w, "totals");
  writeTotals(w, totals(scan));
  w.EndObject();
  return std::string(buffer.GetString(), buffer.GetSize()) + "\n";
}

std::string emptyListJson(const std::string& dir) {
  rapidjson::StringBuffer buffer;
  JsonWriter w(buffer);
  w.StartObject();
  jsonKey(w, "dir"), jsonText(w, dir);
  jsonKey(w, "exists"), w.Bool(false);
  jsonKey(w, "index");
  w.StartObject();
  jsonKey(w, "present"), w.Bool(false);
  jsonKey(w, "tools"), w.Null();
  w.EndObject();
  // These keys have to match the arrays listJson writes, so that a script can read either document
  // the same way.
  for (const char* key : {"names", "unreferenced", "temporary", "unknown"}) {
    jsonKey(w, key);
    w.StartArray();
    w.EndArray();
  }
  jsonKey(w, "totals");
  writeTotals(w, CacheTotals{});
  w.EndObject();
  return std::string(buffer.GetString(), buffer.GetSize()) + "\n";
}

}  // namespace lumbrel
