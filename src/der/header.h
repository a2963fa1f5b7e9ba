// Identifier and length octets, shared by the strict DER reader and the
// lenient BER reader (not part of the library's interface).
#pragma once

#include "der/der.h"

namespace der::detail {

struct Header {
  Tag tag;
  std::size_t content_offset = 0;
  std::size_t length = 0;
  bool indefinite = false;
};

// The header at `pos`; its contents must end by `limit`. Strict: DER's
// minimal encodings and definite lengths only.
Header read_header(View data, std::size_t pos, std::size_t limit, bool strict);

}  // namespace der::detail
