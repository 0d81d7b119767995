/*
 * Pins down which header values of an index response are kept as its validator, and which
 * validators a request can carry. One test runs a table through keptIndexValidator, comparing both
 * parts of the result; the other asks sendableIndexValidator directly. The table's dates are set
 * against a single modification time, so that only their distance from it decides.
 */
#include "fetch/index_validator.h"

#include <gtest/gtest.h>

namespace lumbrel {
namespace {

TEST(IndexValidatorTest, KeptOnlyWhenItTellsChangesApart) {
  const std::string modified = "Tue, 15 Dec 2026 10:00:00 GMT";
  const std::string sameSecond = modified;
  // 59 seconds after the modification: one short of kValidatorSettleTime, so tag and date are both
  // dropped.
  const std::string soon = "Tue, 15 Dec 2026 10:00:59 GMT";
  // Exactly 60 seconds after it. The code refuses only a smaller difference, so this is the first
  // response date with which the pair is kept.
  const std::string later = "Tue, 15 Dec 2026 10:01:00 GMT";
  // The difference is negative here, -60 seconds, and so fails the same comparison without a check
  // of its own.
  const std::string earlier = "Tue, 15 Dec 2026 09:59:00 GMT";
  const std::string nginxTag = "\"6942a0a0-1f4\"";
  struct Case {
    const char* what;
    // An empty string stands for a field that the response lacks.
    std::string etag, lastModified, date;
    // With std::nullopt nothing may be kept, not even the one field that would pass alone.
    std::optional<IndexValidator> want;
  } cases[] = {
      {"nothing", "", "", later, std::nullopt},
      {"date and tag, a minute old", nginxTag, modified, later,
       IndexValidator{nginxTag, modified}},
      {"date alone, a minute old", "", modified, later,
       IndexValidator{"", modified}},
      {"obsolete date forms", "", "Tuesday, 15-Dec-26 10:00:00 GMT",
       "Tue Dec 15 10:01:00 2026",
       IndexValidator{"", "Tuesday, 15-Dec-26 10:00:00 GMT"}},
      {"weak tag with an old date", "W/\"x\"", modified, later,
       IndexValidator{"W/\"x\"", modified}},
      {"modified in the second of the response", nginxTag, sameSecond,
       sameSecond, std::nullopt},
      {"date alone, same second", "", modified, sameSecond, std::nullopt},
      {"under a minute old", nginxTag, modified, soon, std::nullopt},
      {"modified after the response", nginxTag, modified, earlier,
       std::nullopt},
      {"no response date", nginxTag, modified, "", std::nullopt},
      {"date alone, no response date", "", modified, "", std::nullopt},
      {"response date that does not parse", nginxTag, modified, "yesterday",
       std::nullopt},
      {"modification date that does not parse", nginxTag, "recently", later,
       std::nullopt},
      {"strong tag alone", "\"sha-1\"", "", "",
       IndexValidator{"\"sha-1\"", ""}},
      {"strong tag alone, with a date", "\"sha-1\"", "", later,
       IndexValidator{"\"sha-1\"", ""}},
      {"weak tag alone", "W/\"sha-1\"", "", later, std::nullopt},
      // A value that a request cannot carry back: nothing is kept.
      {"strong tag with a control character", "\"a\x01z\"", "", later,
       std::nullopt},
      {"tag with a control character and a date", "\"a\x7fz\"", modified, later,
       std::nullopt},
      {"date with a control character", nginxTag, modified + "\x1b", later,
       std::nullopt},
      {"tag with a tab", "\"a\tz\"", "", later, IndexValidator{"\"a\tz\"", ""}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(keptIndexValidator(c.etag, c.lastModified, c.date), c.want)
        << c.what;
  }
}

TEST(IndexValidatorTest, SendableOnlyWithoutControlCharacters) {
  const std::string date = "Tue, 15 Dec 2026 10:00:00 GMT";
  EXPECT_TRUE(sendableIndexValidator({"\"e1\"", date}));
  // An empty tag does not count against the validator, since a date may be kept alone.
  EXPECT_TRUE(sendableIndexValidator({"", date}));
  // One bad part is enough: the date beside it could be sent.
  EXPECT_FALSE(sendableIndexValidator({"\"e\x01\"", date}));
  EXPECT_FALSE(sendableIndexValidator({"", date + "\x01"}));
  // A line break inside a value would end the header line early in a request.
  EXPECT_FALSE(sendableIndexValidator({"\"e\r\n\"", ""}));
}

}  // namespace
}  // namespace lumbrel
