// The manifest: a small text file that lists a set of tools to publish.
//
//   # comment
//   section KEY TITLE...
//   tool NAME FILE [section=KEY] [platform=NAME] [boring] [version=V]
//        [description=TEXT] [compress=LIST] [compress-level=LEVEL]
//
// Fields are separated by blanks; a field that starts with a double quote
// runs to the next unescaped double quote and may hold blanks, with \"
// and \\ standing for a quote and a backslash; so does an option's value
// that starts with one (description="a b"). A "#" that starts a field
// starts a comment. A section's title is the rest of its line, the fields
// joined by single blanks. A tool line gives the tool's whole entry: no
// section= means no section, no "boring" means not boring, no version= or
// description= means none. compress= (br,gz, br, gz or none) and
// compress-level= (fast, default or best) choose the compressed copies of
// the tool's content in place of the command line's. platform= puts
// its line's tool in that platform's index; a line without it goes to the
// run's platform, so that one manifest may publish for every platform.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "publish/changes.h"

namespace lumbrel {

// Parses the manifest `text`. Relative FILE paths are taken relative to
// `baseDir`; each tool's origin is `source`, ":" and its line number.
// A tool or section given twice, invalid tool names and section keys are
// errors. The error reports every faulty line, one line each, starting with
// `source`, ":", the line number and ": ".
Result<Changes> parseManifest(std::string_view text, const std::string& baseDir,
                              const std::string& source);

// As parseManifest, but the faulty lines go to `faults` of the changes,
// which hold the lines without faults, so that publish reports them
// together with the faults of the files and sections.
Changes parseManifestFaults(std::string_view text, const std::string& baseDir,
                            const std::string& source);

// The changes of the manifest `manifest` for each platform that it names,
// in the order of kPlatforms, each with its `platform` set: the tools of
// that platform (`runPlatform` for those without platform=), and the
// manifest's sections and options. A manifest names the platforms of its
// tool lines, and `runPlatform` too when it has no tool line, or when
// `runNamed` (--platform) and it has sections or is `exact`. The manifest's
// faults, and one naming both lines for each tool given twice for one platform,
// go to the first's `faults`.
std::vector<Changes> splitByPlatform(const Changes& manifest,
                                     const std::string& runPlatform,
                                     bool runNamed);

}  // namespace lumbrel
