#include "base/cli.h"

#include <getopt.h>

namespace lumbrel {

std::string optionProblem(int c, char* const* argv, const std::string& shorts) {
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
  if (known) return "option " + opt.substr(0, opt.find('=')) + " takes no value";
  return std::string("unknown option -") + static_cast<char>(optopt);
}

}  // namespace lumbrel
