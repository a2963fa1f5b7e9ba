// The BER walker and CMS reading on crafted inputs: indefinite lengths,
// pieces, nesting and lengths that lie, and the signing-time text.
#include <gtest/gtest.h>

#include <string>

#include "pdfsig/validate.h"
#include "quervel/signer/validate.h"
#include "support/ber.h"

namespace {

using namespace pdfsig;
using namespace testing_support::ber;

ContentInfo read(const std::string& data) {
  MemorySource src(data);
  BerCursor c(src, {0, data.size()});
  return read_content_info(c, open_content_info(c));
}

TEST(BerCms, ContentInPiecesAndIndefiniteLengths) {
  // The layout `openssl cms -stream` writes: every structure indefinite, the
  // content a constructed OCTET STRING of pieces.
  std::string pieces = tlv(0x04, "Hello, ") + indef(0x24, tlv(0x04, "wor") + tlv(0x04, "")) + tlv(0x04, "ld");
  std::string encap = indef(0x30, oid_data() + indef(0xA0, indef(0x24, pieces)));
  std::string data = indef(0x30, oid_signed_data() + indef(0xA0, indef(0x30, tlv(0x02, "\x01") + set(seq(oid_sha256())) +
                                                                          encap + set(signer_info()))));
  data += "trailing bytes are ignored";
  ContentInfo env = read(data);
  ASSERT_TRUE(env.signed_data);
  const SignedData& sd = *env.signed_data;
  EXPECT_EQ(sd.econtent_type, OID_DATA);
  ASSERT_TRUE(sd.econtent);
  MemorySource src(data);
  PiecesSource content(src, *sd.econtent);
  EXPECT_EQ(content.read_string({0, content.size()}), "Hello, world");
  EXPECT_EQ(content.read_string({5, 4}), ", wo");
  ASSERT_EQ(sd.signers.size(), 1u);
  EXPECT_TRUE(sd.signers[0].sid_is_key_id);
  EXPECT_EQ(sd.signers[0].sid_key_id, "KEYID");
  EXPECT_EQ(sd.signers[0].digest_oid, "2.16.840.1.101.3.4.2.1");
  EXPECT_EQ(sd.signers[0].signature_oid, "1.2.840.10045.4.3.2");
  EXPECT_EQ(sd.signers[0].signature, "sig");
}

TEST(BerCms, MalformedInputsAreFormatErrors) {
  std::string good = signed_data(seq(oid_data() + tlv(0xA0, tlv(0x04, "x"))), signer_info());
  std::string deep;
  for (int i = 0; i < 200; ++i) deep = std::string("\x30\x80", 2) + deep;
  std::string deep_content = std::string("\x30\x80", 2) + oid_signed_data() + "\xA0\x80";
  for (int i = 0; i < 200; ++i) deep_content += std::string("\x24\x80", 2);
  struct Case {
    const char* name;
    std::string data;
  } cases[] = {
      {"empty", ""},
      {"not a SEQUENCE", "MIIB"},
      {"length past the end", std::string("\x30\x84\x7f\xff\xff\xff\x06\x00", 8)},
      {"length of nine bytes", std::string("\x30\x89\x01\x00\x00\x00\x00\x00\x00\x00\x00", 11)},
      {"indefinite primitive", std::string("\x04\x80\x00\x00", 4)},
      {"truncated", good.substr(0, good.size() - 10)},
      {"indefinite without end", std::string("\x30\x80", 2) + oid_signed_data() + "\xA0\x80\x30\x80"},
      {"nested too deeply", std::string("\x30\x80", 2) + oid_signed_data() + "\xA0\x80" + deep},
      {"pieces nested too deeply", deep_content},
      {"child longer than parent", seq(oid_signed_data() + std::string("\xA0\x05\x30\x10", 4) + std::string(5, '\0'))},
      {"huge tag number", std::string("\x30\x06\x1f\xff\xff\xff\xff\x7f", 8)},
      {"no signer infos", seq(oid_signed_data() + tlv(0xA0, seq(tlv(0x02, "\x01") + set("") + seq(oid_data()))))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(read(c.data), FormatError);
  }
  EXPECT_NO_THROW(read(good));
}

TEST(BerCms, ContentPiecesAreCapped) {
  std::string pieces = tlv(0x04, "a") + tlv(0x04, "b") + tlv(0x04, "c") + tlv(0x04, "d");
  std::string data = signed_data(seq(oid_data() + tlv(0xA0, tlv(0x24, pieces))), signer_info());
  MemorySource src(data);
  BerCursor c1(src, {0, data.size()});
  EXPECT_EQ(read_content_info(c1, open_content_info(c1), 4).signed_data->econtent->size(), 4u);
  BerCursor c2(src, {0, data.size()});
  EXPECT_THROW(read_content_info(c2, open_content_info(c2), 3), FormatError);
}

TEST(BerCms, LargeContentIsLocatedNotRead) {
  // Indefinite lengths are found by scanning, never by reading the contents.
  std::string big(1 << 20, 'z');
  std::string data = signed_data(indef(0x30, oid_data() + indef(0xA0, tlv(0x04, big))), signer_info());
  ContentInfo env = read(data);
  ASSERT_TRUE(env.signed_data && env.signed_data->econtent);
  ASSERT_EQ(env.signed_data->econtent->size(), 1u);
  EXPECT_EQ((*env.signed_data->econtent)[0].length, big.size());
}

std::string signing_time(const std::string& value) {
  CmsSigner signer;
  std::string attr = seq(tlv(0x06, "\x2a\x86\x48\x86\xf7\x0d\x01\x09\x05") + set(value));
  signer.signed_attrs = seq(tlv(0x06, "\x2a\x86\x48\x86\xf7\x0d\x01\x09\x03") + set(oid_data())) + attr;
  return signing_time_text(signer);
}

TEST(SigningTime, TextForm) {
  struct Case {
    unsigned char tag;
    const char* value;
    const char* text;
  } cases[] = {
      {0x17, "240229123456Z", "2024-02-29 12:34:56+00:00"},
      {0x17, "991231235959Z", "1999-12-31 23:59:59+00:00"},
      {0x17, "500101000000Z", "1950-01-01 00:00:00+00:00"},
      {0x17, "490101000000Z", "2049-01-01 00:00:00+00:00"},
      {0x17, "2402291234Z", ""},  // seconds are required
      {0x17, "240229123456+0130", "2024-02-29 12:34:56+01:30"},
      {0x17, "240229123456-0500", "2024-02-29 12:34:56-05:00"},
      {0x17, "230229123456Z", ""},  // no 29 February in 2023
      {0x17, "241301000000Z", ""},
      {0x17, "240101246000Z", ""},
      {0x17, "24010112345", ""},
      {0x18, "20240229123456Z", "2024-02-29 12:34:56+00:00"},
      {0x18, "20240229123456.5Z", "2024-02-29 12:34:56.500000+00:00"},
      {0x18, "20240229123456.1234567Z", "2024-02-29 12:34:56.123456+00:00"},
      {0x18, "20240229123456.000Z", "2024-02-29 12:34:56+00:00"},
      {0x18, "20240229123456+0200", "2024-02-29 12:34:56+02:00"},
      {0x18, "20240229123456", "2024-02-29 12:34:56"},
      {0x18, "20240229123456.Z", ""},
      {0x04, "20240229123456Z", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(signing_time(tlv(c.tag, c.value)), c.text);
  }
  CmsSigner none;
  EXPECT_EQ(signing_time_text(none), "");
}

TEST(ErrorText, TrimmedOrTheTypeName) {
  EXPECT_EQ(quervel::signer::error_text(std::runtime_error("  no path \n")), "no path");
  EXPECT_EQ(quervel::signer::error_text(FormatError(" \t")), "pdfsig::FormatError");
}

}  // namespace
