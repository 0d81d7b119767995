// Continuing a cut-off content transfer where it stopped: what a response
// offers for a later range request, and whether a partial response continues
// the bytes already received. Pure; the HTTP exchange is the caller's.
#pragma once

#include <stdint.h>

#include <optional>
#include <string>
#include <string_view>

#include "transport/http_client.h"

namespace lumbrel {

// What identifies the representation whose first bytes a download holds: a
// strong entity tag, else the modification date.
struct Validator {
  enum class Kind { kETag, kLastModified };
  Kind kind = Kind::kETag;
  std::string value;
  bool operator==(const Validator&) const = default;
};

// The validator that lets a cut transfer of this response continue with a
// range request: its ETag when that is strong, else its Last-Modified; a
// value that a request cannot carry back (sendableFieldValue, base/field.h)
// does not count. None when it has neither, or when its body is
// content-encoded (Content-Encoding present and not "identity"): byte
// ranges of an encoded body count encoded bytes, not the bytes received.
std::optional<Validator> resumeValidator(const HttpHeaders& headers);

// The header fields of a request for the bytes from `offset` on, provided
// the representation still matches `v` (Range with If-Range); otherwise the
// server sends it whole.
HttpHeaders rangeFields(int64_t offset, const Validator& v);

// A Content-Range of bytes: first and last position (inclusive) and the
// complete length when the server gives it.
struct ContentRange {
  int64_t first = 0;
  int64_t last = 0;
  std::optional<int64_t> complete;
  bool operator==(const ContentRange&) const = default;
};

// Parses "bytes FIRST-LAST/COMPLETE" (COMPLETE may be "*"); none for any
// other form, or positions out of order.
std::optional<ContentRange> parseContentRange(std::string_view value);

// Whether a 206 response with `headers` continues a download that holds
// `offset` bytes of the representation `v`: its range begins at `offset`
// and runs to the end of the representation, it carries the same validator,
// and its body is not content-encoded.
bool continuesAt(const HttpHeaders& headers, int64_t offset,
                 const Validator& v);

}  // namespace lumbrel
