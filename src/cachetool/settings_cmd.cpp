/*
 * Prints every effective setting with its origin, as JSON or as one line each. The settings files
 * are loaded first, and a failure there ends the command before anything is listed; values pass
 * through shownValue in both forms.
 */
#include "cachetool/settings_cmd.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <stdio.h>

#include <string>

#include "base/quote.h"
#include "base/settings.h"
#include "cachetool/format.h"
#include "http/url.h"

namespace lumbrel {
namespace {

// The value as it may be shown: a URL without its user information, a
// secret not at all.
std::string shownValue(const settings::Effective& e) {
  // Reads e.value without a check, so callers must test that it is set.
  switch (e.setting->shown) {
    case settings::Shown::kURL:
      return redactURL(*e.value);
    case settings::Shown::kSecret:
      return "(set, not shown)";
    case settings::Shown::kPlain:
      break;
  }
  return *e.value;
}

}  // namespace

int printSettings(bool json, const Output& output) {
  auto loaded = settings::loadFiles();
  if (!loaded) return output.failure(loaded.error());
  for (const std::string& warning : *loaded) output.err("warning: " + warning);
  const std::vector<settings::Effective> all = settings::effectiveSettings();
  if (json) {
    rapidjson::StringBuffer buffer;
    JsonWriter w(buffer);
    w.StartObject();
    for (const settings::Effective& e : all) {
      w.Key(e.setting->name);
      w.StartObject();
      w.Key("value");
      if (e.value) {
        // A secret that is set appears as the placeholder text, which scripts must not take for
        // its value; null means unset.
        jsonText(w, shownValue(e));
      } else {
        w.Null();
      }
      w.Key("origin");
      jsonText(w, e.origin);
      w.Key("file");
      w.Bool(e.setting->inFiles);
      w.EndObject();
    }
    w.EndObject();
    // JSON escapes NUL characters, so fputs cannot stop early.
    fputs(buffer.GetString(), stdout);
    fputc('\n', stdout);
    return 0;
  }
  for (const settings::Effective& e : all) {
    std::string line = displayText(e.origin) + "\t" + e.setting->name;
    line += e.value ? "=" + displayText(shownValue(e)) : " (unset)";
    output.out(line);
  }
  return 0;
}

}  // namespace lumbrel
