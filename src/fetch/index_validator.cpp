#include "fetch/index_validator.h"

#include <string>

#include "base/field.h"
#include "http/http_date.h"

namespace lumbrel {

std::optional<IndexValidator> keptIndexValidator(std::string_view etag,
                                                 std::string_view lastModified,
                                                 std::string_view date) {
  // A value that a request cannot carry back would make every conditional
  // request fail before it is sent; a server that sends one is not asked
  // conditionally at all.
  if (!sendableFieldValue(etag) || !sendableFieldValue(lastModified)) {
    return std::nullopt;
  }
  if (lastModified.empty()) {
    // Nothing tells how the tag was made, but a strong tag promises to
    // change with any byte of the body; a weak one promises only an
    // equivalent body, too little for the exact bytes of an index.
    if (etag.empty() || etag.starts_with("W/")) return std::nullopt;
    return IndexValidator{std::string(etag), ""};
  }
  // A modification date counts whole seconds: an index replaced again
  // within the second it names keeps it, and an ETag made from the file's
  // time and size, as static file servers make it, keeps its tag as well
  // (an index for another digest has the same size). Such a date, and any
  // tag sent with it, is kept only when the server's own clock says that
  // second was well over when it answered; without its Date nothing does.
  auto modified = parseHTTPDate(lastModified);
  auto answered = parseHTTPDate(date);
  if (!modified || !answered || *answered - *modified < kValidatorSettleTime) {
    return std::nullopt;
  }
  return IndexValidator{std::string(etag), std::string(lastModified)};
}

bool sendableIndexValidator(const IndexValidator& v) {
  return sendableFieldValue(v.etag) && sendableFieldValue(v.lastModified);
}

}  // namespace lumbrel
