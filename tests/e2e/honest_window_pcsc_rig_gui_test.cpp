// What the window shows stays true as a person changes things: a report
// leaves with the file it is about, Sign is off once its card has gone (and
// the card's token is gone for the module too), a file that is no PDF is
// refused before the card is asked for the PIN, and a window closed while
// the card never finishes is a program that has ended.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "pdfsig/pdfsig.h"
#include "support/e2e.h"
#include "support/key_signer.h"
#include "support/pdfs.h"
#include "support/temp_dir.h"

namespace {

using testing_support::DemoRig;
using testing_support::read_file;
using testing_support::write_file;
using testing_support::e2e::E2eCardTest;
using testing_support::e2e::E2eTest;
using testing_support::e2e::Program;
using testing_support::e2e::Widget;

constexpr const char* kGone = "Token disconnected. Reconnect to continue.";

// The lower of the widgets showing `text`: a page's own button below the
// tab of the same name.
Widget lower(Program& app, const std::string& text) {
  app.wait_for(text);
  auto all = app.find_all(text);
  Widget low = all.front();
  for (const auto& w : all) {
    if (w.y > low.y) low = w;
  }
  return low;
}

// The text of the page's status or report box (the one text box shown).
std::string box_text(Program& app) {
  for (const auto& w : app.widgets()) {
    if (w.kind == "Text") return w.text;
  }
  return {};
}

// Types `text` into the entry beside `caption`, given the focus by a click.
void type_beside(Program& app, const std::string& caption, const std::string& text) {
  const Widget entry = app.beside(caption);
  app.click(entry);
  app.wait_until([&](const std::vector<Widget>&) { return app.focused() == entry.path; },
                 "the focus in the entry beside \"" + caption + "\"");
  app.type(text);
  // An entry shows what was typed, a PIN's its mask: one character a digit.
  app.wait_until(
      [&](const std::vector<Widget>& seen) {
        for (const auto& w : seen) {
          if (w.path != entry.path) continue;
          std::size_t shown = 0;
          for (unsigned char c : w.text) shown += (c & 0xC0) != 0x80;
          return w.text == text || (caption == "PIN:" && shown == text.size());
        }
        return false;
      },
      "\"" + text + "\" typed beside \"" + caption + "\"");
}

// A PDF signed with the demo's certificate, which the program's copy trusts.
void write_signed_pdf(const DemoRig& rig, const std::filesystem::path& path) {
  const std::filesystem::path plain = path.string() + ".plain";
  testing_support::write_pdf(plain, {});
  testing_support::KeySigner signer(rig.signer().key_pem, rig.signer().der);
  pdfsig::Document doc(plain);
  pdfsig::OutputFile out(path);
  pdfsig::sign_pdf(doc, signer, {}, out);
  out.commit();
}

TEST_F(E2eTest, AReportLeavesWithTheFileItIsAbout) {
  write_signed_pdf(rig(), files() / "signed.pdf");
  write_file(files() / "letter.pdf", "Dear Sir,\nplease find attached...\n");
  Program& app = start({}, {{"PCSCLITE_CSOCK_NAME", (files() / "no-pcscd.comm").string()}});
  app.click("Validate");
  auto validate = [&](const std::string& file) {
    app.click("Browse");
    app.choose_file(file);
    app.click(lower(app, "Validate"));
  };
  auto report_gone = [&](const std::string& how) {
    app.wait_until([&](const std::vector<Widget>&) { return box_text(app).empty(); }, "the report gone " + how);
  };
  validate("signed.pdf");
  app.wait_for_containing("All signatures are valid.");
  app.shot("report-of-its-file");

  // One key typed into the field: the verdict no longer stands beside it.
  const Widget field = app.beside("Signed file:");
  app.click(field);
  app.key("End");
  app.type("x");
  report_gone("after a key");
  app.shot("report-gone-after-a-key");

  // Another file chosen in the dialog takes the report away too; that file,
  // no PDF, is told in words.
  validate("signed.pdf");
  app.wait_for_containing("All signatures are valid.");
  app.click("Browse");
  app.choose_file("letter.pdf");
  report_gone("after choosing another file");
  app.click(lower(app, "Validate"));
  app.wait_for_containing(
      "Error: \"letter.pdf\" is not a PDF that can be validated: it is not a PDF document. Check that this is the "
      "signed file.");
  EXPECT_EQ(app.close(), 0);
}

class E2eHonestSign : public E2eCardTest {
 protected:
  // The card in, its certificate chosen with its row's Sign button, and
  // the Sign tab's fields typed: the type picked in the drop-down.
  void prepare(Program& app, const std::string& type, const std::string& input, const std::string& output,
               const std::string& pin) {
    rig().insert();
    app.wait_for(DemoRig::kSignerName);
    app.click(lower(app, "Sign"));
    app.wait_for("Signature type:");
    const Widget combo = app.beside("Signature type:", "Label");
    if (combo.text != type) {
      app.click(combo);
      app.click(type);
      app.wait_for(type == "PAdES" ? "Embedded signature in PDF" : "Signature envelope (.p7m)");
    }
    type_beside(app, "Input file:", input);
    type_beside(app, "Output file:", output);
    type_beside(app, "PIN:", pin);
  }
};

TEST_F(E2eHonestSign, SignIsOffOnceItsCardHasGone) {
  write_file(files() / "note.txt", "nota\n");
  Program& app = start();
  prepare(app, "CAdES", "note.txt", "note.txt.p7m", DemoRig::kPin);
  app.click(lower(app, "Sign"));
  app.wait_for_containing("Done.");
  // The card's own "Done." can come before the file is in place.
  app.wait_until([&](const std::vector<Widget>&) { return std::filesystem::exists(files() / "note.txt.p7m"); },
                 "the envelope in place");

  // Again, over the output just written: while the question is open the
  // card is taken out, then the answer is OK.
  const std::string signed_once = read_file(files() / "note.txt.p7m");
  app.click(lower(app, "Sign"));
  const auto question = app.wait_for_window("Overwrite file");
  rig().remove();
  app.wait_for(kGone);
  const auto ok = app.find("OK", question.path);
  ASSERT_TRUE(ok.has_value());
  app.click(*ok);
  app.wait_for_containing("Error: ");
  // The module lost the token with the card: nothing was signed.
  EXPECT_EQ(read_file(files() / "note.txt.p7m"), signed_once);
  app.wait_for(kGone);
  app.shot("sign-off-after-a-run-without-its-card");

  // Pressed now, Sign does nothing: no question, the status as it was.
  const std::string status = box_text(app);
  app.click(lower(app, "Sign"));
  EXPECT_EQ(box_text(app), status);
  EXPECT_EQ(app.windows().size(), 1u);

  // The card back: Sign again, and it signs.
  rig().insert();
  app.wait_gone(kGone);
  app.click(lower(app, "Sign"));
  const auto again = app.wait_for_window("Overwrite file");
  app.click(*app.find("OK", again.path));
  // The box may still hold the first run's "Done.": the new file is the sign.
  app.wait_until([&](const std::vector<Widget>&) { return read_file(files() / "note.txt.p7m") != signed_once; },
                 "the envelope signed again");
  app.wait_for_containing("Done.");
  EXPECT_EQ(app.close(), 0);
}

TEST_F(E2eHonestSign, AFileThatIsNoPdfIsRefusedBeforeThePin) {
  write_file(files() / "letter.pdf", "Dear Sir,\nplease find attached...\n");
  Program& app = start();
  // A wrong PIN: had it reached the card, a "Sign" dialog would say so.
  prepare(app, "PAdES", "letter.pdf", "letter_signed.pdf", "0000");
  app.click(lower(app, "Sign"));
  const std::string refusal =
      "Error: \"letter.pdf\" is not a PDF that can be signed: it is not a PDF document. Choose a PDF file, or sign it "
      "as CAdES (.p7m).";
  app.wait_for_containing(refusal);
  app.shot("no-pdf-refused");
  // No progress line between the start and the refusal: the card was never
  // asked for anything.
  EXPECT_EQ(box_text(app), "PAdES: letter.pdf \u2192 letter_signed.pdf\nSigning...\n" + refusal + "\n");
  EXPECT_EQ(app.windows().size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(files() / "letter_signed.pdf"));
  EXPECT_EQ(app.close(), 0);
}

// Closed while the card never finishes its signature (its module stuck in
// C_Sign): the program ends within seconds all the same, and leaves no
// output, no temporary file of one (a named one here: the program meets a
// file system without unnamed files) and no private folder behind.
TEST_F(E2eHonestSign, ClosedWhileTheCardNeverFinishesItsSignature) {
  namespace fs = std::filesystem;
  auto names = [](const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  };
  testing_support::write_pdf(files() / "report.pdf", {});
  Program& app = start({}, {{"LD_PRELOAD", std::string(QUERVEL_BINARY_DIR) + "/lib/libtest_no_tmpfile.so"}});
  prepare(app, "PAdES", "report.pdf", "report_signed.pdf", DemoRig::kPin);
  rig().tesvane().set("hang", "sign");
  app.click(lower(app, "Sign"));
  // The card's last phase before the call that does not return.
  app.wait_until([&](const std::vector<Widget>&) { return box_text(app).ends_with("\nSigning\n"); },
                 "the card signing");
  const auto during = names(files().path());
  ASSERT_EQ(during.size(), 2u);
  EXPECT_TRUE(during[0].starts_with(".report_signed.pdf.")) << "the document waiting for its signature";
  app.shot("closed-while-the-card-signs");

  EXPECT_EQ(app.close(5000), 0);
  rig().tesvane().unset("hang");
  EXPECT_EQ(names(files().path()), std::vector<std::string>{"report.pdf"});
  for (const auto& name : names(rig().dir() / "tmp")) EXPECT_FALSE(name.starts_with("quervel_")) << name;
}

}  // namespace
