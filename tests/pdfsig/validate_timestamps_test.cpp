// Time-stamp tokens as PAdES B-LT and B-LTA writers leave them: a
// signature time-stamp or a document time-stamp whose token does not carry
// the authority's certificate, which lies in the document's validation data
// (/DSS /Certs, or a /VRI entry's /Cert), or nowhere in the file.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>

#include "pdfsig/validate.h"
#include "support/hostile_pdfs.h"
#include "support/pdfs.h"
#include "support/process.h"
#include "support/signature_edits.h"
#include "support/signed_files.h"
#include "support/signing_pki.h"
#include "support/temp_dir.h"

namespace {

using namespace testing_support;
namespace fs = std::filesystem;

// A PKI of its own, all EC: a root (the one trust anchor), a signer under
// it, and the time-stamping authority under a CA of its own, neither of
// them in the tokens.
struct Pki {
  TempDir dir;
  TestPki maker{dir / "pki"};
  Issued root, signer, ca, tsa;
  CertOptions ca_options, tsa_options;
};
Pki& pki() {
  static std::unique_ptr<Pki> p;
  if (p) return *p;
  p = std::make_unique<Pki>();
  CertOptions root;
  root.subject = "/C=IT/O=Quervel Test/CN=Quervel Test Root";
  root.key_type = KeyType::EC_P256;
  p->root = p->maker.make_root("root", root);
  CertOptions signer;
  signer.subject = "/C=IT/CN=Anna Bianchi";
  signer.key_type = KeyType::EC_P256;
  signer.key_usage = {"digitalSignature"};
  p->signer = p->maker.issue(p->root, "signer", signer);
  p->ca_options.subject = "/C=IT/O=Quervel Test/CN=Quervel Test TSA CA";
  p->ca_options.key_type = KeyType::EC_P256;
  p->ca_options.ca = true;
  p->ca = p->maker.issue(p->root, "tsa-ca", p->ca_options);
  p->tsa_options.subject = "/C=IT/O=Quervel Test/CN=Quervel Test TSA";
  p->tsa_options.key_type = KeyType::EC_P256;
  p->tsa_options.key_usage = {"digitalSignature"};
  p->tsa_options.extra_extension_lines = {"extendedKeyUsage = critical,timeStamping"};
  p->tsa_options.serial_hex = "7A5A";
  p->tsa = p->maker.issue(p->ca, "tsa", p->tsa_options);
  return *p;
}

// A look-alike of the authority's certificate: its issuer name and serial
// number, another key.
const Issued& look_alike() {
  static std::optional<Issued> cert;
  if (!cert) {
    Pki& p = pki();
    Issued impostor = p.maker.make_root("impostor", p.ca_options);
    cert = p.maker.issue(impostor, "look-alike", p.tsa_options);
  }
  return *cert;
}

// Where an update puts the validation data's certificates.
enum class Place { CERTS, VRI };

// Appends validation data holding `streams` (each a stream's dictionary
// entries and data) as the writers do: a /DSS with /Certs, or with one
// /VRI entry whose /Cert lists them.
void add_validation_data(const fs::path& file, const std::vector<std::pair<std::string, std::string>>& streams,
                         Place place) {
  std::map<int, std::string> objects;
  {
    PdfObjects d(file);
    int n = d.size();
    std::string refs;
    for (const auto& [dict, data] : streams) {
      objects[n] = "<< " + dict + " /Length " + std::to_string(data.size()) + " >>\nstream\n" + data + "\nendstream";
      refs += " " + ref(n++);
    }
    objects[n] = place == Place::CERTS
                     ? "<< /Certs [" + refs + " ] >>"
                     : "<< /VRI << /0C4E2B7D5A3F60918E7D4C3B2A1F0E9D8C7B6A59 << /Cert [" + refs + " ] >> >> >>";
    objects[d.q.getRoot().getObjectID()] = edited(d.q.getRoot(), {{"/DSS", ref(n)}});
  }
  append_update(file, objects);
}

// Certificates as B-LT writers store them: compressed in /Certs, plain in /VRI.
void add_certificates(const fs::path& file, const std::vector<std::string>& ders, Place place) {
  std::vector<std::pair<std::string, std::string>> streams;
  for (const std::string& der : ders) {
    if (place == Place::CERTS) {
      streams.emplace_back("/Filter /FlateDecode", deflated(der));
    } else {
      streams.emplace_back("", der);
    }
  }
  add_validation_data(file, streams, place);
}

struct Expect {
  std::string field;
  bool intact, valid, trusted;
  std::string summary;
  bool bottom_line;
};

class ValidateTimestamps : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    write_pdf(*dir_ / "plain.pdf", PdfSpec{});
    sign_pdf_with(pki().signer, {}, *dir_ / "plain.pdf", *dir_ / "signed.pdf", "Signature1");
    std::string pdf = read_file(*dir_ / "signed.pdf");
    value_ = new std::string(pdfsig::read_signed_data_bytes(last_pdf_signature(pdf).cms_der).signers[0].signature);
  }
  static void TearDownTestSuite() {
    delete value_;
    delete dir_;
  }
  static fs::path path(const std::string& name) { return *dir_ / name; }

  // The signed file with a signature time-stamp over `data` (the
  // signature's value, or not), whose token carries no certificate.
  static fs::path stamped(const std::string& name, const std::string& data) {
    std::string token = timestamp_token(dir_->path(), pki().tsa, data, false);
    write_file(path(name), with_timestamp(read_file(path("signed.pdf")), token));
    return path(name);
  }
  static fs::path stamped(const std::string& name) { return stamped(name, *value_); }

  static void expect(const fs::path& file, const std::vector<Expect>& rows) {
    pdfsig::Document doc(file, pdfsig::Reading::LENIENT);
    std::vector<pdfsig::EmbeddedSignature> signatures = pdfsig::embedded_signatures(doc);
    ASSERT_EQ(signatures.size(), rows.size());
    pathval::Options offline;
    offline.allow_fetching = false;
    offline.check_revocation = false;
    pathval::Context context({pathval::Cert::from_der(pki().root.der)}, offline);
    for (std::size_t i = 0; i < rows.size(); ++i) {
      SCOPED_TRACE(rows[i].field);
      pdfsig::PdfSignatureStatus status = pdfsig::validate_signature(doc, signatures, i, context);
      EXPECT_EQ(signatures[i].field_name, rows[i].field);
      EXPECT_EQ(status.intact, rows[i].intact);
      EXPECT_EQ(status.valid, rows[i].valid);
      EXPECT_EQ(status.trusted, rows[i].trusted);
      EXPECT_EQ(status.summary(), rows[i].summary);
      EXPECT_EQ(status.bottom_line, rows[i].bottom_line);
    }
  }

  static inline TempDir* dir_ = nullptr;
  static inline std::string* value_ = nullptr;
};

TEST_F(ValidateTimestamps, ASignatureTimestampsCertificateIsSoughtInTheValidationData) {
  const Pki& a = pki();
  // The token alone does not verify; with the authority's certificate
  // beside it, it does (openssl as the independent check; its CMS
  // verification takes no intermediates from -certfile, so the CA is given
  // as an anchor).
  write_file(path("token.der"), timestamp_token(dir_->path(), a.tsa, *value_, false));
  write_file(path("anchors.pem"), read_file(pki().root.cert_pem) + read_file(a.ca.cert_pem));
  std::vector<std::string> verify{"cms",      "-verify",
                                  "-inform",  "DER",
                                  "-in",      path("token.der").string(),
                                  "-CAfile",  path("anchors.pem").string(),
                                  "-purpose", "any",
                                  "-out",     "/dev/null"};
  EXPECT_THROW(openssl(verify), std::runtime_error);
  verify.insert(verify.end(), {"-certfile", a.tsa.cert_pem.string()});
  EXPECT_NO_THROW(openssl(verify));

  // A signature time-stamp over the signature's value or over other bytes,
  // and the validation data an update then adds (none: no update).
  using Streams = std::vector<std::pair<std::string, std::string>>;
  auto flate = [](const std::string& der) {
    return std::make_pair(std::string("/Filter /FlateDecode"), deflated(der));
  };
  auto plain = [](const std::string& der) { return std::make_pair(std::string(), der); };
  struct Case {
    const char* name;
    bool over_the_value;
    std::optional<Streams> validation_data;
    Place place;
    std::string token_summary;
  } cases[] = {
      {"its certificate nowhere", true, std::nullopt, Place::CERTS, "CERTIFICATE_MISSING"},
      {"B-LT: the authority's chain in /DSS /Certs", true, Streams{flate(a.tsa.der), flate(a.ca.der)}, Place::CERTS,
       "INTACT:TRUSTED"},
      {"B-LT: the authority's chain in a /VRI entry's /Cert", true, Streams{plain(a.tsa.der), plain(a.ca.der)},
       Place::VRI, "INTACT:TRUSTED"},
      {"a look-alike of the authority's certificate listed before it", true,
       Streams{flate(look_alike().der), flate(a.tsa.der), flate(a.ca.der)}, Place::CERTS, "INTACT:TRUSTED"},
      {"the authority's certificate without its CA", true, Streams{flate(a.tsa.der)}, Place::CERTS, "INTACT:UNTRUSTED"},
      // Given up once it passes a certificate's size; the streams after it are still read.
      {"a stream that unpacks to 4 MiB before the authority's chain", true,
       Streams{flate(std::string(4 << 20, '\0')), plain(a.tsa.der), plain(a.ca.der)}, Place::CERTS, "INTACT:TRUSTED"},
      // A token over other bytes is broken, whether it can be checked or not.
      {"a token over other bytes, its certificate in /DSS", false, Streams{flate(a.tsa.der), flate(a.ca.der)},
       Place::CERTS, "INVALID"},
      {"a token over other bytes, its certificate nowhere", false, std::nullopt, Place::CERTS, "INVALID"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path f = stamped("t" + std::to_string(++n) + ".pdf", c.over_the_value ? *value_ : "other bytes");
    if (c.validation_data) add_validation_data(f, *c.validation_data, c.place);
    std::string later = c.validation_data ? "EXTENDED_WITH_LTA_UPDATES,ACCEPTABLE_MODIFICATIONS" : "UNTOUCHED";
    expect(f, {{"Signature1", true, true, true, "INTACT:TRUSTED,TIMESTAMP_TOKEN<" + c.token_summary + ">," + later,
                c.token_summary == "INTACT:TRUSTED"}});
  }
}

// A document time-stamp is intact when its imprint matches its byte range,
// whatever its certificate path; its certificate may come in validation
// data before or after it.
TEST_F(ValidateTimestamps, ADocumentTimestampsCertificateIsSoughtInTheValidationData) {
  const Pki& a = pki();
  const std::string lta = "INTACT:TRUSTED,EXTENDED_WITH_LTA_UPDATES,ACCEPTABLE_MODIFICATIONS";
  const std::string stamped_lta =
      "INTACT:TRUSTED,TIMESTAMP_TOKEN<INTACT:TRUSTED>,EXTENDED_WITH_LTA_UPDATES,ACCEPTABLE_MODIFICATIONS";
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> build;
    std::vector<Expect> signatures;
  } cases[] = {
      {"B-LTA: without its certificate, after the validation data",
       [&](const fs::path& f) {
         write_file(f, read_file(stamped("lta.pdf")));
         add_certificates(f, {a.tsa.der, a.ca.der}, Place::CERTS);
         add_document_timestamp(f, dir_->path(), a.tsa, false);
       },
       {{"Signature1", true, true, true, stamped_lta, true},
        {"Stamp", true, true, true, "INTACT:TRUSTED,UNTOUCHED", true}}},
      {"without its certificate, the validation data after it",
       [&](const fs::path& f) {
         write_file(f, read_file(path("signed.pdf")));
         add_document_timestamp(f, dir_->path(), a.tsa, false);
         add_certificates(f, {a.tsa.der, a.ca.der}, Place::VRI);
       },
       {{"Signature1", true, true, true, lta, true}, {"Stamp", true, true, true, lta, true}}},
      {"its certificate nowhere",
       [&](const fs::path& f) {
         write_file(f, read_file(path("signed.pdf")));
         add_document_timestamp(f, dir_->path(), a.tsa, false);
       },
       {{"Signature1", true, true, true, lta, true}, {"Stamp", true, false, false, "CERTIFICATE_MISSING", false}}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path f = path("d" + std::to_string(++n) + ".pdf");
    c.build(f);
    expect(f, c.signatures);
  }
}

// The validation data is read within bounds: a stream that unpacks to
// 128 MiB is given up once it passes a certificate's size, in a run that
// stays small however much the stream holds (measured by the kernel for
// the child alone).
TEST_F(ValidateTimestamps, ValidationDataThatUnpacksToMuchIsNotHeld) {
  const std::string bomb = zeros_deflated(128, 1);

  // The validation data comes before the signature, which covers the whole
  // file: nothing but the token's check reads it.
  write_file(path("bomb_in.pdf"), read_file(path("plain.pdf")));
  add_validation_data(path("bomb_in.pdf"), {{"/Filter /FlateDecode", bomb}}, Place::CERTS);
  sign_pdf_with(pki().signer, {}, path("bomb_in.pdf"), path("bomb_signed.pdf"), "Signature1");
  std::string pdf = read_file(path("bomb_signed.pdf"));
  std::string value = pdfsig::read_signed_data_bytes(last_pdf_signature(pdf).cms_der).signers[0].signature;
  write_file(path("bomb.pdf"), with_timestamp(pdf, timestamp_token(dir_->path(), pki().tsa, value, false)));

  ProcessOptions o;
  o.measure_peak_rss = true;
  ProcessResult r = run_process({built_executable("sigtool"), "validate", path("bomb.pdf").string()}, o);
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_NE(r.out.find("TIMESTAMP_TOKEN<CERTIFICATE_MISSING>,UNTOUCHED"), std::string::npos) << r.out;
  if (kPeakRssIsTheProgramsOwn) {
    EXPECT_LT(r.peak_rss_kib, 64 * 1024);
  }
}

}  // namespace
