// The raw tokenizer under the revision audit and the /ByteRange look: what
// each kind of token reads as, where malformed syntax is refused, limits
// that stop a token without reading it whole, and the same tokens however
// the input's blocks fall.
#include "pdfsig/tokenizer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using pdfsig::syntax::Input;
using pdfsig::syntax::lex;
using pdfsig::syntax::Limits;
using pdfsig::syntax::MemoryInput;
using pdfsig::syntax::T;
using pdfsig::syntax::Token;

// `text`, handed out `block` bytes at a time.
class Blocks final : public Input {
 public:
  Blocks(std::string text, std::size_t block) : text_(std::move(text)), block_(block) {}

 private:
  bool more() override {
    base_ += at_;
    at_ = 0;
    size_ = std::min<std::size_t>(block_, text_.size() - base_);
    buf_ = reinterpret_cast<const std::uint8_t*>(text_.data()) + base_;
    return size_ > 0;
  }
  std::string text_;
  std::size_t block_;
};

// `head`, then `fill` without end, 4096 bytes a block; counts what it handed out.
class Endless final : public Input {
 public:
  Endless(std::string head, char fill) : head_(std::move(head)), block_(4096, fill) {}
  std::uint64_t handed_out() const { return handed_out_; }

 private:
  bool more() override {
    base_ += at_;
    at_ = 0;
    const std::string& next = base_ == 0 ? head_ : block_;
    buf_ = reinterpret_cast<const std::uint8_t*>(next.data());
    size_ = next.size();
    handed_out_ += size_;
    return true;
  }
  std::string head_, block_;
  std::uint64_t handed_out_ = 0;
};

const char* type_name(T t) {
  switch (t) {
    case T::END: return "END";
    case T::INTEGER: return "INTEGER";
    case T::REAL: return "REAL";
    case T::NAME: return "NAME";
    case T::STRING: return "STRING";
    case T::ARRAY_OPEN: return "[";
    case T::ARRAY_CLOSE: return "]";
    case T::DICT_OPEN: return "<<";
    case T::DICT_CLOSE: return ">>";
    case T::KEYWORD: return "KEYWORD";
    case T::COMMENT: return "COMMENT";
    case T::BAD: return "BAD";
  }
  return "?";
}

// Every token of `in` to the end, one line each: type, place, and what it holds.
std::string tokens(Input& in, const Limits& limits = {}) {
  std::string out;
  for (int guard = 0; guard < 1000; ++guard) {
    Token t = lex(in, limits);
    out += std::string(type_name(t.type)) + " " + std::to_string(t.pos) + "-" + std::to_string(t.end);
    if (t.type == T::INTEGER) out += std::string(" ") + (t.negative ? "-" : "") + std::to_string(t.value);
    if (t.type == T::NAME || t.type == T::KEYWORD || t.type == T::COMMENT) out += " " + t.text;
    if (t.marks) out += " marks";
    if (t.type == T::BAD) out += " " + t.error;
    out += "\n";
    if (t.type == T::END) break;
  }
  return out;
}

std::string tokens(const std::string& text, const Limits& limits = {}) {
  MemoryInput in({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  return tokens(in, limits);
}

TEST(Tokenizer, ReadsEachKindOfToken) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"<< /Type /Page /A#20b /K [1 -2 +3 4.5 -.5] >>",
       "<< 0-2\nNAME 3-8 /Type\nNAME 9-14 /Page\nNAME 15-21 /A b\nNAME 22-24 /K\n[ 25-26\nINTEGER 26-27 1\n"
       "INTEGER 28-30 -2\nINTEGER 31-33 3\nREAL 34-37\nREAL 38-41\n] 41-42\n>> 43-45\nEND 45-45\n"},
      {"(a (nested) \\) string) <48 65\n6c> <> true R obj",
       "STRING 0-22\nSTRING 23-33\nSTRING 34-36\nKEYWORD 37-41 true\nKEYWORD 42-43 R\nKEYWORD 44-47 obj\n"
       "END 47-47\n"},
      {std::string("\0\t\f\r\n 7", 7), "INTEGER 6-7 7\nEND 7-7\n"},
      {"% a note\r\n%%EOF\n% no startxre\n%startxref",
       "COMMENT 0-8 % a note\nCOMMENT 10-15 %%EOF marks\n"
       "COMMENT 16-29 % no startxre\nCOMMENT 30-40 %startxref marks\n"
       "END 40-40\n"},
      {"%0123456789abcdefghij", "COMMENT 0-21 %0123456789abcde\nEND 21-21\n"},
      {"123456789012345678 1234567890123456789",
       "INTEGER 0-18 123456789012345678\n"
       "BAD 19-38 an integer too large for every reader\nEND 38-38\n"},
      {"1.2.3 - . +x",
       "BAD 0-5 a malformed number \"1.2.3\"\nBAD 6-7 a malformed number \"-\"\n"
       "BAD 8-9 a malformed number \".\"\nBAD 10-12 a malformed number \"+x\"\nEND 12-12\n"},
      {"/A#zz /B#00 /C#4",
       "BAD 0-5 a name with a malformed #-escape\nBAD 6-11 a name with a malformed #-escape\n"
       "BAD 12-16 a name with a malformed #-escape\nEND 16-16\n"},
      {"<4z6> ) { > ]",
       "BAD 0-3 a hexadecimal string with a byte that is no digit\nINTEGER 3-4 6\n"
       "BAD 4-5 a stray '>'\nBAD 6-7 a stray ')'\nBAD 8-9 a stray '{'\nBAD 10-11 a stray '>'\n"
       "] 12-13\nEND 13-13\n"},
      {"(open (string)", "BAD 0-14 a string that does not end\nEND 14-14\n"},
      {"<4142", "BAD 0-5 a hexadecimal string that does not end\nEND 5-5\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(tokens(c.input), c.expected);
  }
}

TEST(Tokenizer, ReadsTheSameTokensHoweverTheBlocksFall) {
  // Marks split across blocks, a name's escape, a string's escape and the
  // end of a word at every place a block can end.
  const std::string text =
      "% xx%%EOF\n%startxref\r<< /Key#41 (a\\)b(c)) <4 1> [-12 3.25 endobj] >> % no mark: %%EO F start xref\n"
      "1 0 obj /Name#zz% a comment without its end";
  const std::string whole = tokens(text);
  for (std::size_t block : {1, 2, 3, 5, 7, 16}) {
    SCOPED_TRACE(block);
    Blocks in(text, block);
    EXPECT_EQ(tokens(in), whole);
  }
  EXPECT_NE(whole.find("COMMENT 0-9 % xx%%EOF marks\nCOMMENT 10-20 %startxref marks\n"), std::string::npos);
  EXPECT_NE(whole.find("COMMENT 69-97 % no mark: %%EO \n"), std::string::npos) << whole;
}

TEST(Tokenizer, RefusesATokenPastItsLimitWithoutReadingItWhole) {
  Limits limits;
  EXPECT_EQ(tokens("/" + std::string(127, 'n')), "NAME 0-128 /" + std::string(127, 'n') + "\nEND 128-128\n");
  EXPECT_EQ(tokens(std::string(127, 'k')), "KEYWORD 0-127 " + std::string(127, 'k') + "\nEND 127-127\n");
  limits.string = 12;
  EXPECT_EQ(tokens("(0123456789) <0123456789>", limits), "STRING 0-12\nSTRING 13-25\nEND 25-25\n");

  // Each over its limit in a file that never ends: refused a byte past the
  // limit (a block past it for a string, skipped unread), never gathered.
  struct Case {
    std::string head;
    char fill;
    std::string error;
    std::uint64_t consumed;
  };
  const std::vector<Case> cases = {
      {"/", 'n', "a name longer than 127 bytes", 129},   {"/#41", 'n', "a name longer than 127 bytes", 131},
      {"7", '7', "a token longer than 127 bytes", 128},  {"x", 'x', "a token longer than 127 bytes", 128},
      {"(", 's', "a string longer than 64 bytes", 4097}, {"<", '0', "a string longer than 64 bytes", 4097},
  };
  limits.string = 64;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    Endless in(c.head, c.fill);
    Token t = lex(in, limits);
    EXPECT_EQ(t.type, T::BAD);
    EXPECT_EQ(t.error, c.error);
    EXPECT_TRUE(t.too_long);
    EXPECT_EQ(t.end, c.consumed);
    EXPECT_LE(in.handed_out(), c.head.size() + 4096);
    EXPECT_LE(t.text.size(), 129u);
  }
}

}  // namespace
