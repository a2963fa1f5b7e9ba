// The signed PDF the facility writes, checked by qpdf, poppler's pdfsig and
// openssl, and read back field by field: every row of the incremental update,
// the xref kind, /Prev and /ID, the version rules, the CMS in /Contents, and
// each refusal.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>

#include "pdfsig/pdfsig.h"
#include "support/key_signer.h"
#include "support/pades_checks.h"
#include "support/pdfs.h"
#include "support/shared_mapping.h"
#include "support/signed_files.h"
#include "support/signing_pki.h"
#include "support/temp_dir.h"

namespace {

using namespace testing_support;
namespace fs = std::filesystem;

// Signs small PDFs through the library and checks either the signed file or the refusal. Most
// tests run the same way: a PDF is built in a fresh temporary folder, signed into a second file
// there with an RSA or EC key, and the output is then compared with its input. Tests that expect a
// refusal catch the exception and check its text, and several also count the folder's entries to
// see that no output stays behind. Signers that override sign() let a test return an oversized
// payload or change the input in the middle of signing.
std::string name_of(QPDFObjectHandle h) { return h.isName() ? h.getName() : "(none)"; }

// When sign_pdf throws, commit() is skipped and the output goes out of scope uncommitted. The
// refusal tests depend on this order when they look for leftovers in the folder.
void sign_file(const fs::path& in, const fs::path& out, pdfsig::Signer& signer,
               const pdfsig::PdfSignatureSettings& settings = {}) {
  pdfsig::Document doc(in);
  pdfsig::OutputFile file(out);
  pdfsig::sign_pdf(doc, signer, settings, file);
  file.commit();
}

// The signer's own certificate is passed apart from the chain. With chain set, the list holds the
// intermediate and then the root, the order the CMS check is given as well.
KeySigner rsa_signer(bool chain = false) {
  const SigningPki& p = signing_pki();
  return KeySigner(p.rsa.key_pem, p.rsa.der,
                   chain ? std::vector<std::string>{p.inter.der, p.root.der} : std::vector<std::string>{});
}

KeySigner ec_signer() { return KeySigner(signing_pki().ec.key_pem, signing_pki().ec.der); }

TEST(SignPdf, EveryInputGetsTheWholeUpdate) {
  for (const PdfInputRow& row : pdf_input_rows()) {
    SCOPED_TRACE(row.label);
    TempDir dir;
    write_input(row, dir / "in.pdf");
    KeySigner signer = row.ec ? ec_signer() : rsa_signer();
    sign_file(dir / "in.pdf", dir / "out.pdf", signer);
    // The count is exact, so a second use of the key for one file fails the row.
    EXPECT_EQ(signer.signatures, 1);
    expect_valid_signature(dir / "in.pdf", dir / "out.pdf");
    expect_whole_update(row, dir / "in.pdf", dir / "out.pdf");
  }
}

TEST(SignPdf, ContentsHoldsAPadesCms) {
  const SigningPki& p = signing_pki();
  // The RSA run carries two extra certificates and the EC run none, so a CMS with a chain and one
  // without are both checked.
  for (bool ec : {false, true}) {
    SCOPED_TRACE(ec ? "EC" : "RSA");
    TempDir dir;
    write_pdf(dir / "in.pdf", {});
    KeySigner signer = ec ? ec_signer() : rsa_signer(true);
    sign_file(dir / "in.pdf", dir / "out.pdf", signer);
    expect_pades_cms(dir / "out.pdf", signer, ec ? p.ec.der : p.rsa.der,
                     ec ? std::vector<std::string>{} : std::vector<std::string>{p.inter.der, p.root.der}, ec);
  }
}

TEST(SignPdf, ReasonLocationAndDottedNames) {
  TempDir dir;
  PdfSpec spec;
  // Parent has no field type and one kid, which makes it a container that can take a second kid.
  // The refusal table below has the opposite case, a /Tx field without kids.
  spec.fields = {{"Parent", "", true, {{"Child", "/Tx", true, {}}}}};
  write_pdf(dir / "in.pdf", spec);
  KeySigner signer = rsa_signer();

  pdfsig::PdfSignatureSettings s;
  s.field_name = "Parent.Approval";
  // The two escaped bytes are è in UTF-8, which is outside ASCII, and the parentheses are the
  // delimiters of a PDF literal string. Both have to come back unchanged from the written file.
  s.reason = "Approvazione \xc3\xa8 (firmata)";
  s.location = "Roma";
  sign_file(dir / "in.pdf", dir / "one.pdf", signer, s);
  expect_valid_signature(dir / "in.pdf", dir / "one.pdf");
  // Resetting drops the reason and location, so the second signature carries a field name alone.
  // It signs one.pdf, which puts a second update on top of a file that already has a signature.
  s = {};
  s.field_name = "a.b.c";
  sign_file(dir / "one.pdf", dir / "two.pdf", signer, s);
  expect_valid_signature(dir / "one.pdf", dir / "two.pdf");

  pdfsig::Document doc(dir / "two.pdf");
  QPDF& q = doc.qpdf();
  QPDFObjectHandle approval = field_named(q, "Parent.Approval");
  ASSERT_TRUE(approval.isDictionary());
  EXPECT_EQ(approval.getKey("/T").getUTF8Value(), "Approval");
  // Comparing object and generation numbers shows that /Parent refers to the very object found by
  // name; an equal copy would not pass.
  EXPECT_EQ(approval.getKey("/Parent").getObjGen(), field_named(q, "Parent").getObjGen());
  QPDFObjectHandle v = approval.getKey("/V");
  EXPECT_EQ(v.getKey("/Reason").getUTF8Value(), "Approvazione \xc3\xa8 (firmata)");
  EXPECT_EQ(v.getKey("/Location").getUTF8Value(), "Roma");
  // Nested fields made one level per part; only the top one is in /Fields.
  EXPECT_TRUE(field_named(q, "a").isDictionary());
  EXPECT_TRUE(field_named(q, "a.b").isDictionary());
  QPDFObjectHandle c = field_named(q, "a.b.c");
  ASSERT_TRUE(c.isDictionary());
  EXPECT_EQ(name_of(c.getKey("/FT")), "/Sig");
  EXPECT_EQ(c.getKey("/Parent").getObjGen(), field_named(q, "a.b").getObjGen());
  std::vector<std::string> top;
  for (QPDFObjectHandle f : q.getRoot().getKey("/AcroForm").getKey("/Fields").aitems()) {
    top.push_back(f.getKey("/T").getUTF8Value());
  }
  // Approval is missing from this list because it hangs under Parent. The field that was there
  // first keeps its place and the new top-level one follows it.
  EXPECT_EQ(top, (std::vector<std::string>{"Parent", "a"}));
  // One section from the input and one for each of the two signatures: 1 + 2 = 3.
  EXPECT_EQ(doc.xref_sections().size(), 3u);
}

TEST(SignPdf, RefusesWithTheFacilitysErrors) {
  const SigningPki& p = signing_pki();
  struct Row {
    std::string label;
    // Writes the row's input to the path it is given, which lies in a folder made for that row
    // alone.
    std::function<void(const fs::path&)> make;
    std::string field = "Signature1";
    std::string error_starts;  // "" for any PdfError
  };
  // Holds the source files the rows copy or convert. It is kept apart from the rows' own folders
  // so that it does not disturb their count of entries.
  TempDir shared;
  write_pdf(shared / "plain.pdf", {});
  {
    KeySigner s = rsa_signer();
    sign_file(shared / "plain.pdf", shared / "signed.pdf", s);
  }
  std::string plain = read_file(shared / "plain.pdf");
  // The two encrypted rows differ in the user password. With an empty one the file opens without
  // asking, so the refusal has to name the encryption; with a real one it cannot be opened at all,
  // and any PdfError will do.
  const Row rows[] = {
      {"signed again with the same name",
       [&](const fs::path& f) { fs::copy_file(shared / "signed.pdf", f); }, "Signature1",
       "Signature field with name Signature1 appears to be filled already."},
      {"a text field of that name",
       [](const fs::path& f) {
         PdfSpec s;
         s.fields = {{"Signature1", "/Tx", true, {}}};
         write_pdf(f, s);
       },
       "Signature1", "Field with name Signature1 is not a signature field."},
      {"a terminal field in the dotted path",
       [](const fs::path& f) {
         PdfSpec s;
         s.fields = {{"Name", "/Tx", true, {}}};
         write_pdf(f, s);
       },
       "Name.Sig", "Cannot create the field Name.Sig: Name is not a container of fields."},
      {"an empty part in the name", [&](const fs::path& f) { write_file(f, plain); }, "a..b",
       "Invalid signature field name"},
      {"encrypted",
       [&](const fs::path& f) {
         qpdf_convert(shared / "plain.pdf", f, {"--encrypt", "", "owner", "256", "--"});
       },
       "Signature1", "Cannot sign an encrypted document."},
      {"encrypted with a user password",
       [&](const fs::path& f) {
         qpdf_convert(shared / "plain.pdf", f, {"--encrypt", "user", "owner", "256", "--"});
       },
       "Signature1", ""},
      {"hybrid cross-reference sections",
       [](const fs::path& f) {
         PdfSpec s;
         s.hybrid = true;
         write_pdf(f, s);
       },
       "Signature1", "Attempting to sign document with hybrid cross-reference sections"},
      {"truncated", [&](const fs::path& f) { write_file(f, plain.substr(0, plain.size() / 2)); }, "Signature1", ""},
      {"startxref off by one",
       [&](const fs::path& f) {
         std::string s = plain;
         // The last startxref is the one a reader follows. Its keyword and newline take 10 bytes,
         // so the sum points at the first digit of the offset.
         std::size_t at = s.rfind("startxref\n") + 10;
         // Changes the third digit in place, for example 512 to 513. A 9 becomes 0 so that the
         // byte stays a digit and the file keeps its length.
         s[at + 2] = static_cast<char>(s[at + 2] == '9' ? '0' : s[at + 2] + 1);
         write_file(f, s);
       },
       "Signature1", ""},
      {"not a PDF", [](const fs::path& f) { write_file(f, "just some text\n"); }, "Signature1", ""},
      {"empty file", [](const fs::path& f) { write_file(f, ""); }, "Signature1", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    TempDir dir;
    fs::path in = dir / "in.pdf";
    row.make(in);
    std::string before = read_file(in);
    // A new signer for each row, so the zero expected below counts this row's calls alone.
    KeySigner signer = rsa_signer();
    pdfsig::PdfSignatureSettings s;
    s.field_name = row.field;
    try {
      sign_file(in, dir / "out.pdf", signer, s);
      ADD_FAILURE() << "signed";
    } catch (const pdfsig::SigningError& e) {
      EXPECT_TRUE(std::string(e.what()).starts_with(row.error_starts)) << e.what();
      // Every text starts with an empty prefix, so the line above would pass for a row that
      // expects a PdfError. This check makes a SigningError fail there.
      EXPECT_FALSE(row.error_starts.empty()) << e.what();
    } catch (const pdfsig::PdfError& e) {
      EXPECT_TRUE(row.error_starts.empty()) << e.what();
    }
    // The refusal has to come before the key is used.
    EXPECT_EQ(signer.signatures, 0);
    EXPECT_EQ(read_file(in), before);
    // The single entry is in.pdf. A half-written output or a temporary file would raise the count
    // to 2.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1)
        << "nothing but the input is left in the folder";
  }
  (void)p;
}

// A page tree in which no first page can be found: the error names the
// file and says what is wrong with the tree.
TEST(SignPdf, APageTreeWithoutAPageSaysWhatIsWrong) {
  const std::string plain = make_pdf({});
  // Replaces the first match with text of the same length, so the offsets in the cross-reference
  // table stay true and the planted damage is the only one. The checks inside are EXPECT because
  // ASSERT cannot be used in a function that returns a value.
  auto edited = [&](const std::string& from, const std::string& to) {
    std::string s = plain;
    std::size_t at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    EXPECT_EQ(from.size(), to.size()) << "offsets stay";
    return s.replace(at, from.size(), to);
  };
  struct Row {
    std::string label;
    std::string pdf;
    std::string error;  // after the file's path
  };
  // The two offsets fit together: object 3 starts at 123, and its header "3 0 obj" with the
  // newline takes 8 bytes, so its content starts at 131. In the /Kids row spaces stand in for the
  // brackets, and the reference leads to the page itself, which is why the message speaks of a
  // dictionary.
  const Row rows[] = {
      {"the page object does not parse", edited("3 0 obj\n<< /Type /Page ", "3 0 obj\n(( /Type /Page "),
       " (object 3 0, offset 131): EOF while reading token"},
      {"the page object is not where the table says", edited("3 0 obj\n<< /Type /Page", "3 0 jbo\n<< /Type /Page"),
       " (object 3 0, offset 123): expected n n obj"},
      {"/Kids is no array", edited("/Kids [ 3 0 R ]", "/Kids   3 0 R  "),
       ": no first page to sign: object 2 0 has /Kids that is dictionary, not an array."},
      {"/Pages names a string", edited("/Pages 2 0 R", "/Pages (2 R)"),
       ": no first page to sign: named by /Pages is string, not a page tree."},
      {"no pages at all", edited("/Kids [ 3 0 R ] /Count 1", "/Kids [       ] /Count 0"), ": the document has no pages."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    TempDir dir;
    write_file(dir / "in.pdf", row.pdf);
    KeySigner signer = rsa_signer();
    try {
      sign_file(dir / "in.pdf", dir / "out.pdf", signer);
      ADD_FAILURE() << "signed";
    } catch (const pdfsig::PdfError& e) {
      // The whole text is compared, path included, so a change of wording in the library shows up
      // here.
      EXPECT_EQ(e.what(), (dir / "in.pdf").string() + row.error);
    }
  }
}

// A signer whose signature outgrows the trial's reserve.
class OversizedSigner : public KeySigner {
 public:
  using KeySigner::KeySigner;
  // Neither the data nor the key is used. Only the length of 8192 bytes matters, because the size
  // check is expected to end the run.
  pdfsig::Bytes sign(pdfsig::View) override { return pdfsig::Bytes(8192, 0x55); }
};

TEST(SignPdf, PayloadLargerThanReserved) {
  const SigningPki& p = signing_pki();
  TempDir dir;
  write_pdf(dir / "in.pdf", {});
  OversizedSigner signer(p.rsa.key_pem, p.rsa.der);
  try {
    sign_file(dir / "in.pdf", dir / "out.pdf", signer);
    FAIL() << "signed";
  } catch (const pdfsig::SigningError& e) {
    // Only the start is compared; the sizes that follow are left open.
    EXPECT_TRUE(std::string(e.what()).starts_with("Final ByteRange payload larger than expected: allocated "))
        << e.what();
  }
  EXPECT_FALSE(fs::exists(dir / "out.pdf"));
  // Besides out.pdf, which the line above looks for, this also catches a temporary file under
  // another name.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

// Another program rewriting the document in place, appending an update to
// it or saving a new version under its name while it is signed: the
// signature could cover a mix of two versions, so nothing is written.
TEST(SignPdf, RefusesAnInputThatChangesWhileSigned) {
  class ChangingSigner : public KeySigner {
   public:
    ChangingSigner(std::function<void()> change) : KeySigner(rsa_signer()), change_(std::move(change)) {}
    pdfsig::Bytes sign(pdfsig::View data) override {
      // The change happens inside the signing call, when the data to sign has been handed over but
      // sign_pdf has not returned. The signature itself is still genuine, so the refusal has to
      // come from noticing the change.
      change_();
      return KeySigner::sign(data);
    }

   private:
    std::function<void()> change_;
  };
  struct Row {
    std::string label;
    std::function<void(const fs::path&)> change;
  };
  const Row rows[] = {
      {"one byte rewritten in place",
       [](const fs::path& f) {
         // Opening for both input and output keeps the existing content; output alone would
         // truncate the file. The size stays the same and one byte differs.
         std::fstream io(f, std::ios::binary | std::ios::in | std::ios::out);
         io.seekp(10);
         io.put('%');
       }},
      {"an update appended", [](const fs::path& f) { std::ofstream(f, std::ios::binary | std::ios::app) << "%%EOF\n"; }},
      {"a new version saved under its name",
       [](const fs::path& f) {
         // The new file holds the same bytes, so its content gives nothing away; what changes is
         // which file the name leads to. The rename also removes the .new entry, which keeps the
         // folder at one file.
         write_file(f.string() + ".new", read_file(f));
         fs::rename(f.string() + ".new", f);
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    TempDir dir;
    write_pdf(dir / "in.pdf", {});
    ChangingSigner signer([&] { row.change(dir / "in.pdf"); });
    try {
      sign_file(dir / "in.pdf", dir / "out.pdf", signer);
      ADD_FAILURE() << "signed";
    } catch (const pdfsig::SigningError& e) {
      EXPECT_STREQ(e.what(), "The input file changed while it was being signed.");
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1)
        << "nothing but the input is left in the folder";
  }
}

// Read once and compared at the end: the document is parsed, written and
// signed from its copy in the output, and compared with the input byte for
// byte before anything is committed. A change through a shared mapping,
// which leaves the file's times as they were, is seen as well as any other.
TEST(SignPdf, AnInputChangedAfterItWasReadIsSeenByItsContent) {
  class HookSigner : public KeySigner {
   public:
    explicit HookSigner(std::function<void()> hook) : KeySigner(rsa_signer()), hook_(std::move(hook)) {}
    pdfsig::Bytes sign(pdfsig::View data) override {
      if (hook_) hook_();
      return KeySigner::sign(data);
    }

   private:
    std::function<void()> hook_;
  };
  // The unchanged run is the control: it shows that an open shared mapping alone does not cause a
  // refusal.
  for (bool change : {false, true}) {
    SCOPED_TRACE(change ? "changed through the mapping" : "not changed");
    TempDir dir;
    write_pdf(dir / "in.pdf", {});
    const std::string original = read_file(dir / "in.pdf");
    SharedMapping editor(dir / "in.pdf");
    struct stat before {};
    // Taken after the mapping is opened, so the times compared at the end span the signing and the
    // edit.
    ASSERT_EQ(stat((dir / "in.pdf").c_str(), &before), 0);
    HookSigner signer([&] {
      if (change) editor.flip(20);
    });
    try {
      // Passes the input file itself to sign_pdf, where sign_file goes through a parsed Document.
      pdfsig::InputFile input(dir / "in.pdf");
      pdfsig::OutputFile out(dir / "out.pdf");
      pdfsig::sign_pdf(input, signer, {}, out);
      out.commit();
      EXPECT_FALSE(change) << "signed";
      std::string signed_pdf = read_file(dir / "out.pdf");
      // Signing appends, so the output has to begin with every byte of the input.
      EXPECT_EQ(signed_pdf.substr(0, original.size()), original);
      expect_valid_signature(dir / "in.pdf", dir / "out.pdf");
    } catch (const pdfsig::SigningError& e) {
      EXPECT_TRUE(change);
      EXPECT_STREQ(e.what(), "The input file changed while it was being signed.");
      EXPECT_FALSE(fs::exists(dir / "out.pdf"));
    }
    struct stat after {};
    ASSERT_EQ(stat((dir / "in.pdf").c_str(), &after), 0);
    // Checks the premise of the test: with equal times before and after, the refusal cannot have
    // come from the modification time.
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec) << "the times tell nothing";
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  }
}

}  // namespace
