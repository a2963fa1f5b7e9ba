// The sub-filter adbe.x509.rsa_sha1, on files signed in the test with
// OpenSSL: a bare PKCS#1 v1.5 signature over the SHA-1 digest of the byte
// ranges in /Contents, the certificates in /Cert.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <functional>

#include "crypto/crypto.h"
#include "der/der.h"
#include "pdfsig/validate.h"
#include "support/pdfs.h"
#include "support/signing_pki.h"
#include "support/temp_dir.h"

namespace {

using namespace testing_support;
namespace fs = std::filesystem;

// Builds PDFs signed by hand and checks the verdict that pdfsig reaches on each. write_signed
// makes a plain PDF, appends a signature field with fixed-width placeholders, then overwrites
// these in place, so offsets taken once stay right. The tests change or extend the result where a
// case asks for it, reopen it, list its signatures and validate them by index. Keys and
// certificates come from the shared signing_pki().
std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // The bytes are read as unsigned so that values from 0x80 up do not give a negative index; 0x3c
  // becomes "3c", high half first.
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// The RSA PKCS#1 v1.5 signature with SHA-1 of `data` by the key in `key_pem`.
std::string sign_sha1(const fs::path& key_pem, const std::string& data) {
  crypto::Owned<BIO> bio(BIO_new_file(key_pem.c_str(), "r"));
  crypto::Owned<EVP_PKEY> key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  crypto::Owned<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  std::size_t n = 0;
  // No padding is set, since OpenSSL uses PKCS#1 v1.5 for an RSA key by default. The
  // EVP_DigestSign call with a null buffer signs nothing and only puts the room needed into n.
  if (!key || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha1(), nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &n, reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
    throw std::runtime_error("cannot sign: " + crypto::openssl_error());
  }
  std::string sig(n, '\0');
  EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &n,
                 reinterpret_cast<const unsigned char*>(data.data()), data.size());
  // The first call gave an upper bound; the second set n to the length really written.
  sig.resize(n);
  return sig;
}

// The value must fit, because it is written over the zeros without moving what follows. A 2048-bit
// key, for example, gives 256 bytes plus a 4-byte DER header, which is 520 digits.
constexpr std::size_t CONTENTS = 1024;  // hex digits of room for the value

// A one-page PDF with a signature field of that sub-filter whose
// dictionary has `cert` as its /Cert entry (none when empty), signed with
// the key in `key_pem`.
void write_signed(const fs::path& file, const std::string& cert, const fs::path& key_pem) {
  write_pdf(file, {});
  // The array and /Contents form one string, so a single search finds both. After "[0 " come three
  // ten-digit numbers and two spaces, 32 characters to fill in later.
  const std::string placeholder = "[0 0000000000 0000000000 0000000000] /Contents <" + std::string(CONTENTS, '0') + ">";
  {
    PdfObjects d(file);
    int n = d.size();
    QPDFObjectHandle root = d.q.getRoot(), page = d.page();
    // The field and its signature dictionary take the new numbers n and n + 1, while the catalog
    // and the page are rewritten under their own numbers to point at the field.
    std::map<int, std::string> objects{
        {n, "<< /FT /Sig /T (Old) /Type /Annot /Subtype /Widget /Rect [0 0 0 0] /F 132 /P " + page.unparse() + " /V " +
                std::to_string(n + 1) + " 0 R >>"},
        {n + 1, "<< /Type /Sig /Filter /Adobe.PPKLite /SubFilter /adbe.x509.rsa_sha1" +
                    (cert.empty() ? std::string() : " /Cert " + cert) + " /ByteRange " + placeholder + " >>"},
        {root.getObjectID(),
         PdfObjects::with_ref(root, "/AcroForm", "<< /Fields [ " + std::to_string(n) + " 0 R ] /SigFlags 3 >>")},
        {page.getObjectID(), PdfObjects::with_ref(page, "/Annots", "[ " + std::to_string(n) + " 0 R ]")}};
    // The objects are already plain strings here, so nothing more has to be read through QPDF once
    // its input is closed.
    d.q.closeInputSource();
    append_update(file, objects);
  }
  std::string pdf = read_file(file);
  std::size_t at = pdf.find(placeholder);
  // The gap runs from the '<' to just past the '>', so both delimiters stay outside the signed
  // ranges. With gap 5000, gap_end is 5000 + 1026 = 6026, and a file of 7000 bytes gives the
  // numbers 5000, 6026 and 974.
  std::size_t gap = pdf.find('<', at), gap_end = pdf.find('>', gap) + 1;
  char numbers[40];
  std::snprintf(numbers, sizeof numbers, "%010zu %010zu %010zu", gap, gap_end, pdf.size() - gap_end);
  pdf.replace(at + 3, 32, numbers);
  // Signing has to follow the filling in of /ByteRange, which lies before the gap and is itself
  // signed.
  std::string signature = sign_sha1(key_pem, pdf.substr(0, gap) + pdf.substr(gap_end));
  // /Contents holds the signature wrapped in a DER OCTET STRING, not the raw RSA bytes.
  der::Bytes value = der::octet_string(der::Bytes(signature.begin(), signature.end()));
  std::string digits = hex(std::string(value.begin(), value.end()));
  pdf.replace(gap + 1, digits.size(), digits);
  write_file(file, pdf);
}

// Written as a PDF hexadecimal string, binary DER needs no escaping.
std::string hex_string(const std::string& der) { return "<" + hex(der) + ">"; }

// Each row signs a new file, applies `after` if there is one, and compares the whole summary. The
// signer alone is UNTRUSTED because the root is the sole anchor and fetching is off, so the issuer
// missing from /Cert cannot be found elsewhere.
TEST(X509RsaSha1, CheckedAsTheOtherSubFilters) {
  const SigningPki& p = signing_pki();
  TempDir dir;
  struct Case {
    const char* name;
    std::string cert;
    fs::path key;
    std::function<void(const fs::path&)> after;
    std::string summary;
  } cases[] = {
      {"the signer and its issuer in /Cert", "[ " + hex_string(p.rsa.der) + " " + hex_string(p.inter.der) + " ]",
       p.rsa.key_pem, nullptr, "INTACT:TRUSTED,UNTOUCHED"},
      {"the signer alone, as a string", hex_string(p.rsa.der), p.rsa.key_pem, nullptr, "INTACT:UNTRUSTED,UNTOUCHED"},
      {"signed by another key than the certificate's",
       "[ " + hex_string(p.rsa.der) + " " + hex_string(p.inter.der) + " ]", p.inter.key_pem, nullptr, "INVALID"},
      {"a signed byte changed afterwards", "[ " + hex_string(p.rsa.der) + " " + hex_string(p.inter.der) + " ]",
       p.rsa.key_pem,
       [](const fs::path& f) {
         std::string pdf = read_file(f);
         // The replacement has the same length, so the byte ranges still fit and only the digest
         // differs.
         pdf.replace(pdf.find("Hello World"), 5, "HELLO");
         write_file(f, pdf);
       },
       "INVALID"},
      {"a later update adding validation data", "[ " + hex_string(p.rsa.der) + " " + hex_string(p.inter.der) + " ]",
       p.rsa.key_pem,
       [](const fs::path& f) {
         PdfObjects d(f);
         int n = d.size();
         QPDFObjectHandle root = d.q.getRoot();
         std::string catalog = PdfObjects::with_ref(root, "/DSS", std::to_string(n) + " 0 R");
         d.q.closeInputSource();
         // The update goes after the signed bytes, which therefore keep their digest.
         append_update(f, {{n, "<< /Certs [ ] >>"}, {root.getObjectID(), catalog}});
       },
       "INTACT:TRUSTED,EXTENDED_WITH_LTA_UPDATES,ACCEPTABLE_MODIFICATIONS"},
  };
  pathval::Options offline;
  offline.allow_fetching = false;
  offline.check_revocation = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path file = dir / "rsa_sha1.pdf";
    write_signed(file, c.cert, c.key);
    if (c.after) c.after(file);
    pdfsig::Document doc(file, pdfsig::Reading::LENIENT);
    std::vector<pdfsig::EmbeddedSignature> signatures = pdfsig::embedded_signatures(doc);
    ASSERT_EQ(signatures.size(), 1u);
    pathval::Context context({pathval::Cert::from_der(p.root.der)}, offline);
    pdfsig::PdfSignatureStatus status = pdfsig::validate_signature(doc, signatures, 0, context);
    EXPECT_EQ(status.summary(), c.summary);
    // The comma matters: the bottom line is expected to hold for trusted rows only, and
    // "INTACT:UNTRUSTED," does not match this prefix.
    EXPECT_EQ(status.bottom_line, c.summary.starts_with("INTACT:TRUSTED,"));
    // The signer's records come from the first certificate of /Cert.
    std::optional<pdfsig::SignerDetails> details = pdfsig::signer_details(signatures[0]);
    ASSERT_TRUE(details && details->certificate);
    // This holds even in the row signed with the issuer's key, as the details do not depend on the
    // signature verifying.
    EXPECT_EQ(details->certificate->der(), p.rsa.der);
    // A bare PKCS#1 value has no signed attributes, and write_signed puts no /M in the dictionary.
    EXPECT_EQ(details->signing_time, "");
  }
}

TEST(X509RsaSha1, ACopyOfTheValueBesideAnotherCertificateIsCheckedAnew) {
  // The same /ByteRange and /Contents in a second field whose /Cert names
  // another signer: checked with that certificate, not taken from the first.
  const SigningPki& p = signing_pki();
  TempDir dir;
  fs::path file = dir / "rsa_sha1.pdf";
  write_signed(file, "[ " + hex_string(p.rsa.der) + " " + hex_string(p.inter.der) + " ]", p.rsa.key_pem);
  {
    PdfObjects d(file);
    int n = d.size();
    QPDFObjectHandle value = d.q.getRoot().getKey("/AcroForm").getKey("/Fields").getArrayItem(0).getKey("/V");
    QPDFObjectHandle form = d.q.getRoot().getKey("/AcroForm"), page = d.page();
    // The old field stays first in /Fields, and the checks below expect it at index 0 and the copy
    // at index 1.
    std::string fields = "[ " + form.getKey("/Fields").getArrayItem(0).unparse() + " " + std::to_string(n) + " 0 R ]";
    std::string annots = "[ " + page.getKey("/Annots").getArrayItem(0).unparse() + " " + std::to_string(n) + " 0 R ]";
    std::map<int, std::string> objects{
        {n, "<< /FT /Sig /T (Copy) /Type /Annot /Subtype /Widget /Rect [0 0 0 0] /F 132 /P " + page.unparse() + " /V " +
                std::to_string(n + 1) + " 0 R >>"},
        {n + 1, PdfObjects::with(value, "/Cert", hex_string(p.ec.der))},
        {d.q.getRoot().getObjectID(),
         PdfObjects::with_ref(d.q.getRoot(), "/AcroForm", "<< /Fields " + fields + " /SigFlags 3 >>")},
        {page.getObjectID(), PdfObjects::with_ref(page, "/Annots", annots)}};
    d.q.closeInputSource();
    append_update(file, objects);
  }
  pdfsig::Document doc(file, pdfsig::Reading::LENIENT);
  std::vector<pdfsig::EmbeddedSignature> signatures = pdfsig::embedded_signatures(doc);
  ASSERT_EQ(signatures.size(), 2u);
  pathval::Options offline;
  offline.allow_fetching = false;
  offline.check_revocation = false;
  // Both validations share this context and document, so a result wrongly reused from the first
  // would show in the second.
  pathval::Context context({pathval::Cert::from_der(p.root.der)}, offline);
  EXPECT_EQ(signatures[0].field_name, "Old");
  EXPECT_TRUE(pdfsig::validate_signature(doc, signatures, 0, context).valid);
  EXPECT_EQ(signatures[1].field_name, "Copy");
  EXPECT_EQ(pdfsig::validate_signature(doc, signatures, 1, context).summary(), "INVALID");
}

TEST(X509RsaSha1, WithoutACertificateItCannotBeChecked) {
  const SigningPki& p = signing_pki();
  TempDir dir;
  struct Case {
    const char* name;
    // An empty string leaves /Cert out altogether; the other row gives a well-formed PDF string
    // whose content is not DER.
    std::string cert;
    std::string error;
  } cases[] = {
      {"no /Cert", "", "The signer's certificate is not in the signature"},
      {"/Cert not a certificate", "(not a certificate)", "The signature carries a malformed certificate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path file = dir / "rsa_sha1.pdf";
    write_signed(file, c.cert, p.rsa.key_pem);
    pdfsig::Document doc(file, pdfsig::Reading::LENIENT);
    std::vector<pdfsig::EmbeddedSignature> signatures = pdfsig::embedded_signatures(doc);
    ASSERT_EQ(signatures.size(), 1u);
    pathval::Context context({}, {false, false});
    try {
      // The outcome expected here is a FormatError with the exact message, not a status; returning
      // normally fails the row, and the loop goes on.
      pdfsig::validate_signature(doc, signatures, 0, context);
      ADD_FAILURE() << "checked";
    } catch (const pdfsig::FormatError& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
}

}  // namespace
