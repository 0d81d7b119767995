#include "base/layout.h"

#include <iterator>

namespace lumbrel {

const Platform& buildPlatform() {
#if defined(__x86_64__)
  return kPlatforms[0];
#elif defined(__aarch64__)
  return kPlatforms[1];
#else
#error "a build for a platform other than linux-amd64 and linux-arm64"
#endif
}

const Platform* findPlatform(std::string_view name) {
  for (const Platform& platform : kPlatforms) {
    if (name == platform.name) return &platform;
  }
  return nullptr;
}

std::string platformNames() {
  std::string names;
  const size_t count = std::size(kPlatforms);
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) names += i + 1 == count ? " or " : ", ";
    names += kPlatforms[i].name;
  }
  return names;
}

std::string contentRelPath(std::string_view digest) {
  return std::string(kContentDir) + "/" + std::string(digest.substr(0, 2)) +
         "/" + std::string(digest);
}

std::string indexRelPath(std::string_view platform) {
  return std::string(platform) + "/-index";
}

std::string signatureRelPath(std::string_view platform) {
  return indexRelPath(platform) + kSignatureSuffix;
}

}  // namespace lumbrel
