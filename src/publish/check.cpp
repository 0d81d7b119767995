/*
 * Walks a served tree over HTTP and gathers what is wrong with it in one report, going on after a
 * fault. The index of each platform is downloaded first, and the tools they list fill a map from
 * digest to tool names, so that content shared by several tools or platforms is checked once. The
 * content files are then checked from that map: by HEAD, or in deep mode by downloading and
 * hashing them and their compressed copies. A Checker sends these requests under one retry policy
 * and writes its faults into the report that checkServed returns.
 */
#include "publish/check.h"

#include <map>
#include <memory>
#include <set>
#include <utility>

#include "base/duration.h"
#include "base/io.h"
#include "base/layout.h"
#include "base/sha256.h"
#include "base/utc_time.h"
#include "cache/mem_cache.h"
#include "fetch/download_run.h"
#include "fetch/fetch.h"
#include "fetch/index_download.h"
#include "http/decode.h"
#include "http/http_status.h"
#include "http/url.h"
#include "retry/retry.h"

namespace lumbrel {
namespace {

// The body of a response, for a decoding reader that wants to own its
// source while the response stays the caller's.
class BorrowedReader : public Reader {
 public:
  // The source is held by reference, so it must outlive this reader; digestOf closes the response
  // only after hashing.
  explicit BorrowedReader(Reader& source) : source_(source) {}
  Result<size_t> read(char* buf, size_t len) override {
    return source_.read(buf, len);
  }

 private:
  Reader& source_;
};

// The copies a tree may hold beside a file, with the coding of each.
constexpr std::pair<const char*, const char*> kCopies[] = {{".gz", "gzip"},
                                                           {".br", "br"}};

class Checker {
 public:
  // Options and report are kept by reference and must outlive the checker.
  Checker(std::string base, const CheckOptions& options, CheckReport& report,
          retry::Policy policy)
      : base_(std::move(base)),
        options_(options),
        report_(report),
        policy_(std::move(policy)) {}

  void fault(const std::string& line) { report_.faults.push_back(line); }

  // Sends a HEAD or GET (uncompressed) of the tree's `rel` with the
  // retries of a download: the response, whatever its status, or the
  // error that ended the run.
  Result<std::unique_ptr<HttpResponse>> request(bool head,
                                                const std::string& rel) {
    const std::string url = base_ + "/" + rel;
    auto [response, err] =
        retry::Do1(retry::rootScope(), policy_,
                   [&](const retry::Scope& scope)
                       -> Result<std::unique_ptr<HttpResponse>> {
                     auto sent = head ? sendHead(url, scope)
                                      : sendGet(url, {}, false, scope);
                     if (!sent) return sent;
                     const int code = (*sent)->statusCode();
                     // What a server says of a passing trouble is asked again.
                     if (code == 408 || code == 429 || code >= 500) {
                       // The error is made from the response, so this comes before the close.
                       Error unexpected = httpUnexpected(**sent);
                       (*sent)->close();
                       return std::unexpected(unexpected);
                     }
                     // Other statuses, 404 among them, count as an answer and are left to the
                     // caller to judge.
                     return sent;
                   });
    if (err) return std::unexpected(err);
    return std::move(response);
  }

  // The digest of the bytes served at `rel` (decoded by `coding` unless
  // empty), or none when the server answers 404; faults go to the report,
  // named by `what`.
  std::optional<std::string> digestOf(const std::string& rel,
                                      const char* coding, bool& absent) {
    // Lets the caller tell a 404, which is not reported here, from the other empty results, whose
    // fault is already in the report.
    absent = false;
    auto response = request(false, rel);
    if (!response) {
      fault(rel + ": " + response.error().message());
      return std::nullopt;
    }
    HttpResponse& r = **response;
    if (r.statusCode() == 404) {
      r.close();
      absent = true;
      return std::nullopt;
    }
    if (r.statusCode() != 200) {
      fault(rel + ": " + httpUnexpected(r).message());
      r.close();
      return std::nullopt;
    }
    // Holds an error until one of the two branches below replaces it.
    Result<std::string> digest = std::unexpected(Error());
    if (*coding != '\0') {
      auto decoded =
          newDecodingReader(coding, std::make_unique<BorrowedReader>(r.body()),
                            base_ + "/" + rel);
      digest = sha256Of(*decoded);
    } else {
      digest = sha256Of(r.body());
    }
    // Hashing reads the body, so the response stays open until the digest is there.
    r.close();
    if (!digest) {
      fault(rel + ": " + digest.error().message());
      return std::nullopt;
    }
    return *digest;
  }

  // Checks the compressed copies of `rel`, whose bytes have `digest`.
  void checkCopies(const std::string& rel, const std::string& digest) {
    for (const auto& [suffix, coding] : kCopies) {
      bool absent = false;
      auto got = digestOf(rel + suffix, coding, absent);
      // Copies are optional, so a 404 is neither counted nor a fault. A copy that does not
      // download or decode is counted, but digestOf has already reported it, so only a differing
      // digest adds a line below.
      if (absent) continue;
      ++report_.copies;
      if (got && *got != digest) {
        fault(rel + suffix + ": decodes to bytes of digest " + *got +
              ", not those of " + rel + " (" + digest + ")");
      }
    }
  }

  // Checks the content file of `digest`, which `names` name.
  void checkContent(const std::string& digest, const std::string& names) {
    const std::string rel = contentRelPath(digest);
    ++report_.contents;
    if (options_.deep) {
      bool absent = false;
      auto got = digestOf(rel, "", absent);
      if (absent) {
        fault(rel + ": not there (404), named by " + names);
      } else if (got && *got != digest) {
        fault(rel + ": its bytes have digest " + *got +
              " (damaged or cut short), named by " + names);
      }
      // Copies are held against the digest that the index names, not the one just computed, so a
      // good copy beside a damaged file is not blamed. When the file gave no digest at all, its
      // copies are skipped.
      if (got) checkCopies(rel, digest);
      return;
    }
    auto response = request(true, rel);
    if (!response) {
      fault(rel + ": " + response.error().message());
      return;
    }
    HttpResponse& r = **response;
    const int code = r.statusCode();
    const std::optional<int64_t> length = r.contentLength();
    r.close();
    if (code == 404) {
      fault(rel + ": not there (404), named by " + names);
    } else if (code != 200) {
      fault(rel + ": HEAD answered " + std::to_string(code) + ", named by " +
            names);
    } else if (!length) {
      // HEAD brings no body, so the length is the only sign here that the file has content.
      fault(rel + ": HEAD gives no length, named by " + names);
    } else if (*length == 0) {
      fault(rel + ": empty, named by " + names);
    }
  }

 private:
  std::string base_;
  const CheckOptions& options_;
  CheckReport& report_;
  retry::Policy policy_;
};

}  // namespace

CheckReport checkServed(const std::string& baseURL,
                        const CheckOptions& options) {
  CheckReport report;
  report.url = trimBaseURL(baseURL);
  auto policy = runPolicy();
  // Without a policy nothing can be requested, so the report ends with this one fault and no
  // platforms.
  if (!policy) {
    report.faults.push_back(policy.error().message());
    return report;
  }
  Checker checker(report.url, options, report, *policy);
  // Digest to the tools that name it ("jq (linux-amd64)").
  std::map<std::string, std::string> named;
  // Read once, so that all signatures are measured against the same moment.
  const int64_t now = signatureClock();
  for (const Platform& platform : kPlatforms) {
    CheckedPlatform checked;
    checked.name = platform.name;
    // A new cache for each platform, so that the signature line read from it below belongs to this
    // platform's index.
    auto memory = newMemCache();
    // The one server that was given: no mirror stands in for it.
    HostList host(report.url);
    auto index =
        downloadPlatformIndexWith(host, *memory, platform.name, options.keys);
    if (!index) {
      // A 404 means that the platform is not published, which is no fault by itself. In either
      // case it enters the report with present false, and the loop goes on.
      if (!hasStatus(index.error(), 404)) {
        report.faults.push_back(index.error().message());
      }
      report.platforms.push_back(checked);
      continue;
    }
    checked.present = true;
    checked.tools = (*index)->Programs.size();
    const std::string rel = indexRelPath(platform.name);
    if (!options.keys.empty() && memory->indexSigned) {
      const SignatureLine& line = *memory->indexSigned;
      checked.verified = true;
      checked.signedAt = line.signedAt;
      checked.expires = line.expires;
      // With the default of 7 days (604800 seconds), a signature with 6 days left (518400) is
      // warned about, and one with exactly 7 days is not.
      if (line.expires && *line.expires - now < options.warnExpiry.count()) {
        report.warnings.push_back(
            signatureRelPath(platform.name) + ": the signature expires at " +
            formatUtcTime(*line.expires) + ", within " +
            formatDuration(options.warnExpiry) + " (--warn-expiry)");
      }
    }
    for (const auto& [name, program] : (*index)->Programs) {
      // A digest seen for the first time starts with an empty text; later tools are joined by
      // commas, as in "jq (linux-amd64), jq (linux-arm64)".
      std::string& names = named[program.SHA256];
      names += (names.empty() ? "" : ", ") + name + " (" + platform.name + ")";
    }
    if (options.deep) {
      bool absent = false;
      // No digest of the index is recorded here to compare with, so the bytes just served set the
      // one that its copies must decode to.
      if (auto digest = checker.digestOf(rel, "", absent)) {
        checker.checkCopies(rel, *digest);
      }
    }
    report.platforms.push_back(checked);
  }
  bool any = false;
  for (const CheckedPlatform& platform : report.platforms) {
    any = any || platform.present;
  }
  // Added only when nothing else was reported: any other failure to fetch an index has left a line
  // that says more.
  if (!any && report.faults.empty()) {
    report.faults.push_back("no platform's index is served at " +
                            redactURL(report.url) + " (404 for each)");
  }
  // Runs after all platforms are read, so that a fault can list every tool that names the content.
  for (const auto& [digest, names] : named) {
    checker.checkContent(digest, names);
  }
  return report;
}

}  // namespace lumbrel
