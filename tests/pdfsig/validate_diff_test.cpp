// The modification analysis on small files signed by our facility and then
// changed by hand: what a signing tool does when it adds a later signature
// or validation data (acceptable), and each kind of attack on what was
// signed (OTHER): objects that no longer read, updates without a
// cross-reference, appearances changed under unchanged fields, signature
// values copied into new fields, signatures that do not read.
#include <gtest/gtest.h>

#include <functional>

#include "log/log.h"
#include "pdfsig/validate.h"
#include "support/pdfs.h"
#include "support/signing_pki.h"
#include "support/temp_dir.h"

namespace {

using namespace testing_support;
namespace fs = std::filesystem;
using Objects = std::map<int, std::string>;

// A signature value written by hand into an update; seal() then makes its
// byte range leave out exactly its own /Contents, as the byte range of a
// signature that signs the revision adding it does (the analysis checks
// nothing more of a later signature).
const std::string SEALED = "/ByteRange [0 0000000000 0000000000 0000000000] /Contents <0000>";

void seal(const fs::path& file) {
  std::string pdf = read_file(file);
  const std::string placeholder = "[0 0000000000 0000000000 0000000000] /Contents <0000>";
  for (std::size_t at = pdf.find(placeholder); at != std::string::npos; at = pdf.find(placeholder, at + 1)) {
    std::size_t gap = at + placeholder.size() - 6;
    char numbers[40];
    std::snprintf(numbers, sizeof numbers, "%010zu %010zu %010zu", gap, gap + 6, pdf.size() - gap - 6);
    pdf.replace(at + 3, 32, numbers);
  }
  write_file(file, pdf);
}

void update(const fs::path& file, const std::function<Objects(PdfObjects&)>& objects, bool sealed = false) {
  Objects o;
  {
    PdfObjects doc(file);
    o = objects(doc);
  }
  append_update(file, o);
  if (sealed) seal(file);
}

// Adds objects that put the new field `field` into the form (at the end of
// /Fields, or first) and its widget on the page.
void add_to_form(PdfObjects& d, Objects& o, int field, bool first = false) {
  QPDFObjectHandle root = d.q.getRoot(), page = d.page();
  QPDFObjectHandle form = root.getKey("/AcroForm");
  std::string fields = with_item(form.getKey("/Fields"), ref(field), first);
  if (form.isIndirect()) {
    o[form.getObjectID()] = PdfObjects::with_ref(form, "/Fields", fields);
  } else {
    o[root.getObjectID()] = PdfObjects::with_ref(root, "/AcroForm", PdfObjects::with_ref(form, "/Fields", fields));
  }
  o[page.getObjectID()] = PdfObjects::with_ref(page, "/Annots", with_item(page.getKey("/Annots"), ref(field)));
}

// `text`, a dictionary, with `entries` added at its end.
std::string with_entries(const std::string& text, const std::string& entries) {
  std::size_t end = text.rfind(">>");
  return text.substr(0, end) + entries + " " + text.substr(end);
}

// A grey box, which every viewer draws.
const std::string STREAM_SHOWN = "<< /Type /XObject /Subtype /Form /BBox [0 0 100 20] /Length 21 >>\nstream\n0.5 g 0 0 100 20 re f\nendstream";
const std::string INVISIBLE = "/Rect [0 0 0 0] /F 132";
const std::string VISIBLE = "/Rect [300 100 400 120] /F 4 /AP << /N {ap} >>";

// An update adding the signature field `name` whose value is `sig`, its
// widget on the page with `widget` (rectangle, flags, appearance; "{ap}"
// names a small appearance stream), at the end of /Fields or first;
// `page_entries` go into the page with it.
std::function<void(const fs::path&)> new_signature(const std::string& name, const std::string& sig,
                                                   const std::string& widget = INVISIBLE, bool first = false,
                                                   const std::string& page_entries = "") {
  return [=](const fs::path& f) {
    update(f, [&](PdfObjects& d) {
      int n = d.size();
      std::string w = widget;
      if (std::size_t at = w.find("{ap}"); at != std::string::npos) w.replace(at, 4, ref(n + 2));
      Objects o{{n, "<< /FT /Sig /T (" + name + ") /Type /Annot /Subtype /Widget " + w + " /P " + d.page().unparse() +
                        " /V " + ref(n + 1) + " >>"},
                {n + 1, sig},
                {n + 2, STREAM_SHOWN}};
      add_to_form(d, o, n, first);
      if (!page_entries.empty()) o[d.page().getObjectID()] = with_entries(o[d.page().getObjectID()], page_entries);
      return o;
    }, true);
  };
}

class Analysis : public ::testing::Test {
 protected:
  // `spec` written, changed by `prepare` before signing, then signed by our
  // facility into `field`.
  fs::path signed_file(const std::string& name, const PdfSpec& spec, const std::function<void(const fs::path&)>& prepare,
                       const std::string& field = "Signature1") {
    fs::path in = dir / (name + "_in.pdf"), out = dir / (name + ".pdf");
    write_pdf(in, spec);
    if (prepare) prepare(in);
    sign_pdf_with_ec(in, out, field);
    return out;
  }

  // The summary of `field`'s signature, validated offline under the test root.
  std::string summary(const fs::path& file, const std::string& field = "Signature1") {
    pathval::Options offline;
    offline.allow_fetching = false;
    offline.check_revocation = false;
    pathval::Context context({pathval::Cert::from_der(signing_pki().root.der)}, offline);
    pdfsig::Document doc(file, pdfsig::Reading::LENIENT);
    std::vector<pdfsig::EmbeddedSignature> signatures = pdfsig::embedded_signatures(doc);
    for (std::size_t i = 0; i < signatures.size(); ++i) {
      if (signatures[i].field_name == field) return pdfsig::validate_signature(doc, signatures, i, context).summary();
    }
    return "no signature " + field;
  }

  static std::string extended(const std::string& level) {
    bool ok = level != "OTHER";
    return "INTACT:TRUSTED,EXTENDED_WITH_" + level + (ok ? ",ACCEPTABLE_MODIFICATIONS" : ",ILLEGAL_MODIFICATIONS");
  }

  fs::path copy(const fs::path& from, const std::string& to) {
    write_file(dir / to, read_file(from));
    return dir / to;
  }

  TempDir dir;
};

struct Row {
  const char* name;
  std::function<void(const fs::path&)> change;
  std::string level;
};

void run(Analysis* test, const fs::path& base, const std::vector<Row>& rows,
         const std::function<std::string(const fs::path&)>& summary) {
  (void)test;
  if (getenv("VDEBUG")) qlog::configure_debug();
  int n = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    fs::path f = base.parent_path() / ("row" + std::to_string(++n) + "_" + base.filename().string());
    write_file(f, read_file(base));
    r.change(f);
    bool ok = r.level != "OTHER";
    EXPECT_EQ(summary(f), "INTACT:TRUSTED,EXTENDED_WITH_" + r.level +
                              (ok ? ",ACCEPTABLE_MODIFICATIONS" : ",ILLEGAL_MODIFICATIONS"));
  }
}

TEST_F(Analysis, ChangesOfLaterSignaturesAndValidationData) {
  PdfSpec spec;
  spec.fields = {{"Name", "/Tx", true, {}}, {"Prepared", "/Sig", true, {}}};
  const fs::path base = signed_file("form", spec, nullptr);
  const std::string later = "<< /Type /Sig " + SEALED + " >>", stamp = "<< /SubFilter /ETSI.RFC3161 " + SEALED + " >>";
  // A signature field prepared for a later signer, its widget as `widget` says.
  auto empty_signature = [](const std::string& widget) {
    return [=](const fs::path& f) {
      update(f, [&](PdfObjects& d) {
        int n = d.size();
        std::string w = widget;
        if (std::size_t at = w.find("{ap}"); at != std::string::npos) w.replace(at, 4, ref(n + 1));
        Objects o{
            {n, "<< /FT /Sig /T (Empty) /Type /Annot /Subtype /Widget " + w + " /P " + d.page().unparse() + " >>"},
            {n + 1, STREAM_SHOWN}};
        add_to_form(d, o, n);
        return o;
      });
    };
  };
  std::vector<Row> rows = {
      {"a text field filled",
       [](const fs::path& f) {
         update(f, [](PdfObjects& d) { return Objects{{d.field("Name").getObjectID(), PdfObjects::with(d.field("Name"), "/V", "(Mario)")}}; });
       },
       "FORM_FILLING"},
      {"a text field filled, its text settings (/DA) set anew",
       [](const fs::path& f) {
         update(f, [](PdfObjects& d) {
           QPDFObjectHandle name = d.field("Name");
           return Objects{{name.getObjectID(), edited(name, {{"/V", "(Mario)"}, {"/DA", "(/Helv 10 Tf 0 g)"}})}};
         });
       },
       "FORM_FILLING"},
      {"a text field's /DA changed, its value not",
       [](const fs::path& f) {
         update(f, [](PdfObjects& d) { return Objects{{d.field("Name").getObjectID(), PdfObjects::with(d.field("Name"), "/DA", "(/Helv 40 Tf 1 0 0 rg)")}}; });
       },
       "OTHER"},
      {"a text field made read-only, as a signature that locks it does",
       [](const fs::path& f) {
         update(f, [](PdfObjects& d) { return Objects{{d.field("Name").getObjectID(), PdfObjects::with(d.field("Name"), "/Ff", "1")}}; });
       },
       "FORM_FILLING"},
      {"a text field made a password field, its value kept",
       [](const fs::path& f) {
         update(f, [](PdfObjects& d) { return Objects{{d.field("Name").getObjectID(), PdfObjects::with(d.field("Name"), "/Ff", "8193")}}; });
       },
       "OTHER"},
      {"the prepared signature field signed, its annotation flags set",
       [](const fs::path& f) {
         update(f, [](PdfObjects& d) {
           int n = d.size();
           QPDFObjectHandle field = d.field("Prepared");
           std::string signed_field = edited(field, {{"/F", "132"}, {"/V", ref(n)}});
           return Objects{{field.getObjectID(), signed_field}, {n, "<< /Type /Sig /Filter /Adobe.PPKLite " + SEALED + " >>"}};
         }, true);
       },
       "FORM_FILLING"},
      {"a new signature field", new_signature("Later", later), "FORM_FILLING"},
      {"a new signature field whose widget shows an appearance", new_signature("Later", later, VISIBLE),
       "FORM_FILLING"},
      {"a document time-stamp whose widget shows an appearance", new_signature("Stamp", stamp, VISIBLE),
       "FORM_FILLING"},
      {"an empty signature field added, drawing nothing", empty_signature(INVISIBLE), "FORM_FILLING"},
      {"an empty signature field added whose widget shows an appearance", empty_signature(VISIBLE), "ANNOTATIONS"},
      {"a new signature's widget brings the page a tab order and a key into the parent tree",
       new_signature("Later", later, INVISIBLE, false, " /Tabs /S /StructParents 7"), "FORM_FILLING"},
      {"a tab order given to the page without a new widget",
       [](const fs::path& f) {
         update(f, [](PdfObjects& d) { return Objects{{d.page().getObjectID(), PdfObjects::with(d.page(), "/Tabs", "/R")}}; });
       },
       "OTHER"},
      {"a document time-stamp (known by its sub-filter) first in /Fields",
       new_signature("Stamp", stamp, INVISIBLE, true), "LTA_UPDATES"},
      {"the catalog rewritten into a new object with validation data",
       [](const fs::path& f) {
         PdfObjects d(f);
         int n = d.size();
         std::string catalog = PdfObjects::with_ref(d.q.getRoot(), "/DSS", ref(n + 1));
         d.q.closeInputSource();
         append_update(f, {{n, catalog}, {n + 1, "<< /Certs [ ] >>"}}, ref(n));
       },
       "LTA_UPDATES"},
      {"a writer's mark in the page tree's root",
       [](const fs::path& f) {
         update(f, [](PdfObjects& d) {
           QPDFObjectHandle pages = d.q.getRoot().getKey("/Pages");
           return Objects{{pages.getObjectID(), PdfObjects::with(pages, "/ITXT", "(5.0.0)")}};
         });
       },
       "LTA_UPDATES"},
      {"the page tree's own entries changed",
       [](const fs::path& f) {
         update(f, [](PdfObjects& d) {
           QPDFObjectHandle pages = d.q.getRoot().getKey("/Pages");
           return Objects{{pages.getObjectID(), PdfObjects::with(pages, "/Rotate", "90")}};
         });
       },
       "OTHER"},
  };
  run(this, base, rows, [this](const fs::path& f) { return summary(f); });
}

TEST_F(Analysis, TaggedDocumentGainsTheNewWidgetsElement) {
  // A tagged document: a structure tree with one paragraph and its parent tree.
  PdfSpec spec;
  spec.fields = {{"Name", "/Tx", true, {}}};
  const fs::path base = signed_file("tagged", spec, [](const fs::path& f) {
    update(f, [](PdfObjects& d) {
      int n = d.size();
      QPDFObjectHandle root = d.q.getRoot(), page = d.page();
      return Objects{
          {n, "<< /Type /StructTreeRoot /K " + ref(n + 1) + " /ParentTree " + ref(n + 2) + " /ParentTreeNextKey 1 >>"},
          {n + 1, "<< /Type /StructElem /S /Document /P " + ref(n) + " /K [ " + ref(n + 3) + " ] >>"},
          {n + 2, "<< /Nums [ 0 [ " + ref(n + 3) + " ] ] >>"},
          {n + 3, "<< /Type /StructElem /S /P /P " + ref(n + 1) + " /Pg " + page.unparse() + " /K 0 >>"},
          {root.getObjectID(), edited(root, {{"/StructTreeRoot", ref(n)}, {"/MarkInfo", "<< /Marked true >>"}})},
          {page.getObjectID(), PdfObjects::with(page, "/StructParents", "0")}};
    });
  });
  // A later signature whose widget is tagged: an element under the document
  // element, entered in a new parent tree (with the old entry copied).
  auto tag_new_widget = [](bool alter_paragraph) {
    return [=](const fs::path& f) {
      update(f, [&](PdfObjects& d) {
        int n = d.size();
        QPDFObjectHandle tree = d.q.getRoot().getKey("/StructTreeRoot");
        QPDFObjectHandle document = tree.getKey("/K"), paragraph = document.getKey("/K").getArrayItem(0);
        Objects o{{n, "<< /FT /Sig /T (Later) /Type /Annot /Subtype /Widget /Rect [0 0 10 10] /F 4 /StructParent 1 /P " +
                          d.page().unparse() + " /V " + ref(n + 1) + " >>"},
                  {n + 1, "<< /Type /Sig " + SEALED + " >>"},
                  {n + 2, "<< /Type /StructElem /S /Form /P " + document.unparse() + " /Pg " + d.page().unparse() +
                              " /K << /Type /OBJR /Obj " + ref(n) + " >> >>"},
                  {n + 3, "[ " + paragraph.unparse() + " ]"},
                  {n + 4, "<< /Nums [ 0 " + ref(n + 3) + " 1 " + ref(n + 2) + " ] >>"},
                  {tree.getObjectID(), edited(tree, {{"/ParentTree", ref(n + 4)}, {"/ParentTreeNextKey", "2"}})},
                  {document.getObjectID(), PdfObjects::with_ref(document, "/K", with_item(document.getKey("/K"), ref(n + 2)))}};
        if (alter_paragraph) o[paragraph.getObjectID()] = PdfObjects::with(paragraph, "/Alt", "(changed)");
        add_to_form(d, o, n);
        return o;
      }, true);
    };
  };
  run(this, base,
      {{"the structure tree grows by the new widget's element", tag_new_widget(false), "FORM_FILLING"},
       {"an element of the signed structure changed as well", tag_new_widget(true), "OTHER"}},
      [this](const fs::path& f) { return summary(f); });
}

TEST_F(Analysis, ObjectsThatDoNotReadAsWritten) {
  PdfSpec spec;
  const fs::path base = signed_file("plain", spec, nullptr);
  auto content_of = [](PdfObjects& d) { return d.page().getKey("/Contents").getObjectID(); };
  std::vector<Row> rows = {
      {"a comment and blank lines after the last %%EOF", [](const fs::path& f) {
         write_file(f, read_file(f) + "% a comment\n\n\n");
       }, "NONE"},
      {"an uncovered update whose startxref misses its section by two bytes", [&](const fs::path& f) {
         update(f, [](PdfObjects& d) { return Objects{{d.size(), "<< /Unused true >>"}}; });
         std::string pdf = read_file(f);
         std::size_t value = pdf.rfind("startxref\n") + 10;
         std::size_t end = pdf.find('\n', value);
         pdf.replace(value, end - value, std::to_string(std::stoull(pdf.substr(value, end - value)) - 2));
         write_file(f, pdf);
       }, "OTHER"},
      {"the page content redefined as null", [&](const fs::path& f) {
         update(f, [&](PdfObjects& d) { return Objects{{content_of(d), "null"}}; });
       }, "OTHER"},
      {"the page content redefined at another object's place", [&](const fs::path& f) {
         // The new entry points at a header that names another object: a
         // reader that rebuilds the cross-reference shows what it finds.
         int content = 0;
         {
           PdfObjects d(f);
           content = content_of(d);
         }
         std::map<int, std::size_t> at = append_update(f, {{content + 100, "<< /Length 10 >>\nstream\nBT (x) ET\nendstream"}});
         std::string pdf = read_file(f);
         std::size_t entry = pdf.rfind(std::to_string(content + 100) + " 1\n");
         pdf.replace(entry, std::to_string(content + 100).size(), std::to_string(content));
         write_file(f, pdf);
         (void)at;
       }, "OTHER"},
      {"the page content redefined with a wrong /Length", [&](const fs::path& f) {
         update(f, [&](PdfObjects& d) {
           return Objects{{content_of(d), "<< /Length 3 >>\nstream\nBT /F1 24 Tf 100 700 Td (Hello World) Tj ET\nendstream"}};
         });
       }, "OTHER"},
      {"an object appended after the last %%EOF, without a cross-reference", [&](const fs::path& f) {
         PdfObjects d(f);
         std::string obj = std::to_string(content_of(d)) + " 0 obj\n<< /Length 9 >>\nstream\nBT (x) ET\nendstream\nendobj\n";
         d.q.closeInputSource();
         write_file(f, read_file(f) + obj);
       }, "OTHER"},
      {"an update whose startxref is lost", [&](const fs::path& f) {
         update(f, [&](PdfObjects& d) { return Objects{{content_of(d), "<< /Length 9 >>\nstream\nBT (x) ET\nendstream"}}; });
         std::string pdf = read_file(f);
         write_file(f, pdf.substr(0, pdf.rfind("startxref")) + std::string(1100, ' '));
       }, "OTHER"},
      {"an update whose /Prev leads nowhere", [&](const fs::path& f) {
         update(f, [](PdfObjects& d) { return Objects{{d.size(), "<< /Junk true >>"}}; });
         std::string pdf = read_file(f);
         std::size_t prev = pdf.rfind("/Prev ") + 6;
         pdf.replace(prev, 1, "9");
         write_file(f, pdf);
       }, "OTHER"},
  };
  run(this, base, rows, [this](const fs::path& f) { return summary(f); });
}

TEST_F(Analysis, ChainThatMissesItsSectionsByAFewBytes) {
  // A writer that miscounts its startxref, and the next writer copying that
  // value into its /Prev: a viewer finds the section a few bytes away.
  PdfSpec spec;
  fs::path f = copy(signed_file("miscounted", spec, nullptr), "miscounted_later.pdf");
  update(f, [](PdfObjects& d) { return Objects{{d.size(), "<< /Unused 1 >>"}}; });
  std::string pdf = read_file(f);
  const std::string written = pdf.substr(pdf.rfind("startxref\n") + 10, pdf.rfind("\n%%EOF") - pdf.rfind("startxref\n") - 10);
  // A later signature over the revision whose /Prev misses, then one more update.
  update(f, [](PdfObjects& d) {
    int n = d.size();
    Objects o{{n, "<< /FT /Sig /T (Later) /Type /Annot /Subtype /Widget /Rect [0 0 0 0] /F 132 /P " +
                      d.page().unparse() + " /V " + ref(n + 1) + " >>"},
              {n + 1, "<< /Type /Sig " + SEALED + " >>"}};
    add_to_form(d, o, n);
    return o;
  }, true);
  update(f, [](PdfObjects& d) { return Objects{{d.size(), "<< /Unused 2 >>"}}; });
  pdf = read_file(f);
  const std::string miscounted = std::to_string(std::stoull(written) - 3);
  ASSERT_EQ(miscounted.size(), written.size());
  for (const std::string& at : {"startxref\n" + written + "\n", "/Prev " + written + " "}) {
    std::size_t found = pdf.find(at);
    ASSERT_NE(found, std::string::npos) << at;
    pdf.replace(found + at.size() - written.size() - 1, written.size(), miscounted);
  }
  write_file(f, pdf);

  EXPECT_EQ(summary(f), extended("FORM_FILLING"));
  pdfsig::Document doc(f, pdfsig::Reading::LENIENT);
  EXPECT_FALSE(doc.rebuilt());
  std::vector<pdfsig::EmbeddedSignature> signatures = pdfsig::embedded_signatures(doc);
  ASSERT_EQ(signatures.size(), 2u);
  EXPECT_EQ(signatures[1].field_name, "Later");
  EXPECT_EQ(pdfsig::analyse_modifications(doc, signatures, 1).level, pdfsig::ModificationLevel::NONE);
}

TEST_F(Analysis, SectionWhoseOffsetsAllLieOneDistanceOff) {
  // A writer that counts offsets from the wrong start writes every one of
  // its section too high by the same amount: its entries, its startxref and
  // the next update's /Prev. Inside the bytes of a later signature, read
  // shifted back, it says what the file says unshifted; one entry that does
  // not land on its object leaves a scan.
  PdfSpec spec;
  const fs::path plain = copy(signed_file("shifted", spec, nullptr), "shifted_plain.pdf");
  update(plain, [](PdfObjects& d) { return Objects{{d.size(), "<< /Unused 1 >>"}, {d.size() + 1, "<< /Unused 2 >>"}}; });
  update(plain, [](PdfObjects& d) {
    int n = d.size();
    Objects o{{n, "<< /FT /Sig /T (Later) /Type /Annot /Subtype /Widget /Rect [0 0 0 0] /F 132 /P " +
                      d.page().unparse() + " /V " + ref(n + 1) + " >>"},
              {n + 1, "<< /Type /Sig " + SEALED + " >>"}};
    add_to_form(d, o, n);
    return o;
  }, true);
  const std::string as_written = summary(plain);
  ASSERT_EQ(as_written.find("EXTENDED_WITH_OTHER"), std::string::npos) << as_written;

  constexpr std::size_t kShift = 200;
  // The middle update's numbers shifted, but for the last `unshifted` entries.
  auto shifted = [&](const fs::path& f, std::size_t unshifted) {
    std::string pdf = read_file(f);
    std::size_t last = pdf.rfind("startxref"), middle = pdf.rfind("startxref", last - 1);
    std::size_t table = pdf.rfind("\nxref", middle) + 1, trailer = pdf.find("trailer", table);
    std::vector<std::size_t> entries;
    for (std::size_t at = pdf.find(" 00000 n", table); at < trailer; at = pdf.find(" 00000 n", at + 1)) {
      entries.push_back(at - 10);
    }
    ASSERT_GE(entries.size(), 2u);
    auto add_shift = [&](std::size_t at, std::size_t width) {
      std::string moved = std::to_string(std::stoull(pdf.substr(at, width)) + kShift);
      ASSERT_LE(moved.size(), width);
      pdf.replace(at, width, std::string(width - moved.size(), '0') + moved);
    };
    for (std::size_t i = 0; i + unshifted < entries.size(); ++i) add_shift(entries[i], 10);
    // Its own /Prev, its startxref, and the /Prev of the update after it.
    std::size_t own_prev = pdf.find("/Prev ", trailer) + 6;
    add_shift(own_prev, pdf.find(' ', own_prev) - own_prev);
    const std::string written = std::to_string(table);
    for (const std::string& at : {"startxref\n" + written + "\n", "/Prev " + written + " "}) {
      std::size_t found = pdf.find(at, table);
      ASSERT_NE(found, std::string::npos) << at;
      add_shift(found + at.find(written), written.size());
    }
    write_file(f, pdf);
  };
  const std::vector<Row> rows = {
      {"every offset of the section too high by the same amount", [&](const fs::path& f) { shifted(f, 0); }, ""},
      {"all but one entry too high by that amount", [&](const fs::path& f) { shifted(f, 1); }, "OTHER"},
  };
  int n = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    fs::path f = copy(plain, "shifted_row" + std::to_string(++n) + ".pdf");
    r.change(f);
    EXPECT_EQ(summary(f), r.level.empty() ? as_written : extended(r.level));
  }
}

TEST_F(Analysis, AppearancesChangedUnderUnchangedFields) {
  // Two text fields whose widgets show the same appearance stream, as a
  // direct /AP; two that share one indirect /AP dictionary; two that share
  // a dictionary of appearances by state; one with a dictionary by state
  // of its own.
  PdfSpec spec;
  for (const char* name : {"A", "B", "C", "D", "E", "F", "H"}) spec.fields.push_back({name, "/Tx", true, {}});
  const fs::path base = signed_file("shared", spec, [](const fs::path& f) {
    update(f, [&](PdfObjects& d) {
      int n = d.size();
      auto stream = [](const std::string& text) {
        std::string data = "BT (" + text + ") Tj ET";
        return "<< /Type /XObject /Subtype /Form /BBox [0 0 10 10] /Length " + std::to_string(data.size()) +
               " >>\nstream\n" + data + "\nendstream";
      };
      auto with_ap = [&](const char* name, const std::string& ap, const std::string& state = "") {
        QPDFObjectHandle field = d.field(name);
        return state.empty() ? PdfObjects::with_ref(field, "/AP", ap) : edited(field, {{"/AP", ap}, {"/AS", state}});
      };
      return Objects{{n, stream("shown")},
                     {n + 1, stream("shown too")},
                     {n + 2, "<< /N " + ref(n + 1) + " >>"},
                     {n + 3, "<< /Yes " + ref(n + 4) + " /Off " + ref(n + 5) + " >>"},
                     {n + 4, stream("yes")},
                     {n + 5, stream("off")},
                     {n + 6, "<< /Yes " + ref(n + 4) + " /Off " + ref(n + 5) + " >>"},
                     {d.field("A").getObjectID(), with_ap("A", "<< /N " + ref(n) + " >>")},
                     {d.field("B").getObjectID(), with_ap("B", "<< /N " + ref(n) + " >>")},
                     {d.field("C").getObjectID(), with_ap("C", ref(n + 2))},
                     {d.field("D").getObjectID(), with_ap("D", ref(n + 2))},
                     {d.field("E").getObjectID(), with_ap("E", "<< /N " + ref(n + 3) + " >>", "/Off")},
                     {d.field("F").getObjectID(), with_ap("F", "<< /N " + ref(n + 3) + " >>", "/Off")},
                     {d.field("H").getObjectID(), with_ap("H", "<< /N " + ref(n + 6) + " >>", "/Off")}};
    });
  });
  const std::string other_text = "<< /Type /XObject /Subtype /Form /BBox [0 0 10 10] /Length 16 >>\nstream\nBT (other) Tj ET\nendstream";
  auto fill = [](PdfObjects& d, const std::string& name, Objects& o) {
    QPDFObjectHandle f = d.field(name);
    if (!o.count(f.getObjectID())) o[f.getObjectID()] = PdfObjects::with(f, "/V", "(filled)");
  };
  std::vector<Row> rows = {
      {"a field filled with an appearance stream of its own", [&](const fs::path& f) {
         update(f, [&](PdfObjects& d) {
           int n = d.size();
           QPDFObjectHandle a = d.field("A");
           Objects o{{n, other_text},
                     {a.getObjectID(), edited(a, {{"/V", "(filled)"}, {"/AP", "<< /N " + ref(n) + " >>"}})}};
           return o;
         });
       }, "FORM_FILLING"},
      {"a field filled, the stream it shares with an unchanged field rewritten", [&](const fs::path& f) {
         update(f, [&](PdfObjects& d) {
           Objects o{{d.field("A").getKey("/AP").getKey("/N").getObjectID(), other_text}};
           fill(d, "A", o);
           return o;
         });
       }, "OTHER"},
      {"an unchanged field's appearance stream rewritten", [&](const fs::path& f) {
         update(f, [&](PdfObjects& d) { return Objects{{d.field("A").getKey("/AP").getKey("/N").getObjectID(), other_text}}; });
       }, "OTHER"},
      {"a field filled, the /AP dictionary it shares with an unchanged field rewritten", [&](const fs::path& f) {
         update(f, [&](PdfObjects& d) {
           int n = d.size();
           Objects o{{n, other_text}, {d.field("C").getKey("/AP").getObjectID(), "<< /N " + ref(n) + " >>"}};
           fill(d, "C", o);
           return o;
         });
       }, "OTHER"},
      {"a field filled, its shared /AP dictionary replaced by one of its own", [&](const fs::path& f) {
         update(f, [&](PdfObjects& d) {
           int n = d.size();
           QPDFObjectHandle c = d.field("C");
           return Objects{{n, other_text},
                          {c.getObjectID(), edited(c, {{"/V", "(filled)"}, {"/AP", "<< /N " + ref(n) + " >>"}})}};
         });
       }, "OTHER"},
      {"a field filled, the stream it shares rewritten, the other field given a copy of the old stream", [&](const fs::path& f) {
         update(f, [&](PdfObjects& d) {
           int n = d.size();
           QPDFObjectHandle shown = d.field("A").getKey("/AP").getKey("/N");
           Objects o{{shown.getObjectID(), other_text},
                     {n, "<< /Type /XObject /Subtype /Form /BBox [0 0 10 10] /Length 16 >>\nstream\nBT (shown) Tj ET\nendstream"},
                     {d.field("B").getObjectID(), PdfObjects::with_ref(d.field("B"), "/AP", "<< /N " + ref(n) + " >>")}};
           fill(d, "A", o);
           return o;
         });
       }, "OTHER"},
      {"a field filled, the dictionary by state it shares replaced by one of its own", [&](const fs::path& f) {
         update(f, [&](PdfObjects& d) {
           int n = d.size();
           QPDFObjectHandle e = d.field("E");
           return Objects{{n, other_text},
                          {e.getObjectID(), edited(e, {{"/V", "(filled)"}, {"/AP", "<< /N << /Yes " + ref(n) + " /Off " + ref(n) + " >> >>"}, {"/AS", "/Yes"}})}};
         });
       }, "OTHER"},
      {"a field filled, its own dictionary by state rewritten, its state switched", [&](const fs::path& f) {
         update(f, [&](PdfObjects& d) {
           int n = d.size();
           QPDFObjectHandle h = d.field("H");
           return Objects{{n, other_text},
                          {h.getKey("/AP").getKey("/N").getObjectID(), "<< /Yes " + ref(n) + " /Off " + h.getKey("/AP").getKey("/N").getKey("/Off").unparse() + " >>"},
                          {h.getObjectID(), edited(h, {{"/V", "(filled)"}, {"/AS", "/Yes"}})}};
         });
       }, "FORM_FILLING"},
  };
  run(this, base, rows, [this](const fs::path& f) { return summary(f); });
}

TEST_F(Analysis, AnAppearanceTheTrailerNamesToo) {
  // A later signature (sealed by hand) whose revision also gives field G
  // an /AP dictionary that the trailer names too: what that signature
  // signed uses the dictionary outside G.
  PdfSpec spec;
  spec.fields = {{"G", "/Tx", true, {}}, {"H", "/Tx", true, {}}};
  const fs::path base = copy(signed_file("by_trailer", spec, nullptr), "by_trailer_later.pdf");
  int dictionary = 0;
  {
    PdfObjects d(base);
    int n = d.size();
    dictionary = n + 2;
    QPDFObjectHandle g = d.field("G");
    Objects o{{n, "<< /FT /Sig /T (Later) /Type /Annot /Subtype /Widget /Rect [0 0 0 0] /F 132 /P " + d.page().unparse() +
                      " /V " + ref(n + 1) + " >>"},
              {n + 1, "<< /Type /Sig " + SEALED + " >>"},
              {n + 2, "<< /N " + ref(n + 3) + " >>"},
              {n + 3, STREAM_SHOWN},
              {g.getObjectID(), PdfObjects::with_ref(g, "/AP", ref(n + 2))}};
    add_to_form(d, o, n);
    d.q.closeInputSource();
    append_update(base, o);
  }
  std::string pdf = read_file(base);
  write_file(base, pdf.insert(pdf.rfind("trailer\n<<") + 10, " /Sneaky " + ref(dictionary)));
  seal(base);
  // The level the later signature's analysis gives.
  auto level = [](const fs::path& f) {
    pdfsig::Document doc(f, pdfsig::Reading::LENIENT);
    std::vector<pdfsig::EmbeddedSignature> signatures = pdfsig::embedded_signatures(doc);
    return std::string(pdfsig::to_string(pdfsig::analyse_modifications(doc, signatures, signatures.size() - 1).level));
  };
  ASSERT_EQ(level(base), "NONE");
  const std::string other_text = "<< /Type /XObject /Subtype /Form /BBox [0 0 10 10] /Length 16 >>\nstream\nBT (other) Tj ET\nendstream";
  const std::vector<Row> rows = {
      {"the other field filled", [](const fs::path& f) {
         update(f, [](PdfObjects& d) { return Objects{{d.field("H").getObjectID(), PdfObjects::with(d.field("H"), "/V", "(filled)")}}; });
       }, "FORM_FILLING"},
      {"G filled, its /AP dictionary redefined, the new trailer leaving it out", [&](const fs::path& f) {
         update(f, [&](PdfObjects& d) {
           int n = d.size();
           return Objects{{n, other_text},
                          {d.field("G").getKey("/AP").getObjectID(), "<< /N " + ref(n) + " >>"},
                          {d.field("G").getObjectID(), PdfObjects::with(d.field("G"), "/V", "(filled)")}};
         });
       }, "OTHER"},
      {"G filled, its /AP dictionary replaced by one of its own", [&](const fs::path& f) {
         update(f, [&](PdfObjects& d) {
           int n = d.size();
           QPDFObjectHandle g = d.field("G");
           return Objects{{n, other_text}, {g.getObjectID(), edited(g, {{"/V", "(filled)"}, {"/AP", "<< /N " + ref(n) + " >>"}})}};
         });
       }, "OTHER"},
  };
  int n = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    fs::path f = copy(base, "by_trailer_row" + std::to_string(++n) + ".pdf");
    r.change(f);
    EXPECT_EQ(level(f), r.level);
  }
}

TEST_F(Analysis, SignatureValuesCopiedIntoNewFields) {
  PdfSpec spec;
  const fs::path base = signed_file("copied", spec, nullptr);
  // New signature fields whose value is the signature's: a copy of its
  // dictionary, or the dictionary itself.
  auto copies = [](bool same_object) {
    return [=](const fs::path& f) {
      update(f, [&](PdfObjects& d) {
        int n = d.size();
        QPDFObjectHandle value = d.field("Signature1").getKey("/V");
        Objects o{{n, "<< /FT /Sig /T (Copy) /Type /Annot /Subtype /Widget /Rect [0 0 0 0] /F 132 /P " +
                          d.page().unparse() + " /V " + (same_object ? value.unparse() : ref(n + 1)) + " >>"}};
        if (!same_object) o[n + 1] = value.unparseResolved();
        add_to_form(d, o, n);
        return o;
      });
    };
  };
  run(this, base,
      {{"a copy of the signature's value", copies(false), "OTHER"},
       {"the signature's own value", copies(true), "OTHER"}},
      [this](const fs::path& f) { return summary(f); });
  // The copy is listed as a signature of its own; it signs the revision
  // before the one that added it.
  fs::path f = copy(base, "copy_listed.pdf");
  copies(false)(f);
  EXPECT_EQ(summary(f, "Copy"), extended("OTHER"));
}

TEST_F(Analysis, FieldLocksCoverAppearancesToo) {
  PdfSpec spec;
  spec.fields = {{"Name", "/Tx", true, {}}, {"Locker", "/Sig", true, {}}};
  const fs::path base = signed_file("locked", spec, [](const fs::path& f) {
    update(f, [](PdfObjects& d) {
      QPDFObjectHandle sig = d.field("Locker");
      return Objects{{sig.getObjectID(), PdfObjects::with(sig, "/Lock", "<< /Type /SigFieldLock /Action /Include /Fields [(Name)] >>")}};
    });
  }, "Locker");
  fs::path f = copy(base, "locked_ap.pdf");
  update(f, [](PdfObjects& d) {
    int n = d.size();
    QPDFObjectHandle name = d.field("Name");
    return Objects{{n, "<< /Type /XObject /Subtype /Form /BBox [0 0 10 10] /Length 16 >>\nstream\nBT (other) Tj ET\nendstream"},
                   {name.getObjectID(), PdfObjects::with_ref(name, "/AP", "<< /N " + ref(n) + " >>")}};
  });
  EXPECT_EQ(summary(f, "Locker"), extended("OTHER"));
}

TEST_F(Analysis, SignaturesThatDoNotReadAreListed) {
  PdfSpec spec;
  const fs::path base = signed_file("unreadable", spec, nullptr);
  // A later signature field over the signature dictionary << /Type /Sig BODY >>,
  // an object of its own or written inside the field.
  auto later_signature = [](const std::string& field, const std::string& body, bool inside) {
    return [=](const fs::path& f) {
      update(f, [&](PdfObjects& d) {
        int n = d.size();
        std::string widget = "<< /FT /Sig /T (" + field + ") /Type /Annot /Subtype /Widget /Rect [0 0 0 0] /F 132 /P " +
                             d.page().unparse() + " /V ";
        Objects o;
        if (inside) {
          o = {{n, widget + "<< /Type /Sig " + body + " >> >>"}};
        } else {
          o = {{n, widget + ref(n + 1) + " >>"}, {n + 1, "<< /Type /Sig " + body + " >>"}};
        }
        add_to_form(d, o, n);
        return o;
      });
    };
  };
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
    std::string field;
    std::string error;
  } cases[] = {
      {"a later signature whose dictionary does not read (a /ByteRange number past 2^64)",
       later_signature("Later", "/ByteRange [0 99999999999999999999999 10 10] /Contents <00>", false), "Later",
       "The signature dictionary cannot be read"},
      {"a later signature field that does not read",
       [](const fs::path& f) {
         update(f, [](PdfObjects& d) {
           int n = d.size();
           Objects o{{n, "<< /FT /Sig /T (Garbled) /V " + ref(n + 1) + " /Rect [0 0 0 0] ( >>"},
                     {n + 1, "<< /Type /Sig " + SEALED + " >>"}};
           add_to_form(d, o, n);
           return o;
         });
       },
       "Garbled", "The signature field cannot be read"},
  };
  // A byte range is four numbers: one of a hundred thousand is refused unread
  // (qpdf would hold each number in a few hundred bytes), the field's own
  // dictionary or the one its /V names.
  const std::string refused =
      "The signature's /ByteRange holds more than 64 numbers; a byte range is four. It is not read.";
  std::string numbers;
  for (int i = 0; i < 100000; ++i) numbers += std::to_string(i) + " ";
  Case huge[] = {
      {"a later signature whose /ByteRange holds 100,000 numbers",
       later_signature("Later", "/ByteRange [" + numbers + "] /Contents <00>", false), "Later", refused},
      {"the same value written inside its field", later_signature("Inline", "/ByteRange [" + numbers + "]", true),
       "Inline", refused},
      {"its key spelled with an escape", later_signature("Escaped", "/Byte#52ange [" + numbers + "]", true), "Escaped",
       refused},
      {"its numbers after an array inside it", later_signature("Nested", "/ByteRange [[0 1] " + numbers + "]", true),
       "Nested", refused},
      {"a stray closing parenthesis before it",
       later_signature("Stray", "/Reason ) /ByteRange [" + numbers + "] /Contents <00>", false), "Stray", refused},
      // Not refused: the key and its numbers are inside a string (with
      // parentheses of its own) and a comment, the byte range is four.
      {"a byte range of a hundred thousand numbers inside a string and a comment",
       later_signature("Quoted",
                       "/Reason (\\( \\) (/ByteRange [" + numbers + "])) %/ByteRange [" + numbers +
                           "]\n/ByteRange [0 99999999999999999999999 10 10] /Contents <00>",
                       false),
       "Quoted", "The signature dictionary cannot be read"},
  };
  std::vector<Case> all(std::begin(cases), std::end(cases));
  all.insert(all.end(), std::begin(huge), std::end(huge));
  for (const Case& c : all) {
    SCOPED_TRACE(c.name);
    fs::path f = copy(base, "unreadable_later.pdf");
    c.change(f);
    pdfsig::Document doc(f, pdfsig::Reading::LENIENT);
    std::vector<pdfsig::EmbeddedSignature> signatures = pdfsig::embedded_signatures(doc);
    ASSERT_EQ(signatures.size(), 2u);
    EXPECT_EQ(signatures[0].field_name, "Signature1");
    EXPECT_EQ(signatures[1].field_name, c.field);
    pathval::Context context({}, {false, false});
    try {
      pdfsig::validate_signature(doc, signatures, 1, context);
      ADD_FAILURE() << "an unreadable signature was validated";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
    // The signature before it sees a later revision it cannot read.
    EXPECT_EQ(pdfsig::validate_signature(doc, signatures, 0, context).modification_level, pdfsig::ModificationLevel::OTHER);
  }
  // The only signature of a file, its dictionary redefined so that it does not read.
  fs::path only = copy(base, "unreadable_only.pdf");
  update(only, [](PdfObjects& d) {
    return Objects{{d.field("Signature1").getKey("/V").getObjectID(), "<< /Type /Sig /ByteRange [0 99999999999999999999999 1 1] >>"}};
  });
  pdfsig::Document doc(only, pdfsig::Reading::LENIENT);
  std::vector<pdfsig::EmbeddedSignature> signatures = pdfsig::embedded_signatures(doc);
  ASSERT_EQ(signatures.size(), 1u);
  EXPECT_EQ(signatures[0].unreadable, "The signature dictionary cannot be read");

  // Its /ByteRange made huge, and the file rewritten with object streams:
  // the stream that holds it is looked through before qpdf reads any of it.
  fs::path in_stream = copy(base, "huge_in_stream.pdf");
  update(in_stream, [&](PdfObjects& d) {
    return Objects{{d.field("Signature1").getKey("/V").getObjectID(), "<< /Type /Sig /ByteRange [" + numbers + "] >>"}};
  });
  qpdf_convert(in_stream, dir / "huge_streams.pdf", {"--object-streams=generate"});
  ASSERT_NE(read_file(dir / "huge_streams.pdf").find("/ObjStm"), std::string::npos);
  pdfsig::Document streams(dir / "huge_streams.pdf", pdfsig::Reading::LENIENT);
  signatures = pdfsig::embedded_signatures(streams);
  ASSERT_EQ(signatures.size(), 1u);
  EXPECT_EQ(signatures[0].unreadable, refused);
}

TEST_F(Analysis, PagesShowWhatTheyInherit) {
  // The page takes its resources and media box from the node above it:
  // from an inner node of the page tree; or, in the second file, from a node
  // that only the page's /Parent names (a viewer that climbs from the page
  // finds it, one that walks down the tree finds the root's instead).
  PdfSpec spec;
  spec.fields = {{"Name", "/Tx", true, {}}};
  auto inheriting = [](bool listed) {
    return [=](const fs::path& f) {
      update(f, [&](PdfObjects& d) {
        int n = d.size();
        QPDFObjectHandle pages = d.q.getRoot().getKey("/Pages"), page = d.page();
        std::string resources = page.getKey("/Resources").unparse();
        Objects o{{n, resources},
                  {n + 1, "<< /Type /Pages /Parent " + pages.unparse() + " /Kids [ " + page.unparse() +
                              " ] /Count 1 /Resources " + ref(n) + " /MediaBox [0 0 612 792] >>"},
                  {page.getObjectID(), "<< /Type /Page /Parent " + ref(n + 1) + " /Contents " +
                                           page.getKey("/Contents").unparse() + " /Annots " +
                                           page.getKey("/Annots").unparse() + " >>"}};
        o[pages.getObjectID()] = listed ? PdfObjects::with_ref(pages, "/Kids", "[ " + ref(n + 1) + " ]")
                                        : edited(pages, {{"/Resources", resources}, {"/MediaBox", "[0 0 612 792]"}});
        return o;
      });
    };
  };
  // The inner node (the page's /Parent) and its resources.
  auto node_of = [](PdfObjects& d) { return d.page().getKey("/Parent"); };
  auto courier = [&](PdfObjects& d) {
    return Objects{{node_of(d).getKey("/Resources").getObjectID(),
                    "<< /Font << /F1 << /Type /Font /Subtype /Type1 /BaseFont /Courier >> >> >>"}};
  };
  const Row later{"a later signature", new_signature("Later", "<< /Type /Sig " + SEALED + " >>"), "FORM_FILLING"};
  const Row redefined{"the node's resource dictionary redefined", [&](const fs::path& f) { update(f, courier); }, "OTHER"};
  const Row media_box{"the node's media box changed", [&](const fs::path& f) {
    update(f, [&](PdfObjects& d) { return Objects{{node_of(d).getObjectID(), PdfObjects::with(node_of(d), "/MediaBox", "[0 0 300 300]")}}; });
  }, "OTHER"};
  const Row mark{"a writer's mark in the node", [&](const fs::path& f) {
    update(f, [&](PdfObjects& d) { return Objects{{node_of(d).getObjectID(), PdfObjects::with(node_of(d), "/ITXT", "(5.0.0)")}}; });
  }, "LTA_UPDATES"};
  {
    SCOPED_TRACE("an inner node of the tree");
    run(this, signed_file("inner", spec, inheriting(true)), {later, mark, redefined, media_box},
        [this](const fs::path& f) { return summary(f); });
  }
  {
    // No writer touches a node outside the tree: a mark there is unexplained too.
    SCOPED_TRACE("a node only the page's /Parent names");
    Row unlisted_mark = mark;
    unlisted_mark.level = "OTHER";
    run(this, signed_file("unlisted", spec, inheriting(false)), {later, unlisted_mark, redefined, media_box},
        [this](const fs::path& f) { return summary(f); });
  }
  // The inner node replaced in the tree by a new one with other resources.
  fs::path replaced = copy(signed_file("inner", spec, inheriting(true)), "inner_replaced.pdf");
  update(replaced, [&](PdfObjects& d) {
    int n = d.size();
    QPDFObjectHandle pages = d.q.getRoot().getKey("/Pages"), node = node_of(d);
    return Objects{{n, edited(node, {{"/Resources", "<< /Font << /F1 << /Type /Font /Subtype /Type1 /BaseFont /Courier >> >> >>"}})},
                   {pages.getObjectID(), PdfObjects::with_ref(pages, "/Kids", "[ " + ref(n) + " ]")}};
  });
  EXPECT_EQ(summary(replaced), extended("OTHER"));
}

TEST_F(Analysis, ASignedSignatureKeepsItsAppearance) {
  // A prepared signature field showing one of two appearance states,
  // signed by our facility: what it shows is part of what was signed.
  PdfSpec spec;
  spec.fields = {{"Name", "/Tx", true, {}}, {"Signature1", "/Sig", true, {}}};
  const fs::path base = signed_file("visible", spec, [](const fs::path& f) {
    update(f, [](PdfObjects& d) {
      int n = d.size();
      QPDFObjectHandle sig = d.field("Signature1");
      std::string font = d.page().getKey("/Resources").getKey("/Font").getKey("/F1").unparse();
      const std::string shown = "BT /F1 10 Tf (Signed) Tj ET";
      return Objects{{n, "<< /Type /XObject /Subtype /Form /BBox [0 0 100 20] /Resources " + ref(n + 1) + " /Length " +
                             std::to_string(shown.size()) + " >>\nstream\n" + shown + "\nendstream"},
                     {n + 1, "<< /Font << /F1 " + font + " >> >>"},
                     {n + 2, "<< /Type /XObject /Subtype /Form /BBox [0 0 100 20] /Length 0 >>\nstream\n\nendstream"},
                     {sig.getObjectID(), edited(sig, {{"/Rect", "[100 100 200 120]"},
                                                      {"/AP", "<< /N << /Signed " + ref(n) + " /Blank " + ref(n + 2) + " >> >>"},
                                                      {"/AS", "/Signed"}})}};
    });
  });
  auto signature = [](PdfObjects& d) { return d.field("Signature1"); };
  std::vector<Row> rows = {
      {"a later signature in a new field", new_signature("Later", "<< /Type /Sig " + SEALED + " >>"), "FORM_FILLING"},
      {"a text field filled", [](const fs::path& f) {
         update(f, [](PdfObjects& d) { return Objects{{d.field("Name").getObjectID(), PdfObjects::with(d.field("Name"), "/V", "(Mario)")}}; });
       }, "FORM_FILLING"},
      {"its appearance state switched", [&](const fs::path& f) {
         update(f, [&](PdfObjects& d) { return Objects{{signature(d).getObjectID(), PdfObjects::with(signature(d), "/AS", "/Blank")}}; });
       }, "OTHER"},
      {"its appearance replaced", [&](const fs::path& f) {
         update(f, [&](PdfObjects& d) {
           int n = d.size();
           return Objects{{n, STREAM_SHOWN}, {signature(d).getObjectID(), edited(signature(d), {{"/AP", "<< /N " + ref(n) + " >>"}})}};
         });
       }, "OTHER"},
      {"its appearance replaced as a text field is filled", [&](const fs::path& f) {
         update(f, [&](PdfObjects& d) {
           int n = d.size();
           return Objects{{n, STREAM_SHOWN},
                          {signature(d).getObjectID(), edited(signature(d), {{"/AP", "<< /N " + ref(n) + " >>"}})},
                          {d.field("Name").getObjectID(), PdfObjects::with(d.field("Name"), "/V", "(Mario)")}};
         });
       }, "OTHER"},
      {"the font of its appearance redefined", [&](const fs::path& f) {
         update(f, [&](PdfObjects& d) {
           QPDFObjectHandle shown = signature(d).getKey("/AP").getKey("/N").getKey("/Signed");
           return Objects{{shown.getDict().getKey("/Resources").getObjectID(), "<< /Font << /F1 << /Type /Font /Subtype /Type1 /BaseFont /Courier >> >> >>"}};
         });
       }, "OTHER"},
  };
  run(this, base, rows, [this](const fs::path& f) { return summary(f); });
}

TEST_F(Analysis, CertificationLevelsAllowWhatDrawsNothing) {
  // A certification in the signed revision (the catalog's /Perms names a
  // DocMDP signature dictionary with the permission), a text field and a
  // prepared signature field that shows an appearance.
  PdfSpec spec;
  spec.fields = {{"Name", "/Tx", true, {}}, {"Prepared", "/Sig", true, {}}};
  auto certified = [&](int p) {
    return signed_file("certified" + std::to_string(p), spec, [p](const fs::path& f) {
      update(f, [p](PdfObjects& d) {
        int n = d.size();
        QPDFObjectHandle root = d.q.getRoot(), prepared = d.field("Prepared");
        return Objects{{n, "<< /Type /Sig /Reference [ << /Type /SigRef /TransformMethod /DocMDP /TransformParams "
                           "<< /Type /TransformParams /P " + std::to_string(p) + " /V /1.2 >> >> ] >>"},
                       {n + 1, STREAM_SHOWN},
                       {root.getObjectID(), PdfObjects::with_ref(root, "/Perms", "<< /DocMDP " + ref(n) + " >>")},
                       {prepared.getObjectID(), edited(prepared, {{"/Rect", "[100 100 200 120]"}, {"/AP", "<< /N " + ref(n + 1) + " >>"}})}};
      });
    });
  };
  const std::string later = "<< /Type /Sig " + SEALED + " >>", stamp = "<< /Type /DocTimeStamp /SubFilter /ETSI.RFC3161 " + SEALED + " >>";
  auto stamp_with = [&](const std::string& widget) { return new_signature("Stamp", stamp, widget); };
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
    std::string level;
    bool allowed;
  };
  auto check = [&](const fs::path& base, const std::vector<Case>& cases) {
    int n = 0;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      fs::path f = copy(base, "certified_row" + std::to_string(++n) + ".pdf");
      c.change(f);
      EXPECT_EQ(summary(f), "INTACT:TRUSTED,EXTENDED_WITH_" + c.level +
                                (c.allowed ? ",ACCEPTABLE_MODIFICATIONS" : ",ILLEGAL_MODIFICATIONS"));
    }
  };
  {
    SCOPED_TRACE("/P 1: validation data and time-stamps that draw nothing");
    check(certified(1), {
        {"an invisible document time-stamp", stamp_with(INVISIBLE), "LTA_UPDATES", true},
        {"a document time-stamp that shows an appearance", stamp_with(VISIBLE), "OTHER", false},
        {"one hidden", stamp_with("/Rect [300 100 400 120] /F 6 /AP << /N {ap} >>"), "LTA_UPDATES", true},
        {"one neither viewed nor printed", stamp_with("/Rect [300 100 400 120] /F 32 /AP << /N {ap} >>"), "LTA_UPDATES", true},
        {"one not viewed but printed", stamp_with("/Rect [300 100 400 120] /F 36 /AP << /N {ap} >>"), "OTHER", false},
        {"one with an appearance in an empty rectangle", stamp_with("/Rect [300 100 300 120] /F 4 /AP << /N {ap} >>"),
         "LTA_UPDATES", true},
        // MuPDF marks the rectangle of a time-stamp's widget, appearance or not.
        {"one with a rectangle and no appearance", stamp_with("/Rect [300 100 400 120] /F 4"), "OTHER", false},
        {"an invisible signature", new_signature("Later", later), "FORM_FILLING", false},
    });
  }
  {
    SCOPED_TRACE("/P 2: filling in and signing the fields there are, new fields that draw nothing");
    check(certified(2), {
        {"an invisible signature", new_signature("Later", later), "FORM_FILLING", true},
        {"a signature that shows an appearance", new_signature("Later", later, VISIBLE), "OTHER", false},
        {"a document time-stamp that shows an appearance", stamp_with(VISIBLE), "OTHER", false},
        {"the prepared field signed, its appearance as it was", [](const fs::path& f) {
           update(f, [](PdfObjects& d) {
             int n = d.size();
             QPDFObjectHandle field = d.field("Prepared");
             return Objects{{field.getObjectID(), PdfObjects::with_ref(field, "/V", ref(n))}, {n, "<< /Type /Sig " + SEALED + " >>"}};
           }, true);
         }, "FORM_FILLING", true},
        {"a text field filled", [](const fs::path& f) {
           update(f, [](PdfObjects& d) { return Objects{{d.field("Name").getObjectID(), PdfObjects::with(d.field("Name"), "/V", "(Mario)")}}; });
         }, "FORM_FILLING", true},
    });
  }
}

TEST_F(Analysis, LtvUpdatesRewriteTheirStreams) {
  // Validation data whose streams keep their /Length in objects of their
  // own, added and then rewritten by a later update, as writers of
  // long-term validation data do.
  PdfSpec spec;
  const fs::path base = signed_file("ltv", spec, nullptr);
  auto add_dss = [](const fs::path& f) {
    update(f, [](PdfObjects& d) {
      int n = d.size();
      QPDFObjectHandle root = d.q.getRoot();
      return Objects{{n, "<< /Certs [ " + ref(n + 1) + " ] >>"},
                     {n + 1, "<< /Length " + ref(n + 2) + " >>\nstream\nfirst certificate\nendstream"},
                     {n + 2, "17"},
                     {root.getObjectID(), PdfObjects::with_ref(root, "/DSS", ref(n))}};
    });
  };
  auto dss_stream = [](PdfObjects& d) { return d.q.getRoot().getKey("/DSS").getKey("/Certs").getArrayItem(0); };
  std::vector<Row> rows = {
      {"validation data whose stream's /Length is an object", add_dss, "LTA_UPDATES"},
      {"the stream rewritten, with a new /Length object", [&](const fs::path& f) {
         add_dss(f);
         update(f, [&](PdfObjects& d) {
           int n = d.size();
           return Objects{{dss_stream(d).getObjectID(), "<< /Length " + ref(n) + " >>\nstream\nfirst and second certificates\nendstream"},
                          {n, "29"}};
         });
       }, "LTA_UPDATES"},
      {"the stream rewritten, its /Length object redefined", [&](const fs::path& f) {
         add_dss(f);
         update(f, [&](PdfObjects& d) {
           QPDFObjectHandle s = dss_stream(d);
           return Objects{{s.getObjectID(), "<< /Length " + s.getDict().getKey("/Length").unparse() + " >>\nstream\nfirst and second certificates\nendstream"},
                          {s.getDict().getKey("/Length").getObjectID(), "29"}};
         });
       }, "LTA_UPDATES"},
      {"a stream whose /Length names the page's font, redefined as a number", [&](const fs::path& f) {
         update(f, [&](PdfObjects& d) {
           int n = d.size();
           QPDFObjectHandle root = d.q.getRoot();
           QPDFObjectHandle font = d.page().getKey("/Resources").getKey("/Font").getKey("/F1");
           return Objects{{n, "<< /Certs [ " + ref(n + 1) + " ] >>"},
                          {n + 1, "<< /Length " + font.unparse() + " >>\nstream\nfirst certificate\nendstream"},
                          {font.getObjectID(), "17"},
                          {root.getObjectID(), PdfObjects::with_ref(root, "/DSS", ref(n))}};
         });
       }, "OTHER"},
  };
  run(this, base, rows, [this](const fs::path& f) { return summary(f); });
}

TEST_F(Analysis, TaggedDocumentAnnotationsComeAndGo) {
  // A tagged document whose page holds a note: the note has a structure
  // element of its own, entered in the parent tree beside the paragraph's.
  PdfSpec spec;
  const fs::path base = signed_file("tagged_note", spec, [](const fs::path& f) {
    update(f, [](PdfObjects& d) {
      int n = d.size();
      QPDFObjectHandle root = d.q.getRoot(), page = d.page();
      return Objects{
          {n, "<< /Type /StructTreeRoot /K " + ref(n + 1) + " /ParentTree " + ref(n + 2) + " /ParentTreeNextKey 2 >>"},
          {n + 1, "<< /Type /StructElem /S /Document /P " + ref(n) + " /K [ " + ref(n + 3) + " " + ref(n + 5) + " ] >>"},
          {n + 2, "<< /Nums [ 0 [ " + ref(n + 3) + " ] 1 " + ref(n + 5) + " ] >>"},
          {n + 3, "<< /Type /StructElem /S /P /P " + ref(n + 1) + " /Pg " + page.unparse() + " /K 0 >>"},
          {n + 4, "<< /Type /Annot /Subtype /Text /Rect [10 10 30 30] /Contents (a note) /StructParent 1 /P " + page.unparse() + " >>"},
          {n + 5, "<< /Type /StructElem /S /Annot /P " + ref(n + 1) + " /Pg " + page.unparse() + " /K << /Type /OBJR /Obj " +
                      ref(n + 4) + " >> >>"},
          {root.getObjectID(), edited(root, {{"/StructTreeRoot", ref(n)}, {"/MarkInfo", "<< /Marked true >>"}})},
          {page.getObjectID(), edited(page, {{"/StructParents", "0"}, {"/Annots", "[ " + ref(n + 4) + " ]"}})}};
    });
  });
  struct Tree {
    QPDFObjectHandle root, document, parents, paragraph, note, element;
  };
  auto tree_of = [](PdfObjects& d) {
    Tree t;
    t.root = d.q.getRoot().getKey("/StructTreeRoot");
    t.document = t.root.getKey("/K");
    t.parents = t.root.getKey("/ParentTree");
    t.paragraph = t.document.getKey("/K").getArrayItem(0);
    t.element = t.document.getKey("/K").getArrayItem(1);
    t.note = d.page().getKey("/Annots").getArrayItem(0);
    return t;
  };
  // The note and its element taken out: from the page, the document
  // element's kids and the parent tree; freed, or left unreferenced.
  auto remove_note = [&](bool free, const std::string& kids) {
    return [=](const fs::path& f) {
      update(f, [&](PdfObjects& d) {
        Tree t = tree_of(d);
        std::string document_kids = kids.empty() ? "[ " + t.paragraph.unparse() + " ]" : kids;
        std::string annots = "[";  // the signature's widget stays
        for (QPDFObjectHandle a : d.page().getKey("/Annots").aitems()) {
          if (!(a.getObjGen() == t.note.getObjGen())) annots += " " + a.unparse();
        }
        Objects o{{d.page().getObjectID(), PdfObjects::with_ref(d.page(), "/Annots", annots + " ]")},
                  {t.document.getObjectID(), PdfObjects::with_ref(t.document, "/K", document_kids)},
                  {t.parents.getObjectID(), "<< /Nums [ 0 [ " + t.paragraph.unparse() + " ] ] >>"}};
        if (free) {
          o[t.note.getObjectID()] = "";
          o[t.element.getObjectID()] = "";
        }
        return o;
      });
    };
  };
  std::vector<Row> rows = {
      {"a second note added with its element and parent tree entry", [&](const fs::path& f) {
         update(f, [&](PdfObjects& d) {
           int n = d.size();
           Tree t = tree_of(d);
           return Objects{
               {n, "<< /Type /Annot /Subtype /Text /Rect [40 10 60 30] /Contents (another) /StructParent 2 /P " + d.page().unparse() + " >>"},
               {n + 1, "<< /Type /StructElem /S /Annot /P " + t.document.unparse() + " /Pg " + d.page().unparse() +
                           " /K << /Type /OBJR /Obj " + ref(n) + " >> >>"},
               {d.page().getObjectID(), PdfObjects::with_ref(d.page(), "/Annots", with_item(d.page().getKey("/Annots"), ref(n)))},
               {t.document.getObjectID(), PdfObjects::with_ref(t.document, "/K", with_item(t.document.getKey("/K"), ref(n + 1)))},
               {t.parents.getObjectID(), "<< /Nums [ 0 [ " + t.paragraph.unparse() + " ] 1 " + t.element.unparse() + " 2 " + ref(n + 1) + " ] >>"},
               {t.root.getObjectID(), PdfObjects::with(t.root, "/ParentTreeNextKey", "3")}};
         });
       }, "ANNOTATIONS"},
      {"the note removed with its element and parent tree entry, both freed", remove_note(true, ""), "ANNOTATIONS"},
      {"the note removed with its element and parent tree entry, both left unreferenced", remove_note(false, ""),
       "ANNOTATIONS"},
      {"the note's element removed while the note stays", [&](const fs::path& f) {
         update(f, [&](PdfObjects& d) {
           Tree t = tree_of(d);
           return Objects{{t.document.getObjectID(), PdfObjects::with_ref(t.document, "/K", "[ " + t.paragraph.unparse() + " ]")}};
         });
       }, "OTHER"},
      {"the paragraph's element removed with the note's", remove_note(true, "[ ]"), "OTHER"},
      {"an element added that marks page content, not an annotation", [&](const fs::path& f) {
         update(f, [&](PdfObjects& d) {
           int n = d.size();
           Tree t = tree_of(d);
           return Objects{{n, "<< /Type /StructElem /S /P /P " + t.document.unparse() + " /Pg " + d.page().unparse() + " /K 1 >>"},
                          {t.document.getObjectID(), PdfObjects::with_ref(t.document, "/K", with_item(t.document.getKey("/K"), ref(n)))}};
         });
       }, "OTHER"},
  };
  run(this, base, rows, [this](const fs::path& f) { return summary(f); });
}

TEST_F(Analysis, TheFormsDefaultResourcesOnlyGrow) {
  // A form whose default resources name a font, used by a field without an
  // appearance of its own, as a later signature's tool finds it.
  PdfSpec spec;
  spec.fields = {{"Name", "/Tx", true, {}}};
  const fs::path base = signed_file("resources", spec, [](const fs::path& f) {
    update(f, [](PdfObjects& d) {
      int n = d.size();
      QPDFObjectHandle form = d.q.getRoot().getKey("/AcroForm");
      return Objects{{n, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"},
                     {form.getObjectID(),
                      edited(form, {{"/DR", "<< /Font << /Helv " + ref(n) + " >> >>"}, {"/DA", "(/Helv 0 Tf 0 g)"}})},
                     {d.field("Name").getObjectID(), PdfObjects::with(d.field("Name"), "/V", "(Mario)")}};
    });
  });
  auto form_with = [](const std::string& key, const std::function<std::string(PdfObjects&, int)>& value, int objects) {
    return [=](const fs::path& f) {
      update(f, [&](PdfObjects& d) {
        int n = d.size();
        QPDFObjectHandle form = d.q.getRoot().getKey("/AcroForm");
        Objects o{{form.getObjectID(), PdfObjects::with_ref(form, key, value(d, n))}};
        for (int i = 0; i < objects; ++i) o[n + i] = "<< /Type /Font /Subtype /Type1 /BaseFont /ZapfDingbats >>";
        return o;
      });
    };
  };
  auto helv = [](PdfObjects& d) {
    return d.q.getRoot().getKey("/AcroForm").getKey("/DR").getKey("/Font").getKey("/Helv").unparse();
  };
  std::vector<Row> rows = {
      {"a font added, in a new resource dictionary",
       form_with(
           "/DR", [&](PdfObjects& d, int n) { return "<< /Font << /Helv " + helv(d) + " /ZaDb " + ref(n) + " >> >>"; },
           1),
       "FORM_FILLING"},
      {"a font given up for another under its name",
       form_with(
           "/DR", [](PdfObjects&, int n) { return "<< /Font << /Helv " + ref(n) + " >> >>"; }, 1),
       "OTHER"},
      {"a font redefined in place",
       [&](const fs::path& f) {
         update(f, [&](PdfObjects& d) {
           int font = d.q.getRoot().getKey("/AcroForm").getKey("/DR").getKey("/Font").getKey("/Helv").getObjectID();
           return Objects{{font, "<< /Type /Font /Subtype /Type1 /BaseFont /Courier >>"}};
         });
       },
       "OTHER"},
      {"the default appearance changed",
       form_with(
           "/DA", [](PdfObjects&, int) { return "(/Helv 30 Tf 0 g)"; }, 0),
       "OTHER"},
  };
  run(this, base, rows, [this](const fs::path& f) { return summary(f); });
}

TEST_F(Analysis, DebugRecordsNameTheObjectTheKeysAndTheRule) {
  PdfSpec spec;
  fs::path f = copy(signed_file("debug", spec, nullptr), "debug_changed.pdf");
  update(f, [](PdfObjects& d) {
    return Objects{{d.page().getKey("/Contents").getObjectID(), "<< /Length 9 >>\nstream\nBT (x) ET\nendstream"}};
  });
  qlog::configure_debug();
  ::testing::internal::CaptureStderr();
  std::string s = summary(f);
  std::string records = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(s, extended("OTHER"));
  EXPECT_NE(records.find("pdfsig DEBUG Revision ending at byte "), std::string::npos) << records;
  EXPECT_NE(records.find(": OTHER: object 4 0, /Root/Pages/Kids[0]/Contents: changed, and no rule explains the change"),
            std::string::npos)
      << records;
}

}  // namespace
