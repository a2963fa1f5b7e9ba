// Trust anchors from the system bundle and the optional extra bundle, and
// the signer records read from certificates made for each case.
#include "quervel/signer/trust.h"
#include "quervel/signer/layer.h"
#include "quervel/signer/validate.h"
#include "quervel/token.h"

#include <gtest/gtest.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <filesystem>

#include "quervel/utils/resource_loader.h"
#include "support/pki.h"
#include "support/temp_dir.h"

namespace {

using namespace testing_support;
using namespace quervel::signer;
namespace fs = std::filesystem;

const char* const QCC = "0.4.0.1862.1.1";
const char* const SSCD = "0.4.0.1862.1.4";
const char* const QCT = "0.4.0.1862.1.6";
const char* const ESIGN = "0.4.0.1862.1.6.1";
const char* const ESEAL = "0.4.0.1862.1.6.2";
const char* const WEB = "0.4.0.1862.1.6.3";

class SignerInfoTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    pki_ = new TestPki(dir_->path());
    CertOptions ro;
    ro.subject = "/C=IT/O=Quervel Test/CN=Quervel Test Root";
    ro.key_type = KeyType::EC_P256;
    root_ = new Issued(pki_->make_root("root", ro));
  }
  static void TearDownTestSuite() {
    delete root_;
    delete pki_;
    delete dir_;
  }
  static Issued issue(const std::string& name, CertOptions o) {
    if (o.subject.empty()) o.subject = "/C=IT/CN=" + name;
    o.key_type = KeyType::EC_P256;
    return pki_->issue(*root_, name, o);
  }
  static TempDir* dir_;
  static TestPki* pki_;
  static Issued* root_;
};
TempDir* SignerInfoTest::dir_ = nullptr;
TestPki* SignerInfoTest::pki_ = nullptr;
Issued* SignerInfoTest::root_ = nullptr;

TEST_F(SignerInfoTest, Names) {
  CertOptions o;
  o.subject = "/C=IT/O=Ente \xc3\x88sempio/CN=RSSMRA80A01H501U\\/1234/serialNumber=TINIT-RSSMRA80A01H501U/GN=Mario/SN=Rossi";
  Issued full = issue("full", o);
  auto [signer, issuer, qualified] = extract_signer_info(full.der);
  EXPECT_EQ(signer, (SignerInfo{"RSSMRA80A01H501U/1234", "Ente \xc3\x88sempio", "IT", "TINIT-RSSMRA80A01H501U", "Mario",
                                "Rossi"}));
  EXPECT_EQ(issuer, (IssuerInfo{"Quervel Test Root", "Quervel Test", "IT"}));
  EXPECT_EQ(qualified, (QualifiedInfo{false, false, false, ""}));

  CertOptions two;
  two.subject = "/CN=First/CN=Second";
  auto [s2, i2, q2] = extract_signer_info(issue("two_cn", two).der);
  EXPECT_EQ(s2, (SignerInfo{"First", "", "", "", "", ""}));
}

TEST_F(SignerInfoTest, QualifiedFacts) {
  struct Case {
    const char* name;
    std::vector<std::string> key_usage;
    std::vector<QcStatement> statements;
    std::vector<Policy> policies;
    QualifiedInfo expected;
  } cases[] = {
      {"qcc_nr", {"nonRepudiation"}, {{QCC, {}}}, {}, {true, true, false, "eSignature"}},
      {"qcc_nr_eseal", {"nonRepudiation"}, {{QCC, {}}, {QCT, {ESEAL}}}, {}, {true, true, false, "eSeal"}},
      {"qcc_eseal_no_nr", {"digitalSignature"}, {{QCC, {}}, {QCT, {ESEAL}}}, {}, {false, true, false, "eSeal"}},
      {"qcc_nr_web", {"nonRepudiation"}, {{QCC, {}}, {QCT, {WEB}}}, {}, {true, true, false, "eSignature"}},
      {"esign_then_eseal", {"nonRepudiation"}, {{QCC, {}}, {QCT, {ESIGN, ESEAL}}}, {}, {true, true, false, "eSeal"}},
      {"eseal_then_esign", {"nonRepudiation"}, {{QCC, {}}, {QCT, {ESEAL, ESIGN}}}, {}, {true, true, false, "eSignature"}},
      {"qcc_qcpn_no_ku", {}, {{QCC, {}}}, {{"0.4.0.194112.1.2", {}, {}}}, {false, true, false, ""}},
      {"nr_qcpn_no_qcc", {"nonRepudiation"}, {}, {{"0.4.0.194112.1.2", {}, {}}}, {false, false, false, ""}},
      {"sscd_alone", {"nonRepudiation"}, {{SSCD, {}}}, {}, {false, false, true, ""}},
      {"all", {"digitalSignature", "nonRepudiation"}, {{QCC, {}}, {SSCD, {}}, {QCT, {ESIGN}}}, {},
       {true, true, true, "eSignature"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CertOptions o;
    o.key_usage = c.key_usage;
    o.qc_statements = c.statements;
    o.policies = c.policies;
    auto [signer, issuer, qualified] = extract_signer_info(issue(c.name, o).der);
    EXPECT_EQ(qualified, c.expected);
    EXPECT_EQ(signer.common_name, c.name);
  }

  // The report is stricter than the certificate model, for which the
  // policy stands in for the QcCompliance statement.
  CertOptions policy_only;
  policy_only.key_usage = {"nonRepudiation"};
  policy_only.policies = {{"0.4.0.194112.1.2", {}, {}}};
  Issued c = issue("policy_only", policy_only);
  quervel::Certificate model("policy_only", {reinterpret_cast<const std::uint8_t*>(c.der.data()), c.der.size()});
  EXPECT_TRUE(model.qualified_signature());
  EXPECT_FALSE(std::get<2>(extract_signer_info(c.der)).is_qualified);
}

TEST_F(SignerInfoTest, BrokenExtensions) {
  // A qcStatements value that does not decode: no facts, names still read.
  CertOptions bad_qc;
  bad_qc.key_usage = {"nonRepudiation"};
  bad_qc.extra_extension_lines = {"1.3.6.1.5.5.7.1.3 = DER:0401FF"};
  auto [signer, issuer, qualified] = extract_signer_info(issue("bad_qc", bad_qc).der);
  EXPECT_EQ(signer.common_name, "bad_qc");
  EXPECT_EQ(qualified, (QualifiedInfo{false, false, false, ""}));

  // Facts read before a broken statement stay.
  CertOptions half;
  half.key_usage = {"nonRepudiation"};
  half.extra_extension_lines = {"1.3.6.1.5.5.7.1.3 = DER:300E3008060604008E460101300204FF"};
  auto [s2, i2, q2] = extract_signer_info(issue("half_qc", half).der);
  EXPECT_EQ(q2, (QualifiedInfo{true, true, false, "eSignature"}));

  // A malformed key usage is an error of the X.509 layer.
  CertOptions bad_ku;
  bad_ku.extra_extension_lines = {"2.5.29.15 = critical,DER:0302"};
  EXPECT_ANY_THROW(extract_signer_info(issue("bad_ku", bad_ku).der));

  EXPECT_ANY_THROW(extract_signer_info("not a certificate"));
}

TEST(Attr, FirstValueAndRawBytes) {
  X509_NAME* name = X509_NAME_new();
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Z\xc3\xa9"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Second"), -1, -1, 0);
  ASN1_OBJECT* uid = OBJ_txt2obj("2.5.4.45", 1);
  const unsigned char raw[] = {'o', 'k', 0xFF, 0xE2, 0x82};
  X509_NAME_ENTRY* entry = X509_NAME_ENTRY_create_by_OBJ(nullptr, uid, V_ASN1_BIT_STRING, raw, sizeof raw);
  ASSERT_NE(entry, nullptr);
  X509_NAME_add_entry(name, entry, -1, 0);
  EXPECT_EQ(attr(name, "2.5.4.3"), "Z\xc3\xa9");
  EXPECT_EQ(attr(name, "2.5.4.45"), "ok\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(attr(name, "2.5.4.4"), "");
  X509_NAME_ENTRY_free(entry);
  ASN1_OBJECT_free(uid);
  X509_NAME_free(name);
}

class TrustRootsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_bundle = system_ca_bundle_path();
    saved_root = quervel::installation_root();
    TestPki pki(dir / "pki");
    for (const char* n : {"a", "b", "c", "d"}) {
      CertOptions o;
      o.subject = std::string("/CN=Root ") + n;
      o.key_type = KeyType::EC_P256;
      roots.push_back(pki.make_root(n, o));
    }
    write_file(dir / "system.pem", read_file(roots[0].cert_pem) + read_file(roots[1].cert_pem));
    set_system_ca_bundle_for_testing(dir / "system.pem");
    fs::create_directories(dir / "quervel" / "resources");
    quervel::set_installation_root_for_testing(dir.path());
  }
  void TearDown() override {
    set_system_ca_bundle_for_testing(saved_bundle);
    quervel::set_installation_root_for_testing(saved_root);
  }
  std::vector<std::string> ders() {
    std::vector<std::string> out;
    for (const auto& c : load_trust_roots()) out.push_back(c.der());
    return out;
  }
  fs::path extra() { return dir / "quervel" / "resources" / "ca-bundle.pem"; }

  TempDir dir;
  std::vector<Issued> roots;
  fs::path saved_bundle, saved_root;
};

TEST_F(TrustRootsTest, SystemBundleThenExtraBundle) {
  EXPECT_EQ(ders(), (std::vector<std::string>{roots[0].der, roots[1].der}));

  // Two certificates (one armoured in lower case), a key and an OpenSSL
  // "TRUSTED CERTIFICATE" between them: only the certificates count.
  std::string second = read_file(roots[3].cert_pem);
  std::string lower = "-----BEGIN certificate-----" + second.substr(27, second.size() - 27 - 26) + "-----END certificate-----\n";
  write_file(extra(), "comment\n" + read_file(roots[2].cert_pem) + read_file(roots[2].key_pem) +
                          "-----BEGIN TRUSTED CERTIFICATE-----\nMAA=\n-----END TRUSTED CERTIFICATE-----\n" + lower);
  EXPECT_EQ(ders(), (std::vector<std::string>{roots[0].der, roots[1].der, roots[2].der, roots[3].der}));

  // A DER file without armour is one certificate; duplicates stay.
  write_file(extra(), roots[0].der);
  EXPECT_EQ(ders(), (std::vector<std::string>{roots[0].der, roots[1].der, roots[0].der}));

  // A folder of that name adds nothing.
  fs::remove(extra());
  fs::create_directory(extra());
  EXPECT_EQ(ders().size(), 2u);
}

TEST_F(TrustRootsTest, UnreadableBundlesRaise) {
  struct Case {
    const char* name;
    std::string content;
  } cases[] = {
      {"broken base64", "-----BEGIN CERTIFICATE-----\nMII*\n-----END CERTIFICATE-----\n"},
      {"no end line", "-----BEGIN CERTIFICATE-----\nMIIB\n"},
      {"not a certificate inside", "-----BEGIN CERTIFICATE-----\nMAA=\n-----END CERTIFICATE-----\n"},
      {"DER garbage", std::string("\x30\x03\x02\x01", 4)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(extra(), c.content);
    EXPECT_ANY_THROW(load_trust_roots());
    // Both validations read the anchors before the document: the bundle's
    // error is raised, not the missing file's.
    for (auto validate : {validate_pdf, validate_p7m}) {
      try {
        validate(dir / "missing");
        ADD_FAILURE() << "validated with a broken bundle";
      } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find("ca-bundle.pem"), std::string::npos) << e.what();
      }
    }
  }
  fs::remove(extra());
  set_system_ca_bundle_for_testing(dir / "missing.pem");
  EXPECT_ANY_THROW(load_trust_roots());
}

TEST(SystemBundle, LoadsTheInstalledBundle) { EXPECT_GT(load_trust_roots().size(), 50u); }

}  // namespace
