/*
 * Walks bytes one UTF-8 sequence at a time, copying the valid ones and replacing or dropping the
 * rest, and counts code points.
 */
#include "quervel/utf8.h"

#include "text/utf8.h"

namespace quervel {
namespace {

std::string decode(std::string_view s, std::string_view replacement) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t bad = 0;
    std::size_t n = text::utf8_sequence_at(s, i, bad);
    if (n) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out.append(replacement);
      // bad must be at least 1 here, or the loop would not advance.
      i += bad;
    }
  }
  return out;
}

}  // namespace

std::string utf8_replace_invalid(std::string_view bytes) { return decode(bytes, "\xEF\xBF\xBD"); }

std::string utf8_drop_invalid(std::string_view bytes) { return decode(bytes, ""); }

std::size_t utf8_length(std::string_view text) {
  std::size_t n = 0;
  for (char c : text) {
    // Continuation bytes have the form 10xxxxxx, so C3 A9 counts once.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

}  // namespace quervel
