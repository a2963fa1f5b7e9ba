// Makes the inputs of bench/validate.sh in DIR: a test root (DIR/root.pem),
// and PDFs and .p7m files of 1, 10 and 100 MiB signed by a signer under it:
// the .p7m files as we write them (DER) and as `openssl cms -stream` does
// (BER: indefinite lengths, the content in 4 KiB pieces).
#include <ctime>
#include <filesystem>
#include <iostream>
#include <map>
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
    openssl({"cms", "-sign", "-binary", "-nodetach", "-stream", "-outform", "DER", "-md", "sha256", "-in",
             (dir / ("blob_" + size)).string(), "-signer", signer_cert.cert_pem.string(), "-inkey",
             signer_cert.key_pem.string(), "-out", (dir / ("blob_" + size + "_ber.p7m")).string()});
    fs::remove(dir / ("blob_" + size));
  }

  // A signed page, then one update that adds `n` signature fields, each
  // with a copy of the signature's value (the file of a report: the time of
  // its validation grew with the square of their number).
  write_pdf(dir / "unsigned_fields.pdf", PdfSpec{});
  {
    KeySigner signer(signer_cert.key_pem, signer_cert.der);
    pdfsig::Document doc(dir / "unsigned_fields.pdf");
    pdfsig::OutputFile out(dir / "signed_fields.pdf");
    pdfsig::sign_pdf(doc, signer, {}, out);
    out.commit();
  }
  fs::remove(dir / "unsigned_fields.pdf");
  for (int n : {200, 2000}) {
    fs::path file = dir / ("fields_" + std::to_string(n) + ".pdf");
    fs::copy_file(dir / "signed_fields.pdf", file, fs::copy_options::overwrite_existing);
    std::map<int, std::string> objects;
    {
      PdfObjects d(file);
      int next = d.size();
      QPDFObjectHandle catalog = d.q.getRoot(), page = d.page(), form = catalog.getKey("/AcroForm");
      std::string value = d.field("Signature1").getKey("/V").unparseResolved();
      std::string fields = "[", annots = "[";
      for (QPDFObjectHandle f : form.getKey("/Fields").aitems()) fields += " " + f.unparse();
      for (QPDFObjectHandle a : page.getKey("/Annots").aitems()) annots += " " + a.unparse();
      for (int i = 0; i < n; ++i) {
        int field = next + 2 * i;
        objects[field] = "<< /FT /Sig /T (Copy" + std::to_string(i) + ") /Type /Annot /Subtype /Widget /Rect [0 0 0 0] /F 132 /P " +
                         page.unparse() + " /V " + std::to_string(field + 1) + " 0 R >>";
        objects[field + 1] = value;
        fields += " " + std::to_string(field) + " 0 R";
        annots += " " + std::to_string(field) + " 0 R";
      }
      std::string new_form = PdfObjects::with_ref(form, "/Fields", fields + " ]");
      if (form.isIndirect()) {
        objects[form.getObjectID()] = new_form;
      } else {
        objects[catalog.getObjectID()] = PdfObjects::with_ref(catalog, "/AcroForm", new_form);
      }
      objects[page.getObjectID()] = PdfObjects::with_ref(page, "/Annots", annots + " ]");
    }
    append_update(file, objects);
  }
  fs::remove(dir / "signed_fields.pdf");
  return 0;
}
