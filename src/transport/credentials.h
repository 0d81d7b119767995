// Credentials for private servers, from the two sources that other tools
// read as well: a netrc file (login and password, sent as HTTP basic
// authentication) and a credential helper program (header fields, in the
// protocol that build tools use: "PROGRAM get" reads {"uri": URL} and
// answers {"headers": {NAME: [VALUE, ...]}}).
//
// Nothing is read until a request needs it: the store looks the
// credentials of a server (scheme, host and port) up on its first request
// and keeps the answer, so that each source is consulted at most once per
// server and run. The helper's answer wins for the servers it answers;
// otherwise the netrc file's entry for the host applies. A netrc file or a
// helper that another user could have written is refused. No message
// carries a secret.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "http/message.h"

namespace lumbrel {

// A login and password from a netrc file.
struct NetrcLogin {
  std::string login;
  std::string password;
};

// The entry of the netrc text `text` for `host`: the first "machine" entry
// named `host` (ASCII case-insensitively), else the "default" entry; none
// when neither exists. Tokens are separated by blanks, tabs and line ends;
// a token that starts with a double quote runs to the next unescaped one,
// with "\" escaping the next character. "account" values and the bodies of
// "macdef" (up to the next empty line) are skipped.
std::optional<NetrcLogin> netrcLookup(std::string_view text,
                                      std::string_view host);

// The header fields of a credential helper's answer: the lists of strings
// in the object "headers" (none when it is missing), each string a field of
// that name, in order. An error, which never quotes the answer, when the
// answer is not such a JSON object or holds a field that cannot be sent.
Result<HttpHeaders> parseHelperAnswer(std::string_view answer);

// Runs the executable `program` (looked up in PATH when it holds no "/")
// as `program get`, without a shell, with `request` on its standard input
// and standard error shared with this process; returns what it wrote to
// standard output. Fails, naming the program but never quoting its output,
// when it cannot be run, another user could have written it (owned by
// another user than the caller and root, or writable by its group or
// others), it exits with another status than 0 or by a signal, it writes
// more than `maxBytes`, or it has not ended within `limit` (it is killed
// then).
Result<std::string> runCredentialHelper(const std::string& program,
                                        std::string_view request,
                                        std::chrono::milliseconds limit,
                                        size_t maxBytes);

// Where the store finds credentials.
struct CredentialSources {
  // The netrc file and how messages name it ("~/.netrc"); none: no file.
  std::optional<std::string> netrc = std::nullopt;
  std::string netrcShown = "";
  // The credential helper; none: no helper.
  std::optional<std::string> helper = std::nullopt;
  // Limits on one run of the helper.
  std::chrono::milliseconds helperLimit{10000};
  size_t helperMaxBytes = 64 * 1024;
};

// The credentials of one server.
struct ServerCredentials {
  // From the netrc file: sent as basic authentication.
  std::optional<NetrcLogin> basic;
  // From the helper: header fields sent as they are.
  HttpHeaders fields;
  // Where they came from, as messages name it ("~/.netrc", "the credential
  // helper PROGRAM"); empty when there are none.
  std::string source;
  // When there are none: where they were looked for, as a message ends
  // ("~/.netrc or from the credential helper PROGRAM").
  std::string searched;
};

// The credentials of the servers of one run, looked up on first use.
// Not thread-safe, like the client that holds it.
class CredentialStore {
 public:
  explicit CredentialStore(CredentialSources sources)
      : sources_(std::move(sources)) {}

  // The credentials for requests to `scheme`://`host`:`port`, the first of
  // which goes to `url`: asked of the helper (with `url`) the first time,
  // then of the netrc file when the helper gave no field; kept, failures
  // as well, for every later request to that server.
  Result<const ServerCredentials*> lookup(const std::string& scheme,
                                          const std::string& host,
                                          const std::string& port,
                                          const std::string& url);

 private:
  // Where credentials were looked for, as ServerCredentials::searched;
  // `netrcMissing`: the netrc file does not exist.
  std::string searched(bool netrcMissing) const;

  // The text of the netrc file, read and checked on first use; none when
  // there is no file.
  Result<std::optional<std::string>> netrcText();

  CredentialSources sources_;
  std::optional<Result<std::optional<std::string>>> netrc_;
  std::map<std::string, Result<ServerCredentials>> servers_;
};

}  // namespace lumbrel
