#include "http/response_head.h"

#include <strings.h>

#include "base/digits.h"
#include "base/quote.h"
#include "http/http_status.h"

namespace lumbrel {

void takeHeadLine(ResponseHead& head, std::string_view line) {
  size_t colon = line.find(':');
  if (line.starts_with("HTTP/")) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
      line.remove_suffix(1);
    }
    head.statusLine = std::string(line);
    head.location.clear();
    head.headers.clear();
    head.done = false;
  } else if (colon != std::string_view::npos && colon > 0) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
      value.remove_prefix(1);
    }
    while (!value.empty() && (value.back() == '\n' || value.back() == '\r' ||
                              value.back() == ' ' || value.back() == '\t')) {
      value.remove_suffix(1);
    }
    std::string name(line.substr(0, colon));
    if (strcasecmp(name.c_str(), "location") == 0) {
      head.location = std::string(value);
    }
    head.headers.emplace_back(std::move(name), std::string(value));
  } else if (line == "\r\n" || line == "\n") {
    // The end of a header block. Informational responses are followed by
    // the real one.
    int code = statusCodeOf(head.statusLine);
    if (code < 100 || code >= 200 || code == 101) head.done = true;
  }
}

int statusCodeOf(std::string_view statusLine) {
  // "HTTP/1.1 404 Not Found": the three digits after the version.
  size_t sp = statusLine.find(' ');
  if (sp == std::string_view::npos) return 0;
  size_t i = statusLine.find_first_not_of(' ', sp);
  if (i == std::string_view::npos) return 0;
  std::string_view digits = statusLine.substr(i, 3);
  auto code = digits.size() == 3 ? parseDecimal(digits) : std::nullopt;
  return code ? static_cast<int>(*code) : 0;
}

std::string statusTextOf(std::string_view statusLine) {
  int code = statusCodeOf(statusLine);
  if (statusLine.starts_with("HTTP/1.") || statusLine.starts_with("HTTP/0.")) {
    size_t sp = statusLine.find(' ');
    size_t i = statusLine.find_first_not_of(' ', sp);
    if (i != std::string_view::npos) {
      // The reason phrase is the server's own text and goes into messages,
      // the status line and the trace: escaped here, once, when it holds
      // anything a terminal would act on.
      std::string_view rest = statusLine.substr(i);
      size_t end = rest.find(' ');
      if (end == std::string_view::npos) return displayText(rest);
      return displayText(rest.substr(0, end)) + " " +
             displayText(rest.substr(end + 1));
    }
  }
  // Later versions have no reason phrase.
  return statusText(code);
}

}  // namespace lumbrel
