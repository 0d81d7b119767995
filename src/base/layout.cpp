#include "base/layout.h"

#include <iterator>

#include "warm/platform.h"

namespace lumbrel {
namespace {

// The position in kPlatforms of the platform called `name`; -1 when none.
constexpr int platformPosition(std::string_view name) {
  for (size_t i = 0; i < std::size(kPlatforms); ++i) {
    if (name == kPlatforms[i].name) return static_cast<int>(i);
  }
  return -1;
}

// The build's platform as the warm path names it (in lock files) is one of
// the platforms served.
constexpr int kBuildPlatform = platformPosition(lite::kBuildPlatformName);
static_assert(kBuildPlatform >= 0);

}  // namespace

const Platform& buildPlatform() { return kPlatforms[kBuildPlatform]; }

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
