// ASCII text: hexadecimal encoding and case folding. Only the ASCII letters
// fold, whatever the C locale, so bytes of UTF-8 text pass unchanged.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace text {

enum class HexCase { LOWER, UPPER };

// Two digits a byte, `separator` between bytes.
std::string hex(std::span<const std::uint8_t> bytes, HexCase letters = HexCase::LOWER,
                std::string_view separator = {});

std::string ascii_lower(std::string_view s);
std::string ascii_upper(std::string_view s);
// Equal but for the case of ASCII letters.
bool iequals_ascii(std::string_view a, std::string_view b);
bool starts_with_ascii_ci(std::string_view s, std::string_view prefix);

}  // namespace text
