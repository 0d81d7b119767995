// What one publishing step asks for (the tools to add, replace or remove,
// the sections, the signing options), the rules for tool names and section
// keys, and the index that results from the step.
#pragma once

#include <stdint.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "index/index.h"
#include "index/signature.h"
#include "publish/compress.h"
#include "publish/tree.h"

namespace lumbrel {

// A tool to add, or to replace when the index has one of that name.
struct ToolChange {
  std::string name;
  // The executable to publish.
  std::string file;
  // Left empty: the existing entry's value, or for a new tool no section
  // (the empty key) and not boring.
  std::optional<std::string> section;
  std::optional<bool> boring;
  // Where the tool was given ("tools.manifest:3"), to begin the messages
  // about it; empty when on the command line.
  std::string origin;
  // Left empty: the existing entry's version when the content is the same
  // (a version describes the content, so new content without one has
  // none), and its description. An empty text clears either.
  std::optional<std::string> version = {};
  std::optional<std::string> description = {};
  // Given: the compressed copies of this tool's content, in place of
  // those of the changes (a --compress list, and a level).
  std::optional<std::string> compress = {};
  std::optional<CompressLevel> compressLevel = {};
  // The platform whose index gets the tool (a manifest's platform=);
  // empty: that of the changes.
  std::string platform = {};
};

// How a publishing step treats the signature file.
struct SignOptions {
  // How long new signatures hold, in seconds; 0: for ever. Not given: as
  // long as the signature of the index there did (for ever when it did not
  // expire).
  std::optional<int64_t> validFor;
  // Without signing keys, remove the signature file instead of refusing to
  // leave it beside an index that it does not sign.
  bool unsign = false;
  // Keys that signed the index there and are to sign no more. Any other
  // key that signed it must be among the signing keys.
  std::vector<PublicKey> dropSigners;
  // Sign at this machine's clock even when the signature file holds a
  // signature of these keys signed more than kClockSlack ahead of it
  // (which is otherwise refused).
  bool resetSignedTime = false;
};

// One publishing step, applied as a whole or not at all.
struct Changes {
  std::vector<ToolChange> tools;
  // Names of tools to take out of the index; each must be in it.
  std::vector<std::string> removals;
  // Section key to title, added or retitled.
  std::map<std::string, std::string> sections;
  // Make the index hold exactly `tools` and `sections`, dropping the rest.
  bool exact = false;
  // Check everything and tell what would change, writing nothing (not even
  // the publish directory).
  bool dryRun = false;
  // The compressed copies (FILE.gz, FILE.br) to write of content and
  // index; a tool may choose others for its content.
  CompressOptions compress;
  SignOptions signing;
  // The platform whose index changes (empty: this build's platform); each
  // ELF file must be built for it.
  std::string platform;
  // Faults already found in what gave the changes (a manifest's lines),
  // one line each: reported together with those of the files and
  // sections, and nothing is published.
  std::vector<std::string> faults;
};

// The compressed copies of the content of `tool` in `changes`: those of
// the tool where it gives them, else those of the changes.
CompressOptions toolCompression(const Changes& changes, const ToolChange& tool);

// Checks that the launcher can run a tool under `name`: valid UTF-8, not
// empty, "." or "..", no "/" or control characters, no leading "-". The
// error says what is wrong.
Error checkToolName(std::string_view name);

// Checks a section key: valid UTF-8 without control characters or blanks.
Error checkSectionKey(std::string_view key);

// Checks the version and description that `tool` gives, if any, against
// the bounds of index/program_text.h; the error names the tool and the
// problem.
Error checkToolTexts(const ToolChange& tool);

// `message` about `tool`: after its origin ("tools.manifest:3: "), when it
// has one.
std::string toolMessage(const ToolChange& tool, const std::string& message);

// Checks what `changes` ask without looking at any file: tool names
// (removed ones may hold control characters), versions and descriptions
// (the bounds of index/program_text.h), section keys and titles, tools
// given twice or both published and removed. Fails at the first fault.
Error checkChanges(const Changes& changes);

// The fault of `tool` listed under `section`, which has no title.
std::string unknownSection(const ToolChange& tool, const std::string& section);

// The index `old` after `changes`; `files` holds the tool files of
// `changes.tools`, in order. Appends a line per change to `notes` ("added
// NAME DIGEST", "replaced NAME DIGEST (was DIGEST)", "updated NAME",
// "unchanged NAME", "removed NAME", "section KEY: TITLE", "dropped section
// KEY"). Fails on a section without a title, a removed tool that is not
// there, or text that the index document cannot hold.
Result<Index> applyChanges(const Index& old, const Changes& changes,
                           const std::vector<ToolFile>& files,
                           std::vector<std::string>& notes);

}  // namespace lumbrel
