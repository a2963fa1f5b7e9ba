/*
 * Turns the command line into a startup mode, an optional file and a debug flag, or into text to
 * print and an exit status. A parser object sorts the words one by one into options and
 * positionals, raising an internal exception on misuse; it then settles how mode and file go
 * together. The parsing itself neither prints nor exits, which is left to parse_args, so
 * parse_arguments can be called on its own.
 */
#include "quervel/cli.h"

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace quervel {
namespace {

constexpr std::string_view kProg = "Quervel";
constexpr std::string_view kUsage = "usage: Quervel [-h] [-s | -v] [-d] [file]\n";
constexpr std::string_view kHelp =
    "\n"
    "Open Quervel and optionally preload a file for a specific workflow.\n"
    "\n"
    "positional arguments:\n"
    "  file          input file for the selected mode\n"
    "\n"
    "options:\n"
    "  -h, --help    show this help message and exit\n"
    "  -s, --sign    open the specified file in the Sign tab\n"
    "  -v, --verify  open the specified file in the Validate tab\n"
    "  -d, --debug   enable debug logging to stderr\n";

enum class Opt { HELP, SIGN, VERIFY, DEBUG };

struct OptionSpec {
  Opt opt;
  char short_name;
  std::string_view long_name;
  std::string_view display;
};

// Both option forms are looked up here, and the display text is what error messages show. A new
// option needs an entry here and a case in Parser::apply.
constexpr OptionSpec kOptions[] = {
    {Opt::HELP, 'h', "--help", "-h/--help"},
    {Opt::SIGN, 's', "--sign", "-s/--sign"},
    {Opt::VERIFY, 'v', "--verify", "-v/--verify"},
    {Opt::DEBUG, 'd', "--debug", "-d/--debug"},
};

struct UsageError {
  std::string message;
};

const OptionSpec& spec_of(Opt o) {
  for (const auto& s : kOptions) {
    if (s.opt == o) return s;
  }
  return kOptions[0];
}

bool looks_like_negative_number(std::string_view a) {
  // "-1", "-.5": positional, since no option looks like a number.
  if (a.size() < 2 || a[0] != '-') return false;
  // At least one digit and at most one dot are required, so "-." and "-1.2.3" are not numbers and
  // go on to be read as options.
  bool digit = false, dot = false;
  for (char c : a.substr(1)) {
    if (c >= '0' && c <= '9') {
      digit = true;
    } else if (c == '.' && !dot) {
      dot = true;
    } else {
      return false;
    }
  }
  return digit;
}

// Holds the state of a single command line and does not reset it, so each run needs a fresh
// object, as parse_arguments provides.
class Parser {
 public:
  ParseOutcome run(const std::vector<std::string>& argv) {
    ParseOutcome outcome;
    try {
      parse(argv);
    } catch (const UsageError& e) {
      outcome.exit_status = 2;
      outcome.err = std::string(kUsage) + std::string(kProg) + ": error: " + e.message + "\n";
      return outcome;
    }
    // Tested before the rule on mode and file, so "-s -h" prints the help although no file is
    // given.
    if (help_) {
      outcome.out = std::string(kUsage) + std::string(kHelp);
      return outcome;
    }
    QuervelArgs args;
    args.mode = mode_;
    args.file = file_;
    args.debug = debug_;
    // An empty file argument counts as no file. A file alone selects validation; "-s" alone is an
    // error; neither one leaves the mode at NONE.
    bool has_file = args.file && !args.file->empty();
    if (has_file && args.mode == StartupMode::NONE) args.mode = StartupMode::VALIDATE;
    if (args.mode != StartupMode::NONE && !has_file) {
      outcome.exit_status = 2;
      outcome.err = std::string(kUsage) + std::string(kProg) +
                    ": error: a file is required when selecting a mode\n";
      return outcome;
    }
    // args is filled in only on this path, and parse_args takes its absence as the signal to print
    // and exit.
    outcome.args = std::move(args);
    return outcome;
  }

 private:
  void parse(const std::vector<std::string>& argv) {
    std::vector<std::string> extras;
    bool options_done = false;
    for (const std::string& a : argv) {
      if (help_) return;  // the help option ends parsing at once
      // Only the first "--" is a separator; a later one is a positional like any other word after
      // it. A lone "-" is positional as well.
      if (!options_done && a == "--") {
        options_done = true;
      } else if (options_done || a.size() < 2 || a[0] != '-' || looks_like_negative_number(a)) {
        positional(a, extras);
      } else if (a[1] == '-') {
        long_option(a);
      } else {
        short_cluster(a);
      }
    }
    if (help_) return;
    // Surplus words are reported together once all words are read, so an error in a later option
    // takes precedence and a later help option suppresses the complaint.
    if (!extras.empty()) {
      std::string msg = "unrecognized arguments:";
      for (const auto& e : extras) msg += " " + e;
      throw UsageError{msg};
    }
  }

  void positional(const std::string& a, std::vector<std::string>& extras) {
    if (!file_) {
      file_ = a;
    } else {
      extras.push_back(a);
    }
  }

  void long_option(const std::string& a) {
    std::string_view name = a;
    std::optional<std::string_view> value;
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    const OptionSpec* match = nullptr;
    std::vector<const OptionSpec*> prefixed;
    for (const auto& s : kOptions) {
      if (s.long_name == name) {
        match = &s;
        break;
      }
      // An option may be shortened as long as one name fits: "--ver" selects --verify. The four
      // names differ in their first letter, so only a bare "--", as in "--=x", is ambiguous.
      if (s.long_name.starts_with(name)) prefixed.push_back(&s);
    }
    if (!match) {
      if (prefixed.size() > 1) {
        std::string msg = "ambiguous option: " + std::string(name) + " could match";
        for (std::size_t i = 0; i < prefixed.size(); ++i) {
          msg += (i ? ", " : " ") + std::string(prefixed[i]->long_name);
        }
        throw UsageError{msg};
      }
      if (prefixed.empty()) throw UsageError{"unrecognized arguments: " + a};
      match = prefixed.front();
    }
    // No option takes a value, so "--sign=x" is refused even though the name is known. An unknown
    // name has already been reported with the whole word.
    if (value) {
      throw UsageError{"argument " + std::string(match->display) + ": ignored explicit argument '" +
                       std::string(*value) + "'"};
    }
    apply(match->opt);
  }

  void short_cluster(const std::string& a) {
    // Letters may be combined: "-sd" is "-s -d". Those before a bad letter have already been
    // applied, which does no harm because the error discards the outcome.
    for (std::size_t i = 1; i < a.size(); ++i) {
      const OptionSpec* match = nullptr;
      for (const auto& s : kOptions) {
        if (s.short_name == a[i]) match = &s;
      }
      if (!match) {
        if (i == 1) throw UsageError{"unrecognized arguments: " + a};
        // Past the first letter, the rest is reported as a value wrongly given to the last option
        // applied: both "-dx" and "-d=x" complain of 'x' for -d/--debug.
        std::size_t from = a[i] == '=' ? i + 1 : i;
        throw UsageError{"argument " + std::string(spec_of(last_).display) +
                         ": ignored explicit argument '" + a.substr(from) + "'"};
      }
      apply(match->opt);
      if (help_) return;
    }
  }

  void apply(Opt o) {
    last_ = o;
    switch (o) {
      case Opt::HELP:
        help_ = true;
        break;
      case Opt::SIGN:
      case Opt::VERIFY: {
        // Sign and verify exclude each other, but repeating the same one is accepted. The message
        // names the later option first: "-s -v" blames -v/--verify.
        if (group_seen_ && *group_seen_ != o) {
          throw UsageError{"argument " + std::string(spec_of(o).display) +
                           ": not allowed with argument " + std::string(spec_of(*group_seen_).display)};
        }
        group_seen_ = o;
        mode_ = o == Opt::SIGN ? StartupMode::SIGN : StartupMode::VALIDATE;
        break;
      }
      case Opt::DEBUG:
        debug_ = true;
        break;
    }
  }

  StartupMode mode_ = StartupMode::NONE;
  std::optional<std::string> file_;
  bool debug_ = false;
  bool help_ = false;
  std::optional<Opt> group_seen_;
  Opt last_ = Opt::HELP;
};

}  // namespace

const char* to_string(StartupMode mode) {
  switch (mode) {
    case StartupMode::NONE: return "none";
    case StartupMode::SIGN: return "sign";
    case StartupMode::VALIDATE: return "validate";
  }
  return "none";
}

ParseOutcome parse_arguments(const std::vector<std::string>& argv) { return Parser().run(argv); }

QuervelArgs parse_args(int argc, char** argv) {
  // Skips the program name; with argc at 0 the range is empty instead of starting past its end.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  ParseOutcome outcome = parse_arguments(args);
  if (outcome.args) return *outcome.args;
  // Help goes to stdout and errors to stderr; the text that does not apply is empty and prints
  // nothing.
  std::fputs(outcome.out.c_str(), stdout);
  std::fputs(outcome.err.c_str(), stderr);
  std::fflush(stdout);
  std::fflush(stderr);
  std::exit(outcome.exit_status);
}

}  // namespace quervel
