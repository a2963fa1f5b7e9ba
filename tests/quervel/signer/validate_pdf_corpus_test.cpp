// PDF validation over the shared corpus of real signed files (other tools'
// test suites and published attacks), one row per file: what a careful
// validator says of each signature (intact, valid, and what the later
// revisions changed). Trust is not the point here: the validation runs
// offline, without trust anchors.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "quervel/signer/layer.h"

namespace {

using namespace quervel::signer;
namespace fs = std::filesystem;

// "UNTOUCHED" for a signature over the whole file, else the modification
// level of the later revisions; OTHER alone is not acceptable.
struct Want {
  std::string field;
  std::string changes;
};
struct Row {
  const char* file;
  std::vector<Want> signatures;  // in signing order; each intact and valid
};

const Row ROWS[] = {
    {"dss-pades_DSS-2025.pdf", {{"SigCS-1432220495366", "UNTOUCHED"}}},
    {"dss-pades_pkcs7.pdf", {{"SIGN1", "UNTOUCHED"}}},
    // The revision adding validation data gives every offset 20,326 bytes
    // too high, and so does the time-stamp's /Prev after it: viewers scan
    // the file to open it (MuPDF says it repairs it). The time-stamp covers
    // those bytes, which vouches for them, not for a reading: the five
    // signatures before them stay intact and valid, and what follows them
    // is a change no reader reads one way.
    {"dss-pades_pades-5-signatures-and-1-document-timestamp.pdf",
     {{"Signature1", "OTHER"},
      {"Signature2", "OTHER"},
      {"Signature3", "OTHER"},
      {"Signature4", "OTHER"},
      {"Signature5", "OTHER"},
      {"Signature6", "UNTOUCHED"}}},
    {"dss-pades_pades-tst-with-null-type.pdf", {{"Signature1", "LTA_UPDATES"}, {"Signature2", "UNTOUCHED"}}},
    {"dss-pades_adbe_crl_signed.pdf", {{"Signature2", "LTA_UPDATES"}, {"Sig 2", "LTA_UPDATES"}, {"Sig 3", "UNTOUCHED"}}},
    {"dss-pades_pdf-structtreeroot-changes.pdf", {{"sign3", "FORM_FILLING"}, {"sign4", "UNTOUCHED"}}},
    {"pyhanko_minimal-two-fields-signed-twice.pdf", {{"Sig2", "FORM_FILLING"}, {"Sig1", "UNTOUCHED"}}},
    {"dss-pades_pades-ocsp-sign-cert.pdf", {{"Signature1", "LTA_UPDATES"}, {"Signature2", "UNTOUCHED"}}},
    {"itext_PdfPKCS7Test__extensions__sample-nistp256-sha3_256.pdf", {{"Signature", "UNTOUCHED"}}},
    {"pyhanko_ed448-shake256-nolen.pdf", {{"Sig1", "UNTOUCHED"}}},
    {"dss-pades_pkcs7_sha1.pdf", {{"Signature1", "FORM_FILLING"}, {"Signature2", "UNTOUCHED"}}},
    {"dss-pades_encrypted.pdf", {{"Signature1", "UNTOUCHED"}}},
    {"pdf-attacker_hide__variant-1_hide-via-referenced-object__3_original-document-shadowed-signed.pdf",
     {{"Signature1", "UNTOUCHED"}}},
    {"pdf-attacker_hide__variant-1_hide-via-referenced-object__4_original-document-shadowed-signed-manipulated_v1.pdf",
     {{"Signature1", "OTHER"}}},
    {"pyhanko_form-update-ap-indirect-sneaky-trailer.pdf", {{"Sig1", "OTHER"}, {"Sig2", "UNTOUCHED"}}},
};

// The level a summary reports, or "UNTOUCHED".
std::string changes_of(const std::string& summary) {
  if (summary.find(",UNTOUCHED") != std::string::npos) return "UNTOUCHED";
  std::size_t at = summary.find("EXTENDED_WITH_");
  if (at == std::string::npos) return "(" + summary + ")";
  std::size_t end = summary.find(',', at);
  return summary.substr(at + 14, end == std::string::npos ? std::string::npos : end - at - 14);
}

TEST(ValidatePdfCorpus, EveryFileAsACarefulValidatorSaysIt) {
  fs::path corpus = fs::path(QUERVEL_SOURCE_DIR).parent_path() / "shared" / "corpus" / "validation";
  if (!fs::is_directory(corpus)) {
    const char* ci = std::getenv("CI");
    if (ci && std::string(ci) == "true") FAIL() << "the shared corpus is missing: " << corpus;
    GTEST_SKIP() << "the shared corpus is not here (" << corpus << "): nothing to check";
  }
  std::set<std::string> listed;
  for (const Row& row : ROWS) listed.insert(row.file);
  for (const fs::directory_entry& e : fs::directory_iterator(corpus)) {
    if (e.path().extension() == ".pdf") {
      EXPECT_TRUE(listed.count(e.path().filename().string())) << "no row for " << e.path();
    }
  }

  pathval::Options offline;
  offline.allow_fetching = false;
  offline.check_revocation = false;
  for (const Row& row : ROWS) {
    SCOPED_TRACE(row.file);
    fs::path file = corpus / row.file;
    ASSERT_TRUE(fs::exists(file)) << file;
    pathval::Context context({}, offline);
    ValidationResult result;
    result.all_valid = true;
    pdfsig::Document doc(file, pdfsig::Reading::LENIENT);
    validate_pdf_document(doc, context, result);
    EXPECT_FALSE(result.error);
    ASSERT_EQ(result.signatures.size(), row.signatures.size());
    for (std::size_t i = 0; i < row.signatures.size(); ++i) {
      const SignatureResult& s = result.signatures[i];
      const Want& want = row.signatures[i];
      SCOPED_TRACE(s.field_name + ": " + s.summary);
      EXPECT_EQ(s.field_name, want.field);
      EXPECT_TRUE(s.intact);
      EXPECT_TRUE(s.valid);
      EXPECT_EQ(changes_of(s.summary), want.changes);
      bool acceptable = want.changes != "OTHER";
      EXPECT_EQ(s.summary.find(acceptable ? "ILLEGAL_MODIFICATIONS" : "ACCEPTABLE_MODIFICATIONS"), std::string::npos);
    }
  }
}

}  // namespace
