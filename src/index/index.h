// The program index: tool name to digest, section, boring flag, version and
// description, and the titles of the sections. Plain values; an Index is
// never modified once decoded.
#pragma once

#include <stdint.h>

#include <map>
#include <string>

namespace lumbrel {

struct Program {
  std::string SHA256;
  std::string Section;
  bool Boring = false;
  // Both empty when the index gives none, or gives one that the decoder
  // dropped for breaking the bounds of index/program_text.h.
  std::string Version = {};
  std::string Description = {};

  friend bool operator==(const Program&, const Program&) = default;
};

// std::map over std::string orders keys byte by byte as unsigned values.
struct Index {
  int64_t Version = 0;
  std::map<std::string, Program> Programs;
  std::map<std::string, std::string> Sections;

  friend bool operator==(const Index&, const Index&) = default;
};

}  // namespace lumbrel
