// PDF syntax read from raw bytes, without qpdf: the classes of bytes and
// one tokenizer with its limits, under every reader of a file's own bytes
// (the revision audit, the look at an object's /ByteRange before qpdf
// reads it, the bytes after the last revision), as qpdf has one tokenizer
// under all its parsers: a bound or a fix is made here once. Tokens are
// never gathered past their limit, and runs of bytes (white space,
// comments, strings) are skipped a block at a time over the byte classes.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "pdfsig/pdfsig.h"

namespace pdfsig::syntax {

enum : std::uint8_t { SPACE = 1, DELIMITER = 2, HEX_DIGIT = 4, STRING_SPECIAL = 8, LINE_END = 16 };

inline constexpr std::array<std::uint8_t, 256> kClasses = [] {
  std::array<std::uint8_t, 256> c{};
  for (int b : {0, 9, 10, 12, 13, 32}) c[static_cast<std::size_t>(b)] |= SPACE;
  for (char b : std::string_view("()<>[]{}/%")) c[static_cast<unsigned char>(b)] |= DELIMITER;
  for (char b : std::string_view("0123456789abcdefABCDEF")) c[static_cast<unsigned char>(b)] |= HEX_DIGIT;
  for (char b : std::string_view("()\\")) c[static_cast<unsigned char>(b)] |= STRING_SPECIAL;
  for (char b : std::string_view("\r\n")) c[static_cast<unsigned char>(b)] |= LINE_END;
  return c;
}();

// `c`: a byte, or -1 (the end), which is in no class.
inline bool in_class(int c, std::uint8_t mask) { return c >= 0 && (kClasses[static_cast<std::size_t>(c)] & mask) != 0; }
inline bool is_space(int c) { return in_class(c, SPACE); }
inline bool is_regular(int c) { return c >= 0 && !in_class(c, SPACE | DELIMITER); }
inline int hex_value(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The longest name (after its '/', decoded), number or keyword: poppler's limit.
inline constexpr std::size_t kMaxWord = 127;
// The longest string, as written. A signature's value with its
// certificates and revocation data, in hexadecimal, takes a few MB at most;
// qpdf holds a string it reads about four times over.
inline constexpr std::uint64_t kMaxString = std::uint64_t{32} << 20;

struct Limits {
  std::size_t word = kMaxWord;
  std::uint64_t string = kMaxString;
};

// ---------------------------------------------------------------------------
// Bytes in order

// Bytes handed out in order from a buffer that the kind of input refills.
class Input {
 public:
  Input() = default;
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;
  virtual ~Input() = default;

  int peek() {
    if (at_ == size_ && !more()) return -1;
    return buf_[at_];
  }
  int get() {
    int c = peek();
    if (c >= 0) ++at_;
    return c;
  }
  std::uint64_t pos() const { return base_ + at_; }
  // The bytes from pos() on whose class is in `mask` (or, `until`, is
  // not), as far as the buffer holds them and at most `max`: consumed, and
  // valid until the next read. Empty when the next byte stops the run, or
  // at the end.
  std::span<const std::uint8_t> run(std::uint8_t mask, bool until, std::size_t max = SIZE_MAX) {
    if (at_ == size_ && !more()) return {};
    const std::uint8_t* p = buf_ + at_;
    const std::uint8_t* end = buf_ + at_ + std::min(max, size_ - at_);
    if (until) {
      while (p != end && (kClasses[*p] & mask) == 0) ++p;
    } else {
      while (p != end && (kClasses[*p] & mask) != 0) ++p;
    }
    std::span<const std::uint8_t> out(buf_ + at_, static_cast<std::size_t>(p - (buf_ + at_)));
    at_ += out.size();
    return out;
  }
  // Skips the bytes whose class is in `mask` (or, `until`, is not); returns
  // the byte that stops it, left in place, or -1 at the end.
  int skip(std::uint8_t mask, bool until = false) {
    while (!run(mask, until).empty()) {
    }
    return peek();
  }

 protected:
  // Makes bytes at pos() available (base_ moved to pos(), at_ 0); false at the end.
  virtual bool more() = 0;
  const std::uint8_t* buf_ = nullptr;
  std::size_t size_ = 0;
  std::size_t at_ = 0;
  std::uint64_t base_ = 0;
};

// Bytes held in memory; positions count from their start.
class MemoryInput final : public Input {
 public:
  explicit MemoryInput(std::span<const std::uint8_t> bytes) {
    buf_ = bytes.data();
    size_ = bytes.size();
  }

 private:
  bool more() override { return false; }
};

// The bytes [from, limit) of a file, read in blocks that grow from `block`
// to kMaxBlock: most of what is read so is small, some is large.
class FileInput final : public Input {
 public:
  static constexpr std::size_t kMaxBlock = std::size_t{1} << 20;

  FileInput(const InputFile& file, std::uint64_t from, std::uint64_t limit, std::size_t block);
  std::uint64_t limit() const { return limit_; }
  // Moves anywhere; a jump past the buffer reads nothing until asked.
  void seek(std::uint64_t to);
  // Up to `max` bytes from pos(), consumed; valid until the next read.
  std::span<const std::uint8_t> take(std::size_t max);

 private:
  bool more() override;

  const InputFile& file_;
  std::uint64_t limit_;
  std::size_t block_;
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t capacity_ = 0;
};

// ---------------------------------------------------------------------------
// Tokens

enum class T {
  END,
  INTEGER,
  REAL,
  NAME,
  STRING,
  ARRAY_OPEN,
  ARRAY_CLOSE,
  DICT_OPEN,
  DICT_CLOSE,
  KEYWORD,
  COMMENT,
  BAD,  // what is wrong in `error`; at least one byte is consumed
};

struct Token {
  T type = T::END;
  std::uint64_t pos = 0;
  std::uint64_t end = 0;
  std::string text;         // NAME (decoded, with its '/'), KEYWORD, COMMENT (with its '%', at most 16 bytes)
  std::uint64_t value = 0;  // INTEGER: its magnitude
  bool negative = false;    // INTEGER
  bool marks = false;       // COMMENT: holds "%%EOF" or "startxref"
  // BAD: a name, number, keyword or string cut at its limit, the rest
  // left unread, or any other reason.
  bool too_long = false;
  std::string error;
  bool is_word(std::string_view w) const { return type == T::KEYWORD && text == w; }
  bool is_uint() const { return type == T::INTEGER && !negative; }
};

// The next token of `in`, white space before it skipped. Numbers as every
// reader reads them: an optional sign, digits, at most one point; an
// integer of at most 18 digits.
Token lex(Input& in, const Limits& limits = {});

}  // namespace pdfsig::syntax
