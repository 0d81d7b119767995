#include "publish/index_json.h"

#include <rapidjson/encodings.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace lumbrel {

std::string jsonString(std::string_view text) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  writer.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
  return std::string(buffer.GetString(), buffer.GetSize());
}

bool isValidUtf8(std::string_view text) {
  rapidjson::MemoryStream in(text.data(), text.size());
  rapidjson::StringBuffer sink;
  while (in.Tell() < text.size()) {
    if (!rapidjson::UTF8<>::Validate(in, sink)) return false;
  }
  return true;
}

std::string encodeIndex(const Index& index) {
  std::string out = "{\n  \"Version\": " + std::to_string(index.Version) +
                    ",\n  \"Programs\": {";
  const char* separator = "\n";
  for (const auto& [name, program] : index.Programs) {
    out += separator;
    out += "    " + jsonString(name) +
           ": {\"SHA256\": " + jsonString(program.SHA256) +
           ", \"Section\": " + jsonString(program.Section) +
           ", \"Boring\": " + (program.Boring ? "true" : "false") + "}";
    separator = ",\n";
  }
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
