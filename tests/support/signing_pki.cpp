/*
 * Builds a small certificate hierarchy on first use and signs PDFs with it. The first call of
 * signing_pki() issues every certificate into a temporary folder, adds the NSS folder and the
 * chain file, and keeps the result in a static that later calls return. sign_pdf_with_ec() takes
 * its signer from there and hands over to sign_pdf_with(), which works with whatever key and chain
 * it is given.
 */
#include "support/signing_pki.h"

#include <memory>
#include <stdexcept>

#include "pdfsig/pdfsig.h"
#include "support/key_signer.h"
#include "support/process.h"
#include "support/signed_files.h"
#include "support/temp_dir.h"

namespace testing_support {

const SigningPki& signing_pki() {
  // Static because the paths in SigningPki point into this folder, so it has to last as long as
  // they do.
  static std::unique_ptr<TempDir> dir;
  static std::unique_ptr<SigningPki> pki;
  if (pki) return *pki;
  dir = std::make_unique<TempDir>();
  auto p = std::make_unique<SigningPki>();
  p->dir = dir->path();
  TestPki maker(p->dir / "pki");
  CertOptions root;
  root.subject = "/C=IT/O=Quervel Test/CN=Quervel Test Root";
  p->root = maker.make_root("root", root);
  CertOptions inter;
  inter.subject = "/C=IT/O=Quervel Test/CN=Quervel Test Signing CA";
  inter.ca = true;
  // A path length of 0 lets this CA issue signer certificates but no further CA below it.
  inter.path_len = 0;
  p->inter = maker.issue(p->root, "inter", inter);
  CertOptions rsa;
  rsa.subject = "/C=IT/O=Test Org/CN=Mario Rossi/serialNumber=TINIT-RSSMRA80A01H501U/GN=Mario/SN=Rossi";
  rsa.key_usage = {"nonRepudiation"};
  rsa.qc_statements = {{"0.4.0.1862.1.1", {}}, {"0.4.0.1862.1.4", {}}, {"0.4.0.1862.1.6", {"0.4.0.1862.1.6.1"}}};
  rsa.policies = {{"1.3.76.16.6", "http://example.test/cps", std::nullopt}};
  p->rsa = maker.issue(p->inter, "rsa", rsa);
  CertOptions ec;
  ec.subject = "/C=IT/CN=Anna Bianchi";
  ec.key_type = KeyType::EC_P256;
  ec.key_usage = {"digitalSignature"};
  p->ec = maker.issue(p->inter, "ec", ec);
  p->nss = make_nss_dir(p->dir / "nss", p->root.cert_pem);
  // The intermediate is known but not trusted, so signatures without it verify too.
  ProcessResult r = run_process(
      {"certutil", "-A", "-d", p->nss.string(), "-n", "inter", "-t", ",,", "-i", p->inter.cert_pem.string()});
  if (r.exit_status != 0) throw std::runtime_error("certutil failed: " + r.err);
  p->chain_pem = p->dir / "chain.pem";
  write_file(p->chain_pem, read_file(p->inter.cert_pem) + read_file(p->root.cert_pem));
  // Stored only after every step has succeeded. If one throws, pki stays null and the next call
  // starts again in a new folder.
  pki = std::move(p);
  return *pki;
}

void sign_pdf_with_ec(const std::filesystem::path& in, const std::filesystem::path& out, const std::string& field) {
  const SigningPki& p = signing_pki();
  // Only the intermediate goes along with the signer; the root is left for the verifier to supply
  // from its own trust store.
  sign_pdf_with(p.ec, {p.inter.der}, in, out, field);
}

void sign_pdf_with(const Issued& who, const std::vector<std::string>& chain, const std::filesystem::path& in,
                   const std::filesystem::path& out, const std::string& field) {
  KeySigner signer(who.key_pem, who.der, chain);
  pdfsig::PdfSignatureSettings settings;
  settings.field_name = field;
  pdfsig::Document doc(in);
  pdfsig::OutputFile file(out);
  pdfsig::sign_pdf(doc, signer, settings, file);
  // Reached only when signing did not throw, so a failed signature is never committed.
  file.commit();
}

}  // namespace testing_support
