// Checking a served tree from the outside, as launchers fetch it, for
// lumbrel-publish check.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "index/signature.h"

namespace lumbrel {

struct CheckOptions {
  // The keys that must sign each index; empty: signatures are not checked.
  std::vector<PublicKey> keys;
  // A signature that expires sooner than this is warned about.
  std::chrono::seconds warnExpiry{std::chrono::hours(24 * 7)};
  // Download every content file and compressed copy and hash it, rather
  // than only asking for the content's head.
  bool deep = false;
};

// What the check found of one platform.
struct CheckedPlatform {
  std::string name;
  // Whether the tree serves its index; the rest holds only then.
  bool present = false;
  size_t tools = 0;
  // Whether its index verified with the keys (false without keys).
  bool verified = false;
  std::optional<int64_t> signedAt, expires;
};

struct CheckReport {
  std::string url;
  std::vector<CheckedPlatform> platforms;
  // Content files asked for, and (deep) compressed copies decoded.
  size_t contents = 0, copies = 0;
  // One line each, without the "FAULT: " or "WARNING: " that the command
  // puts first.
  std::vector<std::string> faults, warnings;
};

// Checks the tree served at `baseURL` as launchers fetch it: the index of
// every platform (one the server answers with 404 is absent, none present
// is a fault) and its signature file with `options.keys`, the time left to
// each signature, then every content file that an index names (HEAD: there,
// with a length; deep: its bytes have its digest, and so do the decoded
// bytes of its compressed copies and of the index's). Requests are retried
// as downloads are. Never fails: what cannot be fetched is a fault.
CheckReport checkServed(const std::string& baseURL,
                        const CheckOptions& options);

}  // namespace lumbrel
