#include "base/subcommand.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <string>
#include <vector>

namespace lumbrel {
namespace {

struct Options {
  bool loud = false;
  bool quiet = false;
  std::string name;
  std::vector<std::string> tags;
};

// Prints what it was given.
int runGreet(const Call& call, const Options& options) {
  std::string args;
  for (const std::string& arg : call.args) args += " " + arg;
  std::string tags;
  for (const std::string& tag : options.tags) tags += " " + tag;
  printf("%s: loud=%d quiet=%d name=%s tags=%s args=%s\n", call.command,
         options.loud, options.quiet, options.name.c_str(), tags.c_str(),
         args.c_str());
  return options.loud ? 7 : 0;
}

int runRefuse(const Call& call, const Options&) {
  return call.usageError("no, thanks");
}

const Subcommands<Options> kTool = {
    "tool",
    "1.2.3",
    "Usage: tool [--name NAME] COMMAND [ARGS...]\n\nDoes things.\n",
    "Options:\n  -N, --name NAME  whom to address\n",
    {{"name", 'N', true,
      [](Options& o, const char* value) {
        o.name = value;
        return std::string(o.name == "bad" ? "invalid name 'bad'" : "");
      }},
     {"quiet", 0, false, setFlag<Options, &Options::quiet>}},
    {
        {"greet",
         "greet [--loud] [--tag TAG] WHO...",
         "greet everyone named, as loud as asked for\nand tagged",
         "Greets WHO.\n",
         1,
         -1,
         {{"loud", 'l', false, setFlag<Options, &Options::loud>},
          {"tag", 't', true,
           [](Options& o, const char* value) {
             o.tags.push_back(value);
             return std::string();
           }}},
         runGreet},
        {"refuse", "refuse", "refuse", "Refuses.\n", 0, 0, {}, runRefuse},
        {"pair",
         "pair one A | pair two B",
         "pair up\npair down",
         "Pairs.\n",
         2,
         2,
         {},
         runGreet,
         "pair one A\npair two B"},
    },
    [](const Options& o) {
      return std::string(o.name == "empty" ? "the name is empty" : "");
    },
};

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

Outcome run(std::vector<std::string> args, const Subcommands<Options>& tool,
            Options* seen = nullptr) {
  args.insert(args.begin(), "tool");
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  Options options;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  int status =
      runSubcommands(tool, options, static_cast<int>(args.size()), argv.data());
  Outcome outcome{status, testing::internal::GetCapturedStdout(),
                  testing::internal::GetCapturedStderr()};
  if (seen != nullptr) *seen = options;
  return outcome;
}

Outcome run(std::vector<std::string> args) { return run(args, kTool); }

TEST(Subcommand, RunsTheCommandWithItsOptionsAndArguments) {
  Options seen;
  Outcome o = run({"-N", "ann", "greet", "bob", "--loud", "-t", "x", "--tag=y",
                   "--quiet", "--", "-carl"},
                  kTool, &seen);
  EXPECT_EQ(o.status, 7);  // the handler's
  EXPECT_EQ(o.out,
            "greet: loud=1 quiet=1 name=ann tags= x y args= bob -carl\n");
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(seen.tags, (std::vector<std::string>{"x", "y"}));

  o = run({"greet", "--na", "ann", "bob"});  // abbreviated
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "greet: loud=0 quiet=0 name=ann tags= args= bob\n");
}

TEST(Subcommand, UsageErrors) {
  const std::string tryTool = "Try 'tool --help'.\n";
  const std::string greet =
      "Usage: tool greet [--loud] [--tag TAG] WHO...\n"
      "Try 'tool greet --help'.\n";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{}, "tool: no command given\n" + tryTool},
      {{"nope"}, "tool: unknown command 'nope'\n" + tryTool},
      {{"help", "nope"}, "tool: unknown command 'nope'\n" + tryTool},
      {{"--loud", "greet", "a"}, "tool: unknown option --loud\n" + tryTool},
      {{"-x"}, "tool: unknown option -x\n" + tryTool},
      // An unknown letter is named with the group it came in, what was
      // typed: after known letters, and past operands and values.
      {{"-xN", "n"}, "tool: unknown option -xN\n" + tryTool},
      {{"greet", "a", "-lbad"}, "tool: unknown option -lbad\n" + greet},
      {{"greet", "-t", "-x", "a", "--tag", "-y", "-ty", "-lz"},
       "tool: unknown option -lz\n" + greet},
      {{"-N"}, "tool: option -N needs a value\n" + tryTool},
      {{"--name", "bad", "greet"}, "tool: invalid name 'bad'\n" + tryTool},
      {{"greet", "a", "--name"}, "tool: option --name needs a value\n" + greet},
      {{"greet", "a", "-t"}, "tool: option -t needs a value\n" + greet},
      {{"greet", "a", "--loud=yes"},
       "tool: option --loud takes no value\n" + greet},
      {{"greet", "a", "--quiet=yes"},
       "tool: option --quiet takes no value\n" + greet},
      {{"greet", "a", "--bogus=1"}, "tool: unknown option --bogus\n" + greet},
      {{"greet", "a", "-N", "bad"}, "tool: invalid name 'bad'\n" + greet},
      {{"greet"}, "tool: too few arguments for greet\n" + greet},
      {{"refuse", "a"},
       "tool: too many arguments for refuse\nUsage: tool refuse\n"
       "Try 'tool refuse --help'.\n"},
      {{"refuse"},
       "tool: no, thanks\nUsage: tool refuse\nTry 'tool refuse --help'.\n"},
      {{"greet", "a", "-N", "empty"}, "tool: the name is empty\n" + greet},
  };
  for (const Case& c : cases) {
    Outcome o = run(c.args);
    EXPECT_EQ(o.status, kExitUsage) << c.err;
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(o.out, "");
  }
}

TEST(Subcommand, HelpFromTheTable) {
  const std::string overview =
      "Usage: tool [--name NAME] COMMAND [ARGS...]\n"
      "\n"
      "Does things.\n"
      "\n"
      "Commands:\n"
      "  greet [--loud] [--tag TAG] WHO...\n"
      "                      greet everyone named, as loud as asked for\n"
      "                      and tagged\n"
      "  refuse              refuse\n"
      "  pair one A          pair up\n"
      "  pair two B          pair down\n"
      "  help [COMMAND]      show the help of a command\n"
      "\n"
      "Options:\n"
      "  -N, --name NAME  whom to address\n";
  const std::string greet =
      "Usage: tool greet [--loud] [--tag TAG] WHO...\n\nGreets WHO.\n";
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"--help"}, overview},
      {{"-h", "-N", "empty"}, overview},
      {{"help"}, overview},
      {{"help", "greet"}, greet},
      {{"greet", "-h"}, greet},  // before the missing argument
      {{"greet", "--bogus", "-h"}, ""},
      {{"help", "help"},
       "Usage: tool help [COMMAND]\n\n"
       "Shows the help of COMMAND, or the overview.\n"},
      {{"--version"}, "tool 1.2.3\n"},
  };
  for (const Case& c : cases) {
    Outcome o = run(c.args);
    EXPECT_EQ(o.out, c.out) << c.args[0];
    EXPECT_EQ(o.status, c.out.empty() ? kExitUsage : 0);
  }
  // --version only as the only argument.
  EXPECT_EQ(run({"--version", "greet"}).err,
            "tool: unknown option --version\nTry 'tool --help'.\n");
}

}  // namespace
}  // namespace lumbrel
