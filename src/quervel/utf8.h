// Decoding bytes that should be UTF-8 but may not be.
#pragma once

#include <string>
#include <string_view>

namespace quervel {

// Each invalid sequence (its maximal subpart) becomes U+FFFD.
std::string utf8_replace_invalid(std::string_view bytes);
// Each invalid sequence is dropped.
std::string utf8_drop_invalid(std::string_view bytes);
// The number of code points of UTF-8 text.
std::size_t utf8_length(std::string_view text);

}  // namespace quervel
