// The modification analysis's core on small files signed by our facility
// and then changed by hand: what does not read as written (objects,
// updates without a cross-reference, sections that miss by a few bytes),
// signatures that do not read, and the debug records that say why.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "log/log.h"
#include "pdfsig/validate.h"
#include "support/modifications.h"
#include "support/pdfs.h"
#include "support/temp_dir.h"

namespace {

using namespace testing_support;
namespace fs = std::filesystem;

TEST_F(Analysis, ObjectsThatDoNotReadAsWritten) {
  PdfSpec spec;
  const fs::path base = signed_file("plain", spec, nullptr);
  auto content_of = [](PdfObjects& d) { return d.page().getKey("/Contents").getObjectID(); };
  std::vector<Row> rows = {
      {"a comment and blank lines after the last %%EOF",
       [](const fs::path& f) { write_file(f, read_file(f) + "% a comment\n\n\n"); }, "NONE"},
      {"an uncovered update whose startxref misses its section by two bytes",
       [&](const fs::path& f) {
         update(f, [](PdfObjects& d) { return Objects{{d.size(), "<< /Unused true >>"}}; });
         std::string pdf = read_file(f);
         std::size_t value = pdf.rfind("startxref\n") + 10;
         std::size_t end = pdf.find('\n', value);
         pdf.replace(value, end - value, std::to_string(std::stoull(pdf.substr(value, end - value)) - 2));
         write_file(f, pdf);
       },
       "OTHER"},
      {"the page content redefined as null",
       [&](const fs::path& f) { update(f, [&](PdfObjects& d) {
                                  return Objects{{content_of(d), "null"}};
                                }); }, "OTHER"},
      {"the page content redefined at another object's place",
       [&](const fs::path& f) {
         // The new entry points at a header that names another object: a
         // reader that rebuilds the cross-reference shows what it finds.
         int content = 0;
         {
           PdfObjects d(f);
           content = content_of(d);
         }
         std::map<int, std::size_t> at =
             append_update(f, {{content + 100, "<< /Length 10 >>\nstream\nBT (x) ET\nendstream"}});
         std::string pdf = read_file(f);
         std::size_t entry = pdf.rfind(std::to_string(content + 100) + " 1\n");
         pdf.replace(entry, std::to_string(content + 100).size(), std::to_string(content));
         write_file(f, pdf);
         (void)at;
       },
       "OTHER"},
      {"the page content redefined with a wrong /Length",
       [&](const fs::path& f) {
         update(f, [&](PdfObjects& d) {
           return Objects{
               {content_of(d), "<< /Length 3 >>\nstream\nBT /F1 24 Tf 100 700 Td (Hello World) Tj ET\nendstream"}};
         });
       },
       "OTHER"},
      {"an object appended after the last %%EOF, without a cross-reference",
       [&](const fs::path& f) {
         PdfObjects d(f);
         std::string obj =
             std::to_string(content_of(d)) + " 0 obj\n<< /Length 9 >>\nstream\nBT (x) ET\nendstream\nendobj\n";
         d.q.closeInputSource();
         write_file(f, read_file(f) + obj);
       },
       "OTHER"},
      {"an update whose startxref is lost",
       [&](const fs::path& f) {
         update(f, [&](PdfObjects& d) {
           return Objects{{content_of(d), "<< /Length 9 >>\nstream\nBT (x) ET\nendstream"}};
         });
         std::string pdf = read_file(f);
         write_file(f, pdf.substr(0, pdf.rfind("startxref")) + std::string(1100, ' '));
       },
       "OTHER"},
      {"an update whose /Prev leads nowhere",
       [&](const fs::path& f) {
         update(f, [](PdfObjects& d) { return Objects{{d.size(), "<< /Junk true >>"}}; });
         std::string pdf = read_file(f);
         std::size_t prev = pdf.rfind("/Prev ") + 6;
         pdf.replace(prev, 1, "9");
         write_file(f, pdf);
       },
       "OTHER"},
  };
  run(this, base, rows, [this](const fs::path& f) { return summary(f); });
}

TEST_F(Analysis, WhatTheSignedRevisionUsesIsNotFreed) {
  // A page with a filled text field Name drawn by its appearance, XMP
  // metadata and a stream nothing uses. A free entry (append_update writes
  // generation 1) under a reference the document still holds reads as
  // null in qpdf, blank in MuPDF, and makes poppler rebuild the
  // cross-reference from a scan, which finds a definition hidden anywhere.
  PdfSpec spec;
  spec.fields = {{"Name", "/Tx", true, {}}};
  spec.xmp = true;
  spec.padding = 64;
  const fs::path base = signed_file("used", spec, [](const fs::path& f) {
    update(f, [](PdfObjects& d) {
      int n = d.size();
      return Objects{{n, STREAM_SHOWN},
                     {d.field("Name").getObjectID(),
                      edited(d.field("Name"), {{"/V", "(Mario)"}, {"/AP", "<< /N " + ref(n) + " >>"}})}};
    });
  });
  struct Parts {
    int content = 0, page = 0, name = 0, appearance = 0, metadata = 0, catalog = 0, unused = 0;
    std::string page_dict;
  };
  auto parts_of = [](PdfObjects& d) {
    Parts p;
    p.page = d.page().getObjectID();
    p.content = d.page().getKey("/Contents").getObjectID();
    p.page_dict = d.page().unparseResolved();
    p.name = d.field("Name").getObjectID();
    p.appearance = d.field("Name").getKey("/AP").getKey("/N").getObjectID();
    p.catalog = d.q.getRoot().getObjectID();
    p.metadata = d.q.getRoot().getKey("/Metadata").getObjectID();
    for (QPDFObjectHandle o : d.q.getAllObjects()) {
      if (o.isStream() && o.getDict().getKey("/Length").isInteger() &&
          o.getDict().getKey("/Length").getIntValue() == 64)
        p.unused = o.getObjectID();
    }
    return p;
  };
  // The page's content as an attacker wants it, hidden in a string at the start of a line.
  auto hidden = [](const Parts& p, int n) {
    return Objects{{n, "<< /Note (\n" + std::to_string(p.content) +
                           " 0 obj\n<< /Length 9 >>\nstream\nBT (x) ET\nendstream\nendobj\n) >>"}};
  };
  auto freeing = [&](const std::function<Objects(PdfObjects&, const Parts&)>& objects) {
    return [=](const fs::path& f) {
      update(f, [&](PdfObjects& d) {
        Parts p = parts_of(d);
        Objects o = objects(d, p);
        for (auto& [n, body] : hidden(p, d.size())) o.emplace(n, body);
        return o;
      });
    };
  };
  std::vector<Row> rows = {
      {"the page's content freed, the page rewritten unchanged", freeing([](PdfObjects&, const Parts& p) {
         return Objects{{p.content, ""}, {p.page, p.page_dict}};
       }),
       "OTHER"},
      {"the page's content freed, the page given a note", freeing([](PdfObjects& d, const Parts& p) {
         int n = d.size() + 1;
         return Objects{
             {p.content, ""},
             {n, "<< /Type /Annot /Subtype /Text /Rect [10 10 30 30] /Contents (a note) >>"},
             {p.page, PdfObjects::with_ref(d.page(), "/Annots", with_item(d.page().getKey("/Annots"), ref(n)))}};
       }),
       "OTHER"},
      {"a field filled, the appearance it still names freed", freeing([](PdfObjects& d, const Parts& p) {
         return Objects{{p.appearance, ""}, {p.name, edited(d.field("Name"), {{"/V", "(Luigi)"}})}};
       }),
       "OTHER"},
      {"the metadata freed, the catalog that still names it given another /Version",
       freeing([](PdfObjects& d, const Parts& p) {
         return Objects{{p.metadata, ""}, {p.catalog, edited(d.q.getRoot(), {{"/Version", "/1.7"}})}};
       }),
       "OTHER"},
      {"a field filled, the appearance it no longer names freed", freeing([](PdfObjects& d, const Parts& p) {
         int n = d.size() + 1;
         return Objects{{p.appearance, ""},
                        {n, STREAM_SHOWN},
                        {p.name, edited(d.field("Name"), {{"/V", "(Luigi)"}, {"/AP", "<< /N " + ref(n) + " >>"}})}};
       }),
       "FORM_FILLING"},
      {"a stream that nothing uses freed", freeing([](PdfObjects&, const Parts& p) {
         return Objects{{p.unused, ""}};
       }),
       "NONE"},
      {"a stream that nothing used freed, and a note added whose appearance names it",
       freeing([](PdfObjects& d, const Parts& p) {
         int n = d.size() + 1;
         return Objects{
             {p.unused, ""},
             {n, "<< /Type /Annot /Subtype /Square /Rect [10 10 30 30] /AP << /N " + ref(p.unused) + " >> >>"},
             {p.page, PdfObjects::with_ref(d.page(), "/Annots", with_item(d.page().getKey("/Annots"), ref(n)))}};
       }),
       "OTHER"},
  };
  run(this, base, rows, [this](const fs::path& f) { return summary(f); });
}

// The lengths of a one-page file whose catalog, page tree and page lie in
// an object stream: the object stream's, the content's and the metadata's,
// each given by reference, as objects 8, 9 and 10.
struct ByReference {
  std::string data, content, xmp;
};

std::string lengths_by_reference(ByReference& r) {
  r.content = "BT /F1 24 Tf 100 700 Td (Hello World) Tj ET\n";
  r.xmp = "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"/>\n";
  const std::vector<std::string> packed = {
      "<< /Type /Catalog /Pages 3 0 R /Metadata 7 0 R >>", "<< /Type /Pages /Kids [4 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 3 0 R /MediaBox [0 0 612 792] /Contents 5 0 R /Resources << /Font << /F1 6 0 R >> >> "
      ">>"};
  std::string index, body;
  for (std::size_t i = 0; i < packed.size(); ++i) {
    index += std::to_string(2 + i) + " " + std::to_string(body.size()) + " ";
    body += packed[i] + "\n";
  }
  r.data = index + body;
  const std::map<int, std::string> objects = {
      {1, "<< /Type /ObjStm /N 3 /First " + std::to_string(index.size()) + " /Length 8 0 R >>\nstream\n" + r.data +
              "\nendstream"},
      {5, "<< /Length 9 0 R >>\nstream\n" + r.content + "\nendstream"},
      {6, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"},
      {7, "<< /Type /Metadata /Subtype /XML /Length 10 0 R >>\nstream\n" + r.xmp + "\nendstream"},
      {8, std::to_string(r.data.size())},
      {9, std::to_string(r.content.size())},
      {10, std::to_string(r.xmp.size())}};
  std::string pdf = "%PDF-1.5\n%\xe2\xe3\xcf\xd3\n";
  std::string entries;
  auto entry = [&](int type, std::uint32_t field, int second) {
    entries += static_cast<char>(type);
    for (int shift = 24; shift >= 0; shift -= 8) entries += static_cast<char>((field >> shift) & 0xff);
    entries += static_cast<char>((second >> 8) & 0xff);
    entries += static_cast<char>(second & 0xff);
  };
  entry(0, 0, 0xffff);
  for (int n = 1; n <= 11; ++n) {
    if (n >= 2 && n <= 4) {
      entry(2, 1, n - 2);
      continue;
    }
    entry(1, static_cast<std::uint32_t>(pdf.size()), 0);
    if (n < 11) pdf += std::to_string(n) + " 0 obj\n" + objects.at(n) + "\nendobj\n";
  }
  std::size_t xref = pdf.size();
  pdf +=
      "11 0 obj\n<< /Type /XRef /Size 12 /W [1 4 2] /Root 2 0 R /ID [<00112233445566778899aabbccddeeff> "
      "<00112233445566778899aabbccddeeff>] /Length " +
      std::to_string(entries.size()) + " >>\nstream\n" + entries + "\nendstream\nendobj\nstartxref\n" +
      std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

TEST_F(Analysis, WhatTheSignedRevisionReadsByStaysAsSigned) {
  // A stream of the signed revision that gives its /Length by reference
  // ends wherever a later revision's object says, one byte on or into the
  // later revision's own bytes, while the stream itself is not written
  // again. An object stream, which no reference shows, reads its objects
  // so too.
  ByReference r;
  const std::string pdf = lengths_by_reference(r);
  PdfSpec spec;
  const fs::path base = signed_file("by_reference", spec, [&](const fs::path& f) { write_file(f, pdf); });
  auto lengths = [](const Objects& o) { return [=](const fs::path& f) { update(f, [&](PdfObjects&) { return o; }); }; };
  auto longer = [](const std::string& s) { return std::to_string(s.size() + 1); };
  const std::string other_xmp = "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\" x:xmptk=\"later\"/>\n";
  std::vector<Row> rows = {
      {"the object stream's /Length one byte longer", lengths({{8, longer(r.data)}}), "OTHER"},
      {"the page content's /Length one byte longer", lengths({{9, longer(r.content)}}), "OTHER"},
      {"the metadata's /Length one byte longer", lengths({{10, longer(r.xmp)}}), "OTHER"},
      {"every /Length written again as it was",
       lengths({{8, std::to_string(r.data.size())},
                {9, std::to_string(r.content.size())},
                {10, std::to_string(r.xmp.size())}}),
       "NONE"},
      {"the metadata written again with its /Length",
       lengths({{7, "<< /Type /Metadata /Subtype /XML /Length 10 0 R >>\nstream\n" + other_xmp + "\nendstream"},
                {10, std::to_string(other_xmp.size())}}),
       "LTA_UPDATES"},
  };
  run(this, base, rows, [this](const fs::path& f) { return summary(f); });
}

TEST_F(Analysis, TheEncryptionStaysAsSigned) {
  // The encryption dictionary, which only the trailer names, decides how
  // every string and stream of the file reads: given crypt filters that
  // leave streams as written, the same key reads the page's content as its
  // encrypted bytes, though no object that the document shows was written.
  PdfSpec spec;
  spec.fields = {{"Name", "/Tx", true, {}}};
  write_pdf(dir / "to_encrypt.pdf", spec);
  const fs::path base = dir / "encrypted.pdf";
  qpdf_convert(dir / "to_encrypt.pdf", base,
               {"--allow-weak-crypto", "--encrypt", "", "owner", "128", "--use-aes=n", "--"});
  new_signature("Sealed", "<< /Type /Sig " + SEALED + " >>")(base);
  int encrypt = 0;
  std::string dict;
  {
    PdfObjects d(base);
    QPDFObjectHandle e = d.q.getTrailer().getKey("/Encrypt");
    ASSERT_TRUE(e.isIndirect());
    encrypt = e.getObjectID();
    dict = e.unparseResolved();
  }
  std::string unencrypted_streams =
      with_entries(dict, "/CF << /StdCF << /CFM /V2 /Length 16 >> >> /StmF /Identity /StrF /StdCF");
  for (const auto& [from, to] : {std::pair{"/R 3", "/R 4"}, std::pair{"/V 2", "/V 4"}}) {
    std::size_t at = unencrypted_streams.find(from);
    ASSERT_NE(at, std::string::npos) << dict;
    unencrypted_streams.replace(at, 4, to);
  }
  struct Case {
    const char* name;
    std::string dict;
    std::string level;
  } cases[] = {
      {"the encryption dictionary written again as it was", dict, "NONE"},
      {"the encryption dictionary given crypt filters that leave streams unencrypted", unencrypted_streams, "OTHER"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path f = copy(base, "encrypted_later.pdf");
    update(f, [&](PdfObjects&) { return Objects{{encrypt, c.dict}}; });
    pdfsig::Document doc(f, pdfsig::Reading::LENIENT);
    std::vector<pdfsig::EmbeddedSignature> signatures = pdfsig::embedded_signatures(doc);
    ASSERT_EQ(signatures.size(), 1u);
    EXPECT_EQ(pdfsig::to_string(pdfsig::analyse_modifications(doc, signatures, 0).level), c.level);
  }
}

TEST_F(Analysis, AStreamOfTheSignedRevisionEndsInIt) {
  // A page's content prepared with a /Length that runs past the revision
  // a signature covers: read alone, the signed revision ends the data on
  // its "endstream"; the whole file ends it on the one that a later
  // update puts where the /Length says, and draws what the update wrote
  // before it, though the content was never written again.
  PdfSpec spec;
  spec.fields = {{"Name", "/Tx", true, {}}};
  const std::string ops = "BT /F1 24 Tf 100 700 Td (Hello World) Tj ET";
  const std::string mine = "\nQ BT /F1 24 Tf 100 600 Td (900 EUR to Mallory) Tj ET";
  struct Case {
    const char* name;
    std::size_t length;  // the prepared content's /Length
    std::string level;
  } cases[] = {
      {"a later stream ends where the content's /Length, past the signature, says", 4000, "OTHER"},
      {"the content's /Length too short, its own \"endstream\" found in both readings", 10, "NONE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path f = dir / "overshoot.pdf";
    write_pdf(f, spec);
    int content = 0;
    {
      PdfObjects d(f);
      content = d.page().getKey("/Contents").getObjectID();
    }
    const std::string head =
        std::to_string(content) + " 0 obj\n<< /Length " + std::to_string(c.length) + " >>\nstream\n";
    std::map<int, std::size_t> at = append_update(f, {{content, head.substr(head.find("<<")) + ops + "\nendstream"}});
    const std::size_t data_end = at[content] + head.size() + c.length;
    // A signature over it, without a stream of its own.
    update(
        f,
        [](PdfObjects& d) {
          int n = d.size();
          Objects o{{n, "<< /FT /Sig /T (Sealed) /Type /Annot /Subtype /Widget " + INVISIBLE + " /P " +
                            d.page().unparse() + " /V " + ref(n + 1) + " >>"},
                    {n + 1, "<< /Type /Sig " + SEALED + " >>"}};
          add_to_form(d, o, n);
          return o;
        },
        true);
    const std::size_t end = fs::file_size(f);
    int n = 0;
    {
      PdfObjects d(f);
      n = d.size();
    }
    // An unused stream: spaces, then the page as its writer wants it,
    // ending where the content's /Length says when that lies after it.
    const std::size_t own_head = (std::to_string(n) + " 0 obj\n<< /Length 0000 >>\nstream\n").size();
    std::size_t spaces = data_end > end + own_head + mine.size() ? data_end - (end + own_head + mine.size()) : 10;
    std::string data = std::string(spaces, ' ') + mine;
    char length[8];
    std::snprintf(length, sizeof length, "%04zu", data.size());
    ASSERT_EQ(append_update(f, {{n, std::string("<< /Length ") + length + " >>\nstream\n" + data + "\nendstream"}})[n],
              end);
    pdfsig::Document doc(f, pdfsig::Reading::LENIENT);
    std::vector<pdfsig::EmbeddedSignature> signatures = pdfsig::embedded_signatures(doc);
    ASSERT_EQ(signatures.size(), 1u);
    EXPECT_EQ(std::string(pdfsig::to_string(pdfsig::analyse_modifications(doc, signatures, 0).level)), c.level);
  }
}

TEST_F(Analysis, ChainThatMissesItsSectionsByAFewBytes) {
  // A writer that miscounts its startxref, and the next writer copying that
  // value into its /Prev: a viewer searches for the section a few bytes
  // away, another scans the file. A later signature over those bytes
  // vouches for them, not for how they read: the signature before them
  // sees OTHER, the later one reads its own revision as it was signed.
  PdfSpec spec;
  fs::path f = copy(signed_file("miscounted", spec, nullptr), "miscounted_later.pdf");
  update(f, [](PdfObjects& d) { return Objects{{d.size(), "<< /Unused 1 >>"}}; });
  std::string pdf = read_file(f);
  const std::string written =
      pdf.substr(pdf.rfind("startxref\n") + 10, pdf.rfind("\n%%EOF") - pdf.rfind("startxref\n") - 10);
  // A later signature over the revision whose /Prev misses, then one more update.
  update(
      f,
      [](PdfObjects& d) {
        int n = d.size();
        Objects o{{n, "<< /FT /Sig /T (Later) /Type /Annot /Subtype /Widget /Rect [0 0 0 0] /F 132 /P " +
                          d.page().unparse() + " /V " + ref(n + 1) + " >>"},
                  {n + 1, "<< /Type /Sig " + SEALED + " >>"}};
        add_to_form(d, o, n);
        return o;
      },
      true);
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

  EXPECT_EQ(summary(f), extended("OTHER"));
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
  // the next update's /Prev. Viewers scan the file to open it. A later
  // signature over that section reads its own revision shifted back, which
  // says what the file says unshifted, and judges what follows it; one
  // entry that does not land on its object leaves it a scan too. The
  // signature before the section gets no such reading.
  PdfSpec spec;
  const fs::path plain = copy(signed_file("shifted", spec, nullptr), "shifted_plain.pdf");
  update(plain, [](PdfObjects& d) {
    return Objects{{d.size(), "<< /Unused 1 >>"}, {d.size() + 1, "<< /Unused 2 >>"}};
  });
  update(
      plain,
      [](PdfObjects& d) {
        int n = d.size();
        Objects o{{n, "<< /FT /Sig /T (Later) /Type /Annot /Subtype /Widget /Rect [0 0 0 0] /F 132 /P " +
                          d.page().unparse() + " /V " + ref(n + 1) + " >>"},
                  {n + 1, "<< /Type /Sig " + SEALED + " >>"}};
        add_to_form(d, o, n);
        return o;
      },
      true);
  update(plain, [](PdfObjects& d) { return Objects{{d.size(), "<< /Unused 3 >>"}}; });
  // What the revisions after Later changed (its value is no signature to validate).
  auto after_later = [](const fs::path& f) {
    pdfsig::Document doc(f, pdfsig::Reading::LENIENT);
    std::vector<pdfsig::EmbeddedSignature> signatures = pdfsig::embedded_signatures(doc);
    return signatures.size() == 2 && signatures[1].field_name == "Later"
               ? pdfsig::to_string(pdfsig::analyse_modifications(doc, signatures, 1).level)
               : std::string("no Later");
  };
  ASSERT_EQ(summary(plain), extended("FORM_FILLING"));
  ASSERT_EQ(after_later(plain), "NONE");

  constexpr std::size_t kShift = 200;
  // The first update's numbers shifted, but for the last `unshifted` entries.
  auto shifted = [&](const fs::path& f, std::size_t unshifted) {
    std::string pdf = read_file(f);
    std::size_t table = pdf.find("\nxref", pdf.find("<< /Unused 1 >>")) + 1, trailer = pdf.find("trailer", table);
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
  struct Shift {
    const char* name;
    std::size_t unshifted;
    std::string later;  // what follows Later
  };
  for (const Shift& r : {Shift{"every offset of the section too high by the same amount", 0, "NONE"},
                         Shift{"all but one entry too high by that amount", 1, "OTHER"}}) {
    SCOPED_TRACE(r.name);
    fs::path f = copy(plain, "shifted_" + std::to_string(r.unshifted) + ".pdf");
    shifted(f, r.unshifted);
    EXPECT_EQ(summary(f), extended("OTHER"));
    EXPECT_EQ(after_later(f), r.later);
  }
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
    EXPECT_EQ(pdfsig::validate_signature(doc, signatures, 0, context).modification_level,
              pdfsig::ModificationLevel::OTHER);
  }
  // The only signature of a file, its dictionary redefined so that it does not read.
  fs::path only = copy(base, "unreadable_only.pdf");
  update(only, [](PdfObjects& d) {
    return Objects{{d.field("Signature1").getKey("/V").getObjectID(),
                    "<< /Type /Sig /ByteRange [0 99999999999999999999999 1 1] >>"}};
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
