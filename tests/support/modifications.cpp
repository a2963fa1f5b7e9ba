/*
 * Builds signed files, changes them by appended updates and compares the validation summary with
 * the expected one. A change usually runs through update(), which collects new object texts from
 * the open document, appends them and, if asked, has seal() fill in the byte ranges.
 * new_signature() packs such an update into a function that a row can carry, and run() applies
 * each row to its own copy of the base.
 */
#include "support/modifications.h"

#include <cstdio>
#include <cstdlib>

#include "log/log.h"
#include "pdfsig/validate.h"
#include "support/signing_pki.h"

namespace testing_support {

namespace fs = std::filesystem;

void seal(const fs::path& file) {
  std::string pdf = read_file(file);
  const std::string placeholder = "[0 0000000000 0000000000 0000000000] /Contents <0000>";
  for (std::size_t at = pdf.find(placeholder); at != std::string::npos; at = pdf.find(placeholder, at + 1)) {
    // The offset of the "<" that opens the 6 characters "<0000>". With the placeholder at 1000 in
    // a file of 2000 bytes the gap is 1047, and the numbers are 1047, 1053 and 947, which reach
    // exactly to the end.
    std::size_t gap = at + placeholder.size() - 6;
    char numbers[40];
    std::snprintf(numbers, sizeof numbers, "%010zu %010zu %010zu", gap, gap + 6, pdf.size() - gap - 6);
    // The three padded numbers take 32 characters like the zeros they replace, so no offset in the
    // file moves.
    pdf.replace(at + 3, 32, numbers);
  }
  write_file(file, pdf);
}

void update(const fs::path& file, const std::function<Objects(PdfObjects&)>& objects, bool sealed) {
  Objects o;
  {
    // The block closes the document before the file is changed; the objects are plain strings and
    // outlive it.
    PdfObjects doc(file);
    o = objects(doc);
  }
  append_update(file, o);
  // Must follow the append, since the byte range depends on the final file size.
  if (sealed) seal(file);
}

void add_to_form(PdfObjects& d, Objects& o, int field, bool first) {
  QPDFObjectHandle root = d.q.getRoot(), page = d.page();
  QPDFObjectHandle form = root.getKey("/AcroForm");
  std::string fields = with_item(form.getKey("/Fields"), ref(field), first);
  // A form with its own object number is rewritten alone; one written directly inside the catalog
  // needs the catalog rewritten around it.
  if (form.isIndirect()) {
    o[form.getObjectID()] = PdfObjects::with_ref(form, "/Fields", fields);
  } else {
    o[root.getObjectID()] = PdfObjects::with_ref(root, "/AcroForm", PdfObjects::with_ref(form, "/Fields", fields));
  }
  // Replaces any text `o` already holds for the page, so other page entries must be added after
  // this call.
  o[page.getObjectID()] = PdfObjects::with_ref(page, "/Annots", with_item(page.getKey("/Annots"), ref(field)));
}

std::string with_entries(const std::string& text, const std::string& entries) {
  // The last ">>" closes the outer dictionary: "<< /A << /B 1 >> >>" with "/C 2" gives "<< /A <<
  // /B 1 >> /C 2 >>". The text must contain one.
  std::size_t end = text.rfind(">>");
  return text.substr(0, end) + entries + " " + text.substr(end);
}

std::function<void(const fs::path&)> new_signature(const std::string& name, const std::string& sig,
                                                   const std::string& widget, bool first,
                                                   const std::string& page_entries) {
  return [=](const fs::path& f) {
    update(
        f,
        [&](PdfObjects& d) {
          // Object n is both field and widget, n + 1 the signature value and n + 2 the appearance,
          // which is written even when the widget does not name it.
          int n = d.size();
          std::string w = widget;
          if (std::size_t at = w.find("{ap}"); at != std::string::npos) w.replace(at, 4, ref(n + 2));
          Objects o{{n, "<< /FT /Sig /T (" + name + ") /Type /Annot /Subtype /Widget " + w + " /P " +
                            d.page().unparse() + " /V " + ref(n + 1) + " >>"},
                    {n + 1, sig},
                    {n + 2, STREAM_SHOWN}};
          add_to_form(d, o, n, first);
          if (!page_entries.empty()) {
            o[d.page().getObjectID()] = with_entries(o[d.page().getObjectID()], page_entries);
          }
          return o;
        },
        true);
  };
}

fs::path Analysis::signed_file(const std::string& name, const PdfSpec& spec,
                               const std::function<void(const fs::path&)>& prepare, const std::string& field) {
  fs::path in = dir / (name + "_in.pdf"), out = dir / (name + ".pdf");
  write_pdf(in, spec);
  // Runs before signing, so its changes are covered by the signature; an empty function is
  // skipped.
  if (prepare) prepare(in);
  sign_pdf_with_ec(in, out, field);
  return out;
}

std::string Analysis::summary(const fs::path& file, const std::string& field) {
  pathval::Options offline;
  offline.allow_fetching = false;
  offline.check_revocation = false;
  // The test root is the only trust anchor, and with fetching and revocation off the result
  // depends on no server.
  pathval::Context context({pathval::Cert::from_der(signing_pki().root.der)}, offline);
  pdfsig::Document doc(file, pdfsig::Reading::LENIENT);
  std::vector<pdfsig::EmbeddedSignature> signatures = pdfsig::embedded_signatures(doc);
  for (std::size_t i = 0; i < signatures.size(); ++i) {
    if (signatures[i].field_name == field) return pdfsig::validate_signature(doc, signatures, i, context).summary();
  }
  // Returned as text, so a missing field shows up as a readable mismatch in the comparison.
  return "no signature " + field;
}

void run(Analysis* test, const fs::path& base, const std::vector<Row>& rows,
         const std::function<std::string(const fs::path&)>& summary) {
  (void)test;
  if (std::getenv("VDEBUG")) qlog::configure_debug();
  int n = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    fs::path f = base.parent_path() / ("row" + std::to_string(++n) + "_" + base.filename().string());
    // A fresh, numbered copy for each row keeps one change from reaching the next.
    write_file(f, read_file(base));
    r.change(f);
    bool ok = r.level != "OTHER";
    EXPECT_EQ(summary(f), "INTACT:TRUSTED,EXTENDED_WITH_" + r.level +
                              (ok ? ",ACCEPTABLE_MODIFICATIONS" : ",ILLEGAL_MODIFICATIONS"));
  }
}

}  // namespace testing_support
