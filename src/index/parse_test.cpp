/*
 * Runs parseIndex over tables of documents and compares the result with a hand-built Index, a part
 * of the error message, or the very Error expected. Documents come through a PieceReader that
 * hands out a set number of bytes at a time and can end in a given failure instead of a plain end.
 * Most tables are read at several piece sizes, so tokens, escapes and multi-byte characters get
 * split at buffer edges and the outcome must not change. The truncation and read failure tests cut
 * one full document at every byte, so kFullDoc and fullIndex() must be changed together.
 */
#include "index/parse.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakes.h"

namespace lumbrel {
namespace {

using namespace std::string_literals;

// Piece sizes every document is read with: whole, odd pieces, byte by byte.
const size_t kPieces[] = {SIZE_MAX, 7, 1};

// Version keeps its default, which has to equal 0 for the comparisons to hold, since parseIndex
// returns no index with another version.
Index makeIndex(std::map<std::string, Program> programs,
                std::map<std::string, std::string> sections = {}) {
  Index index;
  index.Programs = std::move(programs);
  index.Sections = std::move(sections);
  return index;
}

// A document exercising every field, escapes, multi-byte text, numbers and
// unknown members.
const std::string kFullDoc =
    R"({"Version":0,"Comment":"n\u00e9w \"x\"","Programs":{)"
    R"("tool":{"SHA256":"ab12","Section":"dev","Boring":false,"Size":1.5e3},)"
    R"("other":{"SHA256":"cd34","Section":"","Boring":true,"Tags":["a",{}]},)"
    "\"caf\xc3\xa9\":{\"Section\":\"\xe2\x82\xac \xf0\x9f\x98\x80\"}},"
    R"("Sections":{"dev":"Development \ud83d\ude00","":"Other"},)"
    R"("Extra":[null,true,false,-0.5e-3,{"Version":1}]})";

Index fullIndex() {
  return makeIndex(
      {{"tool", {"ab12", "dev", false}},
       {"other", {"cd34", "", true}},
       {"caf\xc3\xa9", {"", "\xe2\x82\xac \xf0\x9f\x98\x80", false}}},
      {{"dev", "Development \xf0\x9f\x98\x80"}, {"", "Other"}});
}

// One document that must decode; the name labels a failure, and the whole Index is compared, so a
// stray entry fails the row too.
struct GoodCase {
  const char* name;
  std::string doc;
  Index want;
};

TEST(ParseIndexTest, Decodes) {
  // Null has two meanings here: for a map, a program entry or a section title it stores an empty
  // value, while for a field inside a program it keeps the earlier one. In the row of repeated
  // members, the second "programs" adds to the first: a stays, c is new, and b is replaced whole,
  // losing SHA256 "2" and gaining section "s". A Version of 1 followed by 0 passes because the
  // version is judged after the parse. The long s literals are split after \xbf since the e that
  // follows would be read as another hex digit.
  const GoodCase cases[] = {
      {"empty object", "{}", Index{}},
      {"white space around", " \n\t\r{ } ", Index{}},
      {"full document", kFullDoc, fullIndex()},
      {"names folded",
       R"({"version":0,"PROGRAMS":{"a":{"sha256":"x","SECTION":"s",)"
       R"("bOrInG":true}},"sections":{"s":"T"}})",
       makeIndex({{"a", {"x", "s", true}}}, {{"s", "T"}})},
      {"long s folds to s",
       "{\"\xc5\xbf"
       "ections\":{\"k\":\"v\"},\"Programs\":{\"a\":{\"\xc5\xbf"
       "ha256\":\"x\",\"\\u017fection\":\"y\"}}}",
       makeIndex({{"a", {"x", "y", false}}}, {{"k", "v"}})},
      {"other letters do not fold",
       R"({"Versi\u00f6n":1,"Programs\u0000":{"a":{}},"Sha-256":1})", Index{}},
      {"escaped names",
       R"({"\u0056ersion":0,"Pro\u0067rams":{"a\nb":{"SHA256":"\u0041"}}})",
       makeIndex({{"a\nb", {"A", "", false}}})},
      {"unknown members at every level",
       R"({"X":{"a":[1,{"b":null}],"Programs":{"z":{}}},"Programs":{"a":{)"
       R"("Extra":[[],{}],"SHA256":"x","More":{"SHA256":"no"}}},)"
       R"("Sections":{},"Y":[{"Version":5}],"Z":"s","W":-12.5e-400})",
       makeIndex({{"a", {"x", "", false}}})},
      {"trailing object", R"({"Version":0} {"Version":1})", Index{}},
      {"trailing junk", "{}]]]\xff\x00garbage"s, Index{}},
      {"trailing NUL", "{}\0"s, Index{}},
      {"version null", R"({"Version":null})", Index{}},
      {"version minus zero", R"({"Version":-0})", Index{}},
      {"later version wins", R"({"Version":1,"version":0})", Index{}},
      {"programs null empties", R"({"Programs":{"a":{}},"Programs":null})",
       Index{}},
      {"sections null empties", R"({"Sections":{"a":"b"},"Sections":null})",
       Index{}},
      {"null program entry stored empty", R"({"Programs":{"a":null,"b":{}}})",
       makeIndex({{"a", {}}, {"b", {}}})},
      {"null field keeps earlier value",
       R"({"Programs":{"a":{"SHA256":"x","sha256":null,"Boring":true,)"
       R"("Boring":null,"Section":null}}})",
       makeIndex({{"a", {"x", "", true}}})},
      {"null section title stored empty", R"({"Sections":{"a":"b","a":null}})",
       makeIndex({}, {{"a", ""}})},
      {"repeated members merge",
       R"({"Programs":{"a":{"SHA256":"1"},"b":{"SHA256":"2"}},)"
       R"("Sections":{"x":"X","y":"Y"},)"
       R"("programs":{"b":{"Section":"s"},"c":{}},"Sections":{"y":"Y2"}})",
       makeIndex({{"a", {"1", "", false}}, {"b", {"", "s", false}}, {"c", {}}},
                 {{"x", "X"}, {"y", "Y2"}})},
      {"repeated program replaced whole",
       R"({"Programs":{"a":{"SHA256":"1","Boring":true},"a":{"Section":"s"}}})",
       makeIndex({{"a", {"", "s", false}}})},
      {"deep nesting in unknown member",
       "{\"x\":" + std::string(5000, '[') + std::string(5000, ']') + "}",
       Index{}},
  };
  // The nesting row opens 5001 containers, the object and 5000 arrays, which is under the limit of
  // 10000 although all the arrays are skipped. The trailing rows pass because the parse stops at
  // the end of the first value.
  for (const auto& c : cases) {
    for (size_t piece : kPieces) {
      // Reading uses the reader up, so each piece size needs a new one.
      PieceReader r(c.doc, piece);
      auto got = parseIndex(r);
      ASSERT_TRUE(got) << c.name << " piece " << piece << ": "
                       << got.error().message();
      EXPECT_EQ(*got, c.want) << c.name << " piece " << piece;
    }
  }
}

// A program's version and description are kept when within their bounds;
// a value out of them, or of another type, is dropped and the entry kept.
TEST(ParseIndexTest, VersionAndDescriptionBounds) {
  // One set of members for a single program, with the version and description that must remain; an
  // empty expectation stands for both absent and dropped.
  struct TextCase {
    const char* name;
    std::string members;  // inside the program object, after "SHA256"
    std::string version, description;
  };
  // Each pair straddles a bound: 64 bytes of version and 200 of description are kept, one byte
  // more is dropped.
  const std::string v64(64, '7'), v65(65, '7');
  const std::string d200(200, 'd'), d201(201, 'd');
  // 198 bytes and a two-byte character: 200 bytes.
  const std::string d200utf8 = std::string(198, 'd') + "\u00e9";
  const TextCase cases[] = {
      {"both", R"("Version":"1.7.1","Description":"JSON processor")", "1.7.1",
       "JSON processor"},
      {"names folded", R"("VERSION":"2","description":"x")", "2", "x"},
      {"none", "", "", ""},
      {"version of 64 bytes", "\"Version\":\"" + v64 + "\"", v64, ""},
      {"version of 65 bytes", "\"Version\":\"" + v65 + "\"", "", ""},
      {"version with a blank", R"("Version":"1 2")", "", ""},
      {"version with a newline", R"("Version":"1\n2","Description":"d")", "",
       "d"},
      {"version with escape", R"("Version":"\u001b[31m")", "", ""},
      {"version with DEL", R"("Version":"1\u007f")", "", ""},
      {"version not ASCII", R"("Version":"v\u00e9")", "", ""},
      {"version a number", R"("Version":1.5)", "", ""},
      {"version an object", R"("Version":{"a":1},"Description":"d")", "", "d"},
      {"version null keeps", R"("Version":"1","Version":null)", "1", ""},
      {"bad later version drops", R"("Version":"1","Version":"a\tb")", "", ""},
      {"later version wins", R"("Version":"1","version":"2")", "2", ""},
      {"description of 200 bytes", "\"Description\":\"" + d200 + "\"", "",
       d200},
      {"description of 200 bytes of UTF-8",
       "\"Description\":\"" + d200utf8 + "\"", "",
       std::string(198, 'd') + "\xc3\xa9"},
      {"description of 201 bytes", "\"Description\":\"" + d201 + "\"", "", ""},
      {"description with a newline", R"("Description":"a\nb","Version":"3")",
       "3", ""},
      {"description with C1 control", R"("Description":"a\u009bb")", "", ""},
      {"description with a tab", R"("Description":"a\tb")", "", ""},
      {"description an array", R"("Description":["x"])", "", ""},
      {"description true", R"("Description":true)", "", ""},
      {"description with blanks and quotes", R"("Description":"a \"b\" c")", "",
       "a \"b\" c"},
  };
  for (const auto& c : cases) {
    // The comma is added only when there are members, as a trailing one would be a syntax error.
    // The row with folded names becomes
    // {"Programs":{"t":{"SHA256":"ab","VERSION":"2","description":"x"}}}.
    std::string doc = R"({"Programs":{"t":{"SHA256":"ab")" +
                      (c.members.empty() ? "" : "," + c.members) + "}}}";
    Program want;
    want.SHA256 = "ab";
    want.Version = c.version;
    want.Description = c.description;
    for (size_t piece : kPieces) {
      PieceReader r(doc, piece);
      auto got = parseIndex(r);
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      // Comparing the whole map shows that the entry itself survives, digest included, when its
      // version or description is dropped.
      EXPECT_EQ(got->Programs, (std::map<std::string, Program>{{"t", want}}))
          << c.name << " piece " << piece;
    }
  }
}

// One document that must be refused for what it says, not for ending early.
struct BadCase {
  const char* name;
  std::string doc;
  std::string want;  // a part of the error message
};

TEST(ParseIndexTest, Fails) {
  // Errors have a precedence: a syntax error beats a type error noted earlier, and a type error
  // beats an unknown version, so Version 2 with Sections 5 reports Index.Sections. Among type
  // errors the first is kept. 9223372036854775807 still fits int64 and is refused as an unknown
  // version; one more is a type error, as are 0.0 and 0E0, which have a fraction or an exponent.
  // The s suffix keeps the bytes after a NUL in the string. UTF-8 is checked even in skipped
  // values.
  const BadCase cases[] = {
      {"version 1", R"({"Version":1})", "unknown index version 1"},
      {"version -1", R"({"Version":-1})", "unknown index version -1"},
      {"version max", R"({"Version":9223372036854775807})",
       "unknown index version 9223372036854775807"},
      {"version min", R"({"Version":-9223372036854775808})",
       "unknown index version -9223372036854775808"},
      {"version fraction", R"({"Version":0.0})",
       "cannot decode number 0.0 into field Index.Version of type int64"},
      {"version string", R"({"Version":"0"})",
       "cannot decode string into field Index.Version"},
      {"version exponent", R"({"Version":1e0})",
       "number 1e0 into field Index.Version"},
      {"version zero exponent", R"({"Version":0E0})", "Index.Version"},
      {"version above range", R"({"Version":9223372036854775808})",
       "number 9223372036854775808 into field Index.Version"},
      {"version below range", R"({"Version":-9223372036854775809})",
       "Index.Version"},
      {"version huge", R"({"Version":)" + std::string(30, '9') + "}",
       "Index.Version"},
      {"version bool", R"({"Version":false})", "bool into field Index.Version"},
      {"version object", R"({"Version":{"a":1}})",
       "object into field Index.Version"},
      {"programs array", R"({"Programs":[{"SHA256":"x"}]})",
       "array into field Index.Programs"},
      {"programs string", R"({"Programs":"x"})",
       "string into field Index.Programs"},
      {"program entry string", R"({"Programs":{"a":"x"}})",
       "string into field Index.Programs of type Program"},
      {"sha256 number", R"({"Programs":{"a":{"SHA256":5}}})",
       "number 5 into field Program.SHA256"},
      {"section bool", R"({"Programs":{"a":{"Section":true}}})",
       "bool into field Program.Section"},
      {"boring string", R"({"Programs":{"a":{"Boring":"true"}}})",
       "string into field Program.Boring of type bool"},
      {"boring number", R"({"Programs":{"a":{"Boring":1}}})", "Program.Boring"},
      {"sections array", R"({"Sections":[]})",
       "array into field Index.Sections"},
      {"section title number", R"({"Sections":{"a":1}})",
       "number 1 into field Index.Sections of type string"},
      {"top array", "[]", "array into value of type Index"},
      {"top string", R"("x")", "string into value of type Index"},
      {"top number", "0", "number 0 into value of type Index"},
      {"top bool", "true", "bool into value of type Index"},
      {"top null", "null", "index document is null"},
      {"top null padded", " null {}", "index document is null"},
      {"first type error wins",
       R"({"Programs":{"a":{"Boring":"yes","SHA256":5}},"Version":"1"})",
       "Program.Boring"},
      {"type error before bad version", R"({"Version":2,"Sections":5})",
       "Index.Sections"},
      {"syntax error after type error",
       R"({"Programs":{"a":{"Boring":"yes"}},"x":tru})", "syntax error"},
      {"syntax error after bad version", R"({"Version":1,,})", "syntax error"},
      {"bad name", "{x}", "syntax error at offset 1"},
      {"missing colon", R"({"a" 1})", "syntax error"},
      {"trailing comma", R"({"a":[1,]})", "syntax error"},
      {"bad literal", R"({"a":nul})", "syntax error"},
      {"leading zero", R"({"Version":01})", "syntax error"},
      {"NaN", R"({"a":NaN})", "syntax error"},
      {"NUL between tokens", "{\"Version\"\0:0}"s, "syntax error"},
      {"NUL in string", "{\"a\":\"b\0c\"}"s, "syntax error"},
      {"NUL in literal", "{\"a\":tr\0e}"s, "syntax error"},
      {"NUL in number", "{\"a\":1.\0}"s, "syntax error"},
      {"NUL at start", "\0{}"s, "syntax error"},
      {"NUL after white space", " \0"s, "syntax error"},
      {"control character in string", "{\"a\":\"\n\"}", "syntax error"},
      {"invalid UTF-8", "{\"a\":\"\xff\"}", "syntax error"},
      {"invalid UTF-8 in name", "{\"\xc3\x28\":1}", "syntax error"},
      {"overlong UTF-8 in skipped value", "{\"x\":[\"\xc0\xaf\"]}",
       "invalid UTF-8"},
      {"surrogate in UTF-8", "{\"a\":\"\xed\xa0\x80\"}", "invalid UTF-8"},
      {"beyond U+10FFFF", "{\"a\":\"\xf4\x90\x80\x80\"}", "invalid UTF-8"},
      {"truncated UTF-8 sequence", "{\"a\":\"xxxxxxxxxx\xe2\x82\"}",
       "invalid UTF-8"},
      {"lone low surrogate escape", R"({"a":"\udc00"})", "syntax error"},
      {"byte-order mark", "\xef\xbb\xbf{}", "syntax error"},
      {"bad escape", R"({"a":"\q"})", "syntax error"},
      {"lone surrogate", R"({"a":"\ud800x"})", "syntax error"},
      {"too deep", std::string(20000, '[') + std::string(20000, ']'),
       "nesting depth"},
      {"too deep in member", "{\"x\":" + std::string(20000, '[') + "}",
       "nesting depth"},
  };
  // In the nesting rows the 10001st open container stops the parse, well before the text runs out.
  // The row without closing brackets therefore reports the depth and not an unexpected end.
  for (const auto& c : cases) {
    // The offset 1 expected for "{x}" must hold at each piece size. Byte by byte, the x sits at
    // position 0 of the buffer, and the offset comes out right only because the bytes of earlier
    // pieces are added.
    for (size_t piece : kPieces) {
      PieceReader r(c.doc, piece);
      auto got = parseIndex(r);
      ASSERT_FALSE(got) << c.name << " piece " << piece;
      EXPECT_NE(got.error().message().find(c.want), std::string::npos)
          << c.name << " piece " << piece << ": " << got.error().message();
      // The parser sees '\0' both for a NUL byte and for the end of the stream. If the two were
      // confused, the NUL rows would come back as one of these end errors.
      EXPECT_FALSE(is(got.error(), errEOF()) ||
                   is(got.error(), errUnexpectedEOF()))
          << c.name;
    }
  }
}

TEST(ParseIndexTest, EmptyStreamIsEOF) {
  // The parser calls each of these an empty document, and parseIndex turns that into errEOF() only
  // because the stream has really ended; a blank followed by a NUL byte is a syntax error instead.
  for (std::string doc : {"", " ", " \n\t\r  \n"}) {
    for (size_t piece : kPieces) {
      PieceReader r(doc, piece);
      auto got = parseIndex(r);
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), errEOF()) << got.error().message();
    }
  }
}

// Every proper prefix of a document ends inside its value.
TEST(ParseIndexTest, TruncatedIsUnexpectedEOF) {
  const std::string doc = "  " + kFullDoc;
  // The loop stops short of doc.size(), since the full document would decode.
  for (size_t cut = 0; cut < doc.size(); ++cut) {
    for (size_t piece : kPieces) {
      PieceReader r(doc.substr(0, cut), piece);
      auto got = parseIndex(r);
      ASSERT_FALSE(got) << "cut " << cut;
      // The two blanks put in front make cuts 0, 1 and 2 leave nothing but white space, which is
      // errEOF(). Cut 3 includes the opening brace, so from there on the value has begun. Cuts
      // inside a multi-byte character also count as an early end, because a string's UTF-8 is
      // checked once the string is complete.
      EXPECT_EQ(got.error(), cut <= 2 ? errEOF() : errUnexpectedEOF())
          << "cut " << cut << " piece " << piece << ": "
          << got.error().message();
    }
  }
  // Each text but the first stops inside a token or container: after a sign, a decimal point or an
  // exponent mark, halfway through an escape, or after two of the three bytes of a character.
  for (std::string doc :
       {"1", "-", "1.", "1e", "1e+", "t", "nul", "\"ab", "\"\\", "\"\\u00",
        "\"\xe2\x82", "[", "[1", "[1,", "{\"a\"", "{\"a\":"}) {
    PieceReader r(doc, 1);
    auto got = parseIndex(r);
    ASSERT_FALSE(got) << doc;
    // A complete top-level number is decoded (and refused as no object).
    if (doc == "1") continue;
    EXPECT_EQ(got.error(), errUnexpectedEOF())
        << doc << ": " << got.error().message();
  }
}

// A read failure comes back as the very error the stream reported, wherever
// the stream fails before the value is complete.
TEST(ParseIndexTest, ReadFailureUnchanged) {
  // Compared as an Error value below, so wrapping it or adding context to its message in
  // parseIndex could break callers that test for their own error.
  const Error failure = makeError("connection reset");
  const std::string doc = "  " + kFullDoc;
  // To the parser a failed read looks like the end of the input. Cuts 0 to 2 would give errEOF()
  // if parseIndex did not look at the read error before the parser's verdict.
  for (size_t cut = 0; cut < doc.size(); ++cut) {
    for (size_t piece : kPieces) {
      PieceReader r(doc.substr(0, cut), piece, failure);
      auto got = parseIndex(r);
      ASSERT_FALSE(got) << "cut " << cut;
      EXPECT_EQ(got.error(), failure) << "cut " << cut << " piece " << piece;
    }
  }
  // A number needs the byte after it.
  PieceReader number("0", 1, failure);
  // With a plain end after the 0, the number would be complete and refused as a type error. Here
  // the look at the next byte fails first, and that failure is what must come back.
  auto got = parseIndex(number);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), failure);
}

// Nothing past the end of the first value is read.
TEST(ParseIndexTest, ReadsNoFurtherThanTheValue) {
  // Any read beyond the value would surface this error, as read failures take precedence over a
  // finished parse.
  const Error failure = makeError("must not be read");
  struct Case {
    std::string doc;
    size_t consumed;  // bytes of doc up to the end of the value
  };
  // In the second row two bytes of white space and the 13 of {"Version":0} make 15; the xyz after
  // them must stay unread.
  const Case cases[] = {
      {"{} {\"Version\":1}", 2},
      {" \n{\"Version\":0}xyz", 15},
      {kFullDoc + "\n" + kFullDoc, kFullDoc.size()},
  };
  for (const auto& c : cases) {
    // Pieces of one byte make served() exact. A larger piece could carry bytes from beyond the
    // value into the buffer, and the count would include them.
    PieceReader r(c.doc, 1, failure);
    auto got = parseIndex(r);
    ASSERT_TRUE(got) << c.doc << ": " << got.error().message();
    EXPECT_EQ(r.served(), c.consumed) << c.doc;
  }
  // The stream fails right after the value: never asked again.
  PieceReader r(kFullDoc, SIZE_MAX, failure);
  // The document fits the buffer and arrives in one read, so a second read, even one made just to
  // look for the end, would return the failure.
  auto got = parseIndex(r);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, fullIndex());
}

// A document much larger than any internal buffer, with strings crossing
// every boundary.
TEST(ParseIndexTest, LargeDocument) {
  std::string doc = R"({"Programs":{)";
  Index want;
  for (int i = 0; i < 3000; ++i) {
    // The run of 0 to 36 n's varies the entry length, so buffer edges fall in different parts of
    // the entries. The names are also not in sorted order: tool-10 with its n's sorts before
    // tool-2nn, so adding entries at the end of the map cannot be relied on.
    std::string name = "tool-" + std::to_string(i) + std::string(i % 37, 'n');
    std::string digest(64, static_cast<char>('a' + i % 6));
    if (i) doc += ',';
    // For i = 3 this adds "tool-3nnn":{"SHA256":"ddd...","Section":"s3","Boring":true}, with 64
    // d's in the digest.
    doc += "\"" + name + R"(":{"SHA256":")" + digest + R"(","Section":"s)" +
           std::to_string(i % 50) + R"(","Boring":)" +
           (i % 3 ? "false" : "true") + "}";
    want.Programs[name] = {digest, "s" + std::to_string(i % 50), i % 3 == 0};
  }
  // At 200000 bytes this one string is longer than three 64 KiB buffers, so it has to be put
  // together across several refills.
  doc += R"(},"Sections":{"big":")" + std::string(200000, 'x') + R"("}})";
  want.Sections["big"] = std::string(200000, 'x');
  // With SIZE_MAX the buffer size sets the length of each read. 4093 is odd, so its piece edges
  // drift against any power-of-two boundary.
  for (size_t piece : {size_t{SIZE_MAX}, size_t{4093}, size_t{1}}) {
    PieceReader r(doc, piece);
    auto got = parseIndex(r);
    ASSERT_TRUE(got) << got.error().message();
    // A plain truth check, so a mismatch does not print both large indexes.
    EXPECT_TRUE(*got == want) << "piece " << piece;
  }
}

}  // namespace
}  // namespace lumbrel
