// UTF-8 and UTF-16 for the Windows backend (its calls take UTF-16 text).
#pragma once

#include <string>
#include <string_view>

namespace native_file_dialog::detail {

// Bad input (a broken sequence, a lone surrogate) becomes U+FFFD.
std::u16string utf8_to_utf16(std::string_view text);
std::string utf16_to_utf8(std::u16string_view text);

}  // namespace native_file_dialog::detail
