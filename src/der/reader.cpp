/*
 * Splits DER into elements without copying and decodes the contents of common types. A Reader
 * moves a position through a borrowed view, and each Tlv it returns points into the same buffer,
 * which must outlive both. Nesting is followed only when the caller asks: children opens a new
 * Reader over a Tlv's value. The decoders take it from there, returning owned strings, bytes and
 * numbers, except for bit strings, which stay views.
 */
#include "der/der.h"
#include "der/header.h"
#include "text/utf8.h"

#include <limits>

namespace der {
namespace {

struct Sizes {
  Tag tag;
  std::size_t header_len;
  std::size_t length;
};

// Uses the end of the data as the limit, so a successful return means that the whole element is
// present and the subspans taken in next() are in range.
Sizes read_header(View data, std::size_t pos) {
  detail::Header d = detail::read_header(data, pos, data.size(), true);
  return {d.tag, d.content_offset - pos, d.length};
}

}  // namespace

Tlv Reader::next() {
  Sizes h = read_header(data_, pos_);
  Tlv t;
  t.tag = h.tag;
  t.value = data_.subspan(pos_ + h.header_len, h.length);
  t.encoded = data_.subspan(pos_, h.header_len + h.length);
  // Moved only after the header has parsed, so a throw leaves the reader where it was.
  pos_ += h.header_len + h.length;
  return t;
}

Tlv Reader::next(const Tag& tag) {
  if (empty()) throw Error("DER: element expected, end of data found");
  // The comparison covers class, constructed bit and number. A mismatch throws before anything is
  // consumed, so the caller can still read the element another way.
  if (peek_tag() != tag) throw Error("DER: unexpected tag");
  return next();
}

Tag Reader::peek_tag() const { return read_header(data_, pos_).tag; }

void Reader::expect_end() const {
  if (!empty()) throw Error("DER: trailing data");
}

Tlv parse_single(View data) {
  Reader r(data);
  Tlv t = r.next();
  r.expect_end();
  return t;
}

Reader children(const Tlv& tlv) {
  if (!tlv.tag.constructed) throw Error("DER: constructed element expected");
  return Reader(tlv.value);
}

std::string oid_to_string(View c) {
  if (c.empty()) throw Error("DER: empty object identifier");
  std::string out;
  std::size_t i = 0;
  bool first = true;
  while (i < c.size()) {
    // A first octet of 80 would only add leading zeros to the arc. Later octets may be 80, so the
    // test runs once per arc.
    if (c[i] == 0x80) throw Error("DER: object identifier not minimally encoded");
    std::uint64_t v = 0;
    while (true) {
      if (i >= c.size()) throw Error("DER: truncated object identifier");
      std::uint8_t b = c[i++];
      if (v > (std::numeric_limits<std::uint64_t>::max() >> 7)) throw Error("DER: object identifier arc too large");
      v = (v << 7) | (b & 0x7F);
      if (!(b & 0x80)) break;
    }
    if (first) {
      // The first value packs two arcs as 40 * a + b. 2A is 42, giving 1.2; 88 37 is 1079, giving
      // 2.999, since b has no upper bound of 39 when a is 2.
      std::uint64_t a = v < 40 ? 0 : v < 80 ? 1 : 2;
      out = std::to_string(a) + "." + std::to_string(v - a * 40);
      first = false;
    } else {
      out += "." + std::to_string(v);
    }
  }
  return out;
}

bool to_boolean(const Tlv& tlv) {
  if (tlv.tag != BOOLEAN || tlv.value.size() != 1) throw Error("DER: bad BOOLEAN");
  if (tlv.value[0] == 0x00) return false;
  if (tlv.value[0] == 0xFF) return true;
  throw Error("DER: BOOLEAN not 0x00 or 0xFF");
}

namespace {
void check_integer(const Tlv& tlv) {
  if (tlv.tag.constructed || tlv.tag.number != INTEGER.number) throw Error("DER: INTEGER expected");
  const View& v = tlv.value;
  if (v.empty()) throw Error("DER: empty INTEGER");
  // The first nine bits must not all be equal, or the first octet is redundant: 00 7F and FF 80
  // fail, while 00 80 (128) and FF 7F (-129) pass.
  if (v.size() > 1 && ((v[0] == 0x00 && !(v[1] & 0x80)) || (v[0] == 0xFF && (v[1] & 0x80)))) {
    throw Error("DER: INTEGER not minimally encoded");
  }
}
}  // namespace

std::int64_t to_int64(const Tlv& tlv) {
  check_integer(tlv);
  if (tlv.value.size() > 8) throw Error("DER: INTEGER too large");
  // Starting from all ones extends the sign of a short negative value: FF 7F becomes -129. Reading
  // value[0] relies on check_integer having refused empty contents.
  std::uint64_t v = (tlv.value[0] & 0x80) ? ~std::uint64_t{0} : 0;
  for (std::uint8_t b : tlv.value) v = (v << 8) | b;
  return static_cast<std::int64_t>(v);
}

Bytes integer_magnitude(const Tlv& tlv) {
  check_integer(tlv);
  View v = tlv.value;
  // The loop stops before the last octet, so zero comes back as a single 00 and not as empty
  // bytes; 00 80 becomes 80.
  std::size_t i = 0;
  while (i + 1 < v.size() && v[i] == 0) ++i;
  return Bytes(v.begin() + static_cast<std::ptrdiff_t>(i), v.end());
}

namespace {
// Appends one code point, and throws before touching `out` if it is not encodable. U+20AC takes
// the three-octet branch and gives E2 82 AC.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp >= 0xD800 && cp <= 0xDFFF) throw Error("DER: surrogate in string");
  if (cp > 0x10FFFF) throw Error("DER: code point out of range");
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

std::string to_utf8(const Tlv& tlv) {
  if (tlv.tag.cls != Class::UNIVERSAL || tlv.tag.constructed) throw Error("DER: string expected");
  const View& v = tlv.value;
  std::string out;
  switch (tlv.tag.number) {
    case 12:  // UTF8String
    {
      std::string s(v.begin(), v.end());
      if (!text::valid_utf8(s)) throw Error("DER: invalid UTF-8");
      return s;
    }
    case 19:  // PrintableString
    case 22:  // IA5String
    case 26:  // VisibleString
      for (std::uint8_t b : v) {
        if (b >= 0x80) throw Error("DER: non-ASCII byte in an ASCII string");
      }
      return std::string(v.begin(), v.end());
    case 20:  // T61String: commonly Latin-1 in practice
      // Each octet is taken as the code point of the same value, so E9 comes out as C3 A9.
      for (std::uint8_t b : v) append_utf8(out, b);
      return out;
    case 30:  // BMPString
      if (v.size() % 2) throw Error("DER: odd BMPString length");
      // Each pair of octets is one code point. Surrogate pairs are not combined: either half makes
      // append_utf8 throw.
      for (std::size_t i = 0; i < v.size(); i += 2) append_utf8(out, (std::uint32_t{v[i]} << 8) | v[i + 1]);
      return out;
    case 28:  // UniversalString
      if (v.size() % 4) throw Error("DER: bad UniversalString length");
      for (std::size_t i = 0; i < v.size(); i += 4) {
        // Widened to unsigned before shifting, so a high first octet cannot reach a sign bit; the
        // result is then refused as out of range.
        append_utf8(out, (std::uint32_t{v[i]} << 24) | (std::uint32_t{v[i + 1]} << 16) |
                             (std::uint32_t{v[i + 2]} << 8) | v[i + 3]);
      }
      return out;
    default:
      throw Error("DER: string expected");
  }
}

BitString to_bit_string(const Tlv& tlv) {
  if (tlv.tag != BIT_STRING || tlv.value.empty()) throw Error("DER: bad BIT STRING");
  BitString b;
  b.unused_bits = tlv.value[0];
  b.bytes = tlv.value.subspan(1);
  // Must come before the next test, which calls back() and needs at least one octet whenever
  // unused_bits is not zero.
  if (b.unused_bits > 7 || (b.bytes.empty() && b.unused_bits)) throw Error("DER: bad BIT STRING");
  // The mask covers the low unused bits: for contents 05 A0 it is 1F, A0 has none of those bits
  // set, and the three bits 101 remain.
  if (b.unused_bits && (b.bytes.back() & ((1u << b.unused_bits) - 1))) {
    throw Error("DER: BIT STRING with non-zero unused bits");
  }
  return b;
}

// Contents of a lone 00 are a valid empty string and give an empty view.
View bit_string_bytes(const Tlv& tlv) {
  if (tlv.tag != BIT_STRING || tlv.value.empty()) throw Error("DER: bad BIT STRING");
  if (tlv.value[0] != 0) throw Error("DER: BIT STRING with unused bits");
  return tlv.value.subspan(1);
}

}  // namespace der
