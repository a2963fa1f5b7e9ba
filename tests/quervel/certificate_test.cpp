/*
 * Builds X.509 certificates in memory and checks what Certificate reads from them: the name to
 * display, the RFC 4514 text, key usage, qualified-certificate statements, policies with their
 * qualifiers, and the wording of parse errors. Small DER helpers encode the extension values byte
 * by byte, make_cert puts them into a self-signed certificate, and cert parses the result, so a
 * test needs only a subject and a list of extensions. Malformed or repeated extensions go in the
 * same way, as nothing in between inspects them. One test instead takes a certificate issued by
 * the test PKI, which checks the parser against an encoding the helpers did not produce. The tests
 * share nothing but one key, made on first use.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <memory>

#include "quervel/oids.h"
#include "quervel/token.h"
#include "support/pki.h"
#include "support/temp_dir.h"

namespace {

using quervel::Bytes;
using quervel::Certificate;

// ------------------------------------------------------------ a certificate made here

Bytes tlv(std::uint8_t tag, const Bytes& content) {
  // Tag, length, content. The length has the shortest form, as DER requires: 5 bytes give 05, 200
  // give 81 C8, 300 give 82 01 2C. Two length bytes are the most written here, so content must
  // stay below 65536 bytes.
  Bytes out{tag};
  std::size_t n = content.size();
  if (n < 0x80) {
    out.push_back(static_cast<std::uint8_t>(n));
  } else if (n < 0x100) {
    out.insert(out.end(), {0x81, static_cast<std::uint8_t>(n)});
  } else {
    out.insert(out.end(), {0x82, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

// The items must already be complete encodings; they are joined in the order given and wrapped
// under the SEQUENCE tag 0x30.
Bytes seq(std::initializer_list<Bytes> items) {
  Bytes c;
  for (const Bytes& i : items) c.insert(c.end(), i.begin(), i.end());
  return tlv(0x30, c);
}

// Returns the whole encoding, tag and length included, ready to be an item of seq. The flag 1
// makes OpenSSL accept only dotted numbers, not names. With der null, i2d allocates the buffer, so
// it has to be freed here once copied.
Bytes oid(const char* dotted) {
  ASN1_OBJECT* o = OBJ_txt2obj(dotted, 1);
  unsigned char* der = nullptr;
  int n = i2d_ASN1_OBJECT(o, &der);
  Bytes b(der, der + n);
  OPENSSL_free(der);
  ASN1_OBJECT_free(o);
  return b;
}

// A BIT STRING of one data byte: tag 03, length 2, the count of unused low bits, then the bits.
// Bit 0 is the highest one, so digitalSignature is 0x80 with 7 unused bits and contentCommitment,
// bit 1, is 0x40 with 6.
Bytes key_usage(std::uint8_t first_byte, std::uint8_t unused) { return Bytes{0x03, 0x02, unused, first_byte}; }
const Bytes kContentCommitment = key_usage(0x40, 6);
const Bytes kDigitalSignature = key_usage(0x80, 7);

// Each policy is a SEQUENCE with its identifier alone; the qualifiers are optional and left out.
// policy_with makes one that has them.
Bytes policies(std::initializer_list<const char*> ids) {
  Bytes c;
  for (const char* id : ids) {
    Bytes p = seq({oid(id)});
    c.insert(c.end(), p.begin(), p.end());
  }
  return tlv(0x30, c);
}

// A policy with the given qualifiers (each a SEQUENCE { id, qualifier }).
Bytes policy_with(const char* id, std::initializer_list<Bytes> qualifiers) {
  Bytes list;
  for (const Bytes& q : qualifiers) list.insert(list.end(), q.begin(), q.end());
  // The inner SEQUENCE is the single policy, the outer one the extension's list of policies; both
  // are needed even for one entry.
  return seq({seq({oid(id), tlv(0x30, list)})});
}

// A user notice whose reference carries the given notice numbers (DER INTEGERs).
Bytes notice_with_reference(std::initializer_list<Bytes> numbers, const std::string& text) {
  // The numbers arrive as whole INTEGERs, so a caller can pass one too large for any native type.
  Bytes list;
  for (const Bytes& n : numbers) list.insert(list.end(), n.begin(), n.end());
  // Tag 0x0C is UTF8String, used for both the organization and the explicit text.
  const Bytes org = tlv(0x0C, Bytes{'A', 'C', 'M', 'E'});
  return seq(
      {oid("1.3.6.1.5.5.7.2.2"), seq({seq({org, tlv(0x30, list)}), tlv(0x0C, Bytes(text.begin(), text.end()))})});
}

// Entries are encoded in the order listed, which the RFC 4514 text then shows reversed.
struct Rdn {
  const char* type;   // OpenSSL short name or dotted
  std::string value;
  bool same_rdn = false;  // joins the previous RDN (multi-valued)
};

// The value is the extension's inner DER; make_cert adds the OCTET STRING around it.
struct Ext {
  const char* oid;
  Bytes value;
};

struct Made {
  Bytes der;
};

// Made once and kept for the whole run. Every certificate from make_cert carries this key and is
// signed with it.
EVP_PKEY* test_key() {
  static EVP_PKEY* key = EVP_EC_gen("P-256");
  return key;
}

// Self-signed, valid for an hour from now. The extension values are copied in unparsed and may
// repeat an identifier, which the rejection cases rely on.
Bytes make_cert(const std::vector<Rdn>& subject, const std::vector<Ext>& extensions = {}, long serial = 1) {
  X509* x = X509_new();
  // The version field counts from zero: 2 means v3, the version that allows extensions.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_NAME* name = X509_get_subject_name(x);
  for (const Rdn& r : subject) {
    // Position -1 appends at the end. The last argument starts a new RDN with 0 and joins the
    // previous one with -1, which gives a multi-valued RDN.
    X509_NAME_add_entry_by_txt(name, r.type, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(r.value.data()),
                               static_cast<int>(r.value.size()), -1, r.same_rdn ? -1 : 0);
  }
  // The issuer is a copy of the subject, so this has to come after the last entry is added.
  X509_set_issuer_name(x, name);
  X509_set_pubkey(x, test_key());
  for (const Ext& e : extensions) {
    ASN1_OCTET_STRING* os = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(os, e.value.data(), static_cast<int>(e.value.size()));
    ASN1_OBJECT* o = OBJ_txt2obj(e.oid, 1);
    X509_EXTENSION* ext = X509_EXTENSION_create_by_OBJ(nullptr, o, 0, os);
    // X509_add_ext stores a copy, so the extension, its identifier and its octets are all still
    // owned here and freed below.
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
    ASN1_OBJECT_free(o);
    ASN1_OCTET_STRING_free(os);
  }
  // Signing comes last because the signature covers the subject, key and extensions set above.
  X509_sign(x, test_key(), EVP_sha256());
  unsigned char* der = nullptr;
  int n = i2d_X509(x, &der);
  Bytes b(der, der + n);
  OPENSSL_free(der);
  X509_free(x);
  return b;
}

Certificate cert(const std::vector<Rdn>& subject, const std::vector<Ext>& extensions = {}) {
  return Certificate("label", make_cert(subject, extensions));
}

// Dotted, because make_cert converts them with OpenSSL's name lookup switched off.
constexpr const char* kKeyUsage = "2.5.29.15";
constexpr const char* kPolicies = "2.5.29.32";
constexpr const char* kQcStatements = "1.3.6.1.5.5.7.1.3";

// ------------------------------------------------------------ tests

TEST(Certificate, DisplayName) {
  struct Case {
    std::vector<Rdn> subject;
    std::string expected;
  };
  // The order of preference: the CN, cut to the fiscal code when one stands before a slash; then
  // given name and surname, either alone if the other is missing; then the organization; then the
  // whole subject as RFC 4514 text. A CN whose start only resembles a fiscal code is kept whole,
  // slash and all. A given name of blanks still counts as present, so "Org" is not reached.
  const Case cases[] = {
      {{{"CN", "RSSMRA80A01H501U/7420000000000000.abc="}}, "RSSMRA80A01H501U"},
      {{{"CN", "rssmra80a01h501u/123"}}, "rssmra80a01h501u/123"},        // lower case
      {{{"CN", "RSSMRA80A01H501/123"}}, "RSSMRA80A01H501/123"},          // too short
      {{{"CN", "RSSMRA8XA01H501U/123"}}, "RSSMRA8XA01H501U/123"},        // a letter where a digit belongs
      {{{"CN", "RSSMRA80A01H501U"}}, "RSSMRA80A01H501U"},                // no slash
      {{{"CN", "Mario Rossi/Sales"}}, "Mario Rossi/Sales"},
      {{{"CN", ""}, {"GN", "Mario"}, {"SN", "Rossi"}}, "Mario Rossi"},     // an empty CN is absent
      {{{"GN", "Mario"}}, "Mario"},
      {{{"SN", "Rossi"}}, "Rossi"},
      {{{"GN", "   "}, {"O", "Org"}}, ""},                                  // stands even when empty
      {{{"O", "Acme S.p.A."}, {"C", "IT"}}, "Acme S.p.A."},
      {{{"C", "IT"}, {"L", "Roma"}}, "L=Roma,C=IT"},
      {{}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(cert(c.subject).display_name(), c.expected) << c.expected;
}

TEST(Certificate, QualifiedSignature) {
  // The compliance statement counts as qualified only together with the content commitment key
  // usage; the other statement alone does not.
  const Bytes compliance = seq({seq({oid("0.4.0.1862.1.1")})});
  const Bytes sscd_only = seq({seq({oid("0.4.0.1862.1.4")})});
  struct Case {
    std::vector<Ext> extensions;
    bool qualified;
  };
  // Content commitment is needed in every positive case, with either the compliance statement or
  // the policy ending in .2 beside it. The neighbouring policies .0 and .3 do not count.
  const Case cases[] = {
      {{{kKeyUsage, kContentCommitment}, {kQcStatements, compliance}}, true},
      {{{kKeyUsage, kContentCommitment}, {kPolicies, policies({"0.4.0.194112.1.2"})}}, true},
      {{{kKeyUsage, kContentCommitment}, {kPolicies, policies({"0.4.0.194112.1.0"})}}, false},  // plain QCP-n
      {{{kKeyUsage, kContentCommitment}, {kPolicies, policies({"0.4.0.194112.1.3"})}}, false},  // legal person
      {{{kKeyUsage, kContentCommitment}, {kQcStatements, sscd_only}}, false},
      {{{kKeyUsage, kDigitalSignature}, {kQcStatements, compliance}}, false},
      {{{kQcStatements, compliance}}, false},  // no key usage at all
      {{{kKeyUsage, kDigitalSignature}}, false},
  };
  int i = 0;
  for (const Case& c : cases) EXPECT_EQ(cert({{"CN", "x"}}, c.extensions).qualified_signature(), c.qualified) << i++;
}

TEST(Certificate, CollectsStatementIdentifiersNotTheirInformation) {
  // The third statement carries further identifiers as its information. Reading every identifier
  // in the extension would report five; only the first of each statement belongs in the set.
  const Bytes statements = seq({seq({oid("0.4.0.1862.1.1")}), seq({oid("0.4.0.1862.1.4")}),
                                seq({oid("0.4.0.1862.1.6"), seq({oid("0.4.0.1862.1.6.1"), oid("0.4.0.1862.1.6.2")})})});
  Certificate c = cert({{"CN", "x"}}, {{kQcStatements, statements}});
  EXPECT_EQ(c.qc_statements(), (std::set<std::string>{"0.4.0.1862.1.1", "0.4.0.1862.1.4", "0.4.0.1862.1.6"}));
  EXPECT_TRUE(c.has_qc_statement(quervel::QCStatementOID::ETSI_QC_COMPLIANCE));
  EXPECT_FALSE(c.has_qc_statement(quervel::QCStatementOID::ETSI_QC_TYPE_ESIGN));
  // A missing key usage is an empty optional, distinct from one with no bits set, while missing
  // policies give an empty list.
  EXPECT_FALSE(c.key_usage());
  EXPECT_TRUE(c.policies().empty());
  EXPECT_FALSE(c.has_policy(quervel::EtsiPolicyOID::ETSI_QCP_N));
  EXPECT_TRUE(c.policy_oids().empty());

  Certificate bare = cert({{"CN", "x"}});
  EXPECT_TRUE(bare.qc_statements().empty());
}

// What does not parse is said in words, naming the certificate by its
// label (else its identifier); the parser's own text is for the records.
TEST(Certificate, RejectsWhatDoesNotParseInWords) {
  const Bytes good = make_cert({{"CN", "x"}});
  Bytes trailing = good;
  trailing.push_back(0x00);
  // The outer length still counts the removed byte, so the loss shows in the framing before any
  // field is read.
  Bytes cut = good;
  cut.pop_back();
  // Each copy is well formed by itself; only the repetition is wrong.
  const Bytes twice = make_cert({{"CN", "x"}}, {{kQcStatements, seq({seq({oid("0.4.0.1862.1.1")})})},
                                               {kQcStatements, seq({seq({oid("0.4.0.1862.1.4")})})}});
  // An OCTET STRING where the list of statements should be a SEQUENCE.
  const Bytes bad_statements = make_cert({{"CN", "x"}}, {{kQcStatements, tlv(0x04, Bytes{1, 2})}});
  // An INTEGER in place of the BIT STRING.
  const Bytes bad_key_usage = make_cert({{"CN", "x"}}, {{kKeyUsage, Bytes{0x02, 0x01, 0x05}}});
  // The outer list is right, but its entry is an INTEGER instead of a policy SEQUENCE.
  const Bytes bad_policies = make_cert({{"CN", "x"}}, {{kPolicies, Bytes{0x30, 0x03, 0x02, 0x01, 0x01}}});
  // A one followed by eight zero bytes is 2^64, past what the std::int64_t notice numbers hold.
  // The encoding itself is valid, hence an error text of its own.
  const Bytes huge_notice_number = make_cert(
      {{"CN", "x"}},
      {{kPolicies,
        policy_with("1.2.3", {notice_with_reference({tlv(0x02, Bytes{0x01, 0, 0, 0, 0, 0, 0, 0, 0})}, "t")})}});
  const std::string firma = "The certificate \"Firma\" on the card cannot be read: ";
  // The three bytes 30 82 01 stop inside the length itself, which promises two bytes and has one;
  // that too is told as cut short. 30 00 and 04 01 00 are complete encodings but no certificate.
  // With an empty label the identifier 0A 0B is printed in lower-case hex.
  struct Case {
    Bytes der;
    std::string label;
    std::string text;
  } cases[] = {
      {cut, "Firma", firma + "it is cut short (its encoding announces more bytes than it holds)."},
      {Bytes{0x30, 0x82, 0x01}, "Firma", firma + "it is cut short (its encoding announces more bytes than it holds)."},
      {trailing, "Firma", firma + "more bytes follow its end."},
      {Bytes{0x30, 0x00}, "Firma", firma + "it is not an X.509 certificate in DER form."},
      {Bytes{0x04, 0x01, 0x00}, "Firma", firma + "it is not an X.509 certificate in DER form."},
      {Bytes{}, "", "The certificate with ID '0a0b' on the card cannot be read: it is empty."},
      {twice, "Firma", firma + "it has the extension 1.3.6.1.5.5.7.1.3 more than once."},
      {bad_statements, "Firma", firma + "its qualified-certificate statements are malformed."},
      {bad_key_usage, "Firma", firma + "its key usage extension is malformed."},
      {bad_policies, "Firma", firma + "its certificate policies extension is malformed."},
      {huge_notice_number, "Firma", firma + "a notice number of its policies is out of range."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      Certificate parsed(c.label, c.der, Bytes{0x0a, 0x0b});
      ADD_FAILURE() << "parsed";
    } catch (const quervel::CertificateError& e) {
      EXPECT_EQ(e.what(), c.text);
    }
  }
  EXPECT_NO_THROW(Certificate("l", good));
  // This check takes no label, so its message names the certificate by identifier.
  EXPECT_NO_THROW(quervel::check_card_certificate(good, Bytes{1}));
  try {
    quervel::check_card_certificate(cut, Bytes{0x01, 0x02});
    ADD_FAILURE() << "parsed";
  } catch (const quervel::CertificateError& e) {
    EXPECT_STREQ(e.what(),
                 "The certificate with ID '0102' on the card cannot be read: it is cut short (its encoding "
                 "announces more bytes than it holds).");
  }
}

TEST(Certificate, ReadsNoticeReferencesAndSkipsUnknownQualifiers) {
  const Bytes cps = seq({oid("1.3.6.1.5.5.7.2.1"), tlv(0x16, Bytes{'h', 't', 't', 'p', ':', '/', '/', 'c'})});
  // An unknown qualifier placed first, so that skipping it must not disturb the two after it.
  const Bytes other = seq({oid("1.2.3.4"), Bytes{0x05, 0x00}});
  // 255 is written 00 FF: without the leading zero the top bit would make the INTEGER negative.
  const Bytes notice = notice_with_reference({tlv(0x02, Bytes{0x01}), tlv(0x02, Bytes{0x00, 0xFF})}, "Testo");
  Certificate c = cert({{"CN", "x"}}, {{kPolicies, policy_with("1.2.3", {other, notice, cps})}});

  ASSERT_EQ(c.policies().size(), 1u);
  ASSERT_TRUE(c.policies()[0].policy_qualifiers);
  const auto& q = *c.policies()[0].policy_qualifiers;
  ASSERT_EQ(q.size(), 2u);  // the unknown type leaves no entry, the order stays
  const auto& read = std::get<quervel::UserNotice>(q[0]);
  ASSERT_TRUE(read.notice_reference);
  EXPECT_EQ(read.notice_reference->organization, "ACME");
  EXPECT_EQ(read.notice_reference->notice_numbers, (std::vector<std::int64_t>{1, 255}));
  EXPECT_EQ(read.explicit_text, std::optional<std::string>("Testo"));
  EXPECT_EQ(std::get<std::string>(q[1]), "http://c");
}

TEST(Certificate, Rfc4514Text) {
  struct Case {
    std::vector<Rdn> subject;
    std::string expected;
  };
  // RDNs come out last to first, but the parts of a multi-valued one keep their order around the
  // plus sign. A hash is escaped at the start, a space at either end. Given name and serialNumber
  // appear as dotted identifiers, and non-ASCII text stays as UTF-8.
  const Case cases[] = {
      {{{"C", "IT"}, {"O", "Org, Inc."}, {"CN", "Mario Rossi"}}, "CN=Mario Rossi,O=Org\\, Inc.,C=IT"},
      {{{"CN", "#1 a+b;c<d>\"e\"\\"}}, "CN=\\#1 a\\+b\\;c\\<d\\>\\\"e\\\"\\\\"},
      {{{"CN", " padded "}}, "CN=\\ padded\\ "},
      {{{"CN", "a"}, {"OU", "b", true}}, "CN=a+OU=b"},
      {{{"serialNumber", "TINIT-RSSMRA80A01H501U"}, {"GN", "Mario"}, {"DC", "it"}, {"UID", "u1"}},
       "UID=u1,DC=it,2.5.4.42=Mario,2.5.4.5=TINIT-RSSMRA80A01H501U"},
      {{{"CN", "Caffè"}}, "CN=Caffè"},
  };
  for (const Case& c : cases) EXPECT_EQ(cert(c.subject).subject_rfc4514(), c.expected);
}

TEST(Certificate, ReadsAnOpensslMadeSignatureCertificate) {
  testing_support::TempDir dir;
  testing_support::TestPki pki(dir.path());
  testing_support::CertOptions ro;
  ro.subject = "/C=IT/O=Test CA/CN=Test Root";
  ro.key_type = testing_support::KeyType::EC_P256;
  testing_support::Issued root = pki.make_root("root", ro);
  testing_support::CertOptions o;
  // The backslash keeps the slash inside the CN instead of starting a new field, so the CN is the
  // fiscal code, a slash and 12345, and display_name returns the part before the slash.
  o.subject = "/C=IT/CN=RSSMRA80A01H501U\\/12345/GN=Mario/SN=Rossi";
  o.key_type = testing_support::KeyType::EC_P256;
  o.serial_hex = "0A1B";
  // nonRepudiation is OpenSSL's name for the bit read back below as content_commitment.
  o.key_usage = {"digitalSignature", "nonRepudiation"};
  o.qc_statements = {{"0.4.0.1862.1.1", {}}, {"0.4.0.1862.1.6", {"0.4.0.1862.1.6.1"}}};
  o.policies = {{"1.3.76.16.6", "https://ca.example/cps", "Certificato qualificato"}, {"0.4.0.194112.1.2", {}, {}}};
  testing_support::Issued leaf = pki.issue(root, "leaf", o);

  Bytes der(leaf.der.begin(), leaf.der.end());
  Certificate c("firma", der, Bytes{0x01, 0x02}, "CIE", "/lib/x.so");
  EXPECT_EQ(c.label(), "firma");
  EXPECT_EQ(c.cert_id(), (Bytes{0x01, 0x02}));
  EXPECT_EQ(c.token_label(), "CIE");
  EXPECT_EQ(c.lib_path(), "/lib/x.so");
  EXPECT_EQ(c.der(), der);
  // The leading zero of 0A1B is dropped.
  EXPECT_EQ(c.serial_hex(), "A1B");
  EXPECT_EQ(c.display_name(), "RSSMRA80A01H501U");
  EXPECT_EQ(c.issuer_rfc4514(), "CN=Test Root,O=Test CA,C=IT");
  EXPECT_LT(c.not_before(), c.not_after());
  ASSERT_TRUE(c.key_usage());
  EXPECT_TRUE(c.key_usage()->digital_signature);
  EXPECT_TRUE(c.key_usage()->content_commitment);
  EXPECT_FALSE(c.key_usage()->key_agreement);
  EXPECT_EQ(c.qc_statements(), (std::set<std::string>{"0.4.0.1862.1.1", "0.4.0.1862.1.6"}));
  EXPECT_TRUE(c.qualified_signature());

  ASSERT_EQ(c.policies().size(), 2u);
  EXPECT_EQ(c.policies()[0].policy_identifier, quervel::ItalianPolicyOID::AGID_DET_121_2019_POLICY);
  ASSERT_TRUE(c.policies()[0].policy_qualifiers);
  const auto& q = *c.policies()[0].policy_qualifiers;
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(std::get<std::string>(q[0]), "https://ca.example/cps");
  const auto& notice = std::get<quervel::UserNotice>(q[1]);
  EXPECT_EQ(notice.explicit_text, std::optional<std::string>("Certificato qualificato"));
  EXPECT_FALSE(notice.notice_reference);
  // Issued above as 0.4.0.194112.1.2, so this also fixes the constant's value.
  EXPECT_EQ(c.policies()[1].policy_identifier, quervel::EtsiPolicyOID::ETSI_QCP_N);
  EXPECT_FALSE(c.policies()[1].policy_qualifiers);
  EXPECT_TRUE(c.has_policy("0.4.0.194112.1.2"));
  EXPECT_FALSE(c.has_policy("0.4.0.194112.1.0"));
  EXPECT_EQ(c.policy_oids(), (std::set<std::string>{"1.3.76.16.6", "0.4.0.194112.1.2"}));

  // The subject here is the display name, not the full RFC 4514 text, and qualifiers appear as a
  // count, or None where the policy has none.
  EXPECT_EQ(c.to_string(),
            "Certificate(label='firma', subject='RSSMRA80A01H501U', digital_signature=True, content_commitment=True, "
            "is_qualified_signature=True, policies=[<PolicyInformation(policy_identifier=1.3.76.16.6, "
            "policy_qualifiers=2)>, <PolicyInformation(policy_identifier=0.4.0.194112.1.2, policy_qualifiers=None)>])");
  // Without a key usage extension both bits print None, while the qualified answer is a plain
  // False.
  EXPECT_EQ(cert({{"CN", "x"}}).to_string(),
            "Certificate(label='label', subject='x', digital_signature=None, content_commitment=None, "
            "is_qualified_signature=False, policies=[])");
}

TEST(Certificate, FiscalCodeShape) {
  EXPECT_TRUE(quervel::is_fiscal_code("RSSMRA80A01H501U"));
  // One trailing newline is tolerated, a second is not.
  EXPECT_TRUE(quervel::is_fiscal_code("RSSMRA80A01H501U\n"));
  EXPECT_FALSE(quervel::is_fiscal_code("RSSMRA80A01H501U\n\n"));
  EXPECT_FALSE(quervel::is_fiscal_code("RSSMRA80A01H501UX"));
  // The accented letter takes two bytes in UTF-8, neither of them an ASCII capital.
  EXPECT_FALSE(quervel::is_fiscal_code("RSSMRÀ80A01H501U"));
}

}  // namespace
