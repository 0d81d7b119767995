// Where things are filed in a published tree, which the server serves as it
// is, and in the cache directory: the same relative paths in both.
#pragma once

#include <string>
#include <string_view>

namespace lumbrel {

// The directory of content filed by digest.
inline constexpr char kContentDir[] = "sha256";

// "sha256/<ab>/<digest>": the content of `digest`, in the subdirectory
// named by its first two digits.
std::string contentRelPath(std::string_view digest);

// "linux-amd64/-index": the index document of a published tree.
std::string indexRelPath();

// What the signature file's name adds to that of the index it signs.
inline constexpr char kSignatureSuffix[] = ".sig";

// "linux-amd64/-index.sig": the signatures of the index of a published tree.
std::string signatureRelPath();

// The cache directory's copy of the index, its signatures and the validator
// the server gave for it.
inline constexpr char kCacheIndexFile[] = "index";
inline constexpr char kCacheSignatureFile[] = "index.sig";
inline constexpr char kCacheValidatorFile[] = "index.validator";

}  // namespace lumbrel
