// The .p7m layer walk on crafted envelopes: how deep it goes, where it
// stops, what it refuses; envelopes in PEM armour.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <ctime>

#include "der/der.h"
#include "quervel/signer/extract.h"
#include "quervel/signer/layer.h"
#include "support/ber.h"
#include "support/key_signer.h"
#include "support/process.h"
#include "support/signing_pki.h"
#include "support/temp_dir.h"

namespace {

using namespace testing_support::ber;
using namespace quervel::signer;

// `depth` envelopes inside each other, each with one signer whose
// certificate is missing.
std::string nested(int depth) {
  std::string data = "the content";
  for (int i = 0; i < depth; ++i) data = signed_data(encap_data(data), signer_info());
  return data;
}

// A source that counts its reads.
class CountingSource : public pdfsig::ByteSource {
 public:
  explicit CountingSource(std::string_view data) : inner_(data) {}
  std::uint64_t size() const override { return inner_.size(); }
  void read(std::uint64_t offset, std::span<std::uint8_t> out) const override {
    ++reads;
    inner_.read(offset, out);
  }
  mutable int reads = 0;

 private:
  pdfsig::MemorySource inner_;
};

// The content as `openssl cms -stream` writes it: pieces of `piece` bytes.
std::string encap_in_pieces(const std::string& content, std::size_t piece) {
  std::string pieces;
  for (std::size_t at = 0; at < content.size(); at += piece) pieces += tlv(0x04, content.substr(at, piece));
  return indef(0x30, oid_data() + indef(0xA0, indef(0x24, pieces)));
}

ValidationResult walk(const pdfsig::ByteSource& src) {
  pathval::Options offline;
  offline.allow_fetching = false;
  pathval::Context context({}, offline);
  ValidationResult result;
  result.all_valid = true;
  validate_p7m_layers(src, "in.p7m", context, result);
  return result;
}

ValidationResult walk(const std::string& data) { return walk(pdfsig::MemorySource(data)); }

// The error of an envelope "in.p7m" that does not decode at `layer`.
std::string unreadable(const std::string& reason, int layer = 1) {
  return "Failed to parse P7M (layer " + std::to_string(layer) +
         "): \"in.p7m\" cannot be read as a signed envelope: " + reason;
}
const std::string kMisplaced = "a part that every signed envelope holds is missing or out of place.";
const std::string kExtra = "it holds data where the envelope must end, which programs would read in different ways.";

TEST(P7mLayers, EverySignerOfEveryLayerInOrder) {
  ValidationResult result = walk(nested(4));
  EXPECT_FALSE(result.error);
  ASSERT_EQ(result.signatures.size(), 4u);
  EXPECT_EQ(result.signatures[0].field_name, "Signer #1");
  EXPECT_EQ(result.signatures[3].field_name, "[4] Signer #1");
  for (const SignatureResult& s : result.signatures) {
    EXPECT_FALSE(s.intact || s.valid || s.trusted || s.bottom_line);
    EXPECT_EQ(s.summary, "");
    EXPECT_EQ(s.coverage, "ENTIRE_FILE");
  }
  EXPECT_FALSE(result.all_valid);
}

TEST(P7mLayers, LayersInPiecesAreWalkedAsInOnePiece) {
  // Each layer's content in pieces (some cutting the inner layer's headers),
  // read in place through the layers around it.
  for (std::size_t piece : {1u, 7u, 4096u}) {
    SCOPED_TRACE(piece);
    std::string data = "the content";
    for (int i = 0; i < 4; ++i) data = signed_data(encap_in_pieces(data, piece), signer_info());
    ValidationResult result = walk(data);
    EXPECT_FALSE(result.error);
    ASSERT_EQ(result.signatures.size(), 4u);
    EXPECT_EQ(result.signatures[3].field_name, "[4] Signer #1");
  }
}

// `contents` under a header whose length takes 126 octets, the most there
// are, all but the last zeros.
std::string padded(unsigned char tag, const std::string& contents) {
  std::string length(126, '\0');
  for (std::size_t n = contents.size(), i = length.size(); n; n >>= 8) length[--i] = static_cast<char>(n & 0xFF);
  return std::string(1, static_cast<char>(tag)) + '\xFE' + length + contents;
}

TEST(P7mLayers, HeadersOfAnyLengthAreReadAlikeByValidationAndExtraction) {
  // Every header of the inner layer, its content's pieces included, as
  // long as a header gets: the look that decides whether content is another
  // layer, the walk and the content's reader all read them.
  std::string pieces = padded(0x04, "the ") + padded(0x04, "content");
  std::string encap = padded(0x30, oid_data() + padded(0xA0, padded(0x24, pieces)));
  std::string inner = padded(
      0x30, padded(0x06, oid_signed_data().substr(2)) +
                padded(0xA0, padded(0x30, tlv(0x02, "\x01") + set(seq(oid_sha256())) + encap + set(signer_info()))));
  ValidationResult result = walk(signed_data(encap_data(inner), signer_info()));
  EXPECT_FALSE(result.error);
  ASSERT_EQ(result.signatures.size(), 2u);
  EXPECT_EQ(result.signatures[1].field_name, "[2] Signer #1");
  std::string outer = signed_data(encap_data(inner), signer_info());
  der::Bytes extracted = extract_p7m_data(der::Bytes(outer.begin(), outer.end()));
  EXPECT_EQ(std::string(extracted.begin(), extracted.end()), "the content");
}

TEST(P7mLayers, ContentInSmallPiecesIsReadInLargeBlocks) {
  // 8 MiB in 4 KiB pieces, a layer inside: a few reads, not one per piece.
  std::string content(8 << 20, 'x');
  std::string inner = signed_data(encap_in_pieces(content, 4096), signer_info());
  std::string data = signed_data(encap_in_pieces(inner, 4096), signer_info());
  CountingSource src(data);
  ValidationResult result = walk(src);
  EXPECT_EQ(result.signatures.size(), 2u);
  EXPECT_LE(src.reads, 48);
}

TEST(P7mLayers, TooManyLayersIsAnErrorNotASilentStop) {
  ValidationResult result = walk(nested(40));
  ASSERT_TRUE(result.error);
  EXPECT_EQ(*result.error, unreadable("it holds more than 32 envelopes inside each other.", 33));
  EXPECT_EQ(result.signatures.size(), 32u);
  EXPECT_FALSE(result.all_valid);
}

TEST(P7mLayers, InnerContentThatIsNoSignedEnvelopeEndsTheWalk) {
  std::string data_info = seq(oid_data() + tlv(0xA0, tlv(0x04, "x")));
  struct Case {
    const char* name;
    std::string inner;
  } cases[] = {
      {"a ContentInfo of type data", data_info},
      {"not a ContentInfo", "plain text"},
      {"signed data without signers", signed_data(encap_data("x"), "")},
      {"signed data cut short", nested(1).substr(0, 30)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ValidationResult result = walk(signed_data(encap_data(c.inner), signer_info()));
    EXPECT_FALSE(result.error);
    EXPECT_EQ(result.signatures.size(), 1u);
  }
}

TEST(P7mLayers, ABrokenOuterEnvelopeRaisesInTheLayersWords) {
  std::string encap = encap_data("x");
  struct Case {
    const char* name;
    std::string data;
    std::string error;
  } cases[] = {
      {"SignedData without its version",
       seq(oid_signed_data() + tlv(0xA0, seq(set(seq(oid_sha256())) + encap + set(signer_info())))), kMisplaced},
      {"signer infos that are no SET",
       seq(oid_signed_data() + tlv(0xA0, seq(tlv(0x02, "\x01") + set(seq(oid_sha256())) + encap + tlv(0x04, "x")))),
       kMisplaced},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      walk(c.data);
      ADD_FAILURE() << "no error";
    } catch (const pdfsig::FormatError& e) {
      EXPECT_EQ(e.what(), unreadable(c.error));
    }
  }
}

// Shapes of an encapsulated content that hold more than the content: a
// reader that takes the first OCTET STRING and one that takes them all
// would read two contents. Each row's envelope, and the well-formed one.
struct ExtraShape {
  const char* name;
  std::string encap;
};
std::vector<ExtraShape> extra_shapes() {
  return {
      {"a second OCTET STRING after the content", seq(oid_data() + tlv(0xA0, tlv(0x04, "x") + tlv(0x04, "more")))},
      {"the same, in BER with indefinite lengths",
       indef(0x30, oid_data() + indef(0xA0, indef(0x24, tlv(0x04, "x")) + tlv(0x04, "more")))},
      {"an INTEGER after the content", seq(oid_data() + tlv(0xA0, tlv(0x04, "x") + tlv(0x02, "\x05")))},
      {"an element after the [0]", seq(oid_data() + tlv(0xA0, tlv(0x04, "x")) + tlv(0x04, "more"))},
  };
}

// Whether `openssl cms` reads `data` as a CMS ContentInfo.
bool openssl_reads(const std::string& data) {
  testing_support::TempDir dir;
  testing_support::write_file(dir / "f.p7m", data);
  return testing_support::run_process({"openssl", "cms", "-cmsout", "-inform", "DER", "-in", (dir / "f.p7m").string(),
                                       "-out", (dir / "out").string()})
             .exit_status == 0;
}

TEST(P7mLayers, AContentWithMoreBesideItIsRefusedAsOpensslRefusesIt) {
  ASSERT_TRUE(openssl_reads(signed_data(encap_data("x"), signer_info()))) << "the well-formed envelope";
  for (const ExtraShape& shape : extra_shapes()) {
    SCOPED_TRACE(shape.name);
    std::string outer = signed_data(shape.encap, signer_info());
    EXPECT_FALSE(openssl_reads(outer));
    try {
      walk(outer);
      ADD_FAILURE() << "walked";
    } catch (const pdfsig::FormatError& e) {
      EXPECT_EQ(e.what(), unreadable(kExtra));
    }
    // Inside another envelope: the walk ends there, as for any inner layer that does not decode.
    ValidationResult result = walk(signed_data(encap_data(outer), signer_info()));
    EXPECT_FALSE(result.error);
    EXPECT_EQ(result.signatures.size(), 1u);
  }
}

// `der` in PEM armour under `name`: base64 in lines of 64, each ended by `eol`.
std::string armoured(const std::string& der, const std::string& name, const std::string& eol = "\n") {
  std::string b64(4 * ((der.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                          reinterpret_cast<const unsigned char*>(der.data()), static_cast<int>(der.size()));
  b64.resize(static_cast<std::size_t>(n));
  std::string out = "-----BEGIN " + name + "-----" + eol;
  for (std::size_t at = 0; at < b64.size(); at += 64) out += b64.substr(at, 64) + eol;
  return out + "-----END " + name + "-----" + eol;
}

// A .p7m of `content` signed by our facility, as DER.
std::string signed_by_us(const std::string& content) {
  testing_support::TempDir dir;
  testing_support::write_file(dir / "in", content);
  const testing_support::SigningPki& p = testing_support::signing_pki();
  testing_support::KeySigner signer(p.rsa.key_pem, p.rsa.der, {p.inter.der});
  pdfsig::InputFile in(dir / "in");
  pdfsig::OutputFile out(dir / "out.p7m");
  pdfsig::sign_p7m(in, signer, false, std::time(nullptr), out);
  out.commit();
  return testing_support::read_file(dir / "out.p7m");
}

TEST(P7mLayers, AnEnvelopeInPemArmourIsValidatedAsItsDer) {
  const std::string der = signed_by_us("the content");
  const ValidationResult as_der = walk(der);
  ASSERT_EQ(as_der.signatures.size(), 1u);
  ASSERT_TRUE(as_der.signatures[0].intact);
  // Two layers, so that the walk goes on inside the decoded bytes.
  const std::string twice = signed_data(encap_data(der), signer_info());
  testing_support::TempDir dir;
  testing_support::write_file(dir / "der.p7m", der);
  testing_support::ProcessResult by_openssl = testing_support::run_process(
      {"openssl", "cms", "-cmsout", "-inform", "DER", "-outform", "PEM", "-in", (dir / "der.p7m").string()});
  ASSERT_EQ(by_openssl.exit_status, 0) << by_openssl.err;
  struct Case {
    const char* name;
    std::string file;
    std::size_t signers;
  } cases[] = {
      {"as openssl cms writes it", by_openssl.out, 1},
      {"PKCS7", armoured(der, "PKCS7"), 1},
      {"PKCS #7 SIGNED DATA, lines ended by CR LF, after blank lines",
       "\r\n\r\n" + armoured(der, "PKCS #7 SIGNED DATA", "\r\n"), 1},
      {"an envelope inside another", armoured(twice, "CMS"), 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ValidationResult result = walk(c.file);
    EXPECT_FALSE(result.error);
    ASSERT_EQ(result.signatures.size(), c.signers);
    const SignatureResult& s = result.signatures.back();
    EXPECT_EQ(s.field_name, (c.signers > 1 ? "[2] " : "") + as_der.signatures[0].field_name);
    EXPECT_EQ(s.intact, as_der.signatures[0].intact);
    EXPECT_EQ(s.summary, as_der.signatures[0].summary);
    EXPECT_EQ(s.signing_time, as_der.signatures[0].signing_time);
  }
}

TEST(P7mLayers, ArmourThatDoesNotDecodeIsAParseError) {
  const std::string der = signed_by_us("the content");
  const std::string good = armoured(der, "PKCS7");
  std::string bad_char = good;
  bad_char[good.find('\n') + 10] = '*';
  std::string base64 = good.substr(good.find('\n') + 1);
  base64 = base64.substr(0, base64.find("-----"));
  const std::string damaged = "its PEM text is damaged (its base64 does not decode, or its END line is missing).";
  const std::string not_cms =
      "it is not a CMS (PKCS#7) envelope, in binary or PEM form. Check that this is the signed file.";
  struct Case {
    const char* name;
    std::string file;
    std::string error;
  } cases[] = {
      {"a character outside base64", bad_char, damaged},
      {"no END line", good.substr(0, good.find("-----END")), damaged},
      {"the END line of another name", good.substr(0, good.find("-----END")) + "-----END CMS-----\n", damaged},
      {"a certificate's armour", armoured(der, "CERTIFICATE"), not_cms},
      {"bare base64, no armour", base64, not_cms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ValidationResult result = walk(c.file);
    ASSERT_TRUE(result.error);
    EXPECT_EQ(*result.error, unreadable(c.error));
    EXPECT_TRUE(result.signatures.empty());
    EXPECT_FALSE(result.all_valid);
  }
}

}  // namespace
