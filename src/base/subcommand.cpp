#include "base/subcommand.h"

#include <getopt.h>
#include <stdio.h>
#include <string.h>

#include <string_view>

#include "base/settings.h"
#include "base/trace.h"

namespace lumbrel {

int Output::failure(const Error& error) const {
  err(error.message());
  return kExitFailure;
}

bool Output::settingsFilesRead() const {
  auto loaded = settings::loadFiles();
  if (!loaded) {
    failure(loaded.error());
    return false;
  }
  for (const std::string& warning : *loaded) err("warning: " + warning);
  return true;
}

Output standardOutput(const char* program) {
  return Output{
      [](const std::string& line) {
        fputs((line + "\n").c_str(), stdout);
        fflush(stdout);
      },
      [program](const std::string& message) {
        size_t start = 0;
        for (;;) {
          size_t end = message.find('\n', start);
          fprintf(stderr, "%s: %s\n", program,
                  message.substr(start, end - start).c_str());
          if (end == std::string::npos) break;
          start = end + 1;
        }
        fflush(stderr);
      },
  };
}

namespace subcommand {
namespace {

// Every program's help command, listed after the program's own.
const CommandSpec kHelpCommand = {
    "help",
    "help [COMMAND]",
    "show the help of a command",
    "Shows the help of COMMAND, or the overview.\n",
    0,
    1,
    nullptr,
    {},
};

// Where the summaries of the commands start in the program's help.
constexpr size_t kSummaryColumn = 22;

// Reports a usage error, of the command `command` with its `usage` line
// when `command` is not null.
int usageError(const char* program, const char* command, const char* usage,
               const std::string& problem) {
  fprintf(stderr, "%s: %s\n", program, problem.c_str());
  std::string name;
  if (command != nullptr) {
    fprintf(stderr, "Usage: %s %s\n", program, usage);
    name = std::string(command) + " ";
  }
  fprintf(stderr, "Try '%s %s--help'.\n", program, name.c_str());
  return kExitUsage;
}

int usageError(const char* program, const CommandSpec* command,
               const std::string& problem) {
  return command == nullptr
             ? usageError(program, nullptr, nullptr, problem)
             : usageError(program, command->name, command->usage, problem);
}

// The lines of `text`, none for null.
std::vector<std::string> lines(const char* text) {
  std::vector<std::string> out;
  if (text == nullptr) return out;
  for (const char* p = text;;) {
    const char* end = strchr(p, '\n');
    if (end == nullptr) {
      out.emplace_back(p);
      break;
    }
    out.emplace_back(p, end);
    p = end + 1;
  }
  return out;
}

// The program's help: each command's lines in the list are what it lists
// (its usage by default), each before a line of its summary, on a line of
// its own when it reaches the summaries' column.
std::string overview(const ProgramSpec& program) {
  std::string list;
  auto add = [&](const CommandSpec& command) {
    std::vector<std::string> listed =
        lines(command.listed ? command.listed : command.usage);
    std::vector<std::string> summary = lines(command.summary);
    for (size_t i = 0; i < summary.size(); ++i) {
      std::string line = "  " + (i < listed.size() ? listed[i] : "");
      if (line.size() + 2 > kSummaryColumn) {
        line += "\n" + std::string(kSummaryColumn, ' ');
      } else {
        line.resize(kSummaryColumn, ' ');
      }
      list += line + summary[i] + "\n";
    }
  };
  for (const CommandSpec& command : program.commands) add(command);
  add(kHelpCommand);
  return std::string(program.intro) + "\nCommands:\n" + list + "\n" +
         program.closing;
}

void printHelp(const ProgramSpec& program, const CommandSpec* command) {
  if (command == nullptr) {
    fputs(overview(program).c_str(), stdout);
  } else {
    printf("Usage: %s %s\n\n%s", program.name, command->usage, command->help);
  }
}

// The command named `name`, with its index in the program's table (the
// help command's is past the end); null when there is none.
const CommandSpec* findCommand(const ProgramSpec& program,
                               const std::string& name, size_t* index) {
  for (size_t i = 0; i < program.commands.size(); ++i) {
    if (name == program.commands[i].name) {
      if (index != nullptr) *index = i;
      return &program.commands[i];
    }
  }
  if (index != nullptr) *index = program.commands.size();
  return name == kHelpCommand.name ? &kHelpCommand : nullptr;
}

// Whether the short option letter `letter` is one of `shorts` (getopt's
// string of them), and whether it takes a value.
bool knownShort(char letter, const std::string& shorts, bool* takesValue) {
  if (letter == ':' || letter == '+') return false;
  size_t at = shorts.find(letter);
  if (at == std::string::npos) return false;
  *takesValue = at + 1 < shorts.size() && shorts[at + 1] == ':';
  return true;
}

// Whether the long option `name` (as given: whole, or a start of one) takes
// a value, as getopt_long reads it.
bool longTakesValue(std::string_view name, const option* longs) {
  const option* prefixed = nullptr;
  for (const option* o = longs; o->name != nullptr; ++o) {
    std::string_view full = o->name;
    if (full == name) return o->has_arg == required_argument;
    if (prefixed == nullptr && full.starts_with(name)) prefixed = o;
  }
  return prefixed != nullptr && prefixed->has_arg == required_argument;
}

// The whole argument in which getopt_long met the unknown short option
// `letter`: read again as getopt reads it (past operands with `permute`,
// else up to the first one), the first short option group with a letter
// that `shorts` lacks. Every argument before it parsed cleanly, since
// parsing stops at the first problem. "-" and the letter when none is found.
std::string unknownShortGroup(char letter, int argc, char* const* argv,
                              const std::string& shorts, const option* longs,
                              bool permute) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--") break;
    if (arg.size() < 2 || arg[0] != '-') {
      if (!permute) break;
      continue;
    }
    if (arg.starts_with("--")) {
      size_t eq = arg.find('=');
      if (eq == std::string_view::npos &&
          longTakesValue(arg.substr(2), longs)) {
        ++i;  // its value
      }
      continue;
    }
    for (size_t j = 1; j < arg.size(); ++j) {
      bool takesValue = false;
      if (!knownShort(arg[j], shorts, &takesValue)) return std::string(arg);
      if (takesValue) {
        if (j + 1 == arg.size()) ++i;  // its value is the next argument
        break;
      }
    }
  }
  return std::string("-") + letter;
}

// The usage problem that getopt_long just reported: `c` is ':' (an option
// lacks its value) or '?' (an unknown option, or a value given to an
// option that takes none). `argc`, `argv`, `shorts` and `longs` are those
// given to it. An unknown short option is named with the whole group it
// came in ("-bad", not "-a"): that is what was typed, and usually a long
// option given with one "-".
std::string optionProblem(int c, int argc, char* const* argv,
                          const std::string& shorts, const option* longs) {
  // The option is the last one of the argument just taken.
  std::string opt = argv[optind - 1];
  if (c == ':') {
    if (!opt.starts_with("--")) {
      opt = std::string("-") + static_cast<char>(optopt);
    }
    return "option " + opt + " needs a value";
  }
  // getopt sets optopt to 0 for an unknown long option, to the option's
  // value for a known one given a value it does not take, and to the
  // character for an unknown short option.
  bool known = optopt >= 256 ||
               (optopt > 0 && optopt != ':' && optopt != '+' &&
                shorts.find(static_cast<char>(optopt)) != std::string::npos);
  if (optopt == 0) return "unknown option " + opt.substr(0, opt.find('='));
  if (known) {
    return "option " + opt.substr(0, opt.find('=')) + " takes no value";
  }
  return "unknown option " + unknownShortGroup(static_cast<char>(optopt), argc,
                                               argv, shorts, longs,
                                               !shorts.starts_with('+'));
}

// The long option's value for getopt_long of the option at `i`.
int optionValue(const OptionSpec& spec, size_t i) {
  return spec.letter != 0 ? spec.letter : static_cast<int>(256 + i);
}

// A reading of the command line.
class Reader {
 public:
  Reader(const ProgramSpec& program, int argc, char** argv)
      : program_(program), args_(argv, argv + argc) {
    if (args_.empty()) args_.push_back(const_cast<char*>(program.name));
  }

  int run() {
    int first = parseOptions(args_, nullptr, -1);
    if (first < 0) return kExitUsage;
    if (first == static_cast<int>(args_.size())) {
      if (help_) {
        printHelp(program_, nullptr);
        return 0;
      }
      return usageError(program_.name, nullptr, "no command given");
    }
    size_t index;
    const CommandSpec* command = findCommand(program_, args_[first], &index);
    if (command == nullptr) {
      return usageError(program_.name, nullptr,
                        std::string("unknown command '") + args_[first] + "'");
    }
    std::vector<char*> rest(args_.begin() + first, args_.end());
    int operands = parseOptions(rest, command, static_cast<int>(index));
    if (operands < 0) return kExitUsage;
    if (help_) {
      printHelp(program_, command);
      return 0;
    }
    Call call{program_.name, command->name, command->usage,
              std::vector<std::string>(rest.begin() + operands, rest.end())};
    int count = static_cast<int>(call.args.size());
    if (count < command->minArgs ||
        (command->maxArgs >= 0 && count > command->maxArgs)) {
      return call.usageError(
          std::string(count < command->minArgs ? "too few" : "too many") +
          " arguments for " + command->name);
    }
    if (program_.check) {
      std::string problem = program_.check();
      if (!problem.empty()) return call.usageError(problem);
    }
    int status = command == &kHelpCommand ? runHelp(call.args)
                                          : program_.run(index, call);
    if (fflush(stdout) != 0 && status == 0) status = kExitFailure;
    return status;
  }

 private:
  // Parses options from args[0] (the program or command name) on: the
  // program's with `command` null, stopping at the first operand; else
  // also the command's, anywhere among its operands (getopt moves the
  // operands behind them). Returns the index of the first operand, or -1
  // after reporting a usage error.
  int parseOptions(std::vector<char*>& args, const CommandSpec* command,
                   int commandIndex) {
    static const OptionSpec kHelp = {"help", 'h', false};
    std::vector<const OptionSpec*> specs = {&kHelp};
    for (const OptionSpec& o : program_.options) specs.push_back(&o);
    if (command != nullptr) {
      for (const OptionSpec& o : command->options) specs.push_back(&o);
    }
    std::string shorts = command ? ":" : "+:";
    std::vector<option> longs;
    for (size_t i = 0; i < specs.size(); ++i) {
      const OptionSpec& spec = *specs[i];
      if (spec.letter != 0) {
        shorts += spec.letter;
        if (spec.takesValue) shorts += ':';
      }
      longs.push_back({spec.name,
                       spec.takesValue ? required_argument : no_argument,
                       nullptr, optionValue(spec, i)});
    }
    longs.push_back({nullptr, 0, nullptr, 0});

    args.push_back(nullptr);
    int argc = static_cast<int>(args.size()) - 1;
    optind = 0;  // a full reset, since getopt has been used before
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, args.data(), shorts.c_str(), longs.data(),
                            nullptr)) != -1) {
      size_t i = 0;
      while (i < specs.size() && optionValue(*specs[i], i) != c) ++i;
      std::string problem;
      if (c == '?' || c == ':' || i == specs.size()) {
        problem = optionProblem(c, argc, args.data(), shorts, longs.data());
      } else if (i == 0) {
        help_ = true;
      } else {
        problem = program_.set(commandIndex, i - 1,
                               specs[i]->takesValue ? optarg : nullptr);
      }
      if (!problem.empty()) {
        usageError(program_.name, command, problem);
        return -1;
      }
    }
    int first = optind;
    args.pop_back();
    return first;
  }

  int runHelp(const std::vector<std::string>& args) {
    const CommandSpec* topic = nullptr;
    if (!args.empty()) {
      topic = findCommand(program_, args[0], nullptr);
      if (topic == nullptr) {
        return usageError(program_.name, nullptr,
                          "unknown command '" + args[0] + "'");
      }
    }
    printHelp(program_, topic);
    return 0;
  }

  const ProgramSpec& program_;
  std::vector<char*> args_;
  bool help_ = false;
};

}  // namespace

int run(const ProgramSpec& program, int argc, char** argv) {
  trace::setProgram(program.name);
  if (argc == 2 &&
      (strcmp(argv[1], "--version") == 0 || strcmp(argv[1], "-V") == 0)) {
    printf("%s %s\n", program.name, program.version);
    return fflush(stdout) == 0 ? 0 : kExitFailure;
  }
  return Reader(program, argc, argv).run();
}

}  // namespace subcommand

int Call::usageError(const std::string& problem) const {
  return subcommand::usageError(program, command, usage, problem);
}

}  // namespace lumbrel
