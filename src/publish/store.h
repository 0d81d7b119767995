// Putting content and the index in place, with their compressed copies.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "publish/changes.h"
#include "publish/record.h"
#include "publish/tree.h"

namespace lumbrel {

// Stores the content of every tool of `changes` (`files` in the same
// order) below `dir`, then makes the compressed copies it lacks (those of
// toolCompression), several files at once; damaged copies are made anew,
// or without any copy chosen removed. Notes the paths of new content
// files in `stored` (for the caller to take back on failure) and a line per
// repair in `notes` ("repaired content DIGEST", "repaired copy PATH",
// "removed damaged copy PATH"). Content and copies that `record` (when not
// null) holds with their stamps are trusted without reading them.
Error storeAll(const std::string& dir, const Changes& changes,
               const std::vector<ToolFile>& files,
               std::vector<std::string>& stored,
               std::vector<std::string>& notes,
               const PublishRecord* record = nullptr);

// Checks the compressed copies beside `path` (`rel` below the publish
// directory) against `digest`, which the file there has: damaged ones are
// made anew by `rewrite` when `compress`, and removed otherwise, with a line
// each in `notes`. A copy that `record` (when not null) holds under its path
// below the publish directory, with its stamp and `digest`, is not decoded.
// Fails when a copy cannot be read or removed, or `rewrite` fails.
Error mendCopies(const std::string& path, const std::string& rel,
                 const std::string& digest, bool compress,
                 const std::function<Error()>& rewrite,
                 std::vector<std::string>& notes,
                 const PublishRecord* record = nullptr);

// Notes in `record` the content file of each of `files` below `dir` and
// its compressed copies, and the copies of the index at `index` (`rel`
// below `dir`) holding `document`, as they are now. Waits up to 50 ms for
// files written that moment, so that they are not too fresh to be noted.
void recordTree(const std::string& dir, const std::vector<ToolFile>& files,
                const std::string& index, const std::string& rel,
                const std::string& document, PublishRecord& record);

// Puts `document` in place as the index file at `index`, after its
// compressed copies (those `compress` chooses; others, and those saving too
// little, are removed), so that no copy is ever older than the index beside
// it.
Error saveIndexWithCopies(const std::string& index, const std::string& document,
                          const CompressOptions& compress);

}  // namespace lumbrel
