/*
 * Lays out the index's JSON by hand, one program or section to a line with members in a fixed
 * order, and leaves only the quoting and escaping of strings to RapidJSON.
 */
#include "publish/index_json.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace lumbrel {

std::string jsonString(std::string_view text) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  writer.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
  return std::string(buffer.GetString(), buffer.GetSize());
}

std::string encodeIndex(const Index& index) {
  std::string out = "{\n  \"Version\": " + std::to_string(index.Version) +
                    ",\n  \"Programs\": {";
  // Written before each entry, and gains its comma only after the first, so none trails the last.
  const char* separator = "\n";
  for (const auto& [name, program] : index.Programs) {
    out += separator;
    out += "    " + jsonString(name) +
           ": {\"SHA256\": " + jsonString(program.SHA256) +
           ", \"Section\": " + jsonString(program.Section) +
           ", \"Boring\": " + (program.Boring ? "true" : "false");
    // Written only when given, so that an index without them keeps its
    // bytes.
    if (!program.Version.empty()) {
      out += ", \"Version\": " + jsonString(program.Version);
    }
    if (!program.Description.empty()) {
      out += ", \"Description\": " + jsonString(program.Description);
    }
    out += "}";
    separator = ",\n";
  }
  // An empty map closes on the line that opened it, as {}.
  out += index.Programs.empty() ? "},\n" : "\n  },\n";
  out += "  \"Sections\": {";
  separator = "\n";
  for (const auto& [key, title] : index.Sections) {
    out += separator;
    out += "    " + jsonString(key) + ": " + jsonString(title);
    separator = ",\n";
  }
  out += index.Sections.empty() ? "}\n}\n" : "\n  }\n}\n";
  return out;
}

}  // namespace lumbrel
