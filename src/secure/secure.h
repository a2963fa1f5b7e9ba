// Wiping secrets (PINs, PUKs) from memory in a way the compiler keeps.
#pragma once

#include <cstddef>
#include <string>

namespace secure {

// Overwrites `size` bytes at `data` with zeros.
void wipe(void* data, std::size_t size) noexcept;

// Overwrites a string's whole allocation (the slack past its text too) and
// empties it; the allocation itself stays with the string.
void wipe(std::string& s) noexcept;

}  // namespace secure
