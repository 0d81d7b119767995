#include "warm/env.h"

#include <stdint.h>

namespace lumbrel::lite {
namespace {

// FNV-1a over the bytes of a name.
uint32_t hashName(Str name) {
  uint32_t h = 2166136261u;
  for (size_t i = 0; i < name.size; ++i) {
    h ^= static_cast<unsigned char>(name.data[i]);
    h *= 16777619u;
  }
  return h;
}

// The value after "name=" when `entry` starts with it, else null. Reads no
// further into the entry than the name: entries can be long.
const char* valueOf(const char* entry, Str name) {
  for (size_t k = 0; k < name.size; ++k) {
    if (entry[k] != name.data[k]) return nullptr;
  }
  return entry[name.size] == '=' ? entry + name.size + 1 : nullptr;
}

}  // namespace

size_t countEntries(char* const* list) {
  size_t n = 0;
  if (list != nullptr) {
    while (list[n] != nullptr) ++n;
  }
  return n;
}

const char* lookupEnv(char* const* envp, Str name) {
  for (size_t i = 0; envp != nullptr && envp[i] != nullptr; ++i) {
    if (const char* value = valueOf(envp[i], name)) return value;
  }
  return nullptr;
}

size_t envTableSize(size_t count) {
  size_t size = 8;
  while (size < 2 * count) size *= 2;
  return size;
}

size_t copyEnvironment(char* const* envp, char** out, unsigned* table,
                       size_t tableSize, Str drop) {
  for (size_t i = 0; i < tableSize; ++i) table[i] = 0;
  const size_t mask = tableSize - 1;
  size_t kept = 0;
  for (size_t i = 0; envp != nullptr && envp[i] != nullptr; ++i) {
    const char* entry = envp[i];
    if (entry[0] == '\0') continue;
    size_t eq = 0;
    while (entry[eq] != '=' && entry[eq] != '\0') ++eq;
    if (entry[eq] == '=') {
      // An open-addressing set of the names taken so far; a slot holds the
      // position in `out` plus one, 0 when free.
      Str name(entry, eq);
      if (!drop.empty() && name == drop) continue;
      size_t slot = hashName(name) & mask;
      bool seen = false;
      while (table[slot] != 0) {
        if (valueOf(out[table[slot] - 1], name) != nullptr) {
          seen = true;
          break;
        }
        slot = (slot + 1) & mask;
      }
      if (seen) continue;
      table[slot] = static_cast<unsigned>(kept + 1);
    }
    out[kept++] = envp[i];
  }
  return kept;
}

}  // namespace lumbrel::lite
