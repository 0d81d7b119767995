#include "http/resume.h"

#include <strings.h>

#include <limits>

#include "base/digits.h"
#include "base/field.h"
#include "http/decode.h"

namespace lumbrel {
namespace {

// Whether the body of a response with `headers` is content-encoded.
bool encoded(const HttpHeaders& headers) {
  return isEncoded(contentEncoding(headers));
}

// A strong entity tag: a quoted string without the weak prefix "W/".
bool strongETag(std::string_view tag) {
  return tag.size() >= 2 && tag.front() == '"' && tag.back() == '"';
}

// A decimal number without sign that fits in int64_t.
std::optional<int64_t> parseCount(std::string_view text) {
  auto n = parseDecimal(text, std::numeric_limits<int64_t>::max());
  if (!n) return std::nullopt;
  return static_cast<int64_t>(*n);
}

}  // namespace

std::optional<Validator> resumeValidator(const HttpHeaders& headers) {
  if (encoded(headers)) return std::nullopt;
  // A value that If-Range cannot carry back is no validator: the request
  // for the rest would fail before it is sent.
  if (auto tag = headerValue(headers, "ETag");
      tag && strongETag(*tag) && sendableFieldValue(*tag)) {
    return Validator{Validator::Kind::kETag, std::string(*tag)};
  }
  if (auto date = headerValue(headers, "Last-Modified");
      date && !date->empty() && sendableFieldValue(*date)) {
    return Validator{Validator::Kind::kLastModified, std::string(*date)};
  }
  return std::nullopt;
}

HttpHeaders rangeFields(int64_t offset, const Validator& v) {
  return {{"Range", "bytes=" + std::to_string(offset) + "-"},
          {"If-Range", v.value}};
}

std::optional<ContentRange> parseContentRange(std::string_view value) {
  constexpr std::string_view kUnit = "bytes ";
  if (value.size() < kUnit.size() ||
      strncasecmp(value.data(), kUnit.data(), kUnit.size()) != 0) {
    return std::nullopt;
  }
  value.remove_prefix(kUnit.size());
  size_t dash = value.find('-');
  size_t slash = value.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos ||
      dash > slash) {
    return std::nullopt;
  }
  auto first = parseCount(value.substr(0, dash));
  auto last = parseCount(value.substr(dash + 1, slash - dash - 1));
  if (!first || !last || *last < *first) return std::nullopt;
  ContentRange range{*first, *last, std::nullopt};
  std::string_view complete = value.substr(slash + 1);
  if (complete != "*") {
    range.complete = parseCount(complete);
    if (!range.complete || *range.complete <= *last) return std::nullopt;
  }
  return range;
}

bool continuesAt(const HttpHeaders& headers, int64_t offset,
                 const Validator& v) {
  if (encoded(headers)) return false;
  auto text = headerValue(headers, "Content-Range");
  if (!text) return false;
  auto range = parseContentRange(*text);
  if (!range || range->first != offset) return false;
  if (range->complete && range->last != *range->complete - 1) return false;
  auto same = headerValue(
      headers, v.kind == Validator::Kind::kETag ? "ETag" : "Last-Modified");
  return same && *same == v.value;
}

}  // namespace lumbrel
