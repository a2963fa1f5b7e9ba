// The Validate page in the real window, end to end: files signed by our
// signing facility with certificates of a private test PKI, validated from
// the page; the content of a .p7m opened through an opener put in place of
// the desktop's and saved through a chooser put in place of the dialog.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>

#include "pdfsig/pdfsig.h"
#include "quervel/i18n.h"
#include "quervel/signer.h"
#include "quervel/signer/pdf_layer.h"
#include "quervel/signer/trust.h"
#include "quervel/ui/dialog.h"
#include "support/env.h"
#include "support/key_signer.h"
#include "support/pdfs.h"
#include "support/pki.h"
#include "support/temp_dir.h"
#include "tab_pages.h"

namespace {

using namespace testing_support;
namespace fs = std::filesystem;
namespace qs = quervel::signer;
using quervel::ui::CTkMessageDialog;
using quervel::ui::FileChooser;
using quervel::ui::FilterSpec;

// Uses lstat, so a symbolic link would report its own mode and not its target's. The mask 07777
// drops the file type and keeps the permission, setuid, setgid and sticky bits, so results compare
// directly with values such as 0600. When lstat fails the expectation is recorded and the zeroed
// struct gives 0.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Keys, certificates and signed files are costly to make, so they are built once for the suite and
// shared by its tests through static pointers, while SetUp gives each test a fresh window. Tests
// must leave the shared inputs as they are; what they save goes under other names, such as
// saved.pdf and setup.bin.
class ValidatePage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    TestPki pki(dir_->path() / "pki");
    CertOptions ro;
    // The root's CN and O come back in the report of a file signed below it, as the "CA" and
    // "Organization" lines.
    ro.subject = "/C=IT/O=Quervel Test CA/CN=Quervel Test Root";
    ro.key_type = KeyType::EC_P256;
    Issued root = pki.make_root("root", ro);
    CertOptions so;
    // The subject feeds the report's head: the name gives the "Signer" line and serialNumber the
    // "Tax ID" line. Changing a part here means changing the expected lines in
    // ReportsOurOwnSignatures.
    so.subject = "/C=IT/O=Test Org/CN=Mario Rossi/serialNumber=TINIT-RSSMRA80A01H501U/GN=Mario/SN=Rossi";
    so.key_type = KeyType::EC_P256;
    so.key_usage = {"digitalSignature", "nonRepudiation"};
    // These statements stand behind the line "Qualified eIDAS signature (eSignature) [SSCD/QSCD]"
    // that ReportsOurOwnSignatures expects. The second certificate below is issued without them.
    so.qc_statements = {{"0.4.0.1862.1.1", {}}, {"0.4.0.1862.1.4", {}}, {"0.4.0.1862.1.6", {"0.4.0.1862.1.6.1"}}};
    Issued signer = pki.issue(root, "signer", so);
    // A name made to forge a line of the report and to turn the text around.
    CertOptions eo;
    // The newline would start a line reading "Trusted: True", and U+202E switches the following
    // text to right-to-left. ACraftedSignerNameStaysOnItsLine expects both as visible escapes.
    eo.subject = "/C=IT/CN=Eve\nTrusted: True\u202Eeurt";
    eo.key_type = KeyType::EC_P256;
    eo.key_usage = {"digitalSignature"};
    Issued eve = pki.issue(root, "eve", eo);
    // SetUp hands this path over as the system CA bundle, which is what makes signatures of this
    // private PKI come out as trusted.
    root_pem_ = new fs::path(root.cert_pem);

    const fs::path& d = dir_->path();
    write_pdf(d / "in.pdf", {});
    write_file(d / "doc.pdf", "%PDF-1.4 the content\n");
    // Both the .exe name and the leading "MZ" mark this content as a program, so the page must
    // refuse to open it once it is unwrapped.
    write_file(d / "setup.exe", "MZ\x90 pretend program");
    sign_pdf(d / "in.pdf", d / "signed.pdf", signer);
    sign_p7m(d / "doc.pdf", d / "doc.pdf.p7m", signer);
    // The input is the envelope written by the previous call, so the result has two layers and the
    // order of these calls matters. The capital P7M also checks that the extension is matched
    // without regard to case.
    sign_p7m(d / "doc.pdf.p7m", d / "doc.pdf.p7m.P7M", signer);
    sign_p7m(d / "doc.pdf", d / "eve.p7m", eve);
    sign_p7m(d / "setup.exe", d / "setup.exe.p7m", signer);
    // The same file changed after signing, at the same length.
    std::string changed = read_file(d / "signed.pdf");
    // "Test Producer" becomes "Best Producer": one byte differs, so offsets and length in the PDF
    // still hold and what fails is the digest over the signed bytes, not the parsing.
    std::size_t at = changed.find("Test Producer");
    changed[at] = 'B';
    write_file(d / "changed.pdf", changed);
    write_pdf(d / "unsigned.pdf", {});
    write_file(d / "notes.txt", "plain text");
    write_file(d / "broken.pdf", "not a PDF at all");
    write_file(d / "plain.p7m", "not an envelope");
  }
  static void TearDownTestSuite() {
    delete root_pem_;
    delete dir_;
  }
  // The commit comes after signing has returned, so an exception from the signer skips it and
  // fails the suite's setup instead of letting tests run on a half-made file.
  static void sign_pdf(const fs::path& in, const fs::path& out, const Issued& cert) {
    KeySigner signer(cert.key_pem, cert.der);
    pdfsig::Document doc(in);
    pdfsig::OutputFile o(out);
    pdfsig::sign_pdf(doc, signer, {}, o);
    o.commit();
  }
  static void sign_p7m(const fs::path& in, const fs::path& out, const Issued& cert) {
    KeySigner signer(cert.key_pem, cert.der);
    pdfsig::InputFile i(in);
    pdfsig::OutputFile o(out);
    pdfsig::sign_p7m(i, signer, false, std::time(nullptr), o);
    o.commit();
  }
  static fs::path path(const std::string& name) { return dir_->path() / name; }

  void SetUp() override {
    QUERVEL_REQUIRE_DISPLAY();
    // The bundle path is a process-wide setting, so the old value is kept for TearDown. The test
    // root is put in place before the window is built and before a validation can read it.
    saved_bundle_ = qs::system_ca_bundle_path();
    qs::set_system_ca_bundle_for_testing(*root_pem_);
    t = std::make_unique<AppUnderTest>();
    // Pages are chosen by their visible label, which depends on the language; the Italian test has
    // to use "Verifica" for the same page.
    t->app->tabview->set("Validate");
    pump(in());
  }
  // The window goes first, while the settings it ran with still stand. Tests may have destroyed it
  // already, and resetting an empty pointer does nothing. The translator is reset because one test
  // switches the program to Italian, which would otherwise leak into the next test.
  void TearDown() override {
    t.reset();
    qs::set_system_ca_bundle_for_testing(saved_bundle_);
    quervel::reset_translator_for_testing();
  }
  // Looks the interpreter up through t at each call, so the helpers keep working after a test has
  // replaced the window. They must not be called while t is empty.
  tk::Interp& in() { return t->in(); }
  quervel::ui::ValidateTab& tab() { return t->app->validate_tab(); }
  // Types the path and presses Validate; the report's lines once it is shown.
  std::vector<std::string> validate(const std::string& text) {
    Page page(*t, "Validate");
    page.type_into(*page.entries().at(0), text);
    page.button("Validate")->invoke();
    // The press only starts the validation, and its outcome arrives through the event loop, so the
    // loop is pumped until the run ends or the time limit passes. This is an EXPECT because the
    // ASSERT macros can't be used in a function that returns a value.
    EXPECT_TRUE(pump_until(
        in(), [&] { return !tab().running(); }, 60000));
    return lines_of(tab().report_text());
  }
  // The open and save buttons carry icons and no text, which is how they are told from the
  // Validate button. The loop is pumped first so that pending layout changes reach is_mapped. The
  // answer is true for exactly two mapped buttons; one alone counts as not shown.
  bool buttons_shown(const std::string& page = "Validate") {
    pump(in());
    auto buttons = find_all<ctk::CTkButton>(*Page(*t, page).frame);
    int shown = 0;
    for (auto& b : buttons) {
      if (b->text().empty() && b->is_mapped()) ++shown;
    }
    return shown == 2;
  }
  // Gives the dialogs open at the moment of the call, filtered by title. Tests close a dialog
  // before causing the next one, so that a count of 1 means a new dialog and not one left over.
  std::vector<std::shared_ptr<CTkMessageDialog>> extract_dialogs() {
    std::vector<std::shared_ptr<CTkMessageDialog>> out;
    for (auto& d : open_dialogs<CTkMessageDialog>(*t->app)) {
      if (d->title() == "Extract") out.push_back(d);
    }
    return out;
  }

  // Plain pointers tie the folder's life to SetUpTestSuite and TearDownTestSuite, not to the
  // program's static destruction.
  static inline TempDir* dir_ = nullptr;
  static inline fs::path* root_pem_ = nullptr;
  fs::path saved_bundle_;
  std::unique_ptr<AppUnderTest> t;
};

TEST_F(ValidatePage, ReportsOurOwnSignatures) {
  save_shot(in(), "validate-tab-empty");
  // The spaces around the path check that the page trims what was typed before it looks for the
  // file.
  std::vector<std::string> pdf = validate("  " + path("signed.pdf").string() + " ");
  // Stops the test on a short report, before the fixed indexes below would read past the end of
  // the vector.
  ASSERT_GE(pdf.size(), 8u);
  EXPECT_EQ(pdf[0], "\u2500\u2500 Signature1 \u2500\u2500");
  EXPECT_EQ(pdf[1], "  Signer: Mario Rossi");
  EXPECT_EQ(pdf[2], "  Tax ID: TINIT-RSSMRA80A01H501U");
  EXPECT_EQ(pdf[3], "  CA: Quervel Test Root");
  EXPECT_EQ(pdf[4], "  Organization: Quervel Test CA");
  EXPECT_EQ(pdf[5], "  Qualified eIDAS signature (eSignature) [SSCD/QSCD]");
  // Found by search and not by index, since optional lines, such as the signing time, can stand
  // between the head of the block and its flags.
  EXPECT_NE(std::find(pdf.begin(), pdf.end(), "  Intact: True  Valid: True  Trusted: True"), pdf.end());
  EXPECT_NE(std::find(pdf.begin(), pdf.end(), "  Coverage: ENTIRE_FILE"), pdf.end());
  // A signature's block closes with an empty line and the verdict follows the last block, so the
  // empty line is next to last.
  EXPECT_EQ(pdf[pdf.size() - 2], "");
  EXPECT_EQ(pdf.back(), "All signatures are valid.");
  save_shot(in(), "validate-tab-report");

  // Signed twice: the outer signer first, then the inner one with its layer.
  std::vector<std::string> p7m = validate(path("doc.pdf.p7m.P7M").string());
  EXPECT_EQ(p7m.front(), "\u2500\u2500 Mario Rossi \u2500\u2500");
  EXPECT_NE(std::find(p7m.begin(), p7m.end(), "\u2500\u2500 [2] Mario Rossi \u2500\u2500"), p7m.end());
  // One flags line per layer: a count of 2 shows that the inner signature was validated too and
  // not merely listed.
  EXPECT_EQ(std::count(p7m.begin(), p7m.end(), "  Intact: True  Valid: True  Trusted: True"), 2);
  EXPECT_EQ(p7m.back(), "All signatures are valid.");
  EXPECT_TRUE(buttons_shown());
  ctk::set_appearance_mode("dark");
  pump(in());
  save_shot(in(), "validate-tab-report-dark");
  // The appearance mode is set for the whole toolkit and not for one window, so it is put back
  // before later tests take their shots.
  ctk::set_appearance_mode("light");
}

TEST_F(ValidatePage, FailuresAreOneLineOrAFailedVerdict) {
  std::vector<std::string> changed = validate(path("changed.pdf").string());
  ASSERT_EQ(changed.size(), 11u);
  // rfind with position 0 is a test for a prefix. It pins "Intact: False" and leaves the Valid and
  // Trusted values after it open.
  EXPECT_EQ(changed[6].rfind("  Intact: False  ", 0), 0u) << changed[6];
  EXPECT_EQ(changed.back(), "Validation failed.");
  struct Case {
    std::string text;
    // Empty means that the wording is not fixed: the loop then asks for a single line that
    // mentions P7M.
    std::vector<std::string> lines;
  } cases[] = {
      {path("unsigned.pdf").string(), {"No signatures found in the PDF."}},
      {path("notes.txt").string(), {"Error: unsupported file type. Use PDF or P7M files."}},
      {path("missing.pdf").string(), {"Error: file does not exist."}},
      {dir_->path().string(), {"Error: file does not exist."}},
      {"   ", {"Error: no file selected."}},
      {path("plain.p7m").string(), {}},
  };
  // The cases share one window, so each also shows that the page recovers from the failure before
  // it. The folder case is an existing path that still counts as missing, because a file is
  // required.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<std::string> lines = validate(c.text);
    if (c.lines.empty()) {
      // A file that is no envelope: one line, no verdict.
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_NE(lines[0].find("P7M"), std::string::npos) << lines[0];
    } else {
      EXPECT_EQ(lines, c.lines);
    }
    // The button must come back after input that is turned down at once as well as after a run
    // that failed.
    EXPECT_TRUE(Page(*t, "Validate").button("Validate")->enabled());
  }
  // A file that is no PDF is told in words, not in the reader's.
  EXPECT_EQ(validate(path("broken.pdf").string()),
            std::vector<std::string>{"Error: \"broken.pdf\" is not a PDF that can be validated: it is not a PDF "
                                     "document. Check that this is the signed file."});
}

// The PDF layer is a module opened at the first validation: without it the
// window starts as ever and the validation says what is missing.
TEST_F(ValidatePage, WithoutThePdfModuleTheWindowStartsAndValidationSaysSo) {
  const fs::path module = qs::pdf_module_path();
  const fs::path missing = dir_->path() / "lib" / "quervel-pdf.so";
  // The window made by SetUp is dropped so that the one under test starts with the module path
  // already pointing at a file that does not exist.
  t.reset();
  qs::set_pdf_module_path_for_testing(missing);
  std::vector<std::string> lines;
  // The module path is shared by the whole process. It has to be restored even when building the
  // window or validating throws, or the tests that follow would fail for want of the module.
  try {
    t = std::make_unique<AppUnderTest>();
    t->app->tabview->set("Validate");
    lines = validate(path("signed.pdf").string());
  } catch (...) {
    qs::set_pdf_module_path_for_testing(module);
    throw;
  }
  // Restored before the expectations, because the last one validates again in the same window: a
  // failed load must not be remembered.
  qs::set_pdf_module_path_for_testing(module);
  EXPECT_EQ(lines, std::vector<std::string>{"Error: Cannot sign, validate or extract: the program's PDF module " +
                                            missing.string() + " is missing or damaged. Reinstall the program."});
  // With the module back the same window validates.
  EXPECT_EQ(validate(path("signed.pdf").string()).back(), "All signatures are valid.");
}

TEST_F(ValidatePage, AReportStandsOnlyBesideTheFileItIsAbout) {
  Page page(*t, "Validate");
  auto entry = page.entries().at(0);
  const std::string signed_pdf = path("signed.pdf").string();
  FileChooser chooser;
  chooser.open_file = [&](const FilterSpec&) {
    return std::optional<std::vector<std::string>>(std::vector<std::string>{path("doc.pdf.p7m").string()});
  };
  // An empty optional stands for a dialog the user cancelled.
  chooser.save_file = [](const FilterSpec&) { return std::optional<std::string>(); };
  tab().set_file_chooser(chooser);
  // Every way the field changes takes the report away.
  struct Change {
    const char* how;
    std::function<void()> make;
  } changes[] = {
      {"a key typed", [&] { type_keys(in(), entry->inner(), "x"); }},
      {"a file chosen", [&] { tab().browse_validate_file(); }},
      {"a preload", [&] { tab().preload(signed_pdf); }},
      {"the field emptied", [&] { entry->delete_text("0", "end"); }},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.how);
    // Each round needs a real report on the page first; without this check an empty report
    // afterwards would prove nothing.
    ASSERT_EQ(validate(signed_pdf).back(), "All signatures are valid.");
    c.make();
    pump(in());
    EXPECT_EQ(tab().report_text(), "");
  }

  // A run whose field changed before its outcome came shows nothing; one
  // whose field names its file again shows its report.
  struct Run {
    const char* how;
    std::vector<std::string> typed;  // after the press, in this order
    bool shown;
  } runs[] = {
      {"another file", {path("changed.pdf").string()}, false},
      {"another file, then its own again", {path("changed.pdf").string(), signed_pdf}, true},
  };
  for (const auto& r : runs) {
    SCOPED_TRACE(r.how);
    page.type_into(*entry, signed_pdf);
    page.button("Validate")->invoke();
    // The outcome reaches the page only through its event loop, pumped below.
    for (const auto& text : r.typed) page.type_into(*entry, text);
    // The run has been started but its outcome has not been delivered, so the page must still be
    // blank, whichever texts were typed meanwhile.
    EXPECT_EQ(tab().report_text(), "");
    ASSERT_TRUE(pump_until(
        in(), [&] { return !tab().running(); }, 60000));
    // What counts is the field's text when the outcome arrives, not whether it was edited. Pressed
    // on signed.pdf and left at changed.pdf, the outcome is dropped; typed back to signed.pdf, it
    // is shown.
    std::vector<std::string> lines = lines_of(tab().report_text());
    if (r.shown) {
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ(lines.back(), "All signatures are valid.");
    } else {
      EXPECT_TRUE(lines.empty()) << tab().report_text();
    }
    // A dropped outcome still ends the run, so the button must be usable again in both cases.
    EXPECT_TRUE(page.button("Validate")->enabled());
  }
}

TEST_F(ValidatePage, ACraftedSignerNameStaysOnItsLine) {
  std::vector<std::string> lines = validate(path("eve.p7m").string());
  const std::string eve = "Eve\\u000ATrusted: True\\u202Eeurt";
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "\u2500\u2500 " + eve + " \u2500\u2500");
  EXPECT_EQ(lines[1], "  Signer: " + eve);
  for (const auto& l : lines) {
    EXPECT_NE(l, "Trusted: True");
    EXPECT_EQ(l.find("\u202E"), std::string::npos) << l;
  }
  // The box holds exactly the lines written.
  EXPECT_EQ(tab().report_text().find("\nTrusted: True"), std::string::npos);
}

TEST_F(ValidatePage, TheContentOfAP7mIsOpenedPrivatelyAndSavedWhole) {
  Page page(*t, "Validate");
  auto entry = page.entries().at(0);
  page.type_into(*entry, path("doc.pdf").string());
  EXPECT_FALSE(buttons_shown());
  // Spaces around the path and the capital extension must not hide the buttons, just as they don't
  // hinder a validation.
  page.type_into(*entry, " " + path("doc.pdf.p7m.P7M").string() + " ");
  EXPECT_TRUE(buttons_shown());
  save_shot(in(), "validate-tab-p7m");
  auto icons = find_all<ctk::CTkButton>(*page.frame);
  std::shared_ptr<ctk::CTkButton> open, save;
  // The two icon buttons are told apart by their order alone: the first without text is open, the
  // second is save. Swapping them on the page would swap them here.
  for (auto& b : icons) {
    if (!b->text().empty()) continue;
    (open ? save : open) = b;
  }
  ASSERT_TRUE(open && save);

  std::vector<fs::path> opened;
  tab().set_opener([&](const fs::path& f) { opened.push_back(f); });
  // The chooser's lambda captures this by reference, so assigning to it later changes the answer
  // of the next save dialog, and resetting it makes that dialog a cancelled one.
  std::optional<std::string> save_to = (dir_->path() / "saved.pdf").string();
  std::vector<FilterSpec> asked;
  FileChooser chooser;
  chooser.open_file = [](const FilterSpec&) { return std::optional<std::vector<std::string>>(); };
  chooser.save_file = [&](const FilterSpec& f) {
    asked.push_back(f);
    return save_to;
  };
  tab().set_file_chooser(chooser);

  // Open twice: two private copies, each named by the envelope's own name.
  open->invoke();
  open->invoke();
  ASSERT_EQ(opened.size(), 2u);
  // From doc.pdf.p7m.P7M both extensions are taken off, giving doc.pdf. The copy lies in a folder
  // of its own inside the tab's private one, which is why the parent of its parent is compared,
  // and neither folder nor file is open to other users.
  for (const auto& f : opened) {
    EXPECT_EQ(f.filename(), "doc.pdf");
    EXPECT_EQ(f.parent_path().parent_path(), tab().extract_tmpdir());
    EXPECT_EQ(mode_of(f), 0600u);
    EXPECT_EQ(mode_of(f.parent_path()), 0700u);
    EXPECT_EQ(read_file(f), read_file(path("doc.pdf")));
  }
  EXPECT_NE(opened[0], opened[1]);
  EXPECT_EQ(mode_of(tab().extract_tmpdir()), 0700u);

  // The chosen target already exists, so this checks that saving replaces the old content.
  write_file(dir_->path() / "saved.pdf", "an older file");
  save->invoke();
  EXPECT_EQ(read_file(dir_->path() / "saved.pdf"), read_file(path("doc.pdf")));
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], (FilterSpec{{"PDF files", "*.pdf"}, {"All files", "*.*"}}));
  // A cancelled dialog writes nothing.
  save_to.reset();
  save->invoke();
  EXPECT_TRUE(extract_dialogs().empty());

  // Content that would run code is not opened; it can still be saved.
  page.type_into(*entry, path("setup.exe.p7m").string());
  // Emptied so that the check below sees just what this press opens.
  opened.clear();
  open->invoke();
  EXPECT_TRUE(opened.empty());
  auto refused = extract_dialogs();
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0]->message_label->text(),
            "\"setup.exe\" could run programs when it is opened, so Quervel does not open it. "
            "You can save it instead.");
  save_shot(in(), "validate-tab-refused-content");
  refused[0]->close_btn->invoke();
  // The name picked in the dialog is used as given, although its extension differs from the
  // content's. The filter asserted below still follows the content's own name, setup.exe.
  save_to = (dir_->path() / "setup.bin").string();
  save->invoke();
  EXPECT_EQ(read_file(dir_->path() / "setup.bin"), read_file(path("setup.exe")));
  EXPECT_EQ(asked.back(), (FilterSpec{{"EXE files", "*.exe"}, {"All files", "*.*"}}));

  // A file that does not unwrap: the "Extract" dialog with the decoder's
  // text, and the chosen file as it was.
  page.type_into(*entry, path("plain.p7m").string());
  // The target holds good content from the earlier save, so a failed unwrap must be noticed before
  // the file is touched.
  save_to = (dir_->path() / "saved.pdf").string();
  save->invoke();
  auto failed = extract_dialogs();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]->message_label->text().rfind("Failed to parse P7M (layer 1): ", 0), 0u)
      << failed[0]->message_label->text();
  failed[0]->close_btn->invoke();
  EXPECT_EQ(read_file(dir_->path() / "saved.pdf"), read_file(path("doc.pdf")));
  open->invoke();
  failed = extract_dialogs();
  ASSERT_EQ(failed.size(), 1u);
  failed[0]->close_btn->invoke();
  // A file that is gone: nothing at all.
  page.type_into(*entry, path("gone.p7m").string());
  open->invoke();
  save->invoke();
  EXPECT_TRUE(extract_dialogs().empty());
  // Writing fails: the user is told in an "Extract" dialog.
  page.type_into(*entry, path("doc.pdf.p7m").string());
  // The parent folder does not exist, so it is the writing that fails and not the unwrapping; the
  // message has to carry the path for the user to see why.
  save_to = (dir_->path() / "no such folder" / "x.pdf").string();
  save->invoke();
  failed = extract_dialogs();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0]->message_label->text().find("no such folder"), std::string::npos);
  failed[0]->close_btn->invoke();
  // No opener to start: the user is told what to do instead.
  tab().set_opener([](const fs::path&) { throw std::runtime_error("cannot start xdg-open: No such file"); });
  open->invoke();
  failed = extract_dialogs();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]->message_label->text(), "No application can open \"doc.pdf\" here. Save the content instead.");
}

// No opener is set here, so the page's own one runs and looks for xdg-open on PATH, which each
// case replaces.
TEST_F(ValidatePage, TheDesktopsRefusalToOpenIsTold) {
  Page page(*t, "Validate");
  page.type_into(*page.entries().at(0), path("doc.pdf.p7m").string());
  std::shared_ptr<ctk::CTkButton> open;
  for (auto& b : find_all<ctk::CTkButton>(*page.frame)) {
    if (b->text().empty() && !open) open = b;
  }
  struct Case {
    const char* desktop;
    const char* opener;  // the script standing in for xdg-open; none: there is none
    std::string told;
  } cases[] = {
      {"an opener that finds no application (exit status 3)", "#!/bin/sh\nexit 3\n",
       "No application could open \"doc.pdf\"."},
      {"no opener at all", nullptr, "No application can open \"doc.pdf\" here. Save the content instead."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.desktop);
    // Declared before the PATH override, so it is destroyed after it: PATH is back to normal
    // before the folder goes. In the case without a script the folder stays empty and the lookup
    // finds nothing.
    TempDir bin;
    if (c.opener) {
      write_file(bin / "xdg-open", c.opener);
      fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    }
    ScopedEnv env("PATH", bin.path().string());
    open->invoke();
    // An opener that starts and then fails is known by its exit status, which comes after the
    // press has returned, so the dialog is awaited. The two cases have different texts because one
    // opener ran and the other could not be started.
    ASSERT_TRUE(pump_until(
        in(), [&] { return !extract_dialogs().empty(); }, 10000));
    EXPECT_EQ(extract_dialogs().at(0)->message_label->text(), c.told);
    extract_dialogs().at(0)->close_btn->invoke();
    // Lets the closing take effect, so the next round does not find this round's dialog and pass
    // on it.
    pump(in());
  }
}

TEST_F(ValidatePage, EachWindowRemovesItsOwnFolderOnly) {
  // A second window in the same process shows that the folders are separate: closing one must
  // leave the other's copies in place.
  auto other = std::make_unique<AppUnderTest>();
  fs::path mine = tab().extract_tmpdir();
  fs::path theirs = other->app->validate_tab().extract_tmpdir();
  ASSERT_NE(mine, theirs);
  EXPECT_TRUE(fs::is_directory(mine));
  // Closing while a validation runs: nothing breaks, the folder goes.
  Page page(*t, "Validate");
  page.type_into(*page.entries().at(0), path("signed.pdf").string());
  page.button("Validate")->invoke();
  // The validation was started just above and its outcome has not been pumped, so the window is
  // closed and destroyed with a run still pending.
  t->app->on_close();
  t.reset();
  EXPECT_FALSE(fs::exists(mine));
  EXPECT_TRUE(fs::is_directory(theirs));
  other.reset();
  EXPECT_FALSE(fs::exists(theirs));
}

TEST_F(ValidatePage, InItalianAndPreloaded) {
  // The window from SetUp was built in English. It is dropped and the locale set before the new
  // one is made, so that its labels are created in Italian.
  t.reset();
  quervel::setup_locale("it");
  std::string file = path("doc.pdf.p7m").string();
  std::vector<std::string> words = {"quervel", "-v", file};
  std::vector<char*> argv;
  // The argument pointers lead into the strings of words, so that vector must stay alive and
  // unchanged while parse_args reads them.
  for (auto& w : words) argv.push_back(w.data());
  t = std::make_unique<AppUnderTest>(quervel::parse_args(static_cast<int>(argv.size()), argv.data()));
  pump(in());
  // The preload fills the entry and shows the buttons; it starts nothing.
  EXPECT_EQ(t->app->tabview->get(), "Verifica");
  EXPECT_EQ(tab().validate_input_var().get(), file);
  EXPECT_TRUE(buttons_shown("Verifica"));
  EXPECT_EQ(tab().report_text(), "");
  Page page(*t, "Verifica");
  page.button("Verifica")->invoke();
  ASSERT_TRUE(pump_until(
      in(), [&] { return !tab().running(); }, 60000));
  std::vector<std::string> lines = lines_of(tab().report_text());
  EXPECT_EQ(lines.back(), "Tutte le firme sono valide.");
  // The labels are translated while the values stay "True", so a search for the flags in another
  // language must keep that word.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "  Integro: True  Valido: True  Attendibile: True"), lines.end());
  save_shot(in(), "validate-tab-italian");
}

}  // namespace
