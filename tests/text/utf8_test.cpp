#include "text/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ValidUtf8, WellFormedOnlyAtEveryBoundary) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain ASCII", true},
      {"\xC2\x80", true},            // U+0080, the first two-byte
      {"\xDF\xBF", true},            // U+07FF
      {"\xE0\xA0\x80", true},        // U+0800
      {"\xED\x9F\xBF", true},        // U+D7FF, just below the surrogates
      {"\xEE\x80\x80", true},        // U+E000, just above them
      {"\xF0\x90\x80\x80", true},    // U+10000
      {"\xF4\x8F\xBF\xBF", true},    // U+10FFFF, the last code point
      {"\xC0\x80", false},           // overlong NUL
      {"\xC1\xBF", false},           // overlong
      {"\xE0\x9F\xBF", false},       // overlong three-byte
      {"\xF0\x8F\xBF\xBF", false},   // overlong four-byte
      {"\xED\xA0\x80", false},       // a surrogate
      {"\xF4\x90\x80\x80", false},   // above U+10FFFF
      {"\xF5\x80\x80\x80", false},
      {"\xFF", false},
      {"\x80", false},               // a lone continuation byte
      {"\xE2\x82", false},           // cut short at the end
      {"a\xE2\x82" "b", false},      // cut short before ASCII
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::valid_utf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
  }
}

TEST(Utf8SequenceAt, TheIllFormedPartIsItsMaximalSubpart) {
  std::size_t bad = 0;
  EXPECT_EQ(text::utf8_sequence_at("\xE2\x82\xAC", 0, bad), 3u);
  EXPECT_EQ(text::utf8_sequence_at("\xE2\x82" "x", 0, bad), 0u);
  EXPECT_EQ(bad, 2u);  // one U+FFFD for both bytes
  EXPECT_EQ(text::utf8_sequence_at("\xED\xA0\x80", 0, bad), 0u);
  EXPECT_EQ(bad, 1u);  // a surrogate's lead byte stands alone
}

}  // namespace
