/*
 * Checks command-line parsing at two levels: parse_arguments is called directly on tables of
 * argument vectors, then the built program is run to see the same outcomes as exit status and
 * streams. A parse ends in one of three ways, each with its own test: a record with nothing
 * printed, a usage error with status 2 and text in err alone, or help with status 0 and text in
 * out alone. The vectors leave out the program name; the process test puts the executable's path
 * in front instead.
 */
#include "quervel/cli.h"

#include <gtest/gtest.h>

#include "support/process.h"

namespace quervel {
namespace {

// One command line and the record it must give. An unset file and an empty one are different
// expectations: no arguments give nullopt, while a single empty argument gives "".
struct ArgsCase {
  std::vector<std::string> argv;
  StartupMode mode;
  std::optional<std::string> file;
  bool debug;
};

// Each argument is quoted so that an empty one stays visible in a failure: {"-s", ""} prints as
// '-s' ''.
std::string joined(const std::vector<std::string>& argv) {
  std::string s;
  for (const auto& a : argv) s += (s.empty() ? "" : " ") + ("'" + a + "'");
  return s.empty() ? "(none)" : s;
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ArgsCase.
void PrintTo(const ArgsCase& c, std::ostream* os) { *os << joined(c.argv); }

class ParseOk : public ::testing::TestWithParam<ArgsCase> {};

TEST_P(ParseOk, GivesTheRecord) {
  const ArgsCase& c = GetParam();
  ParseOutcome o = parse_arguments(c.argv);
  // Fatal, because the next lines dereference args.
  ASSERT_TRUE(o.args) << o.err;
  EXPECT_EQ(o.args->mode, c.mode);
  EXPECT_EQ(o.args->file, c.file);
  EXPECT_EQ(o.args->debug, c.debug);
  EXPECT_EQ(o.exit_status, 0);
  EXPECT_TRUE(o.out.empty());
  EXPECT_TRUE(o.err.empty());
}

// A file without a mode means VALIDATE, and no file means NONE. After "--" everything is a file
// name, so {"-s", "--", "-d"} signs a file called "-d" and leaves debug off. "-" and "-1" are
// files too, in spite of the dash.
INSTANTIATE_TEST_SUITE_P(
    CommandLines, ParseOk,
    ::testing::Values(
        ArgsCase{{}, StartupMode::NONE, std::nullopt, false},
        ArgsCase{{"doc.pdf"}, StartupMode::VALIDATE, "doc.pdf", false},
        ArgsCase{{"-s", "doc.pdf"}, StartupMode::SIGN, "doc.pdf", false},
        ArgsCase{{"doc.pdf", "--sign"}, StartupMode::SIGN, "doc.pdf", false},
        ArgsCase{{"-v", "doc.p7m"}, StartupMode::VALIDATE, "doc.p7m", false},
        ArgsCase{{"-s", "-s", "a"}, StartupMode::SIGN, "a", false},
        ArgsCase{{"-d"}, StartupMode::NONE, std::nullopt, true},
        ArgsCase{{"-sd", "a"}, StartupMode::SIGN, "a", true},
        ArgsCase{{"--si", "a"}, StartupMode::SIGN, "a", false},  // unique prefix
        ArgsCase{{"--ver", "--deb", "a"}, StartupMode::VALIDATE, "a", true},
        ArgsCase{{""}, StartupMode::NONE, "", false},  // an empty file counts as absent
        ArgsCase{{"-s", "--", "-d"}, StartupMode::SIGN, "-d", false},
        ArgsCase{{"--", "--sign"}, StartupMode::VALIDATE, "--sign", false},
        ArgsCase{{"-"}, StartupMode::VALIDATE, "-", false},
        ArgsCase{{"-1"}, StartupMode::VALIDATE, "-1", false}));

struct ErrorCase {
  std::vector<std::string> argv;
  std::string message;
};

void PrintTo(const ErrorCase& c, std::ostream* os) { *os << joined(c.argv); }

class ParseError : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ParseError, IsAUsageErrorWithStatus2) {
  const ErrorCase& c = GetParam();
  ParseOutcome o = parse_arguments(c.argv);
  EXPECT_FALSE(o.args);
  EXPECT_EQ(o.exit_status, 2);
  EXPECT_TRUE(o.out.empty());
  // The whole text is compared, so a change to the usage line breaks every row, and a row gives
  // just the part after "error: ".
  EXPECT_EQ(o.err, "usage: Quervel [-h] [-s | -v] [-d] [file]\nQuervel: error: " + c.message + "\n");
}

// In a conflict the later option is the one blamed: "-s -v" names -v first, "-vs" names -s. In
// "-sx" the x is no known flag, so it is reported as a value given to -s, where "-sd" splits into
// two flags.
INSTANTIATE_TEST_SUITE_P(
    CommandLines, ParseError,
    ::testing::Values(
        ErrorCase{{"-s"}, "a file is required when selecting a mode"},
        ErrorCase{{"--verify"}, "a file is required when selecting a mode"},
        ErrorCase{{"-s", ""}, "a file is required when selecting a mode"},
        ErrorCase{{"-s", "-v", "x"}, "argument -v/--verify: not allowed with argument -s/--sign"},
        ErrorCase{{"-vs", "x"}, "argument -s/--sign: not allowed with argument -v/--verify"},
        ErrorCase{{"a", "b"}, "unrecognized arguments: b"},
        ErrorCase{{"a", "b", "c"}, "unrecognized arguments: b c"},
        ErrorCase{{"--bogus"}, "unrecognized arguments: --bogus"},
        ErrorCase{{"-x"}, "unrecognized arguments: -x"},
        ErrorCase{{"-sx", "a"}, "argument -s/--sign: ignored explicit argument 'x'"},
        ErrorCase{{"--sign=yes", "a"}, "argument -s/--sign: ignored explicit argument 'yes'"}));

// Help wins over errors that the same line would otherwise give: "-s -h" lacks a file and "a b -h"
// has one argument too many, yet both end with status 0.
TEST(ParseHelp, PrintsHelpAndEndsWithStatus0) {
  for (const auto& argv : std::vector<std::vector<std::string>>{
           {"-h"}, {"--help"}, {"--he"}, {"-s", "-h"}, {"-sh"}, {"a", "b", "-h"}}) {
    ParseOutcome o = parse_arguments(argv);
    EXPECT_FALSE(o.args);
    EXPECT_EQ(o.exit_status, 0);
    EXPECT_TRUE(o.err.empty());
    EXPECT_TRUE(o.out.starts_with("usage: Quervel [-h] [-s | -v] [-d] [file]\n"));
    EXPECT_NE(o.out.find("Open Quervel and optionally preload a file for a specific workflow."),
              std::string::npos);
    for (const char* h : {"input file for the selected mode", "open the specified file in the Sign tab",
                          "open the specified file in the Validate tab", "enable debug logging to stderr"}) {
      EXPECT_NE(o.out.find(h), std::string::npos) << h;
    }
  }
}

TEST(ParseArgsProcess, HelpAndUsageErrorsEndTheProgram) {
  using testing_support::run_process;
  std::string exe = testing_support::built_executable("quervel");

  auto help = run_process({exe, "--help"});
  EXPECT_EQ(help.exit_status, 0);
  EXPECT_TRUE(help.out.starts_with("usage: Quervel"));
  EXPECT_TRUE(help.err.empty());

  auto no_file = run_process({exe, "-s"});
  EXPECT_EQ(no_file.exit_status, 2);
  EXPECT_NE(no_file.err.find("Quervel: error: a file is required when selecting a mode\n"),
            std::string::npos);
  EXPECT_TRUE(no_file.out.empty());

  EXPECT_EQ(run_process({exe, "-s", "-v", "x"}).exit_status, 2);
}

}  // namespace
}  // namespace quervel
