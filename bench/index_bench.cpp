// Decoding speed of a program index of 10,000 programs and 50 sections.
#include <benchmark/benchmark.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "index/parse.h"

namespace lumbrel {
namespace {

constexpr int kPrograms = 10000;
constexpr int kSections = 50;

// A Reader over text that is not copied.
class ViewReader : public Reader {
 public:
  // The text must outlive the reader, since only the view is kept.
  explicit ViewReader(std::string_view data) : data_(data) {}
  Result<size_t> read(char* buf, size_t len) override {
    size_t n = std::min(len, data_.size());
    memcpy(buf, data_.data(), n);
    data_.remove_prefix(n);
    // Zero once the view is used up, which marks the end of the stream: with 10 bytes left and a
    // len of 4, the calls return 4, 4, 2 and 0.
    return n;
  }

 private:
  std::string_view data_;
};

std::string hexDigest(int i) {
  static const char kHex[] = "0123456789abcdef";
  std::string d(64, '0');
  // The i + 1 keeps the seed from being zero, which both steps below would leave at zero, giving
  // 64 equal digits. The same i gives the same digest on each run.
  uint64_t x = 0x9e3779b97f4a7c15ULL * static_cast<uint64_t>(i + 1);
  for (char& c : d) {
    x ^= x >> 29;
    x *= 0xbf58476d1ce4e5b9ULL;
    // The top four bits, 0 to 15, pick the digit.
    c = kHex[x >> 60];
  }
  return d;
}

// The index document; `indent` lays it out one member per line.
std::string makeDocument(bool indent) {
  const std::string nl = indent ? "\n" : "";
  const std::string in1 = indent ? "  " : "", in2 = indent ? "    " : "",
                    in3 = indent ? "      " : "", sp = indent ? " " : "";
  std::string doc = "{" + nl + in1 + "\"Version\":" + sp + "0," + nl + in1 +
                    "\"Programs\":" + sp + "{" + nl;
  // Names in byte order, as a server writing a sorted mapping lists them.
  std::vector<std::string> names;
  for (int i = 0; i < kPrograms; ++i)
    names.push_back("tool-" + std::to_string(i));
  // Byte order is not numeric order: tool-10 sorts before tool-2, so names[2] is tool-10, while
  // digest and section go by position.
  std::sort(names.begin(), names.end());
  for (int i = 0; i < kPrograms; ++i) {
    doc += in2 + "\"" + names[i] + "\":" + sp + "{" + nl;
    doc += in3 + "\"SHA256\":" + sp + "\"" + hexDigest(i) + "\"," + nl;
    doc += in3 + "\"Section\":" + sp + "\"section-" +
           std::to_string(i % kSections) + "\"";
    // True for 1,429 programs (0, 7, up to 9996). The comma comes first because the Section member
    // is written without one.
    if (i % 7 == 0) doc += "," + nl + in3 + "\"Boring\":" + sp + "true";
    doc += nl + in2 + "}" + (i + 1 < kPrograms ? "," : "") + nl;
  }
  doc += in1 + "}," + nl + in1 + "\"Sections\":" + sp + "{" + nl;
  for (int s = 0; s < kSections; ++s) {
    doc += in2 + "\"section-" + std::to_string(s) + "\":" + sp +
           "\"Tools of section " + std::to_string(s) + "\"" +
           (s + 1 < kSections ? "," : "") + nl;
  }
  doc += in1 + "}" + nl + "}" + nl;
  return doc;
}

void BM_ParseIndex(benchmark::State& state) {
  const std::string doc = makeDocument(state.range(0) != 0);
  for (auto _ : state) {
    // A new reader for each iteration, because parsing uses up the view.
    ViewReader r(doc);
    auto index = parseIndex(r);
    if (!index || index->Programs.size() != kPrograms ||
        index->Sections.size() != kSections) {
      // This does not leave the loop by itself, hence the break.
      state.SkipWithError("decoding failed");
      break;
    }
    benchmark::DoNotOptimize(index);
  }
  // The total over the iterations, which the rate counter divides by the elapsed time.
  const double bytes =
      static_cast<double>(doc.size()) * static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["doc_bytes"] = static_cast<double>(doc.size());
  state.counters["MB/s"] =
      benchmark::Counter(bytes / 1e6, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ParseIndex)
    ->ArgName("indented")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace lumbrel

BENCHMARK_MAIN();
