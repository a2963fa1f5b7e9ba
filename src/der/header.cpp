/*
 * Decodes identifier and length octets for both the strict and the lenient reader, with `strict`
 * switching on the extra DER rules. Parsing is kept apart from the check that the contents fit, so
 * a caller holding only the first bytes of an element can still read its header. `limit` is the
 * only bound tested and must not exceed data.size().
 */
#include "der/header.h"

#include <string>

namespace der::detail {

Header read_identifier_and_length(View data, std::size_t pos, std::size_t limit, bool strict) {
  const std::string form = strict ? "DER: " : "BER: ";
  auto fail = [&](const char* what) -> void { throw Error(form + what); };
  if (pos >= limit) fail("element expected, end of data found");
  std::size_t p = pos;
  std::uint8_t first = data[p++];
  Header h;
  h.tag.cls = static_cast<Class>(first >> 6);
  h.tag.constructed = (first & 0x20) != 0;
  std::uint32_t number = first & 0x1F;
  if (number == 0x1F) {
    number = 0;
    bool first_byte = true;
    while (true) {
      if (p >= limit) fail("truncated tag");
      std::uint8_t b = data[p++];
      // Leading zero septets are forbidden in BER too (X.690 8.1.2.4.2 c);
      // without them a header fits in kBerMaxHeader octets.
      if (first_byte && b == 0x80) fail("tag number not minimally encoded");
      first_byte = false;
      // Tested before the shift, so no high bits are lost: 8F FF FF FF 7F still fits and gives
      // UINT32_MAX.
      if (number > (UINT32_MAX >> 7)) fail("tag number too large");
      number = (number << 7) | (b & 0x7F);
      if (!(b & 0x80)) break;
    }
    if (strict && number < 0x1F) fail("tag number not minimally encoded");
  }
  h.tag.number = number;

  if (p >= limit) fail("truncated length");
  std::uint8_t lb = data[p++];
  if (lb < 0x80) {
    h.length = lb;
  } else if (lb == 0x80) {
    if (strict) fail("indefinite length");
    if (!h.tag.constructed) fail("indefinite length on a primitive element");
    h.indefinite = true;
  } else {
    std::size_t n = lb & 0x7F;
    if (n == 0x7F) fail("reserved length form");
    if (strict && n > sizeof(std::size_t)) fail("length too large");
    if (limit - p < n) fail("truncated length");
    // Here n is at least 1 and the octets are known to be present, so data[p] can be read. BER
    // lets leading zeros pass: 84 00 00 00 05 is length 5.
    if (strict && data[p] == 0) fail("length not minimally encoded");
    for (std::size_t i = 0; i < n; ++i) {
      if (h.length > (SIZE_MAX >> 8)) fail("length too large");
      h.length = (h.length << 8) | data[p++];
    }
    // 81 05 fails because the short form could hold 5; 81 80, length 128, passes.
    if (strict && h.length < 0x80) fail("length not minimally encoded");
  }
  h.content_offset = p;
  // Universal tag 0 is the end-of-contents, written 00 00 and nothing else
  // (X.690 8.1.5): another form would close an element for one reader and
  // be an empty element for another.
  if (h.tag.cls == Class::UNIVERSAL && number == 0 && (first != 0 || p - pos != 2 || data[pos + 1] != 0)) {
    fail("end-of-contents not written 00 00");
  }
  return h;
}

Header read_header(View data, std::size_t pos, std::size_t limit, bool strict) {
  Header h = read_identifier_and_length(data, pos, limit, strict);
  // Subtracting avoids the wrap that content_offset + length could suffer with a huge length;
  // content_offset is never past `limit` here. An indefinite element has no known end yet, so it
  // is left to the caller.
  if (!h.indefinite && limit - h.content_offset < h.length) {
    throw Error(std::string(strict ? "DER: " : "BER: ") + "element longer than its container");
  }
  return h;
}

}  // namespace der::detail

namespace der {

Header read_ber_header(View data, std::size_t pos, std::size_t limit) {
  return detail::read_identifier_and_length(data, pos, limit, false);
}

}  // namespace der
