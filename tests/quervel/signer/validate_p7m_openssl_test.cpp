// Envelopes built byte by byte where the encoding is the point, each held
// against `openssl cms -verify` as the independent reader: what we report
// and extract must be what openssl verifies, or an error where a file can
// be read two ways (and where we refuse what openssl takes, the row says why).
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "der/der.h"
#include "quervel/signer/extract.h"
#include "quervel/signer/layer.h"
#include "support/ber.h"
#include "support/process.h"
#include "support/signing_pki.h"
#include "support/temp_dir.h"

namespace {

using namespace testing_support;
using namespace testing_support::ber;
using namespace quervel::signer;

std::string str(const der::Bytes& b) { return std::string(b.begin(), b.end()); }
std::string oid(const char* dotted) { return str(der::oid(dotted)); }
std::string alg(const char* dotted) { return seq(oid(dotted) + tlv(0x05, "")); }

constexpr const char* DATA = "1.2.840.113549.1.7.1";
constexpr const char* TST_INFO = "1.2.840.113549.1.9.16.1.4";
constexpr const char* SHA256 = "2.16.840.1.101.3.4.2.1";
constexpr const char* SHA512 = "2.16.840.1.101.3.4.2.3";
constexpr const char* MD5 = "1.2.840.113549.2.5";
constexpr const char* CONTENT_TYPE = "1.2.840.113549.1.9.3";
constexpr const char* MESSAGE_DIGEST = "1.2.840.113549.1.9.4";

std::string digest(const EVP_MD* md, const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out, &n, md, nullptr);
  return std::string(reinterpret_cast<char*>(out), n);
}

std::string sign_with_test_key(const std::string& data, const EVP_MD* md) {
  std::unique_ptr<FILE, decltype(&fclose)> f(fopen(signing_pki().rsa.key_pem.c_str(), "r"), fclose);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_PrivateKey(f.get(), nullptr, nullptr, nullptr),
                                                          EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::size_t n = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(data.data());
  if (!key || EVP_DigestSignInit(ctx.get(), nullptr, md, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &n, in, data.size()) != 1) {
    throw std::runtime_error("cannot sign");
  }
  std::string sig(n, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &n, in, data.size()) != 1) {
    throw std::runtime_error("cannot sign");
  }
  sig.resize(n);
  return sig;
}

// The test signer's issuer and serial number, from its certificate.
std::string issuer_and_serial() {
  const std::string& cert = signing_pki().rsa.der;
  der::Reader tbs =
      der::children(der::children(der::parse_single({reinterpret_cast<const std::uint8_t*>(cert.data()), cert.size()}))
                        .next(der::SEQUENCE));
  tbs.next(der::context(0, true));
  der::Tlv serial = tbs.next(der::INTEGER);
  tbs.next(der::SEQUENCE);
  der::Tlv issuer = tbs.next(der::SEQUENCE);
  return seq(std::string(issuer.encoded.begin(), issuer.encoded.end()) +
             std::string(serial.encoded.begin(), serial.encoded.end()));
}

std::string attribute(const char* type, const std::string& value) { return seq(oid(type) + set(value)); }

// A SignerInfo of the test signer over `content` of type `type`: digest and
// signature with `md` (named `md_oid`), the content-type and message-digest
// attributes and `more`.
std::string signer(const std::string& content, const char* type = DATA, const EVP_MD* md = EVP_sha256(),
                   const char* md_oid = SHA256, const std::vector<std::string>& more = {}) {
  std::vector<der::Bytes> attrs;
  std::vector<std::string> all = {attribute(CONTENT_TYPE, oid(type)),
                                  attribute(MESSAGE_DIGEST, tlv(0x04, digest(md, content)))};
  all.insert(all.end(), more.begin(), more.end());
  for (const std::string& a : all) attrs.emplace_back(a.begin(), a.end());
  std::string signed_attrs = str(der::set_of(attrs));
  std::string implicit = '\xA0' + signed_attrs.substr(1);
  return seq(tlv(0x02, "\x01") + issuer_and_serial() + alg(md_oid) + implicit + alg("1.2.840.113549.1.1.1") +
             tlv(0x04, sign_with_test_key(signed_attrs, md)));
}

std::string certificates() { return tlv(0xA0, signing_pki().rsa.der + signing_pki().inter.der); }

// The parts of a SignedData after its digest algorithms: the content of
// type `type`, the certificates and `signers`.
std::string after_digests(const std::string& content, const std::string& signers, const char* type = DATA) {
  return seq(oid(type) + tlv(0xA0, tlv(0x04, content))) + certificates() + set(signers);
}

std::string envelope(const std::string& content, const std::string& signers, const char* type = DATA,
                     const char* listed = SHA256) {
  return seq(oid_signed_data() +
             tlv(0xA0, seq(tlv(0x02, "\x01") + set(alg(listed)) + after_digests(content, signers, type))));
}
std::string envelope(const std::string& content) { return envelope(content, signer(content)); }

// A header whose length field takes `octets` octets, most of them zeros.
std::string padded(unsigned char tag, const std::string& contents, std::size_t octets) {
  std::string length(octets, '\0');
  for (std::size_t n = contents.size(), i = octets; n; n >>= 8) length[--i] = static_cast<char>(n & 0xFF);
  return std::string(1, static_cast<char>(tag)) + static_cast<char>(0x80 | octets) + length + contents;
}

// One file, two readings: our old reader took `fake` for the end of the
// digest algorithms' parameters (and of the two structures around them),
// read Alice's content and signer there and stopped; openssl reads `fake`
// as an empty element, skips all that as the parameters' value, and reads
// Mallory's content and signer after it. The ContentInfo has a definite
// length so that openssl's file reader takes it whole.
std::string two_readings(const std::string& fake) {
  const std::string alice = "Pay 100 EUR to Alice.", mallory = "Pay 9000 EUR to Mallory.";
  const std::string eoc(2, '\0');
  std::string sd = "\x30\x80" + tlv(0x02, "\x01") + "\x31\x80" + "\x30\x80" + oid(SHA256) + "\x30\x80" + fake + fake +
                   fake + after_digests(alice, signer(alice)) + eoc + eoc + eoc +
                   after_digests(mallory, signer(mallory)) + eoc;
  return seq(oid_signed_data() + "\xA0\x80" + sd + eoc);
}

// What openssl verifies in `p7m` against the test root: the content, or
// none when it refuses the file.
std::optional<std::string> openssl_verifies(const std::string& p7m) {
  TempDir dir;
  write_file(dir / "f.p7m", p7m);
  write_file(dir / "root.pem", read_file(signing_pki().root.cert_pem));
  ProcessResult r =
      run_process({"openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in", (dir / "f.p7m").string(), "-CAfile",
                   (dir / "root.pem").string(), "-purpose", "any", "-out", (dir / "out").string()});
  if (r.exit_status != 0) return std::nullopt;
  return read_file(dir / "out");
}

ValidationResult validate(const std::string& p7m) {
  pathval::Options offline;
  offline.allow_fetching = false;
  offline.check_revocation = false;
  std::vector<pathval::Cert> roots{pathval::Cert::from_der(signing_pki().root.der)};
  pathval::Context context(roots, offline);
  ValidationResult result;
  result.all_valid = true;
  validate_p7m_layers(pdfsig::MemorySource(p7m), "in.p7m", context, result);
  return result;
}

struct Signer {
  std::string field_name;
  bool intact, valid;
  std::string summary;
};

TEST(P7mAsOpensslReadsIt, EncodingsAndStructures) {
  const std::string content = "the signed text\n";
  const std::string damaged =
      "its encoding is damaged, with bytes that no CMS writer produces. Ask its sender for a new copy.";
  const std::string extra = "it holds data where the envelope must end, which programs would read in different ways.";
  const Signer mario{"Mario Rossi", true, true, ""};

  const std::string body = tlv(0x02, "\x01") + set(alg(SHA256)) + after_digests(content, signer(content));
  const std::string inner = seq(oid_signed_data() + tlv(0xA0, padded(0x30, body, 20)));
  const std::string tst_info =
      seq(tlv(0x02, "\x01") + oid("1.2.3.4") + seq(alg(SHA256) + tlv(0x04, std::string(32, 'x'))) + tlv(0x02, "\x05") +
          tlv(0x18, "20250101000000Z"));
  const std::string token =
      seq(oid_signed_data() + tlv(0xA0, seq(tlv(0x02, "\x03") + set(alg(SHA256)) +
                                            after_digests(tst_info, signer(tst_info, TST_INFO), TST_INFO))));
  const std::string in_pieces =
      tlv(0x04, "the signed ") + indef(0x24, tlv(0x04, "text") + tlv(0x04, "")) + tlv(0x04, "\n");
  const std::string second_digest = attribute(MESSAGE_DIGEST, tlv(0x04, digest(EVP_sha256(), "other")));

  struct Row {
    const char* name;
    std::string file;
    std::optional<std::string> openssl;  // what it verifies; none: refused
    std::string error;                   // ours, when the envelope does not decode
    std::vector<Signer> signers;
    std::optional<std::string> extracted;  // when it decodes
  } rows[] = {
      {"every length indefinite, the content in pieces",
       indef(0x30, oid_signed_data() +
                       indef(0xA0, indef(0x30, tlv(0x02, "\x01") + set(alg(SHA256)) +
                                                   indef(0x30, oid_data() + indef(0xA0, indef(0x24, in_pieces))) +
                                                   certificates() + set(signer(content))))),
       content,
       "",
       {mario},
       content},
      {"an end-of-contents written 00 81 00",
       two_readings(std::string("\x00\x81\x00", 3)),
       "Pay 9000 EUR to Mallory.",
       damaged,
       {},
       std::nullopt},
      {"an end-of-contents written 00 82 00 00",
       two_readings(std::string("\x00\x82\x00\x00", 4)),
       "Pay 9000 EUR to Mallory.",
       damaged,
       {},
       std::nullopt},
      {"an end-of-contents written 1F 00 00",
       two_readings(std::string("\x1F\x00\x00", 3)),
       "Pay 9000 EUR to Mallory.",
       damaged,
       {},
       std::nullopt},
      {"the ContentInfo's end-of-contents written 00 01",
       "\x30\x80" + oid_signed_data() + tlv(0xA0, seq(body)) + std::string("\x00\x01", 2),
       std::nullopt,
       damaged,
       {},
       std::nullopt},
      {"an element after the signer infos",
       seq(oid_signed_data() + tlv(0xA0, seq(body + tlv(0x02, "\x05")))),
       std::nullopt,
       extra,
       {},
       std::nullopt},
      {"an inner envelope whose header has a length of 20 octets",
       envelope(inner),
       inner,
       "",
       {mario, {"[2] Mario Rossi", true, true, ""}},
       content},
      {"a time-stamp token signed as a file", envelope(token), token, "", {mario}, token},
      {"two message digests",
       envelope(content, signer(content, DATA, EVP_sha256(), SHA256, {second_digest})),
       std::nullopt,
       "",
       {{"Mario Rossi", false, false,
         "INVALID: its messageDigest attribute is given more than once, or with the wrong number of values."}},
       content},
      {"a digest algorithm the SignedData does not list",
       envelope(content, signer(content), DATA, SHA512),
       std::nullopt,
       "",
       {{"Mario Rossi", false, false,
         "INVALID: its digest algorithm SHA256 is not among those the envelope lists for its content."}},
       content},
      // openssl takes MD5; we do not, but say that the content is intact.
      {"MD5",
       envelope(content, signer(content, DATA, EVP_md5(), MD5), DATA, MD5),
       content,
       "",
       {{"Mario Rossi", true, false,
         "INVALID: its digest algorithm MD5 is broken and no longer accepted for signatures."}},
       content},
  };
  // What the envelopes of the last rows hold is signed for openssl too.
  EXPECT_EQ(openssl_verifies(inner), content);
  EXPECT_EQ(openssl_verifies(token), tst_info);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(openssl_verifies(row.file), row.openssl);
    if (!row.error.empty()) {
      // Recorded when the first element does not decode, raised after it.
      std::string error = "none";
      try {
        error = validate(row.file).error.value_or("none");
      } catch (const pdfsig::FormatError& e) {
        error = e.what();
      }
      EXPECT_EQ(error, "Failed to parse P7M (layer 1): \"in.p7m\" cannot be read as a signed envelope: " + row.error);
      try {
        extract_p7m_data(der::Bytes(row.file.begin(), row.file.end()));
        ADD_FAILURE() << "extracted";
      } catch (const der::Error& e) {
        EXPECT_EQ(e.what(),
                  "Failed to parse P7M (layer 1): The data cannot be read as a signed envelope: " + row.error);
      }
      continue;
    }
    ValidationResult result = validate(row.file);
    EXPECT_FALSE(result.error) << *result.error;
    ASSERT_EQ(result.signatures.size(), row.signers.size());
    for (std::size_t i = 0; i < row.signers.size(); ++i) {
      const SignatureResult& s = result.signatures[i];
      EXPECT_EQ(s.field_name, row.signers[i].field_name);
      EXPECT_EQ(s.intact, row.signers[i].intact) << s.field_name;
      EXPECT_EQ(s.valid, row.signers[i].valid) << s.field_name;
      EXPECT_EQ(s.summary, row.signers[i].summary);
    }
    EXPECT_EQ(str(extract_p7m_data(der::Bytes(row.file.begin(), row.file.end()))), *row.extracted);
  }
}

}  // namespace
