// `sigtool validate FILE`: the ValidationResult as JSON with the records'
// field names, for a PDF and a .p7m, from a copy of the tool installed
// beside an extra trust bundle that holds the test root.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <ctime>
#include <filesystem>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include "crypto/crypto.h"
#include "der/der.h"
#include "pdfsig/pdfsig.h"
#include "support/key_signer.h"
#include "support/pdfs.h"
#include "support/process.h"
#include "support/revocation_rig.h"

namespace {

using namespace testing_support;
namespace fs = std::filesystem;
using nlohmann::json;

class SigtoolValidate : public ::testing::Test {
 protected:
  void SetUp() override {
    rig.serve_all();
    // The tool finds its resources from its own place.
    fs::create_directories(rig.dir / "install" / "bin");
    fs::create_directories(rig.dir / "install" / "quervel" / "resources");
    fs::copy_file(built_executable("sigtool"), tool());
    write_file(rig.dir / "install" / "quervel" / "resources" / "ca-bundle.pem", read_file(rig.root.cert_pem));
  }
  fs::path tool() const { return rig.dir / "install" / "bin" / "sigtool"; }
  json run(const fs::path& file, int* status = nullptr) {
    ProcessResult r = run_process({tool().string(), "validate", file.string()});
    if (status) *status = r.exit_status;
    if (r.exit_status != 0) return json(r.err);
    return json::parse(r.out);
  }
  // rig.dir/NAME: a fixture PDF signed by `who` (the rig's leaf by default).
  void sign_fixture_pdf(const Issued* who = nullptr, const std::string& name = "signed.pdf") {
    if (!who) who = &rig.leaf;
    write_pdf(rig.dir / "in.pdf", PdfSpec{});
    KeySigner signer(who->key_pem, who->der, {rig.inter.der});
    pdfsig::Document doc(rig.dir / "in.pdf");
    pdfsig::OutputFile out(rig.dir / name);
    pdfsig::sign_pdf(doc, signer, {}, out);
    out.commit();
  }
  RevocationRig rig;
};

TEST_F(SigtoolValidate, PdfAndP7mAsJson) {
  sign_fixture_pdf();
  json pdf = run(rig.dir / "signed.pdf");
  EXPECT_EQ(pdf["all_valid"], true);
  EXPECT_TRUE(pdf["error"].is_null());
  ASSERT_EQ(pdf["signatures"].size(), 1u);
  const json& s = pdf["signatures"][0];
  EXPECT_EQ(s["field_name"], "Signature1");
  EXPECT_EQ(s["intact"], true);
  EXPECT_EQ(s["valid"], true);
  EXPECT_EQ(s["trusted"], true);
  EXPECT_EQ(s["coverage"], "ENTIRE_FILE");
  EXPECT_EQ(s["bottom_line"], true);
  EXPECT_EQ(s["summary"], "INTACT:TRUSTED,UNTOUCHED");
  EXPECT_EQ(s["signing_time"], "");
  EXPECT_EQ(s["signer"],
            (json{{"common_name", "Mario Rossi"}, {"organization", "Quervel Org"}, {"country", "IT"},
                  {"serial_number", "TINIT-RSSMRA80A01H501U"}, {"given_name", "Mario"}, {"surname", "Rossi"}}));
  EXPECT_EQ(s["issuer"],
            (json{{"common_name", "Quervel Test Signing CA"}, {"organization", "Quervel Test"}, {"country", "IT"}}));
  EXPECT_EQ(s["qualified"],
            (json{{"is_qualified", true}, {"qc_compliance", true}, {"qc_sscd", true}, {"qc_type", "eSignature"}}));
  EXPECT_TRUE(s["revocation"].is_null());  // checked

  // A .p7m (by its extension, in any letter case) whose signer is missing.
  openssl({"cms", "-sign", "-binary", "-nodetach", "-nocerts", "-outform", "DER", "-in", (rig.dir / "in.pdf").string(),
           "-signer", rig.leaf.cert_pem.string(), "-inkey", rig.leaf.key_pem.string(), "-out",
           (rig.dir / "in.pdf.P7M").string()});
  json p7m = run(rig.dir / "in.pdf.P7M");
  EXPECT_EQ(p7m["all_valid"], false);
  ASSERT_EQ(p7m["signatures"].size(), 1u);
  EXPECT_EQ(p7m["signatures"][0]["field_name"], "Signer #1");
  EXPECT_TRUE(p7m["signatures"][0]["signer"].is_null());
  EXPECT_TRUE(p7m["signatures"][0]["qualified"].is_null());

  // A file it cannot validate ends as an error.
  int status = 0;
  json none = run(rig.dir / "in.pdf", &status);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(none, "No signatures found in the PDF.\n");

  json missing = run(rig.dir / "missing.pdf", &status);
  EXPECT_EQ(status, 1);
  EXPECT_NE(missing.get<std::string>().find("missing.pdf"), std::string::npos);
}

// A signature whose revocation could not be checked is still valid
// (soft-fail); its record says why.
TEST_F(SigtoolValidate, RevocationThatCouldNotBeChecked) {
  sign_fixture_pdf(&rig.dead_leaf, "offline.pdf");
  json r = run(rig.dir / "offline.pdf");
  EXPECT_EQ(r["all_valid"], true);
  ASSERT_EQ(r["signatures"].size(), 1u);
  const json& s = r["signatures"][0];
  EXPECT_EQ(s["summary"], "INTACT:TRUSTED,UNTOUCHED");
  ASSERT_TRUE(s["revocation"].is_object()) << s.dump();
  EXPECT_EQ(s["revocation"]["status"], "UNCHECKED");
  EXPECT_EQ(s["revocation"]["reason"], "UNREACHABLE");
  EXPECT_EQ(s["revocation"]["certificate"], "Offline Signer");
  EXPECT_EQ(s["revocation"]["position"], 0);
  std::string detail = s["revocation"]["detail"];
  EXPECT_EQ(detail.rfind("CN=Offline Signer,C=IT: OCSP http://127.0.0.1:" + std::to_string(rig.dead_port), 0), 0u)
      << detail;
}

// The DER of a CRL of `issuer` (signed with its key) listing `serials`
// (INTEGER contents), current for a day.
std::string big_crl(const Issued& issuer, const std::vector<std::string>& serials) {
  auto bytes = [](const std::string& s) { return der::View(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); };
  // The issuer's subject: Certificate { tbs { [0] version, serial, signature, issuer, validity, subject ...
  der::Reader cert = der::children(der::parse_single(bytes(issuer.der)));
  der::Reader tbs_fields = der::children(cert.next(der::SEQUENCE));
  if (tbs_fields.next_is(der::context(0, true))) tbs_fields.next();
  tbs_fields.next(der::INTEGER);
  tbs_fields.next(der::SEQUENCE);
  tbs_fields.next(der::SEQUENCE);
  tbs_fields.next(der::SEQUENCE);
  der::View subject = tbs_fields.next(der::SEQUENCE).encoded;

  std::time_t now = std::time(nullptr);
  der::Bytes when = der::time(now - 3600);
  der::Bytes entries;
  for (const std::string& serial : serials) {
    der::Bytes e = der::sequence({der::encode(der::INTEGER, bytes(serial)), when});
    entries.insert(entries.end(), e.begin(), e.end());
  }
  der::Bytes algorithm = der::sequence({der::oid("1.2.840.113549.1.1.11"), der::null()});
  der::Bytes tbs = der::sequence({der::integer(1), algorithm, subject, when, der::time(now + 86400),
                                  der::encode(der::SEQUENCE, entries)});
  crypto::Owned<BIO> bio(BIO_new_file(issuer.key_pem.c_str(), "r"));
  crypto::Owned<EVP_PKEY> key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  crypto::Owned<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  std::size_t n = 0;
  if (!key || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &n, tbs.data(), tbs.size()) != 1) {
    throw std::runtime_error("cannot sign the CRL");
  }
  der::Bytes signature(n + 1, 0);  // the BIT STRING's unused-bits octet, then the value
  if (EVP_DigestSign(ctx.get(), signature.data() + 1, &n, tbs.data(), tbs.size()) != 1) {
    throw std::runtime_error("cannot sign the CRL");
  }
  signature.resize(n + 1);
  der::Bytes crl = der::sequence({tbs, algorithm, der::encode(der::BIT_STRING, signature)});
  return std::string(crl.begin(), crl.end());
}

// A CRL of 400,000 entries (15 MB) is looked through for the signer's
// serial number in little memory, its signature still checked: the signer
// is trusted while it is not listed and revoked once it is.
TEST_F(SigtoolValidate, AHugeCrlIsReadInLittleMemory) {
  sign_fixture_pdf();
  // OCSP down: the CRL decides.
  rig.live.route("/ocsp/inter", [](const HttpRequest&) { return HttpReply{500, "text/plain", "down", ""}; });
  std::vector<std::string> serials;
  std::uint64_t x = 88172645463325252u;
  for (int i = 0; i < 400000; ++i) {
    std::string serial(20, '\0');
    for (char& c : serial) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      c = static_cast<char>(x);
    }
    serial[0] = static_cast<char>(0x10 | (serial[0] & 0x3F));  // positive, minimal
    serials.push_back(serial);
  }
  // The leaf's serial number, as its certificate encodes it.
  der::Reader cert = der::children(
      der::parse_single(der::View(reinterpret_cast<const std::uint8_t*>(rig.leaf.der.data()), rig.leaf.der.size())));
  der::Reader tbs = der::children(cert.next(der::SEQUENCE));
  if (tbs.next_is(der::context(0, true))) tbs.next();
  der::View leaf_serial = tbs.next(der::INTEGER).value;

  for (bool listed : {false, true}) {
    SCOPED_TRACE(listed ? "the signer listed" : "the signer not listed");
    std::vector<std::string> list = serials;
    if (listed) list.insert(list.begin() + 200000, std::string(leaf_serial.begin(), leaf_serial.end()));
    std::string crl = big_crl(rig.inter, list);
    ASSERT_GT(crl.size(), 15'000'000u);
    write_file(rig.dir / "big.crl", crl);
    rig.live.serve_file("/inter.crl", rig.dir / "big.crl");

    ProcessOptions o;
    o.measure_peak_rss = true;
    ProcessResult r = run_process({tool().string(), "validate", (rig.dir / "signed.pdf").string()}, o);
    ASSERT_EQ(r.exit_status, 0) << r.err;
    json result = json::parse(r.out);
    EXPECT_EQ(result["signatures"][0]["trusted"], !listed) << r.out;
    EXPECT_EQ(result["signatures"][0]["summary"],
              listed ? "INTACT:REVOKED,UNTOUCHED" : "INTACT:TRUSTED,UNTOUCHED");
    EXPECT_GE(rig.live.hits("/inter.crl"), 1);
    if (kPeakRssIsTheProgramsOwn) {
      EXPECT_LT(r.peak_rss_kib, 64 * 1024);
    }
  }
}

// QUERVEL_DEBUG, as -d: the validation's steps on standard error, the
// result still alone on standard output.
TEST_F(SigtoolValidate, DebugRecordsTellTheChecks) {
  sign_fixture_pdf();
  ProcessOptions o;
  o.env["QUERVEL_DEBUG"] = "1";
  ProcessResult r = run_process({tool().string(), "validate", (rig.dir / "signed.pdf").string()}, o);
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(json::parse(r.out)["all_valid"], true);
  const std::string steps[] = {
      "quervel.signer DEBUG Validating the PDF " + (rig.dir / "signed.pdf").string(),
      "quervel.signer DEBUG Trust anchors: 1 more from ",
      "quervel.signer DEBUG 1 signature field(s) to check",
      "http DEBUG POST http://127.0.0.1:",
      "pathval DEBUG The revocation of ",
      "CN=Mario Rossi,O=Quervel Org,C=IT was checked: good, says OCSP http://127.0.0.1:",
      // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): one line, split in two
      "quervel.signer DEBUG Signature 'Signature1': intact yes, valid yes, trusted yes, coverage ENTIRE_FILE: "
      "INTACT:TRUSTED,UNTOUCHED",
  };
  std::size_t at = 0;
  for (const std::string& step : steps) {
    std::size_t found = r.err.find(step, at);
    ASSERT_NE(found, std::string::npos) << "no \"" << step << "\" after offset " << at << " in:\n" << r.err;
    at = found + step.size();
  }
}

}  // namespace
