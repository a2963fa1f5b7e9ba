// The BER walker and CMS reading on crafted inputs: indefinite lengths,
// pieces, nesting and lengths that lie, and the signing-time text.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <string>

#include "crypto/crypto.h"
#include "pdfsig/validate.h"
#include "quervel/signer/validate.h"
#include "support/ber.h"

namespace {

using namespace pdfsig;

// Feeds hand-built BER to the CMS reader and checks what it extracts or that it throws
// FormatError. Inputs are strings put together from nested tag-length-value helpers, wrapped in a
// byte source and read through a cursor, first open_content_info and then read_content_info. The
// parsed result describes where the content lies, so tests that need its bytes go back to a source
// over the same data with a ContentSource. The last two tests stand apart and cover the text form
// of signing times and of exceptions.
std::string sha256(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(md), n);
}
using namespace testing_support::ber;

// The source lives only as long as this call. A caller that wants content bytes afterwards has to
// build its own source over the same string, since the result gives just their place in it.
ContentInfo read(const std::string& data) {
  MemorySource src(data);
  BerCursor c(src, {0, data.size()});
  return read_content_info(c, open_content_info(c));
}

TEST(BerCms, ContentInPiecesAndIndefiniteLengths) {
  // The layout `openssl cms -stream` writes: every structure indefinite, the
  // content a constructed OCTET STRING of pieces.
  std::string pieces = tlv(0x04, "Hello, ") + indef(0x24, tlv(0x04, "wor") + tlv(0x04, "")) + tlv(0x04, "ld");
  // Tag 0x24 is an OCTET STRING, 0x04, with the constructed bit 0x20 set. The pieces add up to 7 +
  // 3 + 0 + 2 = 12 bytes, with one group nested in another and an empty piece inside it.
  std::string encap = indef(0x30, oid_data() + indef(0xA0, indef(0x24, pieces)));
  std::string data = indef(0x30, oid_signed_data() + indef(0xA0, indef(0x30, tlv(0x02, "\x01") + set(seq(oid_sha256())) +
                                                                          encap + set(signer_info()))));
  // The reader has to stop at the end of the outermost structure, although the cursor's range runs
  // to the end of the string.
  data += "trailing bytes are ignored";
  ContentInfo env = read(data);
  ASSERT_TRUE(env.signed_data);
  const SignedData& sd = *env.signed_data;
  EXPECT_EQ(sd.econtent_type, crypto::oid::DATA);
  ASSERT_TRUE(sd.econtent);
  MemorySource src(data);
  ContentSource content(src, *sd.econtent);
  EXPECT_EQ(content.read_string({0, content.size()}), "Hello, world");
  // Bytes 5 to 8 cross a border: two come from the first piece, which ends at byte 6, and two from
  // the piece inside the nested group.
  EXPECT_EQ(content.read_string({5, 4}), ", wo");
  // Digested on the way with the algorithm the SignedData lists.
  ASSERT_EQ(sd.content_digests.size(), 1u);
  EXPECT_EQ(sd.content_digests[0].first, "2.16.840.1.101.3.4.2.1");
  EXPECT_EQ(sd.content_digests[0].second, sha256("Hello, world"));
  ASSERT_EQ(sd.signers.size(), 1u);
  // This signer is named by a key identifier, the alternative to issuer and serial number.
  EXPECT_TRUE(sd.signers[0].sid_is_key_id);
  EXPECT_EQ(sd.signers[0].sid_key_id, "KEYID");
  EXPECT_EQ(sd.signers[0].digest_oid, "2.16.840.1.101.3.4.2.1");
  EXPECT_EQ(sd.signers[0].signature_oid, "1.2.840.10045.4.3.2");
  EXPECT_EQ(sd.signers[0].signature, "sig");
}

TEST(BerCms, MalformedInputsAreFormatErrors) {
  // A well-formed message that serves twice: cut short it is the truncated row, and whole it has
  // to be accepted at the end, so the cut is what makes that row fail.
  std::string good = signed_data(seq(oid_data() + tlv(0xA0, tlv(0x04, "x"))), signer_info());
  std::string deep;
  // The explicit length of 2 states the header's exact size. Each pass puts one more open SEQUENCE
  // around the rest, 200 in all.
  for (int i = 0; i < 200; ++i) deep = std::string("\x30\x80", 2) + deep;
  std::string deep_content = std::string("\x30\x80", 2) + oid_signed_data() + "\xA0\x80";
  for (int i = 0; i < 200; ++i) deep_content += std::string("\x24\x80", 2);
  struct Case {
    const char* name;
    // Some rows lie in a single number. Length octets 84 7F FF FF FF claim 2,147,483,647 bytes in
    // an input of 8, 89 announces nine length octets where 64 bits take eight, and a child claims
    // 0x10 = 16 bytes inside a parent of 5. The huge tag number has five octets of 7 bits, 35 bits
    // in all, more than 32 bits hold.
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

TEST(BerCms, MalformedContentPiecesAreFormatErrors) {
  struct Case {
    const char* name;
    // The complete OCTET STRING, tag included. The loop below sets it into a message that is
    // otherwise well formed, so the layout of the pieces is the one thing wrong. In the row with a
    // piece too long, the piece claims 5 bytes and its group has 3 left.
    std::string octets;
  } cases[] = {
      {"a piece of another type", indef(0x24, tlv(0x04, "a") + tlv(0x02, "\x01"))},
      {"end-of-contents in a definite group", tlv(0x24, tlv(0x04, "a") + std::string(2, '\0'))},
      {"a piece longer than its group", tlv(0x24, std::string("\x04\x05", 2) + "abc")},
      {"a group without its end", std::string("\x24\x80", 2) + tlv(0x04, "a")},
      // End-of-contents octets in another form than 00 00: an empty piece
      // for openssl, the group's end for a reader that looked at the tag.
      {"a group closed by 00 81 00", indef(0x24, tlv(0x04, "a") + std::string("\x00\x81\x00", 3))},
      {"a group closed by 00 82 00 00", indef(0x24, tlv(0x04, "a") + std::string("\x00\x82\x00\x00", 4))},
      {"a group closed by 1F 00 00", indef(0x24, tlv(0x04, "a") + std::string("\x1F\x00\x00", 3))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(read(signed_data(seq(oid_data() + tlv(0xA0, c.octets)), signer_info())), FormatError);
  }
}

// A source that counts its reads.
class CountingSource : public ByteSource {
 public:
  explicit CountingSource(std::string_view data) : inner_(data) {}
  std::uint64_t size() const override { return inner_.size(); }
  void read(std::uint64_t offset, std::span<std::uint8_t> out) const override {
    ++reads;
    inner_.read(offset, out);
  }
  // Mutable because read() is const in the interface and still has to count.
  mutable int reads = 0;

 private:
  MemorySource inner_;
};

// `content` cut into pieces of the sizes `piece` gives in turn, every
// `group` pieces gathered into a constructed OCTET STRING of their own
// (definite and indefinite by turns), all inside an indefinite one.
std::string in_pieces(const std::string& content, const std::vector<std::size_t>& piece, std::size_t group) {
  // The run gathers the pieces of the open group and all holds the finished groups. The counter n
  // runs over pieces and is not reset between groups, so the sizes go on where the last group left
  // off.
  std::string all, run;
  std::size_t at = 0, n = 0, groups = 0;
  auto flush = [&] {
    // Without this check the last flush would add an empty group whenever the number of pieces is
    // a multiple of the group size.
    if (run.empty()) return;
    all += groups++ % 2 ? tlv(0x24, run) : indef(0x24, run);
    run.clear();
  };
  while (at < content.size()) {
    // The last piece is cut to what is left. The size list must not be empty or hold only zeros,
    // or the loop could not advance. With sizes 1, 4096, 9000, 3, 700 and groups of 7, the first
    // group holds 17,897 bytes and the second starts with a piece of 9000.
    std::size_t len = std::min(piece[n % piece.size()], content.size() - at);
    run += tlv(0x04, content.substr(at, len));
    at += len;
    if (++n % group == 0) flush();
  }
  flush();
  return indef(0x24, all);
}

// A linear congruential generator with a fixed seed, so each run gets the same bytes. Unsigned
// arithmetic makes the overflow well defined, and the output is taken from bit 16 upwards because
// the low bits of such a generator repeat after a short period.
std::string pseudo_random(std::size_t n) {
  std::string s(n, '\0');
  std::uint32_t x = 12345;
  for (char& c : s) {
    x = x * 1103515245 + 12345;
    c = static_cast<char>(x >> 16);
  }
  return s;
}

TEST(BerCms, ContentStreamsInLargeBlocks) {
  // The layout of `openssl cms -stream`: 4 KiB pieces, digested as they
  // stream by, in large blocks; no record per piece.
  std::string content = pseudo_random(8 << 20);
  // 8 MiB in pieces of 4096 bytes makes 2048 pieces. The group size of 1u << 30 is never reached,
  // so all of them end up in one group inside the outer string.
  std::string data = indef(0x30, oid_signed_data() +
                                     indef(0xA0, indef(0x30, tlv(0x02, "\x01") + set(seq(oid_sha256())) +
                                                                 indef(0x30, oid_data() + indef(0xA0, in_pieces(content, {4096}, 1u << 30))) +
                                                                 set(signer_info()))));
  CountingSource src(data);
  BerCursor c(src, {0, data.size()});
  ContentInfo env = read_content_info(c, open_content_info(c));
  ASSERT_TRUE(env.signed_data && env.signed_data->econtent);
  const SignedData& sd = *env.signed_data;
  EXPECT_EQ(sd.econtent->size, content.size());
  EXPECT_EQ(content_digest(src, sd, "2.16.840.1.101.3.4.2.1"), sha256(content));
  // Counts the parse and the digest lookup together. Sixteen reads for a little over 8 MiB leave
  // at least 512 KiB a read on average, so a read per piece would fail at once.
  EXPECT_LE(src.reads, 16);
  // With 2048 pieces, a limit of 256 rules out one mark for each.
  EXPECT_LE(sd.econtent->marks.size(), 256u);
  EXPECT_EQ(sd.signers.size(), 1u);
}

TEST(BerCms, ContentReadInPlaceAtAnyOffset) {
  std::string big = pseudo_random(20 << 20);
  struct Case {
    const char* name;
    // The plain bytes expected back, while octets is the same content as encoded in the message.
    std::string content;
    std::string octets;
  } cases[] = {
      {"primitive", "short content", tlv(0x04, "short content")},
      {"empty, constructed", "", tlv(0x24, "")},
      {"empty pieces", "ab", indef(0x24, tlv(0x04, "") + tlv(0x04, "a") + tlv(0x24, tlv(0x04, "")) + tlv(0x04, "b"))},
      {"pieces of 1 to 9000 bytes in groups, 20 MiB", big, in_pieces(big, {1, 4096, 9000, 3, 700}, 7)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string data = signed_data(seq(oid_data() + tlv(0xA0, c.octets)), signer_info());
    MemorySource src(data);
    BerCursor cursor(src, {0, data.size()});
    ContentInfo env = read_content_info(cursor, open_content_info(cursor));
    const Content& content = *env.signed_data->econtent;
    ASSERT_EQ(content.size, c.content.size());
    // The large case has 7,598 pieces, so the marks have to stay sparse and a read has to find its
    // way from the nearest one.
    EXPECT_LE(content.marks.size(), 256u);
    ContentSource view(src, content);
    ASSERT_EQ(view.read_string({0, view.size()}), c.content);
    // Forwards, backwards, across pieces and groups, up to the end.
    std::uint64_t n = c.content.size();
    for (std::uint64_t at : {n / 2, n / 3, n - n / 7, std::uint64_t{1}, n - 1, n / 2 + 5}) {
      // Short contents make some of these offsets fall outside. For empty content n - 1 wraps to
      // the largest 64-bit value, and this check skips that as well.
      if (at >= n) continue;
      // In the large case 100,000 bytes span about 36 pieces and several groups.
      std::uint64_t len = std::min<std::uint64_t>(n - at, 100000);
      ASSERT_EQ(view.read_string({at, len}), c.content.substr(at, len)) << at;
    }
    // Reading past the end has to throw; a short or empty result would not do. For the empty
    // content this is the very first byte.
    EXPECT_THROW(view.read_string({n, 1}), FormatError);
  }
}

std::string signing_time(const std::string& value) {
  CmsSigner signer;
  std::string attr = seq(tlv(0x06, "\x2a\x86\x48\x86\xf7\x0d\x01\x09\x05") + set(value));
  // Another attribute comes first, its identifier ending in 03 where the wanted one ends in 05, so
  // the lookup has to compare identifiers and cannot just take the first entry.
  signer.signed_attrs = seq(tlv(0x06, "\x2a\x86\x48\x86\xf7\x0d\x01\x09\x03") + set(oid_data())) + attr;
  return signing_time_text(signer);
}

TEST(SigningTime, TextForm) {
  struct Case {
    // Tag 0x17 is UTCTime with a two-digit year, where 50 to 99 mean 19xx and 00 to 49 mean 20xx:
    // 500101 gives 1950 and 490101 gives 2049. Tag 0x18 is GeneralizedTime with four digits and an
    // optional fraction, which is padded or cut to six places without rounding, so .5 becomes
    // .500000 and .1234567 becomes .123456. A fraction of zero is dropped, and a time without a
    // zone stays without one.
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
  // A signer without signed attributes gives an empty text, the same answer as for a value that
  // cannot be read.
  CmsSigner none;
  EXPECT_EQ(signing_time_text(none), "");
}

TEST(ErrorText, TrimmedOrTheTypeName) {
  EXPECT_EQ(quervel::signer::describe_error(std::runtime_error("  no path \n")), "no path");
  // Nothing is left of this message after trimming, so the name of the thrown type stands in, with
  // its namespace.
  EXPECT_EQ(quervel::signer::describe_error(FormatError(" \t")), "pdfsig::FormatError");
}

}  // namespace
