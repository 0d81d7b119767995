// What a publish directory holds for one platform, for lumbrel-publish list.
#pragma once

#include <stdint.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/layout.h"
#include "index/signature.h"

namespace lumbrel {

// A published tool as the publish directory holds it.
struct PublishedTool {
  std::string name;
  std::string digest;
  std::string section;
  bool boring = false;
  std::string version;      // empty: none
  std::string description;  // empty: none
  // Of its content file; -1 when it is missing.
  int64_t size = -1;
};

// The state of a publish directory's signature file.
enum class SignatureState {
  kNone,       // no signature file
  kValid,      // a line of its own keys signs the index and verifies
  kExpired,    // so, but every such signature has expired
  kStale,      // no line names the index's bytes (or no index)
  kInvalid,    // it does not parse, or a line for the index does not
               // verify or is for another index path
  kOldFormat,  // its lines for the index are of the older format, which
               // launchers refuse: it needs signing again
};

struct Published {
  bool indexExists = false;
  bool signatureExists = false;
  SignatureState signature = SignatureState::kNone;
  // With kValid or kExpired: the line signed last, and the keys that sign
  // the index.
  SignatureLine signedBy;
  std::vector<PublicKey> signers;
  std::vector<PublishedTool> tools;             // by name
  std::map<std::string, std::string> sections;  // key to title
};

// What the publish directory `dir` holds for `platform`, by its index. No
// index is an empty listing; fails when `dir` is missing or the index does
// not decode.
Result<Published> listPublished(
    const std::string& dir, std::string_view platform = buildPlatform().name);

}  // namespace lumbrel
