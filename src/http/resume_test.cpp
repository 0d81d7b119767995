#include "http/resume.h"

#include <gtest/gtest.h>

namespace lumbrel {
namespace {

using Kind = Validator::Kind;

TEST(ResumeValidatorTest, StrongETagElseLastModified) {
  const std::string date = "Tue, 15 Dec 2026 10:00:00 GMT";
  struct Case {
    const char* what;
    HttpHeaders headers;
    std::optional<Validator> want;
  } cases[] = {
      {"strong tag", {{"ETag", "\"abc\""}}, Validator{Kind::kETag, "\"abc\""}},
      {"tag before date",
       {{"Last-Modified", date}, {"etag", "\"abc\""}},
       Validator{Kind::kETag, "\"abc\""}},
      {"weak tag: the date",
       {{"ETag", "W/\"abc\""}, {"Last-Modified", date}},
       Validator{Kind::kLastModified, date}},
      {"weak tag alone", {{"ETag", "W/\"abc\""}}, std::nullopt},
      {"unquoted tag", {{"ETag", "abc"}}, std::nullopt},
      {"date alone",
       {{"Last-Modified", date}},
       Validator{Kind::kLastModified, date}},
      {"none", {{"Content-Length", "10"}}, std::nullopt},
      {"identity coding",
       {{"ETag", "\"abc\""}, {"Content-Encoding", "Identity"}},
       Validator{Kind::kETag, "\"abc\""}},
      {"encoded body",
       {{"ETag", "\"abc\""}, {"Content-Encoding", "gzip"}},
       std::nullopt},
      // Values that If-Range cannot carry back do not count.
      {"tag with a control character",
       {{"ETag",
         "\"a\x01"
         "c\""}},
       std::nullopt},
      {"tag with a control character: the date",
       {{"ETag",
         "\"a\x7f"
         "c\""},
        {"Last-Modified", date}},
       Validator{Kind::kLastModified, date}},
      {"date with a control character",
       {{"Last-Modified", date + "\x01"}},
       std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resumeValidator(c.headers), c.want) << c.what;
  }
}

TEST(ResumeValidatorTest, RangeFields) {
  EXPECT_EQ(rangeFields(4096, {Kind::kETag, "\"v1\""}),
            (HttpHeaders{{"Range", "bytes=4096-"}, {"If-Range", "\"v1\""}}));
}

TEST(ContentRangeTest, Parse) {
  struct Case {
    const char* text;
    std::optional<ContentRange> want;
  } cases[] = {
      {"bytes 100-199/200", ContentRange{100, 199, 200}},
      {"Bytes 0-0/1", ContentRange{0, 0, 1}},
      {"bytes 5-9/*", ContentRange{5, 9, std::nullopt}},
      {"bytes 9-5/20", std::nullopt},
      {"bytes 0-199/199", std::nullopt},
      {"bytes */200", std::nullopt},
      {"bytes 1-2", std::nullopt},
      {"bytes -1-2/3", std::nullopt},
      {"items 0-1/2", std::nullopt},
      {"bytes 0-99999999999999999999/1", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseContentRange(c.text), c.want) << c.text;
  }
}

TEST(ContentRangeTest, ContinuesAt) {
  const Validator tag{Kind::kETag, "\"v1\""};
  const Validator date{Kind::kLastModified, "Mon, 14 Dec 2026 09:00:00 GMT"};
  struct Case {
    const char* what;
    HttpHeaders headers;
    const Validator& v;
    bool want;
  } cases[] = {
      {"same tag, right start",
       {{"Content-Range", "bytes 100-999/1000"}, {"ETag", "\"v1\""}},
       tag,
       true},
      {"unknown length",
       {{"Content-Range", "bytes 100-999/*"}, {"ETag", "\"v1\""}},
       tag,
       true},
      {"other start",
       {{"Content-Range", "bytes 0-999/1000"}, {"ETag", "\"v1\""}},
       tag,
       false},
      {"not to the end",
       {{"Content-Range", "bytes 100-499/1000"}, {"ETag", "\"v1\""}},
       tag,
       false},
      {"changed tag",
       {{"Content-Range", "bytes 100-999/1000"}, {"ETag", "\"v2\""}},
       tag,
       false},
      {"no tag", {{"Content-Range", "bytes 100-999/1000"}}, tag, false},
      {"no range", {{"ETag", "\"v1\""}}, tag, false},
      {"same date",
       {{"Content-Range", "bytes 100-999/1000"},
        {"Last-Modified", "Mon, 14 Dec 2026 09:00:00 GMT"}},
       date,
       true},
      {"other date",
       {{"Content-Range", "bytes 100-999/1000"},
        {"Last-Modified", "Tue, 15 Dec 2026 09:00:00 GMT"}},
       date,
       false},
      {"encoded",
       {{"Content-Range", "bytes 100-999/1000"},
        {"ETag", "\"v1\""},
        {"Content-Encoding", "br"}},
       tag,
       false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(continuesAt(c.headers, 100, c.v), c.want) << c.what;
  }
}

}  // namespace
}  // namespace lumbrel
