// The byte string that every layer passes to the others: in this lowest
// layer so that each of them names the same type.
#pragma once

#include <cstdint>
#include <vector>

namespace text {

using Bytes = std::vector<std::uint8_t>;

}  // namespace text
