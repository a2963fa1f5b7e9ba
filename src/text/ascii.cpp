/*
 * Byte-wise helpers for hexadecimal output, case folding, comparison and trimming. The folding
 * functions and comparisons share lower() and upper(), which test plain letter ranges and so leave
 * bytes from 0x80 up alone.
 */
#include "text/ascii.h"

namespace text {
namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

std::string hex(std::span<const std::uint8_t> bytes, HexCase letters, std::string_view separator) {
  const char* digits = letters == HexCase::UPPER ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  if (bytes.empty()) return out;
  // May reserve one separator too many, which only costs a little space.
  out.reserve(bytes.size() * (2 + separator.size()));
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += separator;
    // The high half comes first: 0x3A gives '3', then 'A' or 'a'.
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 0xF];
  }
  return out;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = upper(c);
  return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool starts_with_ascii_ci(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && iequals_ascii(s.substr(0, prefix.size()), prefix);
}

std::string_view trim(std::string_view s, std::string_view set, TrimEnds ends) {
  std::size_t e = s.find_last_not_of(set);
  // Nothing but bytes of the set, or no bytes at all. Past this point a byte to keep exists, so
  // the search from the front cannot fail.
  if (e == std::string_view::npos) return s.substr(0, 0);
  std::size_t b = ends == TrimEnds::BOTH ? s.find_first_not_of(set) : 0;
  // For " ab " e is 2 and b is 1, so two bytes from index 1 remain.
  return s.substr(b, e - b + 1);
}

}  // namespace text
