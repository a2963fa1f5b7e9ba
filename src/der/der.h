// A small, bounds-checked ASN.1 DER codec. Reading never touches a byte
// outside the buffer it was given; any malformed encoding is a der::Error.
#pragma once

#include <cstdint>
#include <ctime>
#include <initializer_list>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "text/bytes.h"

namespace der {

using text::Bytes;
using View = std::span<const std::uint8_t>;

struct Error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

enum class Class : std::uint8_t { UNIVERSAL = 0, APPLICATION = 1, CONTEXT = 2, PRIVATE = 3 };

struct Tag {
  Class cls = Class::UNIVERSAL;
  bool constructed = false;
  std::uint32_t number = 0;
  friend bool operator==(const Tag&, const Tag&) = default;
};

// Universal tags.
inline constexpr Tag BOOLEAN{Class::UNIVERSAL, false, 1};
inline constexpr Tag INTEGER{Class::UNIVERSAL, false, 2};
inline constexpr Tag BIT_STRING{Class::UNIVERSAL, false, 3};
inline constexpr Tag OCTET_STRING{Class::UNIVERSAL, false, 4};
inline constexpr Tag NULL_{Class::UNIVERSAL, false, 5};
inline constexpr Tag OID{Class::UNIVERSAL, false, 6};
inline constexpr Tag UTF8_STRING{Class::UNIVERSAL, false, 12};
inline constexpr Tag SEQUENCE{Class::UNIVERSAL, true, 16};
inline constexpr Tag SET{Class::UNIVERSAL, true, 17};
inline constexpr Tag PRINTABLE_STRING{Class::UNIVERSAL, false, 19};
inline constexpr Tag T61_STRING{Class::UNIVERSAL, false, 20};
inline constexpr Tag IA5_STRING{Class::UNIVERSAL, false, 22};
inline constexpr Tag UTC_TIME{Class::UNIVERSAL, false, 23};
inline constexpr Tag GENERALIZED_TIME{Class::UNIVERSAL, false, 24};
inline constexpr Tag VISIBLE_STRING{Class::UNIVERSAL, false, 26};
inline constexpr Tag UNIVERSAL_STRING{Class::UNIVERSAL, false, 28};
inline constexpr Tag BMP_STRING{Class::UNIVERSAL, false, 30};

// [n] context-specific tags.
constexpr Tag context(std::uint32_t n, bool constructed) { return {Class::CONTEXT, constructed, n}; }

// One element: its tag, its contents and its whole encoding.
struct Tlv {
  Tag tag;
  View value;
  View encoded;
};

// Reads consecutive elements from a buffer.
class Reader {
 public:
  explicit Reader(View data) : data_(data) {}

  bool empty() const { return pos_ >= data_.size(); }
  // The next element, whatever its tag.
  Tlv next();
  // The next element, which must carry `tag`.
  Tlv next(const Tag& tag);
  // The tag of the next element without consuming it.
  Tag peek_tag() const;
  bool next_is(const Tag& tag) const { return !empty() && peek_tag() == tag; }
  // Fails when bytes are left over ("trailing data").
  void expect_end() const;

 private:
  View data_;
  std::size_t pos_ = 0;
};

// The one element that fills `data` exactly.
Tlv parse_single(View data);
// A reader over the contents of a constructed element.
Reader children(const Tlv& tlv);

// Contents decoders; each checks the element's form.
std::string oid_to_string(View contents);         // dotted text, e.g. "1.2.840.113549"
bool to_boolean(const Tlv& tlv);                   // strict DER: 0x00 or 0xFF
std::int64_t to_int64(const Tlv& tlv);            // INTEGER within 64 bits
Bytes integer_magnitude(const Tlv& tlv);           // INTEGER as big-endian bytes, no leading zeros
std::string to_utf8(const Tlv& tlv);               // any string type, converted to UTF-8
struct BitString {
  std::uint8_t unused_bits = 0;  // in the last byte
  View bytes;
  bool bit(std::size_t n) const {  // bit 0 is the first (most significant) bit
    return n / 8 < bytes.size() && (bytes[n / 8] & (0x80 >> (n % 8)));
  }
};
BitString to_bit_string(const Tlv& tlv);
View bit_string_bytes(const Tlv& tlv);             // BIT STRING with no unused bits

// Writing. Each function returns one complete DER element (or, for
// encode_header, the identifier and length octets of one), so elements
// are composed by nesting calls.
Bytes encode_header(const Tag& tag, std::uint64_t length);
Bytes encode(const Tag& tag, View contents);
Bytes concat(std::initializer_list<View> parts);
Bytes sequence(std::initializer_list<View> elements);
// A SET OF in DER order: the elements sorted by their encodings.
Bytes set_of(std::vector<Bytes> elements, const Tag& tag = SET);
Bytes explicit_tag(std::uint32_t number, View element);     // [n] EXPLICIT
Bytes implicit_tag(const Tag& tag, View element);           // the element with its identifier replaced
Bytes oid(std::string_view dotted);
Bytes integer(std::int64_t value);
Bytes integer_unsigned(View big_endian);                     // a non-negative INTEGER from its magnitude
Bytes octet_string(View contents);
Bytes null();
Bytes utf8_string(std::string_view text);
Bytes utc_time(std::time_t t);                               // YYMMDDHHMMSSZ; years 1950 to 2049
Bytes generalized_time(std::time_t t);                       // YYYYMMDDHHMMSSZ
// A time as X.509 and CMS write it: UTCTime for 1950 to 2049, else GeneralizedTime.
Bytes time(std::time_t t);

// The most identifier and length octets a header may have: a tag number of
// 32 bits (five octets after the first) and 126 length octets, however many
// of them are leading zeros.
inline constexpr std::size_t kBerMaxHeader = 1 + 5 + 1 + 126;

// The identifier and length octets of the element at `pos`, read as BER
// (indefinite lengths and lengths not minimally encoded allowed) from the
// bytes before `limit`. An end-of-contents must be written 00 00. Only the header is read: whether the contents fit
// is the caller's to check, so a reader may pass the first bytes of a larger
// source.
struct Header {
  Tag tag;
  std::size_t content_offset = 0;
  std::size_t length = 0;  // 0 when indefinite
  bool indefinite = false;
};
Header read_ber_header(View data, std::size_t pos, std::size_t limit);

// Lenient BER reading, for envelopes made by other tools: indefinite
// lengths, lengths not minimally encoded and constructed strings. It never
// recurses: nesting is followed with a counter, at most kBerMaxDepth deep.
inline constexpr int kBerMaxDepth = 64;

struct BerElement {
  Tag tag;
  std::size_t offset = 0;          // of the identifier octets
  std::size_t content_offset = 0;
  std::size_t content_length = 0;  // without the end-of-contents octets
  bool indefinite = false;
  std::size_t end = 0;             // just past the element
};

// The element that starts at `pos` of `data`.
BerElement ber_element(View data, std::size_t pos);
// The elements inside a constructed element, in order.
std::vector<BerElement> ber_children(View data, const BerElement& parent);
// Joins the pieces of an OCTET STRING (primitive, or constructed at any
// depth) in place: the contents end up at data[e.offset, e.offset + n) and
// n is returned. The element's encoding is overwritten; a malformed piece is
// found before anything is moved.
std::size_t ber_join_octet_string(std::span<std::uint8_t> data, const BerElement& e);
// The length the joined contents would have; checks the pieces, moves nothing.
std::size_t ber_octet_string_length(View data, const BerElement& e);

}  // namespace der
