// The head of a response as it arrives: raw lines, one at a time, as the
// transfer engine receives them (status line, header fields, the empty
// line), taken apart here without anything of the engine. Every line comes
// from the server and is hostile: nothing here trusts its form or length
// beyond what the engine has bounded.
#pragma once

#include <string>
#include <string_view>

#include "http/message.h"

namespace lumbrel {

// The head of the last response received on a transfer.
struct ResponseHead {
  // The status line without its line ending ("HTTP/1.1 404 Not Found").
  std::string statusLine;
  // The value of the last Location field, "" without one.
  std::string location;
  // The header fields, names and values as received, values without
  // surrounding blanks and line endings, in their order.
  HttpHeaders headers;
  // Whether the empty line that ends a final (not informational) head has
  // arrived.
  bool done = false;
};

// Takes one raw line of a response's head, line ending included, into
// `head`: a line starting "HTTP/" begins a new head (after a redirect or an
// informational response); "NAME: VALUE" with a non-empty name adds a field;
// an empty line ends the head unless its status is informational (1xx but
// 101), whose final response follows. Anything else is ignored.
void takeHeadLine(ResponseHead& head, std::string_view line);

// The status code of a status line: the three digits after the version and
// its blanks, 0 when there are no three digits there.
int statusCodeOf(std::string_view statusLine);

// The status text of a status line: for HTTP/1.x and HTTP/0.x its code and
// reason phrase as received, each part that a terminal would not show as
// it is given as displayText gives it (quoted and escaped); for later
// versions, which send no phrase, and a line with nothing after the
// version, the standard phrase of its code (statusText).
std::string statusTextOf(std::string_view statusLine);

}  // namespace lumbrel
