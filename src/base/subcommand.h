// The command line of a program of commands:
//
//   PROGRAM [OPTION...] COMMAND [OPTION | ARG]...
//
// A program is a table of its commands, each with its usage, help, number
// of arguments, options and handler. The driver reads the command line,
// answers --version, -h/--help and the help command (which every program
// has, listed last), reports usage errors and runs the command's handler.
// Options before the command are the program's; after it the program's and
// the command's, anywhere among the arguments ("--" ends them).
//
// A usage error is reported as
//
//   PROGRAM: PROBLEM
//   Usage: PROGRAM USAGE          (with a command: its usage line)
//   Try 'PROGRAM [COMMAND ]--help'.
//
// and exits with kExitUsage.
//
// Every other failure is reported through an Output: its message on
// standard error, each line after the program's name ("PROGRAM: LINE"),
// and the command exits with kExitFailure.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"

namespace lumbrel {

inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

// Where a command reports: `out` takes the lines of its results, `err` its
// messages (warnings and failures), each without a final newline.
struct Output {
  std::function<void(const std::string&)> out;
  std::function<void(const std::string&)> err;

  // Says the message of `error`; returns kExitFailure.
  int failure(const Error& error) const;

  // Reads the settings files (base/settings.h) and says their warnings;
  // false, after saying why, when one is malformed or another user could
  // write it, which fails every command as it fails the launcher.
  bool settingsFilesRead() const;
};

// The Output of the program `program` on the process's standard streams:
// `out` writes the line and a newline to standard output and flushes it;
// `err` writes "PROGRAM: LINE\n" to standard error for each line of the
// message.
Output standardOutput(const char* program);

// What a command's handler is given besides the options.
struct Call {
  const char* program;
  const char* command;
  const char* usage;  // the command's usage line
  std::vector<std::string> args;

  // Reports the usage error `problem` of the command; returns kExitUsage.
  int usageError(const std::string& problem) const;
};

// An option: --NAME, and -LETTER when it has one. Long options may be
// abbreviated as long as they stay unambiguous.
template <class Options>
struct Option {
  const char* name;
  char letter;  // 0: none
  bool takesValue;
  // Records the option; `value` is null for an option that takes none.
  // Returns a usage problem, empty when there is none.
  std::string (*set)(Options& options, const char* value);
};

// A setter for an Option that sets the flag `member` to `to`.
template <class Options, auto member, bool to = true>
std::string setFlag(Options& options, const char*) {
  options.*member = to;
  return "";
}

// A setter for an Option that stores its value in `member`.
template <class Options, auto member>
std::string setValue(Options& options, const char* value) {
  options.*member = value;
  return "";
}

template <class Options>
struct Command {
  const char* name;
  const char* usage;  // the line after "Usage: PROGRAM "
  // What the program's help says of it, a line or more.
  const char* summary;
  const char* help;  // what follows the usage line in its own help
  int minArgs;
  int maxArgs;                           // -1: no limit
  std::vector<Option<Options>> options;  // its own, besides the program's
  int (*run)(const Call& call, const Options& options);
  // What the program's help lists before the summary, line by line beside
  // the summary's lines, when not the usage line.
  const char* listed = nullptr;
};

template <class Options>
struct Subcommands {
  const char* name;
  const char* version;
  // The program's help: `intro`, the list of commands, then `closing`.
  const char* intro;
  const char* closing;
  std::vector<Option<Options>> options;
  std::vector<Command<Options>> commands;
  // Checks the options once the command's arguments are counted, before
  // it runs; returns a usage problem, empty when there is none.
  std::string (*check)(const Options& options) = nullptr;
};

namespace subcommand {

// The driver's view of the tables, with the types of the options erased.
struct OptionSpec {
  const char* name;
  char letter;
  bool takesValue;
};

struct CommandSpec {
  const char* name;
  const char* usage;
  const char* summary;
  const char* help;
  int minArgs;
  int maxArgs;
  const char* listed;
  std::vector<OptionSpec> options;
};

struct ProgramSpec {
  const char* name;
  const char* version;
  const char* intro;
  const char* closing;
  std::vector<OptionSpec> options;
  std::vector<CommandSpec> commands;
  // Records an option: `option` counts the program's options, then those
  // of `command` (-1 before the command).
  std::function<std::string(int command, size_t option, const char* value)> set;
  std::function<std::string()> check;
  std::function<int(size_t command, const Call& call)> run;
};

int run(const ProgramSpec& program, int argc, char** argv);

template <class Options>
std::vector<OptionSpec> optionSpecs(const std::vector<Option<Options>>& in) {
  std::vector<OptionSpec> out;
  for (const Option<Options>& o : in) {
    out.push_back({o.name, o.letter, o.takesValue});
  }
  return out;
}

}  // namespace subcommand

// Runs `program` with the process's arguments, recording the options in
// `options`. Returns the exit status: the handler's, 0 for help and the
// version, kExitUsage for a usage error, kExitFailure when standard output
// could not be written.
template <class Options>
int runSubcommands(const Subcommands<Options>& program, Options& options,
                   int argc, char** argv) {
  subcommand::ProgramSpec spec;
  spec.name = program.name;
  spec.version = program.version;
  spec.intro = program.intro;
  spec.closing = program.closing;
  spec.options = subcommand::optionSpecs(program.options);
  for (const Command<Options>& c : program.commands) {
    spec.commands.push_back({c.name, c.usage, c.summary, c.help, c.minArgs,
                             c.maxArgs, c.listed,
                             subcommand::optionSpecs(c.options)});
  }
  spec.set = [&](int command, size_t option, const char* value) {
    if (option < program.options.size()) {
      return program.options[option].set(options, value);
    }
    option -= program.options.size();
    return program.commands[command].options[option].set(options, value);
  };
  if (program.check != nullptr) {
    spec.check = [&] { return program.check(options); };
  }
  spec.run = [&](size_t command, const Call& call) {
    return program.commands[command].run(call, options);
  };
  return subcommand::run(spec, argc, argv);
}

}  // namespace lumbrel
