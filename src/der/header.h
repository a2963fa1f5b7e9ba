// Identifier and length octets, shared by the strict DER reader and the
// lenient BER reader (not part of the library's interface).
#pragma once

#include "der/der.h"

namespace der::detail {

using der::Header;

// The header at `pos`; its contents must end by `limit`. Strict: DER's
// minimal encodings and definite lengths only.
Header read_header(View data, std::size_t pos, std::size_t limit, bool strict);

// The identifier and length octets alone, without the check that the
// contents end by `limit`.
Header read_identifier_and_length(View data, std::size_t pos, std::size_t limit, bool strict);

}  // namespace der::detail
