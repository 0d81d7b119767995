/*
 * Tests the netrc parser and the answer parser on literal text, and the helper runner and the
 * store on real files and shell scripts in a temporary directory. The scripts play the helper:
 * they echo their input, fail in a chosen way or log their runs, so that the tests can check the
 * output, the error text and how often the helper was started. The word s3cret marks text that
 * must not turn up in an error message.
 */
#include "transport/credentials.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fakes.h"

namespace lumbrel {
namespace {

// Runs a table of netrc texts through netrcLookup. In the macdef case the macro's body holds an
// entry for the same host; as the first entry wins, "evil" would come back if the body were not
// skipped.
TEST(NetrcTest, Lookup) {
  struct Case {
    const char* name;
    const char* text;
    const char* host;
    // Login and password expected, or none when no entry applies. An entry that is there but cut
    // short is still found, with empty strings.
    std::optional<std::pair<std::string, std::string>> want;
  } cases[] = {
      {"one line",
       "machine h.example login u password p",
       "h.example",
       {{"u", "p"}}},
      {"over lines and tabs",
       "machine h.example\n\tlogin u\n\tpassword p\n",
       "h.example",
       {{"u", "p"}}},
      {"host in another case",
       "machine H.Example login u password p",
       "h.example",
       {{"u", "p"}}},
      {"another host", "machine other login u password p", "h.example",
       std::nullopt},
      {"the first entry of the host wins",
       "machine h login a password 1 machine h login b password 2",
       "h",
       {{"a", "1"}}},
      {"default when no machine matches",
       "machine other login u password p\ndefault login d password q",
       "h",
       {{"d", "q"}}},
      {"a machine before the default wins",
       "default login d password q machine h login u password p",
       "h",
       {{"u", "p"}}},
      {"account skipped",
       "machine h login u account a password p",
       "h",
       {{"u", "p"}}},
      {"quoted tokens",
       "machine h login \"a b\" password \"p\\\"q\\\\\"",
       "h",
       {{"a b", "p\"q\\"}}},
      {"macdef body skipped",
       "macdef init\nmachine h login evil password x\n\nmachine h login u "
       "password p",
       "h",
       {{"u", "p"}}},
      {"macdef to the end",
       "machine h login u password p\nmacdef m\nx y\n",
       "h",
       {{"u", "p"}}},
      {"password without login", "machine h password p", "h", {{"", "p"}}},
      {"cut short", "machine h login", "h", {{"", ""}}},
      {"empty", "", "h", std::nullopt},
      {"a host's name as a value is not an entry",
       "machine other login h password p", "h", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = netrcLookup(c.text, c.host);
    // Must be an ASSERT: it makes sure that `want` holds a value before the lines below read it.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (got) {
      EXPECT_EQ(got->login, c.want->first) << c.name;
      EXPECT_EQ(got->password, c.want->second) << c.name;
    }
  }
}

TEST(HelperAnswerTest, Parse) {
  // The member "expires" is there to show that members other than "headers" are ignored.
  auto fields = parseHelperAnswer(
      R"({"headers": {"Authorization": ["Bearer t"], "X-A": ["1", "2"]},)"
      R"( "expires": "2030-01-01T00:00:00Z"})");
  ASSERT_TRUE(fields) << fields.error().message();
  HttpHeaders want = {
      {"Authorization", "Bearer t"}, {"X-A", "1"}, {"X-A", "2"}};
  EXPECT_EQ(*fields, want);
  // A missing "headers" is a valid answer with no fields, not an error.
  auto none = parseHelperAnswer("{}");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // From top to bottom: text that is not JSON, a wrong type at each level from the document down
  // to the single value, a name with a space, and a value with a line break that would start a
  // second header line.
  const char* malformed[] = {
      "",
      "not json s3cret",
      "[]",
      R"({"headers": ["s3cret"]})",
      R"({"headers": {"Authorization": "Bearer s3cret"}})",
      R"({"headers": {"Authorization": [1]}})",
      R"({"headers": {"Bad Name": ["s3cret"]}})",
      R"({"headers": {"Authorization": ["s3cret\r\nX: y"]}})",
  };
  for (const char* answer : malformed) {
    auto got = parseHelperAnswer(answer);
    ASSERT_FALSE(got) << answer;
    EXPECT_EQ(got.error().message().find("s3cret"), std::string::npos);
  }
}

// A shell script at `path`, mode `mode`.
void script(const std::string& path, const std::string& body,
            mode_t mode = 0700) {
  // The mode is set by chmod afterwards, so the script ends up with exactly `mode`, whatever the
  // umask is.
  writeFile(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), mode);
}

TEST(CredentialHelperTest, Runs) {
  TempDir dir;
  const std::string helper = dir / "helper";
  // Echoes its argument and what it read.
  script(helper, "echo \"$1\"; cat\n");
  auto out = runCredentialHelper(helper, "{\"uri\": \"https://h/\"}",
                                 std::chrono::seconds(10), 1024);
  ASSERT_TRUE(out) << out.error().message();
  // "get" and its line end come from echo, the rest from cat, which shows that the request arrives
  // unchanged on standard input.
  EXPECT_EQ(*out, "get\n{\"uri\": \"https://h/\"}");
}

// Each case gives a script, its mode and a limit, and expects an error that names the helper. The
// hanging script uses exec so that sleep takes the shell's place and is itself the process killed
// at 200 ms. The one without execute permission passes the owner and mode checks and fails only at
// the exec, so its error comes back through the report pipe.
TEST(CredentialHelperTest, Failures) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string body;
    mode_t mode;
    std::chrono::milliseconds limit;
    // Only the start of the reason: the message may go on, as with the chmod advice for the
    // group-writable file.
    const char* want;
  } cases[] = {
      {"exit status", "echo s3cret; exit 3\n", 0700, std::chrono::seconds(10),
       "exited with status 3"},
      {"signal", "kill -9 $$\n", 0700, std::chrono::seconds(10),
       "killed by signal 9"},
      {"too long", "head -c 5000 /dev/zero\n", 0700, std::chrono::seconds(10),
       "its answer is longer than 1024 bytes"},
      {"hangs", "exec sleep 30\n", 0700, std::chrono::milliseconds(200),
       "no answer within 200ms; killed"},
      {"group-writable", "exit 0\n", 0770, std::chrono::seconds(10),
       "refused: writable by its group or others"},
      {"not executable", "exit 0\n", 0600, std::chrono::seconds(10),
       "cannot run it"},
  };
  int i = 0;
  for (const auto& c : cases) {
    // A new file for each case, h0, h1 and so on, so that no mode or body carries over.
    const std::string helper = dir / ("h" + std::to_string(i++));
    script(helper, c.body, c.mode);
    auto out = runCredentialHelper(helper, "{}", c.limit, 1024);
    ASSERT_FALSE(out) << c.name;
    const std::string message = out.error().message();
    EXPECT_NE(message.find("credential helper " + helper + ": " + c.want),
              std::string::npos)
        << c.name << ": " << message;
    EXPECT_EQ(message.find("s3cret"), std::string::npos) << c.name;
  }
  // Here opening the program already fails, before any child is started.
  auto missing =
      runCredentialHelper(dir / "missing", "{}", std::chrono::seconds(1), 1024);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("cannot run it"), std::string::npos);
}

// Three servers cover the three outcomes: a is found in the netrc file after the helper answered
// {}, b is answered by the helper, and c is known to neither.
TEST(CredentialStoreTest, HelperFirstThenNetrcPerServer) {
  TempDir dir;
  const std::string netrc = dir / "netrc";
  writeFile(netrc, "machine a login u password p\n");
  ::chmod(netrc.c_str(), 0600);
  const std::string helper = dir / "helper";
  // The script adds one line here per run, which makes the number of helper runs visible to the
  // test.
  const std::string calls = dir / "calls";
  // Answers for host b only; counts its runs.
  script(helper,
         "echo run >> " + calls +
             "\n"
             "if grep -q //b: ; then echo '{\"headers\": {\"Authorization\": "
             "[\"Bearer t\"]}}'; else echo '{}'; fi\n");
  CredentialStore store({.netrc = netrc,
                         .netrcShown = "NETRCFILE",
                         .helper = helper,
                         .helperLimit = std::chrono::seconds(10)});
  auto a = store.lookup("https", "a", "443", "https://a:443/x");
  ASSERT_TRUE(a) << a.error().message();
  ASSERT_TRUE((*a)->basic);
  EXPECT_EQ((*a)->basic->login, "u");
  EXPECT_EQ((*a)->source, "NETRCFILE");
  auto b = store.lookup("https", "b", "8443", "https://b:8443/x");
  ASSERT_TRUE(b);
  EXPECT_FALSE((*b)->basic);
  EXPECT_EQ((*b)->fields, (HttpHeaders{{"Authorization", "Bearer t"}}));
  EXPECT_EQ((*b)->source, "the credential helper " + helper);
  // Finding nothing is a success with an empty source; `searched` then tells where the store
  // looked.
  auto c = store.lookup("https", "c", "443", "https://c/x");
  ASSERT_TRUE(c);
  EXPECT_TRUE((*c)->source.empty());
  EXPECT_EQ((*c)->searched,
            "NETRCFILE or from the credential helper " + helper);
  // Once per server.
  ASSERT_TRUE(store.lookup("https", "a", "443", "https://a/y"));
  // Another path on a known server, so the kept answer is used.
  ASSERT_TRUE(store.lookup("https", "b", "8443", "https://b:8443/y"));
  // One run each for a, b and c; the repeated lookups of a and b added none.
  EXPECT_EQ(readFile(calls), "run\nrun\nrun\n");
}

// Mode 0620 lets the group write, which is enough for a refusal although the file holds an entry
// for the host. The lookup gives an error and does not go on as if there were no file.
TEST(CredentialStoreTest, NetrcOthersCanWriteIsRefused) {
  TempDir dir;
  const std::string netrc = dir / "netrc";
  writeFile(netrc, "machine a login u password s3cret\n");
  ::chmod(netrc.c_str(), 0620);
  CredentialStore store({.netrc = netrc, .netrcShown = "~/.netrc"});
  auto a = store.lookup("https", "a", "443", "https://a/");
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().message(),
            "refusing netrc file ~/.netrc: writable by its group or others "
            "(chmod 600 it)");
  // Giving a file to another user takes root's rights, so this part runs only as root.
  if (::geteuid() == 0) {
    ::chmod(netrc.c_str(), 0600);
    ASSERT_EQ(::chown(netrc.c_str(), 65534, 65534), 0);
    // A new store is needed, because the first one keeps its refusal and would not look at the
    // file again.
    CredentialStore foreign({.netrc = netrc, .netrcShown = "~/.netrc"});
    auto other = foreign.lookup("https", "a", "443", "https://a/");
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().message(),
              "refusing netrc file ~/.netrc: owned by another user");
  }
  // A path that does not exist is no error, unlike a refused file: the lookup succeeds without
  // credentials and the text names the missing file.
  CredentialStore missing({.netrc = dir / "none", .netrcShown = "~/.netrc"});
  auto none = missing.lookup("https", "a", "443", "https://a/");
  ASSERT_TRUE(none);
  EXPECT_EQ((*none)->searched,
            "~/.netrc (no such file), and no credential helper is set "
            "(LUMBREL_CREDENTIAL_HELPER)");
}

}  // namespace
}  // namespace lumbrel
