/*
 * Tests the choice of trust store without touching the real environment or file system, by passing
 * sets of paths in place of the file checks, and then the text of the error for an empty choice.
 */
#include "transport/trust.h"

#include <gtest/gtest.h>

#include <set>

namespace lumbrel {
namespace {

TEST(TrustStoreTest, Choice) {
  // The first, second and last entries of kTrustBundles. With only fedora and last present, the
  // search misses debian, stops at fedora and does not reach last.
  const std::string debian = "/etc/ssl/certs/ca-certificates.crt";
  const std::string fedora = "/etc/pki/tls/certs/ca-bundle.crt";
  const std::string last = "/etc/pki/tls/cacert.pem";
  struct Case {
    const char* name;
    std::string certFile, certDir;
    // Kept apart so that a path can exist as the wrong type: debian listed under dirs must not be
    // taken as a bundle.
    std::set<std::string> files, dirs;
    TrustStore want;
  } cases[] = {
      {"environment first",
       "/my/ca.pem",
       "",
       {debian},
       {kTrustDir},
       {"/my/ca.pem", ""}},
      {"either variable",
       "",
       "/my/certs",
       {debian},
       {kTrustDir},
       {"", "/my/certs"}},
      {"both variables", "/f", "/d", {}, {}, {"/f", "/d"}},
      {"first bundle present",
       "",
       "",
       {fedora, last},
       {kTrustDir},
       {fedora, kTrustDir}},
      {"last bundle", "", "", {last}, {}, {last, ""}},
      {"a directory named like a bundle", "", "", {}, {debian}, {"", ""}},
      {"the directory alone", "", "", {}, {kTrustDir}, {"", kTrustDir}},
      {"nothing", "", "", {}, {}, {"", ""}},
  };
  for (const Case& c : cases) {
    TrustStore got = chooseTrustStore(
        c.certFile, c.certDir,
        [&](const std::string& p) { return c.files.contains(p); },
        [&](const std::string& p) { return c.dirs.contains(p); });
    EXPECT_EQ(got.file, c.want.file) << c.name;
    EXPECT_EQ(got.dir, c.want.dir) << c.name;
    EXPECT_EQ(got.empty(), c.want.file.empty() && c.want.dir.empty()) << c.name;
  }
}

TEST(TrustStoreTest, ErrorNamesTheVariable) {
  std::string text = noTrustStoreError().message();
  // Checks for fragments only, so the wording around them may change.
  EXPECT_NE(text.find("SSL_CERT_FILE"), std::string::npos) << text;
  EXPECT_NE(text.find(kTrustBundles[0]), std::string::npos) << text;
}

}  // namespace
}  // namespace lumbrel
