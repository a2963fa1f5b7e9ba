// Makes the inputs of bench/validate.sh in DIR: a test root (DIR/root.pem),
// and PDFs and .p7m files of 1, 10 and 100 MiB signed by a signer under it.
#include <ctime>
#include <filesystem>
#include <iostream>
#include <string>

#include "pdfsig/pdfsig.h"
#include "support/key_signer.h"
#include "support/pdfs.h"
#include "support/pki.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace testing_support;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: bench_validate_inputs DIR\n";
    return 2;
  }
  fs::path dir = argv[1];
  fs::create_directories(dir);
  TestPki pki(dir / "pki");
  CertOptions ro;
  ro.subject = "/C=IT/O=Bench/CN=Bench Root";
  Issued root = pki.make_root("root", ro);
  CertOptions so;
  so.subject = "/C=IT/O=Bench/CN=Bench Signer";
  so.key_usage = {"nonRepudiation"};
  Issued signer_cert = pki.issue(root, "signer", so);
  fs::copy_file(root.cert_pem, dir / "root.pem", fs::copy_options::overwrite_existing);

  for (int mib : {1, 10, 100}) {
    std::string size = std::to_string(mib) + "M";
    PdfSpec spec;
    spec.padding = static_cast<std::size_t>(mib) << 20;
    write_pdf(dir / ("unsigned_" + size + ".pdf"), spec);
    {
      KeySigner signer(signer_cert.key_pem, signer_cert.der);
      pdfsig::Document doc(dir / ("unsigned_" + size + ".pdf"));
      pdfsig::OutputFile out(dir / ("signed_" + size + ".pdf"));
      pdfsig::sign_pdf(doc, signer, {}, out);
      out.commit();
    }
    fs::remove(dir / ("unsigned_" + size + ".pdf"));

    std::string blob(static_cast<std::size_t>(mib) << 20, '\0');
    for (std::size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<char>((i * 2654435761u) >> 13);
    write_file(dir / ("blob_" + size), blob);
    {
      KeySigner signer(signer_cert.key_pem, signer_cert.der);
      pdfsig::InputFile in(dir / ("blob_" + size));
      pdfsig::OutputFile out(dir / ("blob_" + size + ".p7m"));
      pdfsig::sign_p7m(in, signer, false, std::time(nullptr), out);
      out.commit();
    }
    fs::remove(dir / ("blob_" + size));
  }
  return 0;
}
