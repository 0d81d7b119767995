#include "index/parse.h"

#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <charconv>
#include <memory>
#include <string>
#include <string_view>

#include "base/settings.h"
#include "base/utf8.h"
#include "index/program_text.h"

// The largest index document accepted unless the build says otherwise.
#ifndef LUMBREL_INDEX_MAX_BYTES
#define LUMBREL_INDEX_MAX_BYTES (64u << 20)
#endif

namespace lumbrel {
namespace {

// Bytes pulled from the stream at a time.
constexpr size_t kBufferSize = 64 * 1024;
// Deeper nesting than this is refused, which bounds the parser's memory.
constexpr int kMaxDepth = 10000;
// Longest number text quoted in a type error.
constexpr size_t kMaxQuotedNumber = 32;

// A RapidJSON input stream over a Reader, pulled in pieces of at most
// `bufferSize` bytes. RapidJSON takes '\0' for the end of the input; a NUL
// byte of the text is told apart from the end by atEnd().
class ReaderStream {
 public:
  using Ch = char;

  ReaderStream(Reader& reader, size_t bufferSize)
      : reader_(reader),
        bufferSize_(bufferSize),
        buf_(std::make_unique_for_overwrite<char[]>(bufferSize)),
        cur_(buf_.get()),
        end_(buf_.get()) {}

  Ch Peek() {
    if (cur_ == end_ && !fill()) return '\0';
    return *cur_;
  }
  Ch Take() {
    if (cur_ == end_ && !fill()) return '\0';
    return *cur_++;
  }
  size_t Tell() const { return base_ + static_cast<size_t>(cur_ - buf_.get()); }

  // Output is never used: the parse is not in place.
  Ch* PutBegin() { return nullptr; }
  void Put(Ch) {}
  void Flush() {}
  size_t PutEnd(Ch*) { return 0; }

  // Whether the stream has ended (or failed) and every byte was taken.
  bool atEnd() const { return ended_; }
  // The stream's read failure, if one ended it.
  const Error& readError() const { return err_; }

 private:
  // Pulls the next piece; false once the stream has ended or failed.
  bool fill() {
    if (ended_) return false;
    base_ += static_cast<size_t>(end_ - buf_.get());
    cur_ = end_ = buf_.get();
    auto n = reader_.read(buf_.get(), bufferSize_);
    if (!n) {
      err_ = n.error();
      ended_ = true;
      return false;
    }
    if (*n == 0) {
      ended_ = true;
      return false;
    }
    end_ = buf_.get() + *n;
    return true;
  }

  Reader& reader_;
  size_t bufferSize_;
  std::unique_ptr<char[]> buf_;
  const char* cur_;
  const char* end_;
  size_t base_ = 0;  // stream offset of buf_[0]
  bool ended_ = false;
  Error err_;
};

// Whether `name` equals `field`, given in lower case ASCII, under simple
// Unicode case folding. Besides ASCII letters only U+017F (long s, folds to
// "s") and U+212A (Kelvin sign, folds to "k") fold to ASCII letters.
bool foldEquals(std::string_view name, std::string_view field) {
  size_t j = 0;
  const size_t n = name.size();
  for (size_t i = 0; i < n; ++j) {
    if (j >= field.size()) return false;
    auto c = static_cast<unsigned char>(name[i]);
    char folded;
    if (c < 0x80) {
      folded = static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
      i += 1;
    } else if (c == 0xC5 && i + 1 < n &&
               static_cast<unsigned char>(name[i + 1]) == 0xBF) {
      folded = 's';
      i += 2;
    } else if (c == 0xE2 && i + 2 < n &&
               static_cast<unsigned char>(name[i + 1]) == 0x84 &&
               static_cast<unsigned char>(name[i + 2]) == 0xAA) {
      folded = 'k';
      i += 3;
    } else {
      return false;
    }
    if (field[j] != folded) return false;
  }
  return j == field.size();
}

// The SAX handler that stores the document into an Index. Containers that
// nothing is stored from are skipped by counting their depth, without
// building anything.
class IndexHandler {
 public:
  using Ch = char;
  using SizeType = rapidjson::SizeType;

  Index& index() { return index_; }
  // Why the handler stopped the parse.
  const char* stopReason() const { return stop_; }
  const Error& typeError() const { return typeErr_; }
  bool nullDocument() const { return null_; }

  bool Null() {
    if (skip_ > 0) return true;
    switch (want_) {
      case Want::Root:
        null_ = true;
        break;
      case Want::Programs:
        index_.Programs.clear();
        break;
      case Want::Sections:
        index_.Sections.clear();
        break;
      case Want::ProgramEntry:
        programEntry() = Program{};
        break;
      case Want::SectionEntry:
        sectionEntry().clear();
        break;
      default:
        // Every other field keeps its value, a version and a description
        // too.
        break;
    }
    return true;
  }

  bool Bool(bool b) {
    if (skip_ > 0 || anyType()) return dropText();
    if (want_ == Want::Boring) {
      prog_->Boring = b;
      return true;
    }
    mismatch("bool", {});
    return true;
  }

  bool RawNumber(const Ch* str, SizeType len, bool) {
    if (skip_ > 0 || anyType()) return dropText();
    std::string_view text(str, len);
    if (want_ == Want::Version) {
      int64_t v = 0;
      // The parser has checked the grammar; an integer has neither fraction
      // nor exponent, and from_chars refuses one out of range.
      bool integer = text.find_first_of(".eE") == std::string_view::npos;
      auto [end, ec] = std::from_chars(text.data(), text.data() + len, v);
      if (integer && ec == std::errc() && end == text.data() + len) {
        index_.Version = v;
        return true;
      }
    }
    mismatch("number", text);
    return true;
  }

  bool String(const Ch* str, SizeType len, bool) {
    if (!isValidUtf8({str, len})) return badText();
    if (skip_ > 0 || want_ == Want::Ignore) return true;
    std::string_view text(str, len);
    switch (want_) {
      case Want::ProgramVersion:
        // A value out of bounds is dropped, not the entry: the digest is
        // what runs, and launchers that know no versions take the entry
        // as it is.
        prog_->Version.assign(versionProblem(text) ? std::string_view() : text);
        break;
      case Want::Description:
        prog_->Description.assign(descriptionProblem(text) ? std::string_view()
                                                           : text);
        break;
      case Want::SHA256:
        prog_->SHA256.assign(str, len);
        break;
      case Want::Section:
        prog_->Section.assign(str, len);
        break;
      case Want::SectionEntry:
        sectionEntry().assign(str, len);
        break;
      default:
        mismatch("string", {});
        break;
    }
    return true;
  }

  bool StartObject() {
    if (++depth_ > kMaxDepth) return tooDeep();
    if (skip_ > 0) {
      ++skip_;
      return true;
    }
    switch (want_) {
      case Want::Root:
        in_[top_++] = In::Index;
        break;
      case Want::Programs:
        // A repeated "Programs" adds to the entries of the earlier one.
        in_[top_++] = In::Programs;
        break;
      case Want::Sections:
        in_[top_++] = In::Sections;
        break;
      case Want::ProgramEntry:
        prog_ = &programEntry();
        *prog_ = Program{};
        in_[top_++] = In::Program;
        break;
      default:
        if (!anyType()) mismatch("object", {});
        dropText();
        skip_ = 1;
        break;
    }
    return true;
  }

  bool Key(const Ch* str, SizeType len, bool) {
    if (!isValidUtf8({str, len})) return badText();
    if (skip_ > 0) return true;
    std::string_view name(str, len);
    switch (in_[top_ - 1]) {
      case In::Index:
        if (foldEquals(name, "version")) {
          want_ = Want::Version;
        } else if (foldEquals(name, "programs")) {
          want_ = Want::Programs;
        } else if (foldEquals(name, "sections")) {
          want_ = Want::Sections;
        } else {
          want_ = Want::Ignore;
        }
        break;
      case In::Programs:
        key_.assign(str, len);
        want_ = Want::ProgramEntry;
        break;
      case In::Program:
        if (foldEquals(name, "sha256")) {
          want_ = Want::SHA256;
        } else if (foldEquals(name, "section")) {
          want_ = Want::Section;
        } else if (foldEquals(name, "boring")) {
          want_ = Want::Boring;
        } else if (foldEquals(name, "version")) {
          want_ = Want::ProgramVersion;
        } else if (foldEquals(name, "description")) {
          want_ = Want::Description;
        } else {
          want_ = Want::Ignore;
        }
        break;
      case In::Sections:
        key_.assign(str, len);
        want_ = Want::SectionEntry;
        break;
    }
    return true;
  }

  bool EndObject(SizeType) {
    --depth_;
    if (skip_ > 0) {
      --skip_;
      return true;
    }
    --top_;
    return true;
  }

  bool StartArray() {
    if (++depth_ > kMaxDepth) return tooDeep();
    if (skip_ > 0) {
      ++skip_;
      return true;
    }
    if (!anyType()) mismatch("array", {});
    dropText();
    skip_ = 1;
    return true;
  }

  bool EndArray(SizeType) {
    --depth_;
    --skip_;  // arrays are always skipped
    return true;
  }

  // Numbers arrive as text (RawNumber); these are never called.
  bool Int(int) { return true; }
  bool Uint(unsigned) { return true; }
  bool Int64(int64_t) { return true; }
  bool Uint64(uint64_t) { return true; }
  bool Double(double) { return true; }

 private:
  // What the next value is stored into.
  enum class Want {
    Root,
    Ignore,
    Version,
    Programs,
    Sections,
    ProgramEntry,
    SectionEntry,
    SHA256,
    Section,
    Boring,
    // A program's version and description: a value of another type than
    // string empties the field and is no type error (launchers that know
    // no versions read such a document).
    ProgramVersion,
    Description,
  };
  // The kinds of object that values are stored from.
  enum class In { Index, Programs, Program, Sections };

  // The entries named by the current key, created when new. Documents
  // usually list names in order, so the end is tried first.
  Program& programEntry() {
    auto& programs = index_.Programs;
    return programs.try_emplace(programs.end(), std::move(key_))->second;
  }
  std::string& sectionEntry() {
    auto& sections = index_.Sections;
    return sections.try_emplace(sections.end(), std::move(key_))->second;
  }

  // Whether the value to come may be of any JSON type: an unknown member's,
  // or a version's or description's (which only a string fills).
  bool anyType() const {
    return want_ == Want::Ignore || want_ == Want::ProgramVersion ||
           want_ == Want::Description;
  }

  // Empties the version or description that a value of another type than
  // string was given for (a later member replaces an earlier one); true.
  bool dropText() {
    if (skip_ > 0) return true;
    if (want_ == Want::ProgramVersion) prog_->Version.clear();
    if (want_ == Want::Description) prog_->Description.clear();
    return true;
  }

  bool badText() {
    stop_ = "invalid UTF-8 in string";
    return false;
  }
  bool tooDeep() {
    stop_ = "exceeded maximum nesting depth";
    return false;
  }

  // Notes a value of the wrong JSON type for the current field; the first
  // one is kept. `number` is the text of a number value.
  void mismatch(const char* kind, std::string_view number) {
    if (typeErr_) return;
    std::string value = kind;
    if (!number.empty()) {
      value += ' ';
      if (number.size() > kMaxQuotedNumber) {
        value.append(number.substr(0, kMaxQuotedNumber));
        value += "...";
      } else {
        value.append(number);
      }
    }
    const char* target = "value of type Index";
    switch (want_) {
      case Want::Version:
        target = "field Index.Version of type int64";
        break;
      case Want::Programs:
        target = "field Index.Programs of type map[string]Program";
        break;
      case Want::Sections:
        target = "field Index.Sections of type map[string]string";
        break;
      case Want::ProgramEntry:
        target = "field Index.Programs of type Program";
        break;
      case Want::SectionEntry:
        target = "field Index.Sections of type string";
        break;
      case Want::SHA256:
        target = "field Program.SHA256 of type string";
        break;
      case Want::Section:
        target = "field Program.Section of type string";
        break;
      case Want::Boring:
        target = "field Program.Boring of type bool";
        break;
      default:
        break;
    }
    typeErr_ = makeError("json: cannot decode " + value + " into " + target);
  }

  Index index_;
  Want want_ = Want::Root;
  // The objects being stored from, innermost last; nesting is at most
  // index, "Programs", program.
  In in_[3] = {};
  int top_ = 0;
  int skip_ = 0;             // depth inside a skipped container; 0 when storing
  int depth_ = 0;            // nesting depth of the whole document
  std::string key_;          // name of the current mapping entry
  Program* prog_ = nullptr;  // program being stored into
  bool null_ = false;
  const char* stop_ = "";
  Error typeErr_;
};

Error syntaxError(rapidjson::ParseErrorCode code, size_t offset,
                  const char* stopReason) {
  std::string reason;
  if (code == rapidjson::kParseErrorTermination) {
    reason = stopReason;
  } else {
    reason = rapidjson::GetParseError_En(code);
    if (!reason.empty() && reason.back() == '.') reason.pop_back();
    if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') {
      reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
    }
  }
  return makeError("json: syntax error at offset " + std::to_string(offset) +
                   ": " + reason);
}

}  // namespace

Result<Index> parseIndex(Reader& stream, size_t expectedBytes) {
  // Numbers come as text so that an integer is told from a fraction or an
  // exponent exactly. The handler checks the UTF-8 of every string, which is
  // faster than the parser's check byte by byte.
  constexpr unsigned kFlags = rapidjson::kParseIterativeFlag |
                              rapidjson::kParseStopWhenDoneFlag |
                              rapidjson::kParseNumbersAsStringsFlag;
  // A small document is taken in one piece, with room to see its end: a
  // buffer no larger than it needs to be touches no more memory than that.
  const size_t bufferSize = expectedBytes > 0 && expectedBytes < kBufferSize
                                ? expectedBytes + 1
                                : kBufferSize;
  ReaderStream in(stream, bufferSize);
  IndexHandler handler;
  rapidjson::Reader parser;
  rapidjson::ParseResult parsed = parser.Parse<kFlags>(in, handler);

  // The parser only looks past its data when it needs more to go on, so a
  // read failure always comes before anything it could have concluded.
  if (in.readError()) return std::unexpected(in.readError());
  if (parsed.IsError()) {
    if (in.atEnd()) {
      if (parsed.Code() == rapidjson::kParseErrorDocumentEmpty) {
        return std::unexpected(errEOF());
      }
      return std::unexpected(errUnexpectedEOF());
    }
    return std::unexpected(
        syntaxError(parsed.Code(), parsed.Offset(), handler.stopReason()));
  }
  if (handler.typeError()) return std::unexpected(handler.typeError());
  if (handler.nullDocument()) {
    return std::unexpected(makeError("index document is null"));
  }
  if (handler.index().Version != 0) {
    return std::unexpected(makeError("unknown index version " +
                                     std::to_string(handler.index().Version)));
  }
  return std::move(handler.index());
}

}  // namespace lumbrel

namespace lumbrel {

size_t indexMaxBytes() {
  if (auto bytes = settings::testCount("LUMBREL_TEST_INDEX_MAX_BYTES")) {
    return static_cast<size_t>(*bytes);
  }
  return LUMBREL_INDEX_MAX_BYTES;
}

}  // namespace lumbrel
