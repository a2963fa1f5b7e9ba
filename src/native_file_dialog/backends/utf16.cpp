/*
 * Converts text between UTF-8 and UTF-16 one code point at a time: each direction decodes a code
 * point, puts U+FFFD in place of broken input, and hands it to the matching append function.
 * Neither direction reports an error.
 */
#include "native_file_dialog/backends/utf16.h"

#include "text/utf8.h"

namespace native_file_dialog::detail {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Above U+FFFF a surrogate pair is written: U+1F600 less 0x10000 is 0xF600, whose upper bits give
// D83D and lower ten bits DE00.
void append_utf16(std::u16string& out, char32_t c) {
  if (c < 0x10000) {
    out += static_cast<char16_t>(c);
  } else {
    c -= 0x10000;
    out += static_cast<char16_t>(0xD800 + (c >> 10));
    out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
  }
}

// Expects a code point that is no surrogate. U+20AC takes three bytes: E2 82 AC.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace

std::u16string utf8_to_utf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t bad = 0;
    std::size_t len = text::utf8_sequence_at(text, i, bad);
    if (len == 0) {
      append_utf16(out, kReplacement);
      // Moves on by at least one byte, so broken input cannot stall the loop.
      i += bad > 0 ? bad : 1;
      continue;
    }
    auto b = static_cast<unsigned char>(text[i]);
    // Keeps the payload bits of the lead byte; each continuation byte then adds six.
    char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    append_utf16(out, c);
    i += len;
  }
  return out;
}

std::string utf16_to_utf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      // The low half has been used up with the high one.
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = kReplacement;
    }
    append_utf8(out, c);
  }
  return out;
}

}  // namespace native_file_dialog::detail
