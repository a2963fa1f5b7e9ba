// The classes of bytes in PDF syntax, looked up: the lexers that read
// revisions byte by byte run their inner loops over them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace pdfsig::syntax {

enum : std::uint8_t { SPACE = 1, DELIMITER = 2, HEX_DIGIT = 4, STRING_SPECIAL = 8 };

inline constexpr std::array<std::uint8_t, 256> kClasses = [] {
  std::array<std::uint8_t, 256> c{};
  for (int b : {0, 9, 10, 12, 13, 32}) c[static_cast<std::size_t>(b)] |= SPACE;
  for (char b : std::string_view("()<>[]{}/%")) c[static_cast<unsigned char>(b)] |= DELIMITER;
  for (char b : std::string_view("0123456789abcdefABCDEF")) c[static_cast<unsigned char>(b)] |= HEX_DIGIT;
  for (char b : std::string_view("()\\")) c[static_cast<unsigned char>(b)] |= STRING_SPECIAL;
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

}  // namespace pdfsig::syntax
