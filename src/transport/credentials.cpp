/*
 * Finds the credentials to send to a server, asking a helper program first and a netrc file
 * second. CredentialStore::lookup drives the work: on the first request to a server it runs the
 * helper, turns its JSON answer into header fields, and searches the netrc text for the host only
 * if that gave no field. The outcome, an error included, stays in a map by server, while the netrc
 * text is held once for all servers. The helper runs as a child process with one deadline for its
 * output and its exit. Owner and mode of both files are checked through the descriptor that is
 * then used.
 */
#include "transport/credentials.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "base/field.h"
#include "base/quote.h"
#include "base/trace.h"
#include "http/url.h"

// Handed to fexecve, so the helper runs with this process's environment.
extern char** environ;

namespace lumbrel {
namespace {

// The largest netrc file read: far more than any holds.
constexpr size_t kMaxNetrcBytes = 1024 * 1024;

// The tokens of a netrc text, one after another.
class NetrcTokens {
 public:
  // Keeps only a view, so `text` must outlive the object; the tokens returned are copies.
  explicit NetrcTokens(std::string_view text) : text_(text) {}

  // The next token; none at the end.
  std::optional<std::string> next() {
    while (pos_ < text_.size() && isBlank(text_[pos_])) ++pos_;
    // The end is told apart from an empty token: the text "" in quotes gives an empty string, not
    // none.
    if (pos_ >= text_.size()) return std::nullopt;
    std::string token;
    // A quote counts only as the first character of a token: ab"c is one plain token, while "a"b
    // gives the two tokens a and b.
    if (text_[pos_] == '"') {
      ++pos_;
      while (pos_ < text_.size() && text_[pos_] != '"') {
        // The backslash is dropped and the character after it taken as it is, so an escaped quote
        // does not end the token. A backslash that is the last character of the text is kept.
        if (text_[pos_] == '\\' && pos_ + 1 < text_.size()) ++pos_;
        token += text_[pos_++];
      }
      // Steps over the closing quote; when there is none, the token has run to the end of the
      // text.
      if (pos_ < text_.size()) ++pos_;
      return token;
    }
    while (pos_ < text_.size() && !isBlank(text_[pos_])) token += text_[pos_++];
    return token;
  }

  // Skips the body of a macro definition: the rest of the current line and
  // everything up to the next empty line.
  void skipMacro() {
    // The line end found here is also where the search for the empty line starts, so an empty body
    // works: in "macdef m\n\nmachine h" the position is 8 after the name, "\n\n" is found at 8,
    // and reading goes on at 10 with "machine".
    size_t end = text_.find('\n', pos_);
    if (end == std::string_view::npos) {
      pos_ = text_.size();
      return;
    }
    end = text_.find("\n\n", end);
    pos_ = end == std::string_view::npos ? text_.size() : end + 2;
  }

 private:
  static bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
  }

  std::string_view text_;
  size_t pos_ = 0;
};

// Whether `a` and `b` are equal but for the case of ASCII letters.
bool sameHost(std::string_view a, std::string_view b) {
  // The sizes must be compared first: std::equal takes the length from `a` alone and would read
  // past a shorter `b`.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) {
             return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
           };
           return lower(x) == lower(y);
         });
}

// Whether `name` can be sent as a header field's name: a token.
bool fieldName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    // The first two tests refuse control characters, the space, DEL and bytes outside ASCII; the
    // rest are the separators that HTTP does not allow in a token.
    if (c <= 0x20 || c >= 0x7f || c == ':' || c == '(' || c == ')' ||
        c == ',' || c == ';' || c == '<' || c == '>' || c == '=' || c == '@' ||
        c == '[' || c == ']' || c == '{' || c == '}' || c == '"' || c == '\\' ||
        c == '/' || c == '?') {
      return false;
    }
  }
  return true;
}

// Why another user could have written the file of status `st`, with
// `fix` after the mode's reason; "" when only the caller or root could.
std::string foreignReason(const struct stat& st, const std::string& fix) {
  // The first reason that applies is the one reported: kind of file, then owner, then mode. Only
  // write permission matters, so mode 0644 passes and 0664 is refused.
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  if (st.st_uid != ::geteuid() && st.st_uid != 0) {
    return "owned by another user";
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return "writable by its group or others (" + fix + ")";
  }
  return "";
}

// An open descriptor, closed with it.
struct Fd {
  // -1 stands for no descriptor. Copying is deleted because two owners would close the same number
  // twice, the second time perhaps closing a file opened since.
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// `program` opened for executing (O_PATH): the path itself, or for a name
// without "/", the first executable file of that name in PATH.
int openProgram(const std::string& program) {
  // A path is only opened here; whether it can be executed shows later, when fexecve fails.
  if (program.find('/') != std::string::npos) {
    return ::open(program.c_str(), O_PATH | O_CLOEXEC);
  }
  const char* path = ::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  int err = ENOENT;
  // The bound is inclusive so that an empty last entry counts: for "/bin:" the second round starts
  // at 5, the size, and gives an empty entry, which means the current directory.
  for (size_t start = 0; start <= dirs.size();) {
    size_t end = dirs.find(':', start);
    if (end == std::string_view::npos) end = dirs.size();
    std::string dir(dirs.substr(start, end - start));
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + program;
    int fd = ::open(candidate.c_str(), O_PATH | O_CLOEXEC);
    if (fd >= 0) {
      struct stat st;
      // Directories and files without execute permission are passed over and the search goes on,
      // as a shell does.
      if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
          ::access(candidate.c_str(), X_OK) == 0) {
        return fd;
      }
      ::close(fd);
      err = EACCES;
    }
    start = end + 1;
  }
  // Set last, since the calls in the loop change errno. EACCES tells that a file of that name was
  // there but could not be used, ENOENT that none was opened.
  errno = err;
  return -1;
}

// In the child: makes `from` the descriptor `to`, kept across execve.
void moveTo(int from, int to) {
  // dup2 onto the same number does nothing and would leave close-on-exec set, so the flag is
  // cleared by hand. In the other case the copy that dup2 makes starts without the flag.
  if (from == to) {
    ::fcntl(to, F_SETFD, 0);
  } else {
    ::dup2(from, to);
  }
}

// Waits for `pid` until `deadline`; kills it then. The status, or none when
// it had to be killed.
std::optional<int> reap(pid_t pid, std::chrono::steady_clock::time_point end) {
  for (;;) {
    int status = 0;
    // With WNOHANG the call returns 0 while the child still runs, which leads on to the deadline
    // test and the pause.
    pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) return status;
    if (got < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= end) {
      ::kill(pid, SIGKILL);
      // SIGKILL cannot be caught or ignored, so a blocking wait is fine here; it collects the
      // child so that no zombie is left.
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return std::nullopt;
    }
    // Two milliseconds, given in nanoseconds: waitpid has no timeout of its own, so the child is
    // polled.
    struct timespec pause = {0, 2 * 1000 * 1000};
    ::nanosleep(&pause, nullptr);
  }
}

std::string limitText(std::chrono::milliseconds limit) {
  // Whole seconds are shown as such: 10000 gives "10s", 200 gives "200ms" and 1500 gives "1500ms".
  return limit.count() % 1000 == 0 ? std::to_string(limit.count() / 1000) + "s"
                                   : std::to_string(limit.count()) + "ms";
}

}  // namespace

std::optional<NetrcLogin> netrcLookup(std::string_view text,
                                      std::string_view host) {
  NetrcTokens tokens(text);
  // The entry being read: 0 none, 1 the host's, 2 another machine's, 3 the
  // default.
  enum { kNone, kHost, kOther, kDefault } current = kNone;
  std::optional<NetrcLogin> found, fallback;
  NetrcLogin entry;
  // Files the finished entry under its kind and starts an empty one. Later entries of the same
  // kind do not replace the first, and those of other machines are dropped.
  auto close = [&] {
    if (current == kHost && !found) found = entry;
    if (current == kDefault && !fallback) fallback = entry;
    entry = NetrcLogin();
  };
  while (auto token = tokens.next()) {
    if (*token == "machine") {
      close();
      auto name = tokens.next();
      // A "machine" without a name ends the text. The final close() then changes nothing, since
      // the entry before it has just been filed.
      if (!name) break;
      current = sameHost(*name, host) ? kHost : kOther;
    } else if (*token == "default") {
      close();
      current = kDefault;
    } else if (*token == "login") {
      // The value is consumed together with its keyword, so a login or password that reads
      // "machine" or "default" does not start an entry.
      if (auto value = tokens.next()) entry.login = *value;
    } else if (*token == "password") {
      if (auto value = tokens.next()) entry.password = *value;
    } else if (*token == "account") {
      tokens.next();
    } else if (*token == "macdef") {
      // A macro ends the entry before it; a login or password that follows the body belongs to no
      // entry and is dropped.
      close();
      current = kNone;
      tokens.next();
      tokens.skipMacro();
    }
  }
  // The last entry has no keyword after it that would close it.
  close();
  // The default is used only after the whole text was read, so a matching machine wins even when
  // it stands after the default.
  return found ? found : fallback;
}

Result<HttpHeaders> parseHelperAnswer(std::string_view answer) {
  auto malformed = [](const std::string& why) -> Result<HttpHeaders> {
    return std::unexpected(makeError("malformed answer: " + why));
  };
  rapidjson::Document doc;
  // The iterative parser keeps its state on the heap, so deeply nested input from the helper
  // cannot exhaust the call stack.
  doc.Parse<rapidjson::kParseIterativeFlag>(answer.data(), answer.size());
  if (doc.HasParseError()) return malformed("not JSON");
  if (!doc.IsObject()) return malformed("not a JSON object");
  HttpHeaders fields;
  auto headers = doc.FindMember("headers");
  if (headers == doc.MemberEnd()) return fields;
  if (!headers->value.IsObject()) {
    return malformed("\"headers\" is not an object");
  }
  for (const auto& member : headers->value.GetObject()) {
    // Built with its length, so that a name with an embedded NUL is seen whole and refused by
    // fieldName instead of being cut short.
    std::string name(member.name.GetString(), member.name.GetStringLength());
    if (!fieldName(name)) return malformed("a header name cannot be sent");
    if (!member.value.IsArray()) {
      return malformed("a header's values are not a list of strings");
    }
    for (const auto& value : member.value.GetArray()) {
      if (!value.IsString()) {
        return malformed("a header's values are not a list of strings");
      }
      std::string text(value.GetString(), value.GetStringLength());
      if (!sendableFieldValue(text)) {
        return malformed("a header value cannot be sent");
      }
      // One field for each string: {"X-A": ["1", "2"]} gives two X-A fields in that order, and an
      // empty list gives none.
      fields.emplace_back(name, std::move(text));
    }
  }
  return fields;
}

Result<std::string> runCredentialHelper(const std::string& program,
                                        std::string_view request,
                                        std::chrono::milliseconds limit,
                                        size_t maxBytes) {
  const std::string shown = "credential helper " + displayText(program);
  auto fail = [&](const std::string& why) -> Result<std::string> {
    return std::unexpected(makeError(shown + ": " + why));
  };
  auto failErrno = [&](const std::string& what, int err) {
    return fail(what + ": " + sysErrorText(err));
  };
  // What is checked is what runs: the program is opened once, examined
  // through its descriptor and executed from it.
  Fd exe(openProgram(program));
  if (exe.fd < 0) return failErrno("cannot run it", errno);
  struct stat st;
  if (::fstat(exe.fd, &st) != 0) return failErrno("cannot run it", errno);
  if (std::string why = foreignReason(st, "chmod go-w it"); !why.empty()) {
    return fail("refused: " + why);
  }
  // The request goes in a file of its own rather than a pipe: a helper
  // that leaves before reading it cannot make a write fail or block.
  Fd input(::memfd_create("lumbrel-credential-request", MFD_CLOEXEC));
  if (input.fd < 0) return failErrno("cannot run it", errno);
  // A write may take only part of the request, so the loop goes on from what was written. The
  // offset is then set back to 0 because the child shares it and would otherwise read from the
  // end.
  for (size_t done = 0; done < request.size();) {
    ssize_t n = ::write(input.fd, request.data() + done, request.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return failErrno("cannot run it", errno);
    done += static_cast<size_t>(n);
  }
  ::lseek(input.fd, 0, SEEK_SET);
  // `out` carries the helper's answer. `report` carries the errno of a failed exec, which the
  // parent could not otherwise tell from a helper that exits by itself.
  int out[2], report[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return failErrno("cannot run it", errno);
  Fd outRead(out[0]), outWrite(out[1]);
  if (::pipe2(report, O_CLOEXEC) != 0) {
    return failErrno("cannot run it", errno);
  }
  Fd reportRead(report[0]), reportWrite(report[1]);

  // The argument strings are made before the fork, because allocating memory in the child of a
  // process with threads could deadlock. They are copies since argv needs writable characters.
  std::string program0 = program;
  std::string get = "get";
  char* argv[] = {program0.data(), get.data(), nullptr};
  // One point in time for reading the answer and for waiting for the exit, so that the two
  // together stay within `limit`.
  const auto end = std::chrono::steady_clock::now() + limit;
  pid_t pid = ::fork();
  if (pid < 0) return failErrno("cannot run it", errno);
  if (pid == 0) {
    // Only calls that are safe after fork in a process with threads.
    sigset_t none;
    // The signal mask is inherited across fork and execve; emptying it lets the helper start with
    // no signal blocked.
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    moveTo(input.fd, 0);
    moveTo(outWrite.fd, 1);
    // Kept open across execve: a script's interpreter reads it through
    // /dev/fd.
    ::fcntl(exe.fd, F_SETFD, 0);
    ::fexecve(exe.fd, argv, environ);
    // Reached only when fexecve failed, since on success it does not return. errno is saved before
    // the write can change it.
    int err = errno;
    ssize_t ignored = ::write(reportWrite.fd, &err, sizeof err);
    (void)ignored;
    ::_exit(127);
  }
  // The parent must drop its own write ends: as long as one is open, the reads below would never
  // see the end of the pipe.
  outWrite.reset();
  reportWrite.reset();
  input.reset();
  int execErr = 0;
  ssize_t got;
  // A successful exec closes the child's write end, which is close-on-exec, and the read returns
  // 0. A full int means that the exec failed.
  do {
    got = ::read(reportRead.fd, &execErr, sizeof execErr);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof execErr)) {
    reap(pid, end);
    return failErrno("cannot run it", execErr);
  }

  std::string answer;
  bool tooLong = false, timedOut = false;
  char buf[4096];
  for (;;) {
    // Rounded up, so that a remainder of 0.4 ms becomes a wait of 1 ms and not a poll that returns
    // at once or an early timeout.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    struct pollfd p = {outRead.fd, POLLIN, 0};
    // The wait is capped at 1000 seconds to fit poll's int; with a longer limit the loop simply
    // polls again.
    int ready = ::poll(
        &p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1000 * 1000)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) continue;
    ssize_t n = ::read(outRead.fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
    // Tested after each piece, so an answer of exactly `maxBytes` passes and at most one buffer
    // more than that is held.
    if (answer.size() > maxBytes) {
      tooLong = true;
      break;
    }
  }
  outRead.reset();
  if (timedOut || tooLong) {
    ::kill(pid, SIGKILL);
    // The deadline passed is the present, so reap waits no longer than the killed child needs to
    // end.
    reap(pid, std::chrono::steady_clock::now());
    if (tooLong) {
      return fail("its answer is longer than " + std::to_string(maxBytes) +
                  " bytes");
    }
    return fail("no answer within " + limitText(limit) + "; killed");
  }
  // The end of the output is not the end of the process: a helper may close its output and run on,
  // and gets the rest of the time for that.
  std::optional<int> status = reap(pid, end);
  if (!status)
    return fail("did not end within " + limitText(limit) + "; killed");
  // The exit status has a meaning only when no signal ended the process, so this test comes first.
  if (WIFSIGNALED(*status)) {
    return fail("killed by signal " + std::to_string(WTERMSIG(*status)));
  }
  if (WEXITSTATUS(*status) != 0) {
    return fail("exited with status " + std::to_string(WEXITSTATUS(*status)));
  }
  return answer;
}

Result<std::optional<std::string>> CredentialStore::netrcText() {
  // Three layers: the outer optional is empty until the first read, the Result holds a failure,
  // and the inner optional is empty when there is no file. A failure is kept too and returned
  // again without another read.
  if (netrc_) return *netrc_;
  auto read = [&]() -> Result<std::optional<std::string>> {
    if (!sources_.netrc) return std::nullopt;
    const std::string& shown = sources_.netrcShown;
    auto refuse = [&](const std::string& why) {
      return std::unexpected(
          makeError("refusing netrc file " + shown + ": " + why));
    };
    // Opened once and examined through the descriptor: the text read is
    // the text of the file checked. O_NONBLOCK: a FIFO does not hang the
    // run.
    Fd file(::open(sources_.netrc->c_str(),
                   O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (file.fd < 0) {
      // No such file, or a HOME that is not a directory: no netrc.
      if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
      return std::unexpected(fileError("open", shown, errno));
    }
    struct stat st;
    if (::fstat(file.fd, &st) != 0) {
      return std::unexpected(fileError("stat", shown, errno));
    }
    if (std::string why = foreignReason(st, "chmod 600 it"); !why.empty()) {
      return refuse(why);
    }
    // Refuses a large file before reading any of it. The test in the loop below is still needed,
    // as the file can grow after fstat.
    if (static_cast<uint64_t>(st.st_size) > kMaxNetrcBytes) {
      return refuse("larger than 1 MiB");
    }
    std::string text;
    char buf[8192];
    for (;;) {
      ssize_t n = ::read(file.fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(fileError("read", shown, errno));
      if (n == 0) break;
      text.append(buf, static_cast<size_t>(n));
      if (text.size() > kMaxNetrcBytes) return refuse("larger than 1 MiB");
    }
    return text;
  };
  netrc_ = read();
  return *netrc_;
}

std::string CredentialStore::searched(bool netrcMissing) const {
  std::string netrc = sources_.netrc
                          ? sources_.netrcShown
                          : std::string("a netrc file (NETRC and HOME unset)");
  // Without a configured path the text already says why there is no file, so the note is added
  // only for a path that was tried.
  if (sources_.netrc && netrcMissing) netrc += " (no such file)";
  if (sources_.helper) {
    return netrc + " or from the credential helper " +
           displayText(*sources_.helper);
  }
  return netrc +
         ", and no credential helper is set (LUMBREL_CREDENTIAL_HELPER)";
}

Result<const ServerCredentials*> CredentialStore::lookup(
    const std::string& scheme, const std::string& host, const std::string& port,
    const std::string& url) {
  const std::string key = scheme + "://" + host + ":" + port;
  auto known = servers_.find(key);
  if (known == servers_.end()) {
    auto find = [&]() -> Result<ServerCredentials> {
      ServerCredentials found;
      if (sources_.helper) {
        rapidjson::StringBuffer request;
        rapidjson::Writer<rapidjson::StringBuffer> writer(request);
        writer.StartObject();
        writer.Key("uri");
        writer.String(url.data(), static_cast<rapidjson::SizeType>(url.size()));
        writer.EndObject();
        auto answer = runCredentialHelper(
            *sources_.helper,
            std::string_view(request.GetString(), request.GetSize()),
            sources_.helperLimit, sources_.helperMaxBytes);
        // A helper that fails or answers badly ends the lookup with its error; the netrc file is
        // not tried in its place.
        if (!answer) return std::unexpected(answer.error());
        auto fields = parseHelperAnswer(*answer);
        if (!fields) {
          return std::unexpected(
              annotate("credential helper " + displayText(*sources_.helper),
                       fields.error()));
        }
        // An answer without fields, such as {}, means that the helper has nothing for this server,
        // and the netrc file gets its turn.
        if (!fields->empty()) {
          found.fields = std::move(*fields);
          found.source =
              "the credential helper " + displayText(*sources_.helper);
          return found;
        }
      }
      auto text = netrcText();
      if (!text) return std::unexpected(text.error());
      // netrc names hosts without the brackets of an IPv6 address.
      std::string name = host;
      // "[::1]" becomes "::1"; the size test keeps "[]" from turning into an empty name.
      if (name.size() > 2 && name.front() == '[' && name.back() == ']') {
        name = name.substr(1, name.size() - 2);
      }
      if (*text) {
        if (auto login = netrcLookup(**text, name)) {
          found.basic = std::move(*login);
          found.source = sources_.netrcShown;
          return found;
        }
      }
      // An inner optional without text means that no file was there, which the message then
      // mentions.
      found.searched = searched(!*text);
      return found;
    };
    // The result goes into the map whether it is a success or an error, so a failing helper is not
    // run again for the same server.
    known = servers_.emplace(key, find()).first;
    if (const auto& r = known->second; r && !r->source.empty()) {
      trace::line("credentials for " + key + ": from " + r->source);
    }
  }
  if (!known->second) return std::unexpected(known->second.error());
  // Points into the map, whose elements stay in place when others are added, so the pointer holds
  // as long as the store does.
  return &*known->second;
}

}  // namespace lumbrel
