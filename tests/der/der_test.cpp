/*
 * Feeds hand-written encodings to the strict DER parser and its value decoders, and checks the
 * decoded fields or the der::Error they must raise. Hex text becomes bytes through hex(), the
 * bytes move into an Exact, and its view goes to parse_single or straight to oid_to_string. The
 * view only borrows the Exact's buffer, so the Exact has to stay alive while the view is in use.
 */
#include "der/der.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

der::Bytes hex(std::string_view h) {
  der::Bytes out;
  auto nib = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  // Spaces are skipped only where a pair would start, so "0a 1b" works but "0 a" does not. A lone
  // last digit is dropped, and i + 1 < size avoids the wrap that size - 1 would give on empty
  // text.
  for (std::size_t i = 0; i + 1 < h.size();) {
    if (h[i] == ' ') { ++i; continue; }
    out.push_back(static_cast<std::uint8_t>(nib(h[i]) << 4 | nib(h[i + 1])));
    i += 2;
  }
  return out;
}

// A copy on the heap of exactly the input's size, so any overread is a
// sanitizer error rather than a silent read of the neighbour's bytes.
struct Exact {
  explicit Exact(const der::Bytes& b) : size(b.size()), data(new std::uint8_t[b.size() ? b.size() : 1]) {
    std::copy(b.begin(), b.end(), data.get());
  }
  der::View view() const { return {data.get(), size}; }
  std::size_t size;
  std::unique_ptr<std::uint8_t[]> data;
};

TEST(DerReader, WalksNestedElements) {
  // SEQUENCE { OID 1.2.840.113549.1.1.11, NULL, [0] { INTEGER 5 } }
  der::Bytes b = hex("30 12 06 09 2a864886f70d01010b 05 00 a0 03 02 01 05");
  Exact e(b);
  der::Tlv seq = der::parse_single(e.view());
  EXPECT_EQ(seq.tag, der::SEQUENCE);
  // encoded includes the header: 2 octets plus the 0x12 = 18 of contents make 20.
  EXPECT_EQ(seq.encoded.size(), b.size());
  der::Reader r = der::children(seq);
  EXPECT_EQ(der::oid_to_string(r.next(der::OID).value), "1.2.840.113549.1.1.11");
  // next_is looks without consuming, so the next() below must step over the NULL before the [0]
  // can be read.
  EXPECT_TRUE(r.next_is(der::NULL_));
  r.next();
  der::Tlv ctx = r.next(der::context(0, true));
  der::Reader inner = der::children(ctx);
  EXPECT_EQ(der::to_int64(inner.next()), 5);
  inner.expect_end();
  r.expect_end();
}

TEST(DerReader, RefusesMalformedEncodings) {
  const char* cases[] = {
      "",                  // nothing
      "30",                // no length
      "30 05 02 01",       // contents shorter than the length
      "30 80 02 01 05 00 00",  // indefinite length
      "04 81 05 0102030405",   // long form for a short length
      "04 82 00 05 0102030405",  // leading zero length byte
      "04 89 010000000000000000",  // length wider than size_t
      "1f 80 01 00",       // high tag number with a leading 0x80
      "1f 05 00",          // high tag form for a low number
      "02 01 05 00",       // trailing byte after a single element
      "1f",                // truncated high tag
  };
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    Exact e(hex(c));
    EXPECT_THROW(der::parse_single(e.view()), der::Error);
  }
}

TEST(DerReader, ReadsHighTagNumbersAndLongLengths) {
  // 9f is the context class with the high tag form, 81 00 is 1 * 128 + 0 = 128, and 81 80 is one
  // length octet holding 128. The resize then supplies those 128 content octets.
  der::Bytes b = hex("9f 81 00 81 80");
  b.resize(b.size() + 128, 0xAA);
  Exact e(b);
  der::Tlv t = der::parse_single(e.view());
  EXPECT_EQ(t.tag.cls, der::Class::CONTEXT);
  EXPECT_EQ(t.tag.number, 128u);
  EXPECT_EQ(t.value.size(), 128u);
}

TEST(DerDecoders, ObjectIdentifiers) {
  struct Case {
    const char* hex;
    const char* text;
  };
  // The first subidentifier packs two arcs as 40 * first + second: 2a is 42, so 1.2. It may take
  // several octets: 88 37 is 8 * 128 + 55 = 1079 = 80 + 999, so 2.999.
  const Case ok[] = {
      {"2a864886f70d010701", "1.2.840.113549.1.7.1"},
      {"0400 8e46 0101", "0.4.0.1862.1.1"},
      {"883703", "2.999.3"},
      {"55 1d 0f", "2.5.29.15"},
      {"2b 06 01 05 05 07 01 03", "1.3.6.1.5.5.7.1.3"},
  };
  for (const Case& c : ok) {
    Exact e(hex(c.hex));
    EXPECT_EQ(der::oid_to_string(e.view()), c.text);
  }
  // In order: no arcs at all, a continuation octet with nothing after it, an arc padded with a
  // leading 80, and an arc too wide for 64 bits.
  for (const char* bad : {"", "2a 86", "2a 80 01", "ffffffffffffffffffff7f"}) {
    Exact e(hex(bad));
    EXPECT_THROW(der::oid_to_string(e.view()), der::Error) << bad;
  }
}

TEST(DerDecoders, BooleansIntegersAndBitStrings) {
  auto tlv = [](const der::Bytes& b) { return std::make_shared<Exact>(b); };
  auto parse = [](const std::shared_ptr<Exact>& e) { return der::parse_single(e->view()); };

  EXPECT_TRUE(der::to_boolean(parse(tlv(hex("01 01 ff")))));
  EXPECT_FALSE(der::to_boolean(parse(tlv(hex("01 01 00")))));
  EXPECT_THROW(der::to_boolean(parse(tlv(hex("01 01 01")))), der::Error);

  EXPECT_EQ(der::to_int64(parse(tlv(hex("02 02 0a 1b")))), 0x0A1B);
  EXPECT_EQ(der::to_int64(parse(tlv(hex("02 01 ff")))), -1);
  EXPECT_THROW(der::to_int64(parse(tlv(hex("02 02 00 05")))), der::Error);  // not minimal
  EXPECT_THROW(der::to_int64(parse(tlv(hex("02 00")))), der::Error);
  // The leading 00 only keeps the number positive, so the magnitude drops it.
  EXPECT_EQ(der::integer_magnitude(parse(tlv(hex("02 03 00 80 01")))), hex("80 01"));

  // 06 says the low six bits of c0 are unused, which leaves bits 0 and 1, counted from the top. A
  // bit past the end reads as false, but bit_string_bytes throws because two bits are no whole
  // octet.
  auto ku = tlv(hex("03 02 06 c0"));  // digitalSignature, nonRepudiation
  der::BitString bs = der::to_bit_string(parse(ku));
  EXPECT_TRUE(bs.bit(0));
  EXPECT_TRUE(bs.bit(1));
  EXPECT_FALSE(bs.bit(2));
  EXPECT_FALSE(bs.bit(40));
  EXPECT_THROW(der::to_bit_string(parse(tlv(hex("03 02 06 c1")))), der::Error);  // unused bit set
  EXPECT_THROW(der::to_bit_string(parse(tlv(hex("03 01 03")))), der::Error);
  EXPECT_THROW(der::bit_string_bytes(parse(ku)), der::Error);
}

TEST(DerDecoders, StringsBecomeUtf8) {
  struct Case {
    const char* hex;
    std::string text;
  };
  // The first literal is split before "a" because a hex escape takes every hex digit that follows
  // it.
  const Case ok[] = {
      {"0c 03 c3a861", "\xc3\xa8" "a"},    // UTF8String
      {"13 02 4954", "IT"},                // PrintableString
      {"1e 04 00e8 20ac", "\xc3\xa8\xe2\x82\xac"},  // BMPString
      {"14 01 e8", "\xc3\xa8"},            // T61String read as Latin-1
      {"16 00", ""},
  };
  for (const Case& c : ok) {
    Exact e(hex(c.hex));
    EXPECT_EQ(der::to_utf8(der::parse_single(e.view())), c.text) << c.hex;
  }
  // In order: an octet UTF-8 never uses, an overlong zero, a non-ASCII PrintableString, half a
  // BMPString unit, a lone surrogate, and a type that is no string.
  for (const char* bad : {"0c 01 ff", "0c 02 c0 80", "13 01 e8", "1e 01 00", "1e 02 d800", "02 01 01"}) {
    Exact e(hex(bad));
    EXPECT_THROW(der::to_utf8(der::parse_single(e.view())), der::Error) << bad;
  }
}

}  // namespace
