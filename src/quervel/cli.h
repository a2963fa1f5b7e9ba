// The program's command line.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace quervel {

enum class StartupMode { NONE, SIGN, VALIDATE };

// "none", "sign" or "validate".
const char* to_string(StartupMode mode);

struct QuervelArgs {
  StartupMode mode = StartupMode::NONE;
  std::optional<std::string> file;
  bool debug = false;
};

// What parsing an argument list gave: the arguments, or the end of the
// process (help: status 0 and text for stdout; usage error: status 2 and
// text for stderr).
struct ParseOutcome {
  std::optional<QuervelArgs> args;
  int exit_status = 0;
  std::string out;
  std::string err;
};

// Parses the arguments after the program path; never exits.
ParseOutcome parse_arguments(const std::vector<std::string>& argv);

// Parses the process's arguments. On a help request or a usage error it
// writes the text and ends the process (status 0 or 2).
QuervelArgs parse_args(int argc, char** argv);

}  // namespace quervel
