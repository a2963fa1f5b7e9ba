#include "text/ascii.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace {

TEST(Hex, TwoDigitsAByteInTheCaseAndWithTheSeparatorAsked) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    text::HexCase letters;
    std::string separator;
    std::string expected;
  };
  const Case cases[] = {
      {{}, text::HexCase::LOWER, "", ""},
      {{}, text::HexCase::UPPER, " ", ""},
      {{0x00}, text::HexCase::LOWER, "", "00"},
      {{0x0f, 0xf0, 0xab}, text::HexCase::LOWER, "", "0ff0ab"},
      {{0x0f, 0xf0, 0xab}, text::HexCase::UPPER, "", "0FF0AB"},
      {{0x3b, 0x8e, 0x01}, text::HexCase::UPPER, " ", "3B 8E 01"},  // an ATR as the logs write it
      {{0xff}, text::HexCase::UPPER, " ", "FF"},                     // no separator after the last byte
      {{0x01, 0x02}, text::HexCase::LOWER, ":", "01:02"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::hex(c.bytes, c.letters, c.separator), c.expected) << c.expected;
  }
}

TEST(AsciiCase, OnlyAsciiLettersFold) {
  struct Case {
    std::string in, lower, upper;
  };
  const Case cases[] = {
      {"", "", ""},
      {"Report.P7M", "report.p7m", "REPORT.P7M"},
      {"[\\]^_`@{|}~09", "[\\]^_`@{|}~09", "[\\]^_`@{|}~09"},  // the neighbours of the letters
      {"\xC3\x80 \xC3\xA0", "\xC3\x80 \xC3\xA0", "\xC3\x80 \xC3\xA0"},  // UTF-8 "À à" stays as it is
      {"\xC0\xE0", "\xC0\xE0", "\xC0\xE0"},                              // so do Latin-1 letters
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::ascii_lower(c.in), c.lower) << c.in;
    EXPECT_EQ(text::ascii_upper(c.in), c.upper) << c.in;
  }
}

TEST(AsciiCase, ComparesAndMatchesPrefixesWithoutCase) {
  struct Case {
    std::string a, b;
    bool equal, a_starts_with_b;
  };
  const Case cases[] = {
      {"", "", true, true},
      {"CERTIFICATE", "certificate", true, true},
      {"Certificate", "CERTIFICATES", false, false},
      {"HTTPS://ca.example", "https://", false, true},
      {"http:", "http://", false, false},  // shorter than the prefix
      {"@", "`", false, false},            // 0x40 and 0x60 differ by the case bit but are no letters
      {"\xC0", "\xE0", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::iequals_ascii(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(text::iequals_ascii(c.b, c.a), c.equal) << c.b << " / " << c.a;
    EXPECT_EQ(text::starts_with_ascii_ci(c.a, c.b), c.a_starts_with_b) << c.a << " / " << c.b;
  }
}

TEST(Trim, TheDefaultSetIsAsciiWhiteSpaceAndNothingElse) {
  using namespace std::string_literals;
  struct Case {
    std::string in, both, trailing;
  };
  const Case cases[] = {
      {"", "", ""},
      {" \t\n\v\f\r", "", ""},
      {"\x1c\x1d\x1e\x1fz\x1f", "z", "\x1c\x1d\x1e\x1fz"},              // the separators are white space too
      {"  z y\t x  ", "z y\t x", "  z y\t x"},                          // inner white space stays
      {"\0z\0"s, "\0z\0"s, "\0z\0"s},                                   // NUL is no white space
      {"\xC2\xA0z\xC2\xA0", "\xC2\xA0z\xC2\xA0", "\xC2\xA0z\xC2\xA0"},  // nor NBSP
      {"\xA0z\x85", "\xA0z\x85", "\xA0z\x85"},                          // nor its Latin-1 byte or NEL
      {"\x7fz\b", "\x7fz\b", "\x7fz\b"},                                // nor DEL or backspace
      {"\xE3\x80\x80z", "\xE3\x80\x80z", "\xE3\x80\x80z"},              // nor the ideographic space
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(text::hex({reinterpret_cast<const std::uint8_t*>(c.in.data()), c.in.size()}));
    EXPECT_EQ(text::trim(c.in), c.both);
    EXPECT_EQ(text::trim(c.in, text::kWhiteSpace, text::TrimEnds::TRAILING), c.trailing);
  }
}

TEST(Trim, ACallerNamesItsOwnSet) {
  // The padding of a fixed-size field: blanks only, at its end.
  EXPECT_EQ(text::trim(" label\t  ", " ", text::TrimEnds::TRAILING), " label\t");
  EXPECT_EQ(text::trim("\n-----END CMS-----\r \t", " \t\r\n"), "-----END CMS-----");
  EXPECT_EQ(text::trim("xxyxx", "x"), "y");
  EXPECT_EQ(text::trim("xxxx", "x"), "");
  EXPECT_EQ(text::trim(" a ", ""), " a ");  // an empty set trims nothing
  // The result is a view into the text trimmed.
  std::string_view in = "  kept  ";
  EXPECT_EQ(text::trim(in).data(), in.data() + 2);
}

}  // namespace
