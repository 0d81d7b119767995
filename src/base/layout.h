// Where things are filed in a published tree, which the server serves as it
// is, and in the cache directory: the same relative paths in both.
#pragma once

#include <string>
#include <string_view>

#include "warm/location.h"

namespace lumbrel {

// The directory of content filed by digest.
inline constexpr char kContentDir[] = "sha256";

// "sha256/<ab>/<digest>": the content of `digest`, in the subdirectory
// named by its first two digits.
std::string contentRelPath(std::string_view digest);

// A platform that a published tree serves: each has an index of its own
// ("linux-arm64/-index"), and all share the content, filed by digest.
struct Platform {
  const char* name;
  // The ELF machine (e_machine) of the executables it runs.
  unsigned elfMachine;
  // What that machine is called.
  const char* machineName;
};

inline constexpr Platform kPlatforms[] = {
    {"linux-amd64", 62 /* EM_X86_64 */, "x86-64"},
    {"linux-arm64", 183 /* EM_AARCH64 */, "aarch64"},
};

// The platform that this program was built for: the index the launcher
// asks for, and what lumbrel-publish publishes for unless told otherwise.
const Platform& buildPlatform();

// The platform called `name`, or null.
const Platform* findPlatform(std::string_view name);

// The names of all platforms, as "linux-amd64 or linux-arm64".
std::string platformNames();

// "linux-amd64/-index": the index document of a published tree for
// `platform`.
std::string indexRelPath(std::string_view platform = buildPlatform().name);

// What the signature file's name adds to that of the index it signs.
inline constexpr char kSignatureSuffix[] = ".sig";

// "linux-amd64/-index.sig": the signatures of that index.
std::string signatureRelPath(std::string_view platform = buildPlatform().name);

// The cache directory's copy of the index, its signatures and the validator
// the server gave for it.
inline constexpr auto& kCacheIndexFile = lite::kCacheIndexFile;
inline constexpr char kCacheSignatureFile[] = "index.sig";
inline constexpr char kCacheValidatorFile[] = "index.validator";

}  // namespace lumbrel
