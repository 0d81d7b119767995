// Text forms used by lumbrel-cache: sizes, ages, names.
#pragma once

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <stdint.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/size.h"

namespace lumbrel {

// Sizes, as formatSize gives them: "1.5 KiB", "3.0 MiB".
inline constexpr SizeDigits kSizeDigits = SizeDigits::kOneDecimal;

// `text` with every byte sequence that is not valid UTF-8 replaced by
// U+FFFD, for JSON output.
std::string validUtf8(std::string_view text);

// The JSON documents of lumbrel-cache are written with this.
using JsonWriter = rapidjson::Writer<rapidjson::StringBuffer>;

// Writes `text` as a JSON string, made valid UTF-8 first.
void jsonText(JsonWriter& w, std::string_view text);

// jsonText, or null for the empty text.
void jsonTextOrNull(JsonWriter& w, std::string_view text);

// The first 12 characters of a digest, enough to tell digests apart.
std::string shortDigest(std::string_view digest);

// The names in their order, each once: a name given twice on a command line
// is worked on once.
std::vector<std::string> withoutRepeats(const std::vector<std::string>& names);

}  // namespace lumbrel
