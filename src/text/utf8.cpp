/*
 * Checks UTF-8 one sequence at a time: the lead byte fixes the length and the range of the second
 * byte, and valid_utf8 steps through the text by the lengths returned.
 */
#include "text/utf8.h"

namespace text {

std::size_t utf8_sequence_at(std::string_view s, std::size_t i, std::size_t& bad) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  std::size_t need;
  // These bounds narrow for the second byte only, which is where overlong forms, surrogates and
  // values above U+10FFFF show.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    bad = 1;
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    unsigned char min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
    if (i + k >= s.size() || b(i + k) < min || b(i + k) > max) {
      // The k bytes before this one were good: E2 82 41 fails at k = 2, so bad is 2 and 41 starts
      // afresh.
      bad = k;
      return 0;
    }
  }
  return need + 1;
}

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t bad = 0;
    std::size_t n = utf8_sequence_at(s, i, bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

}  // namespace text
