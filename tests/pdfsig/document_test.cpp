// Reading PDFs: the cross-reference chain with revision ends, form fields
// with their qualified names, strictness, and PDF dates.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <qpdf/BufferInputSource.hh>

#include "pdfsig/pdfsig.h"
#include "pdfsig/tokenizer.h"
#include "support/env.h"
#include "support/hostile_pdfs.h"
#include "support/pdfs.h"
#include "support/temp_dir.h"

namespace {

using namespace testing_support;
namespace fs = std::filesystem;

TEST(Document, CrossReferenceChain) {
  TempDir dir;
  PdfSpec spec;
  spec.hybrid = true;
  write_pdf(dir / "hybrid.pdf", spec);
  write_pdf(dir / "plain.pdf", {});
  qpdf_convert(dir / "plain.pdf", dir / "streams.pdf", {"--object-streams=generate"});
  // An incremental update appended by hand: a new section whose /Prev is the first.
  std::string plain = read_file(dir / "plain.pdf");
  std::size_t first_xref = plain.rfind("xref\n0 ");
  std::string update = "7 0 obj\n<< /Producer (Updated) >>\nendobj\n";
  std::size_t obj = plain.size();
  std::size_t xref = plain.size() + update.size();
  char entry[32];
  std::snprintf(entry, sizeof entry, "%010zu 00000 n\r\n", obj);
  update += "xref\n7 1\n" + std::string(entry) + "trailer\n<< /Size 8 /Root 1 0 R /Info 7 0 R /Prev " +
            std::to_string(first_xref) + " >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\r\n";
  write_file(dir / "updated.pdf", plain + update);

  {
    pdfsig::Document d(dir / "updated.pdf");
    ASSERT_EQ(d.xref_sections().size(), 2u);
    EXPECT_EQ(d.xref_sections()[0].offset, xref);
    EXPECT_EQ(d.xref_sections()[0].prev, first_xref);
    EXPECT_EQ(d.xref_sections()[0].revision_end, plain.size() + update.size());
    EXPECT_EQ(d.xref_sections()[1].offset, first_xref);
    EXPECT_EQ(d.xref_sections()[1].revision_end, plain.size());
    EXPECT_FALSE(d.xref_sections()[1].prev.has_value());
    EXPECT_EQ(d.qpdf().getTrailer().getKey("/Info").getKey("/Producer").getUTF8Value(), "Updated");
    EXPECT_EQ(d.version(), std::make_pair(1, 4));
  }
  {
    pdfsig::Document d(dir / "streams.pdf");
    ASSERT_EQ(d.xref_sections().size(), 1u);
    EXPECT_EQ(d.xref_sections()[0].kind, pdfsig::XrefKind::STREAM);
    EXPECT_EQ(d.xref_sections()[0].revision_end, d.size());
  }
  {
    pdfsig::Document d(dir / "hybrid.pdf");
    EXPECT_EQ(d.xref_sections()[0].kind, pdfsig::XrefKind::TABLE);
    EXPECT_TRUE(d.xref_sections()[0].has_xref_stm);
  }
  // A /Prev that points back at itself.
  std::string looped = plain + update;
  looped.replace(looped.rfind("/Prev ") + 6, std::to_string(first_xref).size(), std::to_string(xref));
  write_file(dir / "looped.pdf", looped);
  // 100,001 sections without a loop: too many, and not called a loop.
  std::string chain = plain + update;
  for (std::size_t i = 0, prev = xref; i < 100000; ++i) {
    std::size_t at = chain.size();
    chain += "xref\n7 1\n" + std::string(entry) + "trailer\n<< /Size 8 /Root 1 0 R /Info 7 0 R /Prev " +
             std::to_string(prev) + " >>\nstartxref\n" + std::to_string(at) + "\n%%EOF\n";
    prev = at;
  }
  write_file(dir / "chain.pdf", chain);
  EXPECT_THROW(pdfsig::Document(dir / "looped.pdf"), pdfsig::PdfError);
  try {
    pdfsig::Document d(dir / "chain.pdf");
    ADD_FAILURE() << "read";
  } catch (const pdfsig::PdfError& e) {
    EXPECT_EQ(e.what(), (dir / "chain.pdf").string() +
                            ": it has more than 100000 cross-reference sections (one for each update), more than any "
                            "document needs.");
  }
}

TEST(Document, LenientReadingToleratesWhatAViewerRecoversFrom) {
  // Two revisions, then damaged the ways real files are.
  TempDir dir;
  write_pdf(dir / "plain.pdf", {});
  std::string plain = read_file(dir / "plain.pdf");
  write_file(dir / "two.pdf", plain);
  append_update(dir / "two.pdf", {{2, "<< /Type /Pages /Kids [ 3 0 R ] /Count 1 /Extra true >>"}});
  const std::string two = read_file(dir / "two.pdf");
  const std::string last_xref = std::to_string(two.rfind("\nxref\n") + 1);
  const std::string first_xref = std::to_string(plain.rfind("\nxref\n") + 1);
  auto replaced = [](std::string s, const std::string& from, const std::string& to) {
    return s.replace(s.rfind(from), from.size(), to);
  };
  struct Case {
    const char* name;
    std::string file;
    bool complete;  // the /Prev chain read to its start
    bool rebuilt;   // qpdf rebuilt the cross-reference from a scan
  } cases[] = {
      {"/Size larger than the objects", replaced(two, "/Size ", "/Size 1"), true, false},
      {"startxref two blank bytes early", replaced(two, "xref\n2 1", "\n\nxref\n2 1"), true, false},
      {"startxref two bytes late",
       replaced(two, "startxref\n" + last_xref, "startxref\n" + std::to_string(std::stoull(last_xref) + 2)), true,
       false},
      {"/Prev pointing at its own section", replaced(two, "/Prev " + first_xref, "/Prev " + last_xref), false, true},
      {"/Prev 0 after a table of one object", replaced(two, "/Prev " + first_xref, "/Prev 0"), false, true},
      {"startxref into an object",
       replaced(two, "startxref\n" + last_xref, "startxref\n" + std::to_string(plain.size() + 3)), false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dir / "damaged.pdf", c.file);
    EXPECT_THROW(pdfsig::Document(dir / "damaged.pdf"), pdfsig::PdfError);
    pdfsig::Document d(dir / "damaged.pdf", pdfsig::Reading::LENIENT);
    EXPECT_EQ(d.sections_complete(), c.complete);
    EXPECT_EQ(d.rebuilt(), c.rebuilt);
    // Whichever way it was read, the document is the one of the last revision.
    EXPECT_TRUE(d.qpdf().getRoot().getKey("/Pages").getKey("/Extra").isBool());
    EXPECT_TRUE(d.qpdf().getRoot().getKey("/Pages").getKey("/Kids").getArrayItem(0).getKey("/Contents").isStream());
  }
  // "/Prev 0" on a section that lists every object ends the chain, as qpdf reads it.
  std::string whole = plain;
  whole.replace(whole.rfind("trailer\n<<") + 10, 0, " /Prev 0");
  write_file(dir / "prev0.pdf", whole);
  pdfsig::Document d(dir / "prev0.pdf", pdfsig::Reading::LENIENT);
  EXPECT_TRUE(d.sections_complete());
  EXPECT_FALSE(d.rebuilt());
  EXPECT_EQ(d.complete_end(), whole.size());
}

// A file without "%PDF-" in its first 1024 bytes is refused before
// anything else reads it, both ways: 1 GiB of zeros is not scanned for
// objects, and a PDF behind 1024 other bytes is no PDF either.
TEST(Document, WithoutTheHeaderItIsNoPdf) {
  TempDir dir;
  write_file(dir / "zeros.pdf", "");
  fs::resize_file(dir / "zeros.pdf", std::uint64_t{1} << 30);
  write_pdf(dir / "plain.pdf", {});
  write_file(dir / "late.pdf", std::string(1024, ' ') + read_file(dir / "plain.pdf"));
  for (const char* name : {"zeros.pdf", "late.pdf"}) {
    for (pdfsig::Reading reading : {pdfsig::Reading::STRICT, pdfsig::Reading::LENIENT}) {
      SCOPED_TRACE(name);
      try {
        pdfsig::Document d(dir / name, reading);
        ADD_FAILURE() << "read";
      } catch (const pdfsig::PdfError& e) {
        EXPECT_EQ(e.what(), (dir / name).string() + ": not a PDF document: no \"%PDF-\" in its first 1024 bytes");
      }
    }
  }
  write_file(dir / "early.pdf", std::string(1019, ' ') + read_file(dir / "plain.pdf"));
  EXPECT_NO_THROW(pdfsig::Document(dir / "early.pdf", pdfsig::Reading::LENIENT));
}

// A cross-reference or object stream that unpacks past its limit is
// refused before qpdf unpacks it (qpdf holds each whole), with what went
// beyond which limit; so is one packed twice over, however little it holds.
TEST(Document, StreamsThatUnpackPastTheirLimitsAreRefused) {
  TempDir dir;
  write_pdf(dir / "base.pdf", {});
  const fs::path base = dir / "base.pdf", file = dir / "f.pdf";
  const std::string at = std::to_string(fs::file_size(base));
  const std::string twice =
      " is packed more than once, as Flate inside Flate, which no writer needs: unpacked, it "
      "could take more memory than any computer has.";
  struct Row {
    const char* name;
    std::function<void()> make;
    std::string reason;
  } rows[] = {
      {"a cross-reference stream of Flate inside Flate", [&] { append_xref_stream_bomb(base, file, 16, 2); },
       "its cross-reference stream at byte " + at + twice},
      {"an object stream of Flate inside Flate", [&] { append_object_stream_bomb(base, file, 16, 2); },
       "its object stream 7" + twice},
      {"the encryption dictionary in such an object stream",
       [&] { append_object_stream_bomb(base, file, 16, 2, true); }, "its object stream 7" + twice},
      // One entry of seven bytes: 2 MiB is far more than it can need.
      {"a cross-reference stream far larger than its entries", [&] { append_xref_stream_bomb(base, file, 2, 1); },
       "its cross-reference stream at byte " + at + " unpacks to more than the entries it lists can need."},
      // One object: 1 MiB and its index at most.
      {"an object stream far larger than its objects", [&] { append_object_stream_bomb(base, file, 2, 1); },
       "its object stream 7 unpacks to more than the objects it holds can need."},
  };
  for (const Row& row : rows) {
    row.make();
    for (pdfsig::Reading reading : {pdfsig::Reading::STRICT, pdfsig::Reading::LENIENT}) {
      SCOPED_TRACE(std::string(row.name) + (reading == pdfsig::Reading::STRICT ? ", strictly" : ", leniently"));
      try {
        pdfsig::Document d(file, reading);
        ADD_FAILURE() << "read";
      } catch (const pdfsig::PdfLimitError& e) {
        EXPECT_EQ(e.reason.english(), row.reason);
        EXPECT_EQ(e.what(), file.string() + ": " + row.reason);
      }
    }
  }
}

// A page whose one extra object is `extra`, offsets and table as written.
std::string page_with(const std::string& extra) {
  const std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>",
                                            "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                                            "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] >>", "7", extra};
  std::string out = "%PDF-1.7\n", table = "xref\n0 6\n0000000000 65535 f\r\n";
  for (std::size_t i = 0; i < objects.size(); ++i) {
    char row[24];
    std::snprintf(row, sizeof row, "%010zu 00000 n\r\n", out.size());
    table += row;
    out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  std::size_t at = out.size();
  return out + table + "trailer\n<< /Size 6 /Root 1 0 R >>\nstartxref\n" + std::to_string(at) + "\n%%EOF\n";
}

// A name, number or string past what any reader keeps is refused before
// qpdf gathers it, in any object; stream data is never taken for tokens,
// whatever its /Length says.
TEST(Document, TokensPastTheirLimitsAreRefusedStreamDataIsNot) {
  TempDir dir;
  const fs::path file = dir / "f.pdf";
  const std::string run(300, 'a');  // one token of 300 bytes, if read as tokens
  const std::string data = "q " + run + " Q";
  struct Row {
    const char* name;
    std::string extra;
    bool refused;
  } rows[] = {
      {"a name", "<< /K /" + run + " >>", true},
      {"a number", "[ " + std::string(300, '1') + " ]", true},
      {"a string", "(" + std::string(pdfsig::syntax::kMaxString, 'a') + ")", true},
      {"stream data, a direct /Length",
       "<< /Length " + std::to_string(data.size()) + " >>\nstream\n" + data + "\nendstream", false},
      {"stream data, an indirect /Length", "<< /Length 4 0 R >>\nstream\n" + data + "\nendstream", false},
      {"stream data, a wrong /Length", "<< /Length 3 >>\nstream\n" + data + "\nendstream", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    { std::ofstream(file, std::ios::binary) << page_with(row.extra); }
    try {
      pdfsig::Document d(file, pdfsig::Reading::LENIENT);
      EXPECT_FALSE(row.refused);
    } catch (const pdfsig::PdfLimitError& e) {
      EXPECT_TRUE(row.refused) << e.what();
      EXPECT_TRUE(e.reason.english().starts_with("it holds a name, number or string at byte ")) << e.what();
    }
  }
}

// Each stream counts once in its document's budget, by its place, however
// many readers unpack it; all of them together have a limit.
TEST(UnpackBudget, CountsEachStreamOnceUpToTheDocumentsLimit) {
  pdfsig::UnpackBudget budget("f.pdf");
  const std::uint64_t third = pdfsig::kMaxUnpackedDocument / 3;
  budget.charge(100, third);
  budget.charge(100, third);  // read again: nothing more
  budget.charge(200, third / 2);
  budget.charge(200, third);  // read on
  EXPECT_THROW(budget.charge(300, third + 1000), pdfsig::PdfLimitError);
}

// qpdf reads our source as its own sources read a file: a line end found
// and skipped, bytes read and put back, wherever the blocks beneath end,
// with the tail that follows the file's prefix.
TEST(PrefixSource, ReadsAsQpdfsOwnSource) {
  TempDir dir;
  constexpr std::size_t kBlock = 1 << 16;
  std::string content(3 * kBlock + 100, 'x');
  // Line ends of each kind at a block's last byte, across two blocks, at a
  // block's first byte, and a long run of them.
  for (std::size_t at : {kBlock - 1, 2 * kBlock - 1, 2 * kBlock + 40}) content[at] = '\n';
  content.replace(kBlock + 10, 2, "\r\n");
  content.replace(3 * kBlock - 1, 2, "\r\n");
  content.replace(3 * kBlock + 50, 5, "\n\r\n\r\r");
  write_file(dir / "f", content);
  const std::string tail = "tail\nend";
  pdfsig::InputFile file(dir / "f");
  auto ours = std::make_shared<pdfsig::PrefixSource>(file, content.size(), tail);
  auto theirs = std::make_shared<BufferInputSource>("f", content + tail);
  for (qpdf_offset_t from :
       {qpdf_offset_t{0}, qpdf_offset_t{kBlock - 2}, qpdf_offset_t{kBlock + 5}, qpdf_offset_t{2 * kBlock},
        qpdf_offset_t{3 * kBlock + 45}, qpdf_offset_t{3 * kBlock + 60}}) {
    SCOPED_TRACE(from);
    for (auto* s : {static_cast<InputSource*>(ours.get()), static_cast<InputSource*>(theirs.get())})
      s->seek(from, SEEK_SET);
    for (int line = 0; line < 4; ++line) {
      EXPECT_EQ(ours->findAndSkipNextEOL(), theirs->findAndSkipNextEOL());
      EXPECT_EQ(ours->tell(), theirs->tell());
    }
    char a[7] = {}, b[7] = {};
    ours->seek(-3, SEEK_CUR);
    theirs->seek(-3, SEEK_CUR);
    EXPECT_EQ(ours->read(a, 6), theirs->read(b, 6));
    EXPECT_EQ(std::string(a), std::string(b));
  }
}

TEST(Document, VersionIsTheGreaterOfHeaderAndCatalog) {
  struct Row {
    const char* header;
    std::optional<std::string> catalog;
    std::pair<int, int> want;
  };
  const Row rows[] = {
      {"1.4", std::nullopt, {1, 4}}, {"1.4", "1.6", {1, 6}}, {"1.7", "1.5", {1, 7}}, {"2.0", "1.7", {2, 0}}};
  for (const Row& r : rows) {
    TempDir dir;
    PdfSpec spec;
    spec.version = r.header;
    spec.catalog_version = r.catalog;
    write_pdf(dir / "v.pdf", spec);
    pdfsig::Document d(dir / "v.pdf");
    EXPECT_EQ(d.version(), r.want) << r.header;
  }
}

TEST(Document, FormFieldsWithQualifiedNames) {
  TempDir dir;
  PdfSpec spec;
  spec.fields = {{"Name", "/Tx", true, {}},
                 {"Group", "", true, {{"Inner", "", true, {{"Sig", "/Sig", true, {}}}}, {"Text", "/Tx", true, {}}}},
                 {"Signature1", "/Sig", true, {}}};
  write_pdf(dir / "f.pdf", spec);
  pdfsig::Document d(dir / "f.pdf");
  std::vector<std::string> names;
  for (const pdfsig::FormField& f : pdfsig::form_fields(d.qpdf())) {
    names.push_back(f.name + (f.terminal ? "" : "/") + (f.type ? *f.type : ""));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Name/Tx", "Group/", "Group.Inner/", "Group.Inner.Sig/Sig",
                                             "Group.Text/Tx", "Signature1/Sig"}));
  write_pdf(dir / "none.pdf", {});
  pdfsig::Document none(dir / "none.pdf");
  EXPECT_TRUE(pdfsig::form_fields(none.qpdf()).empty());
}

TEST(PdfDate, LocalTimeWithItsOffset) {
  struct Row {
    const char* tz;
    const char* pdf;
    const char* xmp;
  };
  const Row rows[] = {
      {"UTC", "D:20231114221320Z", "2023-11-14T22:13:20Z"},
      {"Europe/Rome", "D:20231114231320+01'00'", "2023-11-14T23:13:20+01:00"},
      {"America/St_Johns", "D:20231114184320-03'30'", "2023-11-14T18:43:20-03:30"},
      {"Asia/Kolkata", "D:20231115034320+05'30'", "2023-11-15T03:43:20+05:30"},
  };
  for (const Row& r : rows) {
    ScopedEnv tz("TZ", r.tz);
    tzset();
    EXPECT_EQ(pdfsig::pdf_date(1700000000), r.pdf) << r.tz;
    EXPECT_EQ(pdfsig::xmp_date(1700000000), r.xmp) << r.tz;
  }
  tzset();
}

}  // namespace
