// Which validator of an index response is worth keeping for a later
// conditional request. Pure.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "cache/cache.h"

namespace lumbrel {

// How much older than the response's Date an index's Last-Modified must be
// for the pair to be kept as its validator. More than the second the date
// names, to allow for a file whose time comes from another clock (a copy
// that keeps the publisher's times, a network file system).
inline constexpr std::chrono::seconds kValidatorSettleTime{60};

// The validator to keep for an index that a response with these header
// fields brought (an empty view: the field is absent); none when it could
// answer a later change of the index with 304 Not Modified:
//
// - With a Last-Modified, the ETag and Last-Modified together when the
//   response's Date is at least kValidatorSettleTime later than it (both
//   dates must parse); else none, the ETag included.
// - Without a Last-Modified, a strong ETag alone; a weak one is none.
// - Either field with a value that a request cannot carry back
//   (sendableFieldValue, base/field.h): none, the other field's included.
std::optional<IndexValidator> keptIndexValidator(std::string_view etag,
                                                 std::string_view lastModified,
                                                 std::string_view date);

// Whether a conditional request can carry both parts of `v` as they are
// (sendableFieldValue). A kept validator that cannot (one an older version
// stored) is to be dropped and the index asked for whole.
bool sendableIndexValidator(const IndexValidator& v);

}  // namespace lumbrel
