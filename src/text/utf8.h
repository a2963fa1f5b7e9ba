// Well-formed UTF-8, as Unicode defines it (no overlong forms, no
// surrogates, nothing above U+10FFFF).
#pragma once

#include <cstddef>
#include <string_view>

namespace text {

// The length of the well-formed sequence that starts at s[i]; 0 when there
// is none, with `bad` set to the length of the ill-formed maximal subpart
// there (what a decoder replaces with one U+FFFD).
std::size_t utf8_sequence_at(std::string_view s, std::size_t i, std::size_t& bad);

bool valid_utf8(std::string_view s);

}  // namespace text
