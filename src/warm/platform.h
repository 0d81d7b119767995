// The platform that this program was built for, by the name that published
// trees and lock files give it. Usable without the C++ standard library
// (the warm path reads lock files with it); base/layout.h's buildPlatform()
// is the record of the same name.
#pragma once

namespace lumbrel::lite {

#if defined(__x86_64__)
inline constexpr char kBuildPlatformName[] = "linux-amd64";
#elif defined(__aarch64__)
inline constexpr char kBuildPlatformName[] = "linux-arm64";
#else
#error "a build for a platform other than linux-amd64 and linux-arm64"
#endif

}  // namespace lumbrel::lite
