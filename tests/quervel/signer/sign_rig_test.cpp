// sign_pdf and sign_p7m through the real token path: SoftHSM2 behind the
// tesvane test module, checked by qpdf, poppler's pdfsig and openssl.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <thread>

#include "p11/p11.h"
#include "pdfsig/pdfsig.h"
#include "quervel/signer.h"
#include "quervel/signer/token_signer.h"
#include "support/key_signer.h"
#include "support/pades_checks.h"
#include "support/pdfs.h"
#include "support/process.h"
#include "support/rig.h"
#include "support/signed_files.h"
#include "support/signing_pki.h"
#include "support/signing_token.h"
#include "support/softhsm.h"
#include "support/temp_dir.h"
#include "support/tesvane.h"
#include "text/bytes.h"

namespace {

using namespace testing_support;
namespace fs = std::filesystem;
namespace qs = quervel::signer;
using text::Bytes;

// Object IDs as raw bytes, the form the signing functions take. The same IDs go to the import
// helpers as hex text, so {0x0e, 0x0e} here must stay in step with "0e0e" in the suite setup.
const Bytes kId{0x01, 0x02};
const Bytes kEcId{0x0a, 0x0b};
const Bytes kEdId{0x0e, 0x0e};

// Both conversions copy by iterator range, so a zero byte inside DER or a signature does not end
// the copy.
Bytes bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }
std::string str(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Counts the direct entries of a folder, whatever their names, so a leftover temporary file shows
// up as well as an output.
std::size_t entries(const fs::path& dir) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

// One SoftHSM with the tokens every test uses, shown through tesvane.
class SignRig : public ::testing::Test {
 protected:
  // Runs once for the whole suite, since making keys and tokens is slow. Without the rig it
  // returns early and leaves the pointers null, and SetUp deals with that before a test body uses
  // them.
  static void SetUpTestSuite() {
    if (!signing_token_available()) return;
    const SigningPki& p = signing_pki();
    token_ = new SigningToken();
    // Borrowed from token_, which owns it, so it must not outlive or be deleted apart from token_.
    SoftHsm* hsm = &token_->hsm();
    // An Ed25519 key with a self-signed certificate.
    ed_dir_ = new TempDir();
    ed_cert_ = (ed_dir_->path() / "ed.pem").string();
    openssl({"genpkey", "-algorithm", "ED25519", "-out", (ed_dir_->path() / "ed.key").string()});
    openssl({"req", "-x509", "-new", "-key", (ed_dir_->path() / "ed.key").string(), "-subj", "/CN=Edwards", "-days",
             "30", "-out", ed_cert_});
    // The request above writes PEM, while the token stores the certificate as DER.
    openssl({"x509", "-in", ed_cert_, "-outform", "DER", "-out", (ed_dir_->path() / "ed.der").string()});
    // Key and certificate share the ID "0e0e". The signer looks up both by one ID, so a difference
    // here would end in a missing key or certificate.
    hsm->import_key("SIGNER", ed_dir_->path() / "ed.key", "0e0e", "ed");
    hsm->write_cert("SIGNER", ed_dir_->path() / "ed.der", "0e0e", "ed");
    // Holds a certificate but no private key with its ID, so the certificate lookup succeeds and
    // the key lookup is the step that fails.
    hsm->init_token("NOKEY");
    hsm->write_cert("NOKEY", p.rsa.cert_der, "0102", "rsa");
    // Holds two private keys with ID 0102, RSA from the helper and EC from the command below, so
    // that the key lookup is ambiguous.
    hsm->init_token("TWOKEYS");
    hsm->import_key("TWOKEYS", p.rsa.key_pem, "0102", "rsa");
    hsm->write_cert("TWOKEYS", p.rsa.cert_der, "0102", "rsa");
    // The tool refuses an ID already in use unless --force is given, and a repeated ID is the
    // point here.
    ProcessResult r = run_process({"softhsm2-util", "--import", p.ec.key_pem.string(), "--token", "TWOKEYS", "--label",
                                   "second", "--id", "0102", "--pin", kUserPin, "--force"});
    // A failed import must stop the suite: with a single key left, the row that expects an
    // ambiguous ID would sign instead.
    if (r.exit_status != 0) throw std::runtime_error("import failed: " + r.err);
    // Two identity cards: tesvane shows both tokens with the label "CIE".
    hsm->init_token("CIE-A");
    // Both cards use ID 0102, one with the EC pair and one with the RSA pair. Label and ID are
    // then the same on both, and the certificate is what tells them apart.
    hsm->import_key("CIE-A", p.ec.key_pem, "0102", "ec");
    hsm->write_cert("CIE-A", p.ec.cert_der, "0102", "ec");
    hsm->init_token("CIE-B");
    hsm->import_key("CIE-B", p.rsa.key_pem, "0102", "rsa");
    hsm->write_cert("CIE-B", p.rsa.cert_der, "0102", "rsa");
    // Only the label tesvane shows is changed. In SoftHSM the tokens keep their own names, which
    // the imports above need to address each one.
    token_->config().token("CIE-A", "label", "CIE");
    token_->config().token("CIE-B", "label", "CIE");
  }
  // Deleting a null pointer does nothing, so this also holds when the setup returned early.
  static void TearDownTestSuite() {
    delete ed_dir_;
    ed_dir_ = nullptr;
    delete token_;
    token_ = nullptr;
  }
  void SetUp() override {
    QUERVEL_REQUIRE_RIG(signing_token_available(), "SoftHSM2 and the tesvane test module");
    ASSERT_NE(token_, nullptr);
  }
  // Unloading after each test makes the next one load the module afresh, with its own
  // C_Initialize.
  void TearDown() override { p11::Library::unload(lib()); }

  static std::string lib() { return SigningToken::module(); }
  // The tests compare this count before and after a call rather than with a fixed number, as
  // earlier calls may have raised it.
  static unsigned long logins() { return tesvane_counter(tesvane_module(), "login"); }

  static SigningToken* token_;
  static TempDir* ed_dir_;
  static std::string ed_cert_;
};
SigningToken* SignRig::token_ = nullptr;
TempDir* SignRig::ed_dir_ = nullptr;
std::string SignRig::ed_cert_;

TEST_F(SignRig, SignsPdfsThroughTheToken) {
  const SigningPki& p = signing_pki();
  // Every input row of the facility's table, through the token.
  for (const PdfInputRow& row : pdf_input_rows()) {
    SCOPED_TRACE(row.label);
    TempDir dir;
    write_input(row, dir / "in.pdf");
    // The row says which key signs, so the table covers both RSA and EC inputs.
    qs::sign_pdf(dir / "in.pdf", dir / "out.pdf", kUserPin, row.ec ? kEcId : kId, lib(), "SIGNER");
    expect_valid_signature(dir / "in.pdf", dir / "out.pdf");
    expect_whole_update(row, dir / "in.pdf", dir / "out.pdf");
  }
  // The CMS, with and without extra certificates; a dotted name among other fields.
  TempDir dir;
  PdfSpec with_fields;
  // Approvals is a parent field without a type of its own and with one child, Clerk. Signing as
  // "Approvals.Manager" has to add a second child to it rather than a new top-level field.
  with_fields.fields = {{"Name", "/Tx", true, {}}, {"Approvals", "", true, {{"Clerk", "/Tx", true, {}}}}};
  write_pdf(dir / "in.pdf", with_fields);
  for (bool ec : {false, true}) {
    SCOPED_TRACE(ec ? "EC" : "RSA");
    qs::SignPdfOptions o;
    o.field_name = "Approvals.Manager";
    // Only the RSA run passes the chain, so the EC run covers a CMS that carries no extra
    // certificates.
    if (!ec) o.other_certs = std::vector<fs::path>{p.chain_pem};
    qs::sign_pdf(dir / "in.pdf", dir / "out.pdf", kUserPin, ec ? kEcId : kId, lib(), "SIGNER", o);
    expect_valid_signature(dir / "in.pdf", dir / "out.pdf");
    // A signer over the same key file and certificates as the token's. Its extra certificates must
    // match what other_certs gave above: intermediate and root for RSA, none for EC.
    KeySigner trial(ec ? p.ec.key_pem : p.rsa.key_pem, ec ? p.ec.der : p.rsa.der,
                    ec ? std::vector<std::string>{} : std::vector<std::string>{p.inter.der, p.root.der});
    expect_pades_cms(dir / "out.pdf", trial, ec ? p.ec.der : p.rsa.der,
                     ec ? std::vector<std::string>{} : std::vector<std::string>{p.inter.der, p.root.der}, ec);
    pdfsig::Document out(dir / "out.pdf");
    // A dictionary under /V means the new field holds a signature. The next check shows that its
    // sibling survived the update.
    EXPECT_TRUE(field_named(out.qpdf(), "Approvals.Manager").getKey("/V").isDictionary());
    EXPECT_TRUE(field_named(out.qpdf(), "Approvals.Clerk").isDictionary());
  }
}

TEST_F(SignRig, SignsP7mThroughTheToken) {
  const SigningPki& p = signing_pki();
  TempDir dir;
  write_file(dir / "doc.txt", "Contratto di prova\n");
  // RSA with the chain given as extra certificates, then EC over the first envelope.
  qs::SignP7mOptions o;
  o.other_certs = std::vector<fs::path>{p.chain_pem};
  qs::sign_p7m(dir / "doc.txt", dir / "doc.txt.p7m", kUserPin, kId, lib(), "SIGNER", o);
  qs::sign_p7m(dir / "doc.txt.p7m", dir / "doc.txt.p7m.p7m", kUserPin, kEcId, lib(), "SIGNER");
  // The root alone is enough here, because the envelope itself carries the intermediate.
  EXPECT_EQ(openssl_cms_verify(dir / "doc.txt.p7m", p.root.cert_pem), "Contratto di prova\n");
  // The EC envelope was signed without extra certificates, so the verifier gets the whole chain.
  // Its content is the complete first envelope, byte for byte.
  EXPECT_EQ(openssl_cms_verify(dir / "doc.txt.p7m.p7m", p.chain_pem), read_file(dir / "doc.txt.p7m"));
  // Extraction goes through both envelopes and returns the innermost content, not the inner .p7m.
  EXPECT_EQ(str(qs::extract_p7m(dir / "doc.txt.p7m.p7m")), "Contratto di prova\n");
  // An empty file, embedded and detached.
  write_file(dir / "empty", "");
  qs::sign_p7m(dir / "empty", dir / "empty.p7m", kUserPin, kId, lib(), "SIGNER");
  EXPECT_EQ(openssl_cms_verify(dir / "empty.p7m", p.chain_pem), "");
  // Embedded empty content is present with length zero, which differs from the absent content of a
  // detached signature below.
  EXPECT_EQ(parse_cms(read_file(dir / "empty.p7m")).econtent, std::optional<std::string>(""));
  qs::SignP7mOptions detached;
  detached.detached = true;
  qs::sign_p7m(dir / "doc.txt", dir / "detached.p7m", kUserPin, kEcId, lib(), "SIGNER", detached);
  EXPECT_FALSE(parse_cms(read_file(dir / "detached.p7m")).econtent.has_value());
  // A detached signature carries no content, so the verifier needs the original file beside it.
  EXPECT_EQ(openssl_cms_verify(dir / "detached.p7m", p.chain_pem, dir / "doc.txt"), "Contratto di prova\n");

  ParsedCms c = parse_cms(read_file(dir / "doc.txt.p7m"));
  std::vector<std::string> certs{p.rsa.der, p.inter.der, p.root.der};
  // The certificates form a SET, which DER orders by encoded bytes. std::string compares
  // characters as unsigned bytes, so sorting gives the same order.
  std::sort(certs.begin(), certs.end());
  EXPECT_EQ(c.certificates, certs);
  std::vector<std::string> types;
  for (auto& [t, v] : c.signed_attrs) types.push_back(t);
  // Content type, signing time, message digest and signing certificate v2, in DER set order rather
  // than by OID. The second byte of each encoding is its length and decides first: 0x18 for the
  // content type, 0x1c for a UTCTime signing time, 0x2f for a SHA-256 digest.
  EXPECT_EQ(types, (std::vector<std::string>{"1.2.840.113549.1.9.3", "1.2.840.113549.1.9.5", "1.2.840.113549.1.9.4",
                                             "1.2.840.113549.1.9.16.2.47"}));

  // The raw mechanism: what the token signed is the 51-byte DigestInfo of
  // the signed attributes.
  write_file(dir / "sig.bin", c.signature);
  openssl({"x509", "-in", p.rsa.cert_pem.string(), "-pubkey", "-noout", "-out", (dir / "pub.pem").string()});
  // Recovery applies the public key and strips the PKCS#1 v1.5 padding, which leaves exactly the
  // bytes the token was asked to sign.
  openssl({"pkeyutl", "-verifyrecover", "-pubin", "-inkey", (dir / "pub.pem").string(), "-in",
           (dir / "sig.bin").string(), "-out", (dir / "recovered").string()});
  std::string recovered = read_file(dir / "recovered");
  // 19 bytes of SHA-256 DigestInfo prefix plus the 32-byte digest.
  EXPECT_EQ(recovered.size(), 51u);
  // CMS signs the attributes encoded as a SET, not with the context tag they carry inside the
  // message, so the digest is taken over that form.
  pdfsig::Bytes digest = pdfsig::sha256(bytes(c.signed_attrs_set));
  EXPECT_EQ(recovered, str(pdfsig::digest_info_sha256(digest)));
}

TEST_F(SignRig, MechanismsByKeyType) {
  const SigningPki& p = signing_pki();
  TempDir dir;
  write_file(dir / "doc", "x");
  write_pdf(dir / "in.pdf", {});
  // The token's combined mechanism (the host does not hash).
  qs::SignP7mOptions o;
  o.use_raw_mechanism = false;
  qs::sign_p7m(dir / "doc", dir / "doc.p7m", kUserPin, kId, lib(), "SIGNER", o);
  EXPECT_EQ(openssl_cms_verify(dir / "doc.p7m", p.chain_pem), "x");
  qs::SignPdfOptions po;
  po.use_raw_mechanism = false;
  qs::sign_pdf(dir / "in.pdf", dir / "out.pdf", kUserPin, kId, lib(), "SIGNER", po);
  expect_valid_signature(dir / "in.pdf", dir / "out.pdf");
  // SoftHSM has no CKM_ECDSA_SHA256: the token's refusal reaches the caller unchanged.
  try {
    qs::sign_p7m(dir / "doc", dir / "ec.p7m", kUserPin, kEcId, lib(), "SIGNER", o);
    ADD_FAILURE() << "signed";
  } catch (const p11::Error& e) {
    EXPECT_TRUE(e.is(CKR_MECHANISM_INVALID)) << e.what();
  }
  // Ed25519: refused in raw mode, CKM_EDDSA over the attributes otherwise.
  try {
    // No options here, so the raw mechanism applies. Ed25519 hashes the message itself and cannot
    // take a digest computed by the host.
    qs::sign_p7m(dir / "doc", dir / "ed.p7m", kUserPin, kEdId, lib(), "SIGNER");
    ADD_FAILURE() << "signed";
  } catch (const pdfsig::SigningError& e) {
    EXPECT_STREQ(e.what(), "Ed25519 not available in raw mode");
  }
  qs::sign_p7m(dir / "doc", dir / "ed.p7m", kUserPin, kEdId, lib(), "SIGNER", o);
  ParsedCms c = parse_cms(read_file(dir / "ed.p7m"));
  // The algorithm identifier for Ed25519 holds the OID alone, with no NULL parameters after it.
  EXPECT_EQ(c.signature_algorithm, str(der::sequence({der::oid("1.3.101.112")})));
  EXPECT_EQ(c.signature.size(), 64u);
  EXPECT_FALSE(fs::exists(dir / "ec.p7m"));
}

TEST_F(SignRig, FailuresWriteNothing) {
  TempDir shared;
  write_pdf(shared / "plain.pdf", {});
  PdfSpec hybrid;
  hybrid.hybrid = true;
  write_pdf(shared / "hybrid.pdf", hybrid);
  qpdf_convert(shared / "plain.pdf", shared / "encrypted.pdf", {"--encrypt", "", "owner", "256", "--"});
  // Signed once under the default field name, so that a second signing finds Signature1 already
  // filled.
  qs::sign_pdf(shared / "plain.pdf", shared / "signed.pdf", kUserPin, kId, lib(), "SIGNER");
  write_file(shared / "letter", "Dear Sir,\n");
  std::string plain = read_file(shared / "plain.pdf");
  // Half the file loses its end, where a PDF reader looks for the cross-reference data.
  write_file(shared / "cut.pdf", plain.substr(0, plain.size() / 2));
  std::string pageless = plain;
  // Old and new text are both 24 characters, so the byte offsets in the cross-reference table stay
  // right and only the page tree changes. If the fixture's text ever differs, find returns npos
  // and replace throws, rather than leaving a PDF with pages.
  pageless.replace(pageless.find("/Kids [ 3 0 R ] /Count 1"), 24, "/Kids [       ] /Count 0");
  write_file(shared / "pageless.pdf", pageless);
  // Kept loaded, so that its count of logins lasts from call to call.
  TesvaneLoaded module(lib());

  struct Row {
    std::string label;
    std::string input;      // a file of `shared`
    std::string token = "SIGNER";
    std::string pin = kUserPin;
    Bytes id = kId;
    std::string error;      // the error's text, or a regex of it when it starts with "^"
    bool pdf_only = false;  // a fault of the PDF, found before the token is logged in to
  };
  const Row rows[] = {
      {"wrong PIN", "plain.pdf", "SIGNER", "00000000", kId,
       "The card's module libtesvane.so failed in C_Login: the PIN is incorrect (CKR_PIN_INCORRECT)."},
      {"unknown label", "plain.pdf", "NOSUCH", kUserPin, kId, "No token matching criteria label='NOSUCH' found"},
      {"label in another letter case", "plain.pdf", "signer", kUserPin, kId,
       "No token matching criteria label='signer' found"},
      {"no certificate with that ID", "plain.pdf", "SIGNER", kUserPin, Bytes{0xca, 0xfe},
       "Could not find certificate with ID 'cafe'."},
      {"empty ID", "plain.pdf", "SIGNER", kUserPin, Bytes{}, "Could not find certificate with ID ''."},
      {"certificate without a key", "plain.pdf", "NOKEY", kUserPin, kId, "Could not find private key with ID '0102'."},
      {"two keys with the ID", "plain.pdf", "TWOKEYS", kUserPin, kId, "Found more than one private key with ID '0102'."},
      {"encrypted", "encrypted.pdf", "SIGNER", kUserPin, kId, "Cannot sign an encrypted document.", true},
      {"hybrid", "hybrid.pdf", "SIGNER", kUserPin, kId,
       "^Attempting to sign document with hybrid cross-reference sections.*", true},
      {"signed again", "signed.pdf", "SIGNER", kUserPin, kId,
       "Signature field with name Signature1 appears to be filled already.", true},
      // The PDF's own faults come first, whatever the PIN.
      {"no PDF, a wrong PIN", "letter", "SIGNER", "00000000", kId,
       "\"in\" is not a PDF that can be signed: it is not a PDF document. Choose a PDF file, or sign it as CAdES "
       "(.p7m).",
       true},
      {"a damaged PDF, a wrong PIN", "cut.pdf", "SIGNER", "00000000", kId,
       "\"in\" is not a PDF that can be signed: it is damaged. Open it in a PDF viewer, save a copy and sign the "
       "copy.",
       true},
      // One that opens, but without a page to sign: damaged too, in words.
      {"a PDF without pages, a wrong PIN", "pageless.pdf", "SIGNER", "00000000", kId,
       "\"in\" is not a PDF that can be signed: it is damaged. Open it in a PDF viewer, save a copy and sign the "
       "copy.",
       true},
  };
  for (const Row& r : rows) {
    for (bool pdf : {true, false}) {
      // These faults belong to PDF signing. sign_p7m wraps any bytes, so the same inputs would be
      // signed there.
      if (r.pdf_only && !pdf) continue;
      SCOPED_TRACE(r.label + (pdf ? " (PDF)" : " (P7M)"));
      TempDir dir;
      // The copy is always named "in", which is the name the expected messages quote.
      fs::copy_file(shared / r.input, dir / "in");
      std::string original = read_file(dir / "in");
      // Once to a new output, once over the input itself.
      for (const fs::path& out : {dir / "out", dir / "in"}) {
        unsigned long before = module.counter("login");
        try {
          if (pdf) {
            qs::sign_pdf(dir / "in", out, r.pin, r.id, lib(), r.token);
          } else {
            qs::sign_p7m(dir / "in", out, r.pin, r.id, lib(), r.token);
          }
          ADD_FAILURE() << "signed";
        } catch (const std::exception& e) {
          // The caret marks a pattern, which leaves the rest of the message open. Other rows are
          // compared as plain text, so their dots and parentheses need no escaping.
          if (r.error.starts_with("^")) {
            EXPECT_TRUE(std::regex_match(e.what(), std::regex(r.error))) << e.what();
          } else {
            EXPECT_EQ(e.what(), r.error);
          }
        }
        // Checked only for faults of the PDF. Other rows may reach the login, as the wrong PIN
        // must to be refused.
        if (pdf && r.pdf_only) {
          EXPECT_EQ(module.counter("login"), before) << "the token was logged in to";
        }
        EXPECT_EQ(read_file(dir / "in"), original);
        EXPECT_EQ(entries(dir.path()), 1u) << "no output and no temporary file";
      }
    }
  }
}

TEST_F(SignRig, UnwritableFolderAndOutputOverTheInput) {
  TempDir dir;
  write_pdf(dir / "in.pdf", {});
  // Root passes over permission bits, so a read-only folder would not stop it. /sys refuses new
  // files even to root.
  fs::path ro = geteuid() == 0 ? fs::path("/sys") : dir / "ro";
  if (geteuid() != 0) {
    fs::create_directories(ro);
    // The folder can still be listed and entered, but no file can be created in it.
    chmod(ro.c_str(), 0555);
  }
  // Found before the PIN goes to the card, and nothing left behind.
  TesvaneLoaded module(lib());
  for (const fs::path& folder : {ro, dir / "missing"}) {
    for (bool pdf : {true, false}) {
      SCOPED_TRACE(folder.string() + (pdf ? " (PDF)" : " (P7M)"));
      const unsigned long logins = module.counter("login");
      try {
        if (pdf) {
          qs::sign_pdf(dir / "in.pdf", folder / "out.pdf", kUserPin, kId, lib(), "SIGNER");
        } else {
          qs::sign_p7m(dir / "in.pdf", folder / "out.p7m", kUserPin, kId, lib(), "SIGNER");
        }
        ADD_FAILURE() << "signed";
      } catch (const std::system_error& e) {
        // Only the start is fixed. The system's reason follows it and differs between a folder
        // that is read-only and one that is missing.
        EXPECT_TRUE(std::string(e.what()).starts_with("Cannot create a file in " + folder.string() + ": ")) << e.what();
      }
      EXPECT_EQ(module.counter("login"), logins) << "the token was logged in to";
      // As root only in.pdf is there; otherwise the ro folder counts too. The missing folder must
      // not have been created.
      EXPECT_EQ(entries(dir.path()), geteuid() == 0 ? 1u : 2u);
    }
  }
  // The same file as input and output: replaced by the signed document.
  std::string original = read_file(dir / "in.pdf");
  // The signing below overwrites in.pdf, so the unsigned bytes are kept for the comparison.
  write_file(dir / "copy.pdf", original);
  qs::sign_pdf(dir / "in.pdf", dir / "in.pdf", kUserPin, kId, lib(), "SIGNER");
  expect_valid_signature(dir / "copy.pdf", dir / "in.pdf");
  write_file(dir / "data", "payload");
  qs::sign_p7m(dir / "data", dir / "data", kUserPin, kId, lib(), "SIGNER");
  EXPECT_EQ(str(qs::extract_p7m(dir / "data")), "payload");
}

TEST_F(SignRig, TwoCardsWithOneLabel) {
  const SigningPki& p = signing_pki();
  // Which "CIE" comes first in the module's slot order.
  std::string first_cert;
  {
    auto l = p11::Library::load(lib());
    for (const p11::Slot& s : l->slots(false)) {
      try {
        p11::Token t = s.token();
        if (t.label() != "CIE") continue;
        p11::Session session = t.open();
        // Certificates are public objects, so they can be read without a login.
        auto objs = session.find_objects({p11::Attribute::ulong(CKA_CLASS, CKO_CERTIFICATE)});
        const ck_attribute_type_t v[] = {CKA_VALUE};
        first_cert = str(*session.get_attributes(objs.at(0), v)[0]);
        break;
      } catch (const p11::Error&) {
      }
    }
  }
  ASSERT_FALSE(first_cert.empty());
  // This works because one card holds the RSA certificate and the other the EC one, so whichever
  // came first names the second.
  const std::string& second_cert = first_cert == p.rsa.der ? p.ec.der : p.rsa.der;
  // These signings add no extra certificates, so the first one in the envelope is the signer's.
  auto signer_of = [](const fs::path& p7m) { return parse_cms(read_file(p7m)).certificates.at(0); };

  TempDir dir;
  write_file(dir / "doc", "identity");
  // Without an expected certificate: the earlier slot, whichever card was chosen.
  qs::sign_p7m(dir / "doc", dir / "a.p7m", kUserPin, kId, lib(), "CIE");
  EXPECT_EQ(signer_of(dir / "a.p7m"), first_cert);
  // With the chosen card's certificate: that card, and the PIN goes only to it.
  for (const std::string* want : std::vector<const std::string*>{&second_cert, &first_cert}) {
    qs::SignP7mOptions o;
    o.expected_cert = bytes(*want);
    unsigned long before = logins();
    qs::sign_p7m(dir / "doc", dir / "b.p7m", kUserPin, kId, lib(), "CIE", o);
    EXPECT_EQ(signer_of(dir / "b.p7m"), *want);
    // Exactly one login means the PIN was not tried on the other card on the way.
    EXPECT_EQ(logins() - before, 1u);
  }
  // A certificate no "CIE" card holds: no login at all.
  qs::SignPdfOptions o;
  // The intermediate's certificate is on neither card, so the label matches but the certificate
  // does not.
  o.expected_cert = bytes(p.inter.der);
  write_pdf(dir / "in.pdf", {});
  unsigned long before = logins();
  try {
    qs::sign_pdf(dir / "in.pdf", dir / "out.pdf", kUserPin, kId, lib(), "CIE", o);
    ADD_FAILURE() << "signed";
  } catch (const p11::Error& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("No token matching criteria label='CIE'")) << e.what();
    EXPECT_TRUE(std::string(e.what()).ends_with(" found")) << e.what();
  }
  // The cards are ruled out by their certificates before the PIN is sent to either of them.
  EXPECT_EQ(logins(), before);
  EXPECT_FALSE(fs::exists(dir / "out.pdf"));
}

TEST_F(SignRig, TheSigningSessionHoldsTheTokensLock) {
  std::optional<p11::Token> token;
  for (const p11::Token& t : p11::Library::load(lib())->tokens()) {
    if (t.label() == "SIGNER") token = t;
  }
  ASSERT_TRUE(token);
  {
    qs::SigningSession session(lib(), "SIGNER", kUserPin, kId);
    EXPECT_FALSE(token->try_lock().has_value()) << "no token operation can run while the signing session is open";
    // Closing has to free the lock at once, while the session object still exists.
    session.close();
    // The guard returned here is a temporary and is dropped at the end of the statement, so the
    // lock is free again for the next step.
    EXPECT_TRUE(token->try_lock().has_value());
  }
  // A token operation in progress makes the signing wait for it.
  std::optional<p11::TokenLock::Guard> held = token->try_lock();
  ASSERT_TRUE(held);
  std::atomic<bool> signed_in{false};
  // The flag is set only after the constructor returns, that is, once the session has the lock and
  // has logged in.
  std::thread signer([&] {
    qs::SigningSession session(lib(), "SIGNER", kUserPin, kId);
    signed_in = true;
  });
  // These checks do not depend on how far the thread has come: while the lock is held here it can
  // neither log in nor set the flag.
  unsigned long before = logins();
  EXPECT_FALSE(signed_in.load());
  EXPECT_EQ(logins(), before);
  // The release must come before the join, or the thread would wait for the lock and this one for
  // the thread, without end.
  held->release();
  signer.join();
  EXPECT_TRUE(signed_in.load());
  EXPECT_EQ(logins(), before + 1);
}

}  // namespace
