/*
 * Pins the exact bytes that encodeIndex writes for small indexes, then feeds its output back
 * through parseIndex to show that nothing is lost. The byte comparisons fix layout and order,
 * while the round trips cover texts whose escaping would be tedious to spell out.
 */
#include "publish/index_json.h"

#include <gtest/gtest.h>

#include <string>

#include "base/io.h"
#include "index/parse.h"

namespace lumbrel {
namespace {

Index decode(const std::string& document) {
  StringReader reader(document);
  auto index = parseIndex(reader);
  // The streamed message is evaluated only when the expectation fails, so error() is not called on
  // an index that holds a value.
  EXPECT_TRUE(index.has_value()) << index.error().message() << "\n" << document;
  return index.value_or(Index{});
}

TEST(EncodeIndexTest, FixedLayoutSortedByName) {
  Index index;
  // Filled in reverse order, so the expected text shows sorting rather than insertion order.
  index.Programs["zz"] = {"d2", "b", true};
  index.Programs["aa"] = {"d1", "", false};
  index.Sections["b"] = "Bee";
  index.Sections["a"] = "Ay";
  EXPECT_EQ(encodeIndex(index),
            "{\n"
            "  \"Version\": 0,\n"
            "  \"Programs\": {\n"
            "    \"aa\": {\"SHA256\": \"d1\", \"Section\": \"\", \"Boring\": "
            "false},\n"
            "    \"zz\": {\"SHA256\": \"d2\", \"Section\": \"b\", \"Boring\": "
            "true}\n"
            "  },\n"
            "  \"Sections\": {\n"
            "    \"a\": \"Ay\",\n"
            "    \"b\": \"Bee\"\n"
            "  }\n"
            "}\n");
}

TEST(EncodeIndexTest, VersionAndDescriptionWhenGiven) {
  Index index;
  index.Programs["jq"] = {"d1", "", false, "1.7.1", "JSON \"processor\""};
  // An empty version drops the whole "Version" member, while the description after it is still
  // written.
  index.Programs["rg"] = {"d2", "", false, "", "grep"};
  EXPECT_EQ(encodeIndex(index),
            "{\n"
            "  \"Version\": 0,\n"
            "  \"Programs\": {\n"
            "    \"jq\": {\"SHA256\": \"d1\", \"Section\": \"\", \"Boring\": "
            "false, \"Version\": \"1.7.1\", \"Description\": \"JSON "
            "\\\"processor\\\"\"},\n"
            "    \"rg\": {\"SHA256\": \"d2\", \"Section\": \"\", \"Boring\": "
            "false, \"Description\": \"grep\"}\n"
            "  },\n"
            "  \"Sections\": {}\n"
            "}\n");
  EXPECT_EQ(decode(encodeIndex(index)), index);
}

TEST(EncodeIndexTest, EmptyIndexDecodes) {
  EXPECT_EQ(
      encodeIndex(Index{}),
      "{\n  \"Version\": 0,\n  \"Programs\": {},\n  \"Sections\": {}\n}\n");
  EXPECT_EQ(decode(encodeIndex(Index{})), Index{});
}

TEST(EncodeIndexTest, AwkwardTextsSurviveDecoding) {
  // The NUL text needs its length of 8, since conversion from the bare literal would stop after
  // "nul".
  const std::string texts[] = {
      "quote\"back\\slash",
      std::string("nul\0byte", 8),
      "controls\b\f\n\r\t\x01\x1f\x7f",
      "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
      "slash/</script>",
      "",
  };
  Index index;
  for (const std::string& text : texts) {
    // Each text serves as part of a name, as a digest and as a section, so escaping is tried for
    // keys and values alike.
    index.Programs["tool " + text] = {text, text, !text.empty()};
    index.Sections[text] = text + " title";
  }
  EXPECT_EQ(decode(encodeIndex(index)), index);
}

}  // namespace
}  // namespace lumbrel
