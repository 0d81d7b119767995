/*
 * Checks a requested set of index changes and builds the new index from the old one. checkChanges
 * judges the request by itself, while applyChanges settles what depends on the old index, such as
 * inherited fields, unknown sections and removals of absent tools. applyChanges does not call
 * checkChanges, so duplicate or conflicting requests have to be refused beforehand. Both stop at
 * the first problem, and an empty Error means that there was none.
 */
#include "publish/changes.h"

#include <set>

#include "base/quote.h"
#include "base/utf8.h"
#include "index/program_text.h"

namespace lumbrel {
namespace {

// Checks a section key or title: valid UTF-8 for the index document, and no
// control characters, which would reach the terminals of those who list the
// tools.
Error checkText(const char* what, std::string_view text,
                bool noBlanks = false) {
  // The first test that fails names the problem, so text with several faults is reported for one
  // of them only.
  const char* problem = nullptr;
  if (!isValidUtf8(text)) {
    problem = " is not valid UTF-8";
  } else if (hasControlCharacter(text)) {
    problem = " contains a control character";
  } else if (noBlanks && text.find(' ') != std::string::npos) {
    problem = " contains a blank";
  }
  if (problem == nullptr) return Error();
  return makeError(std::string(what) + " " + quoteText(text) + problem);
}

// What makes `name` unusable as a tool name for the launcher, or null.
const char* nameProblem(std::string_view name) {
  // Control characters and a leading "-" are left to checkToolName, because checkChanges also uses
  // this function for removals, where such names have to pass. The results are string literals, so
  // callers may keep the pointer.
  if (name.empty()) return "it is empty";
  if (name == "." || name == "..") {
    return "\".\" and \"..\" are not tool names";
  }
  if (name.find('/') != std::string_view::npos) return "it contains \"/\"";
  if (!isValidUtf8(name)) return "it is not valid UTF-8";
  return nullptr;
}

Error invalidName(std::string_view name, const char* problem) {
  return makeError("invalid tool name " + quoteText(name) + ": " + problem);
}

}  // namespace

// Starts from the options shared by all the changes and lets the tool's own settings override
// them.
CompressOptions toolCompression(const Changes& changes,
                                const ToolChange& tool) {
  CompressOptions options = changes.compress;
  // The manifest's parser has checked the list.
  if (tool.compress) (void)parseCompressList(*tool.compress, options);
  // Set after the list is parsed, so that the tool's own level has the last word.
  if (tool.compressLevel) options.level = *tool.compressLevel;
  return options;
}

Error checkToolName(std::string_view name) {
  const char* problem = nameProblem(name);
  if (problem == nullptr && hasControlCharacter(name)) {
    problem = "it contains a control character";
  }
  if (problem == nullptr && name.starts_with("-")) {
    problem = "it starts with \"-\", which the launcher takes for an option";
  }
  if (problem == nullptr) return Error();
  return invalidName(name, problem);
}

Error checkSectionKey(std::string_view key) {
  return checkText("section key", key, true);
}

// Reports the version's problem ahead of the description's. `what` is also filled in when the text
// is fine, but it is read only once `problem` is set, and by then it describes the text that
// failed.
Error checkToolTexts(const ToolChange& tool) {
  const char* problem = nullptr;
  std::string what;
  if (tool.version) {
    problem = versionProblem(*tool.version);
    what = "version " + quoteText(*tool.version);
  }
  if (problem == nullptr && tool.description) {
    problem = descriptionProblem(*tool.description);
    what = "description " + quoteText(*tool.description);
  }
  if (problem == nullptr) return Error();
  return makeError(toolMessage(tool, "invalid " + what + " for tool " +
                                         quoteText(tool.name) + ": " +
                                         problem));
}

// Puts the tool's origin in front when there is one: origin "x" and message "y" give "x: y".
std::string toolMessage(const ToolChange& tool, const std::string& message) {
  return tool.origin.empty() ? message : tool.origin + ": " + message;
}

Error checkChanges(const Changes& changes) {
  std::set<std::string> named;
  for (const ToolChange& tool : changes.tools) {
    if (Error err = checkToolName(tool.name)) return err;
    // applyChanges stores tools by name, so a second entry would silently overwrite the first.
    if (!named.insert(tool.name).second) {
      return makeError("tool " + quoteText(tool.name) + " is given twice");
    }
    if (tool.section) {
      // Only the form of the key is checked here. Whether the section exists depends on the old
      // index, so applyChanges decides that.
      if (Error err = checkSectionKey(*tool.section)) return err;
    }
    if (Error err = checkToolTexts(tool)) return err;
  }
  // A name with control characters can still be removed, should an index
  // hold one.
  for (const std::string& name : changes.removals) {
    if (const char* problem = nameProblem(name)) {
      return invalidName(name, problem);
    }
    // applyChanges handles removals after tools, so a name in both lists could be published and
    // then erased again.
    if (named.contains(name)) {
      return makeError("tool " + quoteText(name) +
                       " is both published and removed");
    }
  }
  for (const auto& [key, title] : changes.sections) {
    if (Error err = checkSectionKey(key)) return err;
    if (Error err = checkText("section title", title)) return err;
  }
  return Error();
}

// Returns only the text; the caller wraps it in an Error.
std::string unknownSection(const ToolChange& tool, const std::string& section) {
  return toolMessage(tool,
                     "unknown section " + quoteText(section) + " for tool " +
                         quoteText(tool.name) +
                         ": give the section a title first (the section "
                         "command, or a \"section\" line of the manifest)");
}

// files[i] belongs to changes.tools[i], so `files` needs at least as many entries, in the same
// order. `old` is left untouched. Notes are appended along the way, so after a failure `notes` may
// already describe changes that did not happen.
Result<Index> applyChanges(const Index& old, const Changes& changes,
                           const std::vector<ToolFile>& files,
                           std::vector<std::string>& notes) {
  Index next = old;
  // An exact request starts from nothing, so tools and sections that it does not list disappear.
  // `old` is still consulted below for inherited fields and for the notes.
  if (changes.exact) {
    next.Programs.clear();
    next.Sections.clear();
  }
  // Sections come before tools, so that a tool can use a section that gets its title in the same
  // request.
  for (const auto& [key, title] : changes.sections) {
    next.Sections[key] = title;
    auto was = old.Sections.find(key);
    if (was == old.Sections.end() || was->second != title) {
      notes.push_back("section " + key + ": " + title);
    }
  }
  if (changes.exact) {
    for (const auto& [key, title] : old.Sections) {
      if (!next.Sections.contains(key))
        notes.push_back("dropped section " + key);
    }
  }
  for (size_t i = 0; i < changes.tools.size(); ++i) {
    const ToolChange& tool = changes.tools[i];
    // Looked up in `old`, not in `next`, which is empty of old tools when the request is exact.
    auto was = old.Programs.find(tool.name);
    const Program* before = was == old.Programs.end() ? nullptr : &was->second;
    Program program;
    program.SHA256 = files[i].digest;
    // A section given as empty text still counts as given and replaces the old one; only an absent
    // value inherits.
    program.Section = tool.section ? *tool.section
                      : before     ? before->Section
                                   : std::string();
    // An explicit false clears an inherited true; a new tool without a setting is not boring.
    program.Boring = tool.boring ? *tool.boring : before && before->Boring;
    // A version names the content it came with: new content without a
    // version of its own has none. A description stays until changed.
    program.Version = tool.version ? *tool.version
                      : before && before->SHA256 == program.SHA256
                          ? before->Version
                          : std::string();
    program.Description = tool.description ? *tool.description
                          : before         ? before->Description
                                           : std::string();
    // The empty section needs no title. An inherited section is checked as well, so an exact
    // request has to list its title again.
    if (!program.Section.empty() && !next.Sections.contains(program.Section)) {
      return std::unexpected(makeError(unknownSection(tool, program.Section)));
    }
    next.Programs[tool.name] = program;
    // The digest is compared before the other fields: a tool with new content and a new section is
    // noted as replaced, and "updated" means that the content stayed the same.
    if (before == nullptr) {
      notes.push_back("added " + tool.name + " " + program.SHA256);
    } else if (before->SHA256 != program.SHA256) {
      notes.push_back("replaced " + tool.name + " " + program.SHA256 +
                      " (was " + before->SHA256 + ")");
    } else if (*before != program) {
      notes.push_back("updated " + tool.name);
    } else {
      notes.push_back("unchanged " + tool.name);
    }
  }
  for (const std::string& name : changes.removals) {
    // Checked against `old`, so that a mistyped name is an error in an exact request too, although
    // nothing would be left to erase.
    if (!old.Programs.contains(name)) {
      return std::unexpected(
          makeError("no tool " + quoteText(name) + " in the index"));
    }
    // In an exact request the old tools are already gone, so nothing is erased or noted here and
    // the loop below notes the removal once. A name listed twice is likewise noted only once.
    if (next.Programs.erase(name) > 0) notes.push_back("removed " + name);
  }
  if (changes.exact) {
    for (const auto& [name, program] : old.Programs) {
      if (!next.Programs.contains(name)) notes.push_back("removed " + name);
    }
  }
  // The document cannot hold text that is not UTF-8; an existing index
  // decodes with such text, so check what is kept from it as well.
  for (const auto& [name, program] : next.Programs) {
    // An old name with a control character fails here unless the request removes it, which
    // checkChanges permits.
    if (Error err = checkText("tool name", name)) return std::unexpected(err);
    if (Error err = checkText("digest", program.SHA256)) {
      return std::unexpected(err);
    }
    if (Error err = checkText("section key", program.Section)) {
      return std::unexpected(err);
    }
  }
  // Covers every section that remains, including those without tools.
  for (const auto& [key, title] : next.Sections) {
    if (Error err = checkText("section key", key)) return std::unexpected(err);
    if (Error err = checkText("section title", title)) {
      return std::unexpected(err);
    }
  }
  return next;
}

}  // namespace lumbrel
