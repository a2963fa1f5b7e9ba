// The helper programs' command line and answer, as both sides read them.
#include "native_file_dialog/helper_protocol.h"

#include <gtest/gtest.h>

namespace {

namespace hp = native_file_dialog::helper_protocol;
using Args = std::vector<std::string>;

TEST(HelperProtocol, RequestsGoThroughTheCommandLineLiterally) {
  hp::Request r;
  r.op = hp::Op::open_multiple;
  // Quotes, brackets, a dollar sign and a lone brace would mean something to a shell or to Tcl;
  // here they must arrive as plain text.
  r.title = "Pick \"two\" [files] $HOME {";
  r.initialdir = "/tmp/a b";
  // The last filter's name and patterns look like options. Reading them back works only if the
  // parser takes the two arguments after --filter by position, whatever they contain; the empty
  // pair must survive the same way.
  r.filters = {{"Signed files (PDF;;P7M) | x", "*.pdf *.p7m"}, {"", ""}, {"--op", "--parent"}};
  // Written in decimal on the command line: 0x1a00003 is 26 * 1048576 + 3 = 27262979.
  r.parent = 0x1a00003;
  Args args = hp::to_args(r);
  EXPECT_EQ(args, (Args{"--op", "open-multiple", "--title", r.title, "--initialdir", "/tmp/a b", "--filter",
                        "Signed files (PDF;;P7M) | x", "*.pdf *.p7m", "--filter", "", "", "--filter", "--op",
                        "--parent", "--parent", "27262979"}));
  hp::Request back = hp::parse_args(args);
  EXPECT_EQ(back.op, r.op);
  EXPECT_EQ(back.title, r.title);
  EXPECT_EQ(back.initialdir, r.initialdir);
  EXPECT_EQ(back.filters, r.filters);
  EXPECT_EQ(back.parent, r.parent);

  // With nothing but the operation set, the absent parent must stay absent instead of coming back
  // as 0.
  for (hp::Op op : {hp::Op::open, hp::Op::save, hp::Op::dir}) {
    hp::Request plain;
    plain.op = op;
    hp::Request parsed = hp::parse_args(hp::to_args(plain));
    EXPECT_EQ(parsed.op, op);
    EXPECT_TRUE(parsed.filters.empty());
    EXPECT_FALSE(parsed.parent);
  }
  // Hexadecimal is read as well, though to_args writes decimal.
  EXPECT_EQ(hp::parse_args({"--op", "save", "--parent", "0x1a00003"}).parent, 0x1a00003u);
}

TEST(HelperProtocol, BadCommandLinesAreRefusedWithTheirReason) {
  // The whole message is compared, including the offending argument: an empty --parent leaves "bad
  // --parent " with its closing blank.
  const std::pair<Args, std::string> cases[] = {
      {{}, "missing --op"},
      {{"--title", "T"}, "missing --op"},
      {{"--op", "delete"}, "unknown --op delete"},
      {{"--op"}, "missing value after --op"},
      {{"--op", "open", "--filter", "PDF"}, "missing value after --filter"},
      {{"--op", "open", "--parent", "12x"}, "bad --parent 12x"},
      {{"--op", "open", "--parent", "-1"}, "bad --parent -1"},
      {{"--op", "open", "--parent", ""}, "bad --parent "},
      {{"--op", "open", "extra"}, "unknown argument extra"},
  };
  for (const auto& [args, reason] : cases) {
    try {
      hp::parse_args(args);
      ADD_FAILURE() << reason;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), reason);
    }
  }
}

TEST(HelperProtocol, PatternsSplitAtBlanksAndQtFiltersKeepThemWhole) {
  EXPECT_EQ(hp::split_globs("*.pdf *.p7m"), (Args{"*.pdf", "*.p7m"}));
  EXPECT_EQ(hp::split_globs("  *.pdf\t\t*.p7m  "), (Args{"*.pdf", "*.p7m"}));
  EXPECT_EQ(hp::split_globs("*.*"), (Args{"*.*"}));
  EXPECT_EQ(hp::split_globs(" "), Args{});

  native_file_dialog::FilterSpec validate{
      {"Signed files", "*.pdf *.p7m"}, {"PDF files", "*.pdf"}, {"P7M files", "*.p7m"}, {"All files", "*.*"}};
  EXPECT_EQ(hp::qt_name_filters(validate), (Args{"Signed files (*.pdf *.p7m)", "PDF files (*.pdf)",
                                                 "P7M files (*.p7m)", "All files (*.*)"}));
  EXPECT_EQ(hp::qt_name_filters({}), Args{});
}

TEST(HelperProtocol, AnswersArePathsEachEndingInANulByte) {
  using namespace std::string_literals;
  // The s suffix keeps the NUL bytes, where a plain literal would end at the first one. An answer
  // counts only if it holds at least one path, each path is non-empty and the last is terminated:
  // "/a\0/b" is refused whole, without returning "/a".
  const std::pair<std::string, std::optional<Args>> cases[] = {
      {"/a\0"s, Args{"/a"}},
      {"/a\0/b c\0/d\n\0"s, Args{"/a", "/b c", "/d\n"}},
      {"", std::nullopt},
      {"/a"s, std::nullopt},
      {"/a\0/b"s, std::nullopt},
      {"\0"s, std::nullopt},
      {"/a\0\0"s, std::nullopt},
  };
  for (const auto& [out, paths] : cases) EXPECT_EQ(hp::decode_paths(out), paths) << out;
  // A path is bytes, not text: 0xff is not valid UTF-8 and still goes round unchanged.
  Args odd{"/x\xff", "/tab\tname", "/y"};
  EXPECT_EQ(hp::decode_paths(hp::encode_paths(odd)), odd);
}

}  // namespace
