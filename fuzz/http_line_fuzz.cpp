// Fuzz target for the raw lines of a response's head as the transfer engine
// receives them (http/response_head.h): status lines, header fields and the
// empty line that ends a head, in any order and form. The input is a run of
// lines, each with its line ending, as they would arrive on one transfer
// (redirects and informational responses included); the head taken from
// them keeps what the engine relies on.
#include <stddef.h>
#include <stdint.h>
#include <strings.h>

#include <string>
#include <string_view>

#include "http/response_head.h"
#include "property.h"

namespace {

using namespace lumbrel;

bool blank(char c) { return c == ' ' || c == '\t'; }
bool lineEnd(char c) { return c == '\r' || c == '\n'; }

void checkHead(const ResponseHead& head) {
  PROPERTY(head.statusLine.empty() || !lineEnd(head.statusLine.back()));
  std::string location;
  for (const auto& [name, value] : head.headers) {
    PROPERTY(!name.empty() && name.find(':') == std::string::npos);
    PROPERTY(value.empty() || (!blank(value.front()) && !blank(value.back()) &&
                               !lineEnd(value.back())));
    if (strcasecmp(name.c_str(), "location") == 0) location = value;
  }
  // The redirect target is the last Location field's.
  PROPERTY(head.location == location);

  int code = statusCodeOf(head.statusLine);
  PROPERTY(code >= 0 && code <= 999);
  if (head.done) PROPERTY(code < 100 || code >= 200 || code == 101);
  // What messages and the status line show of it never drives a terminal.
  std::string text = statusTextOf(head.statusLine);
  PROPERTY(!text.empty());
  for (unsigned char c : text) PROPERTY(c >= 0x20 && c != 0x7f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  ResponseHead head;
  while (!text.empty()) {
    size_t end = text.find('\n');
    size_t len = end == std::string_view::npos ? text.size() : end + 1;
    std::string_view line = text.substr(0, len);
    text.remove_prefix(len);
    takeHeadLine(head, line);
    if (line.starts_with("HTTP/")) {
      // A status line begins a new head.
      PROPERTY(head.headers.empty() && head.location.empty() && !head.done);
    }
    checkHead(head);
  }
  return 0;
}
