#include "base/layout.h"

namespace lumbrel {
namespace {

constexpr char kPlatform[] = "linux-amd64";

}  // namespace

std::string contentRelPath(std::string_view digest) {
  return std::string(kContentDir) + "/" + std::string(digest.substr(0, 2)) +
         "/" + std::string(digest);
}

std::string indexRelPath() { return std::string(kPlatform) + "/-index"; }

std::string signatureRelPath() { return indexRelPath() + kSignatureSuffix; }

}  // namespace lumbrel
