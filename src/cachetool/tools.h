// The cached index's tools with their versions, for people and scripts
// (lumbrel-cache tools, outdated), and the line that tells a change of a
// name's content (update).
#pragma once

#include <string>
#include <string_view>

#include "base/subcommand.h"
#include "cache/cache.h"
#include "cachetool/scan.h"

namespace lumbrel {

// The first 8 characters of a digest, as the lines about changes give it.
std::string digestPrefix(std::string_view digest);

// The version that `index` gives `name`, when it gives `name` the content
// `digest`; empty otherwise (no index, another digest, no version).
std::string versionFor(const IndexPtr& index, const std::string& name,
                       const std::string& digest);

// The line about `shownName` going from the content `oldDigest` (empty:
// a link outside the cache) to `newDigest`: "jq: f59f6cf5 -> cbc046c8"
// without versions, else "jq: 1.7.0 -> 1.7.1 (f59f6cf5 -> cbc046c8)" with
// "?" for a version that is not known. Versions are printed sanitized.
std::string changeLine(const std::string& shownName,
                       std::string_view oldVersion, std::string_view oldDigest,
                       std::string_view newVersion, std::string_view newDigest);

// Lists the tools of the scan's cached index, by name: version ("-" for
// none), a mark ("cached" when the name is linked to the index's digest,
// "outdated" when to another, "withdrawn" for a linked name the index
// lacks, none otherwise) and description; with `json` one document
//   {"dir", "index": bool, "tools": [{"name", "version", "description",
//    "section", "boring", "digest", "state", "linkedDigest"}]}
// where state is "cached", "outdated", "absent" or "withdrawn" and absent
// values are null. Without a cached index it says so on standard error
// (with `json`, the document with "index" false). Returns 0.
int listTools(const CacheScan& scan, bool json, const Output& output);

// The JSON document of listTools where there is no cache at all: "dir"
// null, "index" false, no tools.
std::string noCacheToolsJson();

// One line per linked name whose content differs from what the cached
// index gives (changeLine's form, the linked version never being in the
// index), and "NAME: withdrawn (DIGEST)" for a linked name the index
// lacks. Returns 1 when it printed any line, 0 otherwise; without a cached
// index it says so on standard error and returns 0.
int outdated(const CacheScan& scan, const Output& output);

}  // namespace lumbrel
