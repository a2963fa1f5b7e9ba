// ASCII text: hexadecimal encoding, case folding and trimming. Only the
// ASCII letters fold and only ASCII white space is trimmed, whatever the C
// locale, so bytes of UTF-8 text pass unchanged.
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

// The white space trim() removes unless told otherwise: the blank, \t \n \v
// \f \r and the separators \x1c to \x1f (what Python's str.strip() removes
// of ASCII). Not NUL, not DEL, and no byte of a non-ASCII space such as
// NBSP (C2 A0): UTF-8 text keeps every sequence whole.
inline constexpr std::string_view kWhiteSpace = " \t\n\v\f\r\x1c\x1d\x1e\x1f";

enum class TrimEnds { BOTH, TRAILING };

// `s` without the bytes of `set` at its ends (or at its end only): a view
// into `s`.
std::string_view trim(std::string_view s, std::string_view set = kWhiteSpace, TrimEnds ends = TrimEnds::BOTH);

}  // namespace text
