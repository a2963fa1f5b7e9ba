// The DER writer against known encodings and the reader, and the lenient
// BER reading of envelopes made by other tools.
#include <gtest/gtest.h>

#include "der/der.h"

namespace {

der::Bytes hex(std::string_view h) {
  der::Bytes out;
  auto nib = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  // The step depends on what was read, one for a space and two for a pair, so the loop header has
  // no increment.
  for (std::size_t i = 0; i + 1 < h.size();) {
    if (h[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<std::uint8_t>(nib(h[i]) << 4 | nib(h[i + 1])));
    i += 2;
  }
  return out;
}

TEST(DerWriter, KnownEncodings) {
  struct Case {
    der::Bytes got;
    const char* want;
  };
  // Integers take the fewest octets that keep the sign: 128 needs a leading 00 because 80 alone is
  // -128, and -129 needs ff because 7f alone is 127. integer_unsigned first strips leading zeros,
  // then puts one 00 back if the top bit is set. The two tagging rows give the same bytes by
  // different ways: explicit wraps the whole NULL in a0, while implicit replaces the SEQUENCE's 30
  // with a0 and keeps its contents.
  const Case cases[] = {
      {der::oid("1.2.840.113549.1.7.2"), "06 09 2a864886f70d010702"},
      {der::oid("2.16.840.1.101.3.4.2.1"), "06 09 608648016503040201"},
      {der::oid("2.999.3"), "06 03 883703"},
      {der::oid("0.4.0.1862.1.6.1"), "06 07 0400 8e46 010601"},
      {der::integer(0), "02 01 00"},
      {der::integer(1), "02 01 01"},
      {der::integer(127), "02 01 7f"},
      {der::integer(128), "02 02 0080"},
      {der::integer(-1), "02 01 ff"},
      {der::integer(-129), "02 02 ff7f"},
      {der::integer_unsigned(hex("00 00 80 01")), "02 03 008001"},
      {der::integer_unsigned(hex("7f")), "02 01 7f"},
      {der::integer_unsigned({}), "02 01 00"},
      {der::null(), "05 00"},
      {der::octet_string(hex("0102")), "04 02 0102"},
      {der::explicit_tag(0, der::null()), "a0 02 0500"},
      {der::implicit_tag(der::context(0, true), der::sequence({der::null()})), "a0 02 0500"},
      {der::utc_time(0), "17 0d 3730303130313030303030305a"},
      {der::utc_time(2524607999), "17 0d 3439313233313233353935395a"},  // 2049-12-31 23:59:59
      {der::encode_header(der::context(128, false), 0x80), "9f 81 00 81 80"},
      {der::encode_header(der::OCTET_STRING, 100000000), "04 84 05f5e100"},
      {der::encode_header(der::OCTET_STRING, 0x100000000ull), "04 85 0100000000"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, hex(c.want)) << c.want;

  // In order: empty, a single arc, a first arc above 2, a second arc above 39 under 1, an empty
  // arc, a letter, a trailing dot, and an arc beyond 64 bits. The limit of 39 does not hold under
  // 2, which is why 2.999.3 encodes above.
  for (const char* bad : {"", "1", "3.1", "1.40", "1..2", "1.2.x", "1.2.", "99999999999999999999999.1"}) {
    EXPECT_THROW(der::oid(bad), der::Error) << bad;
  }
  // One second past the last value accepted above. UTCTime has a two-digit year, and 50 would be
  // read as 1950.
  EXPECT_THROW(der::utc_time(2524608000), der::Error);  // 2050: GeneralizedTime territory
}

TEST(DerWriter, SetOfSortsByEncoding) {
  // The CAdES signed attributes: content lengths 24, 28, 47 and more decide the order.
  der::Bytes long_attr = der::sequence({der::oid("1.2.840.113549.1.9.16.2.47"), der::octet_string(der::Bytes(60))});
  der::Bytes digest = der::sequence({der::oid("1.2.840.113549.1.9.4"), der::octet_string(der::Bytes(32))});
  der::Bytes type = der::sequence({der::oid("1.2.840.113549.1.9.3"), der::oid("1.2.840.113549.1.7.1")});
  // Passed in reverse, so a set_of that kept the caller's order would fail. All three start with
  // 30, and the length octets 16, 2d and 4b (22, 45 and 75) settle the order.
  der::Bytes set = der::set_of({long_attr, digest, type});
  EXPECT_EQ(set, der::encode(der::SET, der::concat({type, digest, long_attr})));
  // Compared octet by octet, the shorter padded with zero octets.
  EXPECT_EQ(der::set_of({hex("0501"), hex("0500ff")}), hex("31 05 0500ff 0501"));
  // The shorter one counts as 050000, which is below 050001, so it goes first. Length alone does
  // not decide: in the check above, the longer 0500ff precedes 0501 because 00 is below 01.
  EXPECT_EQ(der::set_of({hex("050001"), hex("0500")}), hex("31 05 0500 050001"));
  EXPECT_EQ(der::set_of({}, der::context(0, true)), hex("a0 00"));
}

TEST(DerWriter, ReadsBackWhatItWrote) {
  // 70000 is 0x011170, so the octet string and the sequence around it both need three length
  // octets.
  der::Bytes big(70000, 0x5A);
  der::Bytes enc = der::sequence({der::integer(-300), der::octet_string(big), der::utf8_string("\xc3\xa8")});
  der::Tlv seq = der::parse_single(enc);
  der::Reader r = der::children(seq);
  EXPECT_EQ(der::to_int64(r.next(der::INTEGER)), -300);
  EXPECT_EQ(r.next(der::OCTET_STRING).value.size(), big.size());
  EXPECT_EQ(der::to_utf8(r.next(der::UTF8_STRING)), "\xc3\xa8");
  r.expect_end();
  for (const char* text : {"1.2.840.10045.4.3.2", "2.5.29.15", "1.3.6.1.4.1.311.2.1.4", "2.25.1234567890123456789"}) {
    // The temporary from der::oid lives until the end of the full expression, so .value can still
    // be read there. The last text has an arc that needs more than 32 bits.
    EXPECT_EQ(der::oid_to_string(der::parse_single(der::oid(text)).value), text);
  }
}

TEST(BerReader, IndefiniteLengthsAndConstructedStrings) {
  // SEQUENCE (indefinite) { OID data, [0] (indefinite) { OCTET STRING constructed
  // (indefinite) { "ab", OCTET STRING constructed (definite) { "c" }, "" } } } and a trailing byte.
  der::Bytes b = hex(
      "30 80 06 09 2a864886f70d010701 a0 80"
      " 24 80 04 02 6162 24 03 04 01 63 04 00 00 00"
      " 00 00 00 00 0a");
  der::BerElement top = der::ber_element(b, 0);
  EXPECT_TRUE(top.indefinite);
  // The end lies past the element's own closing 00 00, at 34 of 35 octets, so the trailing 0a
  // stays outside and is no error here.
  EXPECT_EQ(top.end, b.size() - 1);
  auto kids = der::ber_children(b, top);
  // An ASSERT, because kids is indexed below and a wrong count must stop the test first.
  ASSERT_EQ(kids.size(), 2u);
  EXPECT_EQ(kids[0].tag, der::OID);
  auto inner = der::ber_children(b, kids[1]);
  ASSERT_EQ(inner.size(), 1u);
  // The pieces are joined inside b itself: "ab", "c" and the empty piece become 3 octets starting
  // at inner[0].offset. This overwrites the nested headers, so the tree has to be walked before
  // this call.
  std::size_t n = der::ber_join_octet_string(b, inner[0]);
  EXPECT_EQ(std::string(b.begin() + static_cast<long>(inner[0].offset),
                        b.begin() + static_cast<long>(inner[0].offset + n)),
            "abc");
}

TEST(BerReader, OnlyZeroZeroEndsAnElementAndLengthsMayHaveLeadingZeros) {
  // An end-of-contents in any other form would end the element for one
  // reader and be an empty element for another (openssl reads these as
  // empty pieces of the string).
  for (const char* bad :
       {"24 80 04 01 61 00 81 00 00 00", "24 80 04 01 61 00 82 00 00 00 00", "24 80 04 01 61 1f 00 00 00 00",
        "24 80 04 01 61 20 00 00 00", "30 04 02 01 05 00 00", "30 80 02 01 05 00 01"}) {
    der::Bytes b = hex(bad);
    // The error may come from any of the three calls, depending on how deep the bad octets sit.
    // The join is tried only on octet strings.
    EXPECT_THROW(
        {
          der::BerElement e = der::ber_element(b, 0);
          if (e.tag.number == der::OCTET_STRING.number) der::ber_join_octet_string(b, e);
          der::ber_children(b, e);
        },
        der::Error)
        << bad;
  }
  // A length of 20 and of 126 octets, all but the last zero.
  for (std::size_t octets : {20u, 126u}) {
    // 126 is the most length octets the first one can announce, giving 0xfe, as 0xff is reserved.
    // The zeros and the final 02 still mean a length of 2, with the contents at offset 22 or 128.
    der::Bytes b{0x04, static_cast<std::uint8_t>(0x80 | octets)};
    b.resize(b.size() + octets - 1, 0);
    b.insert(b.end(), {0x02, 'h', 'i'});
    der::Header h = der::read_ber_header(b, 0, b.size());
    EXPECT_EQ(h.length, 2u);
    EXPECT_EQ(h.content_offset, 2 + octets);
    // With 126 length octets the header takes 128 octets, so kBerMaxHeader must not be smaller.
    EXPECT_LE(h.content_offset, der::kBerMaxHeader);
  }
}

TEST(BerReader, RefusesBrokenAndTooDeepEncodings) {
  for (const char* bad :
       {"", "30", "30 80 02 01 05", "30 05 02 01", "04 80 00 00", "30 ff", "24 80 02 01 05 00 00", "3f 80 10 00"}) {
    // In order: nothing, no length, no end-of-contents, contents too short, an indefinite length
    // on a primitive, the reserved length ff, an INTEGER inside an octet string, and a high tag
    // padded with 80.
    der::Bytes b = hex(bad);
    EXPECT_THROW(
        {
          der::BerElement e = der::ber_element(b, 0);
          if (e.tag.number == der::OCTET_STRING.number) der::ber_join_octet_string(b, e);
        },
        der::Error)
        << bad;
  }
  // Constructed strings nested far deeper than any real envelope: an error, not a deep stack.
  der::Bytes deep;
  for (int i = 0; i < 100000; ++i) deep.insert(deep.end(), {0x24, 0x80});
  // As many closings as openings, so the depth is the only thing wrong with the input. A parser
  // that recursed without a limit could exhaust the stack and take the whole test program down.
  for (int i = 0; i < 100000; ++i) deep.insert(deep.end(), {0x00, 0x00});
  EXPECT_THROW(der::ber_element(deep, 0), der::Error);
}

}  // namespace
