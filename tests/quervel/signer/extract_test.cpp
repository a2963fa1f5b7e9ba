// Unwrapping .p7m envelopes: ours, openssl's BER streaming form, nested
// layers, and files crafted to exhaust the stack or the patience.
#include <gtest/gtest.h>

#include "der/der.h"
#include "pdfsig/pdfsig.h"
#include "quervel/signer/extract.h"
#include "support/key_signer.h"
#include "support/pdfs.h"
#include "support/pki.h"
#include "support/signing_pki.h"
#include "support/temp_dir.h"

namespace {

using namespace testing_support;
using quervel::signer::EnvelopeError;
using quervel::signer::extract_p7m;
using quervel::signer::extract_p7m_data;
namespace fs = std::filesystem;

using Bytes = std::vector<std::uint8_t>;
Bytes bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }
std::string str(const Bytes& b) { return std::string(b.begin(), b.end()); }

// A minimal signedData envelope (no certificates or signers: unwrapping
// looks at neither).
Bytes envelope(const Bytes& content, bool detached = false, const char* type = "1.2.840.113549.1.7.2") {
  Bytes encap = detached ? der::sequence({der::oid("1.2.840.113549.1.7.1")})
                         : der::sequence({der::oid("1.2.840.113549.1.7.1"), der::explicit_tag(0, der::octet_string(content))});
  Bytes sd = der::sequence({der::integer(1), der::set_of({}), encap, der::set_of({})});
  return der::sequence({der::oid(type), der::explicit_tag(0, sd)});
}

Bytes signed_by_us(const Bytes& content) {
  TempDir dir;
  write_file(dir / "in", str(content));
  const SigningPki& p = signing_pki();
  KeySigner signer(p.rsa.key_pem, p.rsa.der);
  {
    pdfsig::InputFile in(dir / "in");
    pdfsig::OutputFile out(dir / "out.p7m");
    pdfsig::sign_p7m(in, signer, false, std::time(nullptr), out);
    out.commit();
  }
  return bytes(read_file(dir / "out.p7m"));
}

TEST(ExtractP7m, ReturnsTheInnermostContent) {
  const SigningPki& p = signing_pki();
  TempDir dir;
  Bytes doc = bytes("%PDF-1.4 pretend\n\x00\xff binary");
  Bytes once = signed_by_us(doc);
  Bytes twice = signed_by_us(once);
  Bytes thrice = signed_by_us(twice);
  write_file(dir / "doc.txt", str(doc));
  openssl({"cms", "-sign", "-binary", "-nodetach", "-stream", "-outform", "DER", "-in", (dir / "doc.txt").string(),
           "-signer", p.rsa.cert_pem.string(), "-inkey", p.rsa.key_pem.string(), "-out", (dir / "ber.p7m").string()});
  Bytes ber = bytes(read_file(dir / "ber.p7m"));
  ASSERT_EQ(ber[1], 0x80) << "openssl's streaming form uses indefinite lengths";
  Bytes other_type = der::sequence({der::oid("1.2.840.113549.1.7.3"), der::explicit_tag(0, der::sequence({}))});
  Bytes detached_inner = envelope(doc, true);

  struct Row {
    std::string label;
    Bytes file;
    Bytes want;
  };
  const Row rows[] = {
      {"one layer", once, doc},
      {"two layers", twice, doc},
      {"three layers", thrice, doc},
      {"BER, indefinite lengths, constructed OCTET STRING", ber, doc},
      {"a line break after the envelope", der::concat({once, bytes("\r\n")}), doc},
      {"empty content", envelope({}), {}},
      {"inner envelope without content", envelope(detached_inner), detached_inner},
      {"inner ContentInfo of another type", envelope(other_type), other_type},
      {"inner signedData that is broken inside", envelope(bytes(std::string("\x30\x0d\x06\x09\x2a\x86\x48\x86\xf7\x0d\x01\x07\x02\xa0\x00", 15))),
       bytes(std::string("\x30\x0d\x06\x09\x2a\x86\x48\x86\xf7\x0d\x01\x07\x02\xa0\x00", 15))},
      {"inner content that is not ASN.1", envelope(bytes("plain text")), bytes("plain text")},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    write_file(dir / "f.p7m", str(r.file));
    EXPECT_EQ(extract_p7m(dir / "f.p7m"), r.want);
  }
}

TEST(ExtractP7m, NestedConstructedStringsAreJoined) {
  // eContent as OCTET STRING (indefinite) { "ab", OCTET STRING (definite) { "cd", OCTET STRING (indefinite) { "e" } } }
  Bytes inner = der::concat({der::octet_string(bytes("cd")), Bytes{0x24, 0x80}, der::octet_string(bytes("e")), Bytes{0, 0}});
  Bytes os = der::concat({Bytes{0x24, 0x80}, der::octet_string(bytes("ab")),
                          der::encode(der::Tag{der::Class::UNIVERSAL, true, 4}, inner), Bytes{0, 0}});
  Bytes encap = der::sequence({der::oid("1.2.840.113549.1.7.1"), der::encode(der::context(0, true), os)});
  Bytes sd = der::sequence({der::integer(1), der::set_of({}), encap, der::set_of({})});
  Bytes ci = der::sequence({der::oid("1.2.840.113549.1.7.2"), der::explicit_tag(0, sd)});
  EXPECT_EQ(str(extract_p7m_data(ci)), "abcde");
  // The same joined content as the next layer's envelope.
  Bytes two = envelope(envelope(bytes("deep")));
  EXPECT_EQ(str(extract_p7m_data(two)), "deep");
}

TEST(ExtractP7m, OuterFailuresAreErrors) {
  TempDir dir;
  write_pdf(dir / "doc.pdf", {});
  Bytes truncated = signed_by_us(bytes("abc"));
  truncated.resize(40);
  struct Row {
    std::string label;
    Bytes file;
    std::string envelope_error;  // "" for a decoder error
  };
  const Row rows[] = {
      {"empty file", {}, ""},
      {"a PDF", bytes(read_file(dir / "doc.pdf")), ""},
      {"base64 text", bytes("MIAGCSqGSIb3DQEHAqCAMIACAQExDzANBglghkgBZQMEAgEFADCABgkqhkiG9w0BBwGggCSABAtk\n"), ""},
      {"truncated", truncated, ""},
      {"ContentInfo of type data", envelope(bytes("x"), false, "1.2.840.113549.1.7.1"), "Not a signed CMS/PKCS#7 file."},
      {"detached outer envelope", envelope(bytes("x"), true), "P7M contains a detached signature (no embedded content)."},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    write_file(dir / "f.p7m", str(r.file));
    try {
      extract_p7m(dir / "f.p7m");
      ADD_FAILURE() << "extracted";
    } catch (const EnvelopeError& e) {
      EXPECT_EQ(e.what(), r.envelope_error);
    } catch (const der::Error& e) {
      EXPECT_EQ("", r.envelope_error) << e.what();
    }
  }
  EXPECT_THROW(extract_p7m(dir / "missing.p7m"), std::system_error);
}

TEST(ExtractP7m, CraftedFilesEndInAClearError) {
  // The layer limit: kMaxEnvelopeLayers layers unwrap, one more is refused.
  Bytes layers = bytes("core");
  for (int i = 0; i < quervel::signer::kMaxEnvelopeLayers; ++i) layers = envelope(layers);
  EXPECT_EQ(str(extract_p7m_data(layers)), "core");
  try {
    extract_p7m_data(envelope(layers));
    ADD_FAILURE() << "extracted";
  } catch (const EnvelopeError& e) {
    EXPECT_STREQ(e.what(), "P7M nests more than 100 envelopes.");
  }
  // Constructed strings nested a hundred thousand deep: the decoder's error, no deep stack.
  Bytes deep;
  for (int i = 0; i < 100000; ++i) deep.insert(deep.end(), {0x24, 0x80});
  for (int i = 0; i < 100000; ++i) deep.insert(deep.end(), {0x00, 0x00});
  Bytes encap = der::concat({Bytes{0x30, 0x80}, der::oid("1.2.840.113549.1.7.1"), Bytes{0xa0, 0x80}, deep, Bytes{0, 0, 0, 0}});
  Bytes sd = der::concat({Bytes{0x30, 0x80}, der::integer(1), der::set_of({}), encap, Bytes{0, 0}});
  Bytes ci = der::concat({Bytes{0x30, 0x80}, der::oid("1.2.840.113549.1.7.2"), Bytes{0xa0, 0x80}, sd, Bytes{0, 0, 0, 0}});
  EXPECT_THROW(extract_p7m_data(ci), der::Error);
}

}  // namespace
