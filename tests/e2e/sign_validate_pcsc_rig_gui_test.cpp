// The card's certificate as a person uses it: chosen in the Tokens tab,
// signing through the Sign tab's fields and file dialogs, the outputs
// checked by other projects' tools and by the Validate tab, the content of
// an envelope saved, and the card taken out and put back.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/e2e.h"
#include "support/pdfs.h"
#include "support/signed_files.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using testing_support::DemoRig;
using testing_support::e2e::E2eCardTest;
using testing_support::e2e::Program;
using testing_support::e2e::Widget;

constexpr const char* kQualified = "Qualified certificate for electronic signatures";

// The lower of two widgets showing `text`: a page's own button below the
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

// Waits for a line of the status or report box that ends a run: `done`,
// or a line that starts with "Error" or says that validation failed.
void expect_run_ends_with(Program& app, const std::string& done) {
  std::string seen;
  app.wait_until(
      [&](const std::vector<Widget>& widgets) {
        for (const auto& w : widgets) {
          if (w.kind != "Text") continue;
          if (w.text.find(done) != std::string::npos || w.text.find("Error") != std::string::npos ||
              w.text.find("Validation failed.") != std::string::npos) {
            seen = w.text;
            return true;
          }
        }
        return false;
      },
      "\"" + done + "\" or an error");
  EXPECT_NE(seen.find(done), std::string::npos) << seen;
}

// Waits (briefly polling) until `path` exists: outputs are renamed into
// place whole.
bool wait_for_file(const fs::path& path) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!fs::exists(path)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

class E2eSignTest : public E2eCardTest {
 protected:
  // Puts the card in and waits for its certificate in the Tokens tab.
  void insert_card(Program& app) {
    rig().insert();
    app.wait_for(DemoRig::kSignerName);
  }

  // The Tokens tab's Sign button of the card's certificate, then the Sign
  // tab showing it.
  void choose_certificate(Program& app) {
    app.click(lower(app, "Sign"));
    app.wait_gone("Select a certificate from the Tokens tab to continue.");
    app.wait_for("Signature type:");
    app.wait_for(DemoRig::kSignerName);
  }

  // The Sign tab's fields through its Browse buttons and the keyboard,
  // then its Sign button; `type` is chosen in the drop-down when the field
  // shows another.
  void sign(Program& app, const std::string& type, const std::string& input, const std::string& output,
            const std::string& shots) {
    const Widget combo = app.beside("Signature type:", "Label");
    if (combo.text != type) {
      app.click(combo);
      app.click(type);
      app.wait_for(type == "PAdES" ? "Embedded signature in PDF" : "Signature envelope (.p7m)");
    }
    auto browse = app.find_all("Browse");
    ASSERT_EQ(browse.size(), 2u);
    if (browse[0].y > browse[1].y) std::swap(browse[0], browse[1]);
    app.click(browse[0]);
    app.choose_file(input, shots + "-open-dialog");
    app.click(browse[1]);
    app.choose_file(output);
    // The PIN field beside its caption, typed into after a click.
    const Widget pin = app.beside("PIN:");
    app.click(pin);
    app.wait_until([&](const std::vector<Widget>&) { return app.focused() == pin.path; }, "the focus in the PIN");
    app.type(DemoRig::kPin);
    // The entry shows its mask: one character (of any encoded length) a digit.
    const std::size_t digits = std::string(DemoRig::kPin).size();
    app.wait_until(
        [&](const std::vector<Widget>& seen) {
          for (const auto& w : seen) {
            if (w.path != pin.path) continue;
            std::size_t shown = 0;
            for (unsigned char c : w.text) shown += (c & 0xC0) != 0x80;
            return shown == digits;
          }
          return false;
        },
        "the PIN's mask");
    app.shot(shots + "-filled");
    app.click(lower(app, "Sign"));
    expect_run_ends_with(app, "Done.");
    app.shot(shots + "-done");
  }

  // The Validate tab with `file` chosen through its Browse button, then
  // its Validate button.
  void validate(Program& app, const std::string& file, const std::string& shot) {
    app.click("Validate");
    app.click("Browse");
    app.choose_file(file);
    app.click(lower(app, "Validate"));
    expect_run_ends_with(app, "All signatures are valid.");
    app.shot(shot);
  }
};

TEST_F(E2eSignTest, TheCardsQualifiedCertificateSignsAPdf) {
  Program& app = start();
  app.wait_for("No tokens detected");
  insert_card(app);
  // The badge left of the certificate's label says what it marks when
  // pointed at.
  const Widget label = app.wait_for("Firma");
  std::optional<Widget> badge;
  for (const auto& w : app.on_row(label)) {
    if (w.kind == "Label" && w.text.empty() && w.x + w.width <= label.x) badge = w;
  }
  ASSERT_TRUE(badge.has_value()) << "no badge left of the certificate";
  app.hover(*badge);
  app.wait_for(kQualified);
  app.shot("card-in-qualified");
  choose_certificate(app);
  app.shot("sign-tab-certificate");

  testing_support::write_pdf(files() / "report.pdf", {});
  sign(app, "PAdES", "report.pdf", "report-signed.pdf", "pades");
  ASSERT_TRUE(wait_for_file(files() / "report-signed.pdf"));
  std::string poppler = testing_support::poppler_pdfsig(
      files() / "report-signed.pdf", testing_support::make_nss_dir(files() / "nss", rig().root().cert_pem));
  EXPECT_NE(poppler.find("Signature is Valid."), std::string::npos) << poppler;
  EXPECT_NE(poppler.find("Total document signed"), std::string::npos) << poppler;
  EXPECT_NE(poppler.find("Certificate is Trusted."), std::string::npos) << poppler;
  EXPECT_NE(poppler.find(DemoRig::kSignerName), std::string::npos) << poppler;

  validate(app, "report-signed.pdf", "validate-pdf");
  EXPECT_EQ(app.close(), 0);
}

TEST_F(E2eSignTest, AFileSignedAsAnEnvelopeGivesItsContentBack) {
  Program& app = start();
  insert_card(app);
  choose_certificate(app);
  const std::string content = "Contratto di fornitura\nfirmato con la carta.\n";
  testing_support::write_file(files() / "contract.txt", content);
  sign(app, "CAdES", "contract.txt", "contract-signed.p7m", "cades");
  ASSERT_TRUE(wait_for_file(files() / "contract-signed.p7m"));
  EXPECT_EQ(testing_support::openssl_cms_verify(files() / "contract-signed.p7m", rig().root().cert_pem), content);

  validate(app, "contract-signed.p7m", "validate-p7m");
  // The page's buttons for the content come with a .p7m: open, then save.
  const auto row = app.on_row(lower(app, "Validate"));
  ASSERT_GE(row.size(), 2u);
  app.click(row.back());
  app.choose_file("contract-copy.txt", "save-content-dialog");
  ASSERT_TRUE(wait_for_file(files() / "contract-copy.txt"));
  EXPECT_EQ(testing_support::read_file(files() / "contract-copy.txt"), content);
  EXPECT_EQ(app.close(), 0);
}

TEST_F(E2eSignTest, TheCardTakenOutAndPutBack) {
  Program& app = start();
  insert_card(app);
  choose_certificate(app);
  rig().remove();
  app.wait_for("Token disconnected. Reconnect to continue.");
  app.shot("card-out");
  rig().insert();
  app.wait_gone("Token disconnected. Reconnect to continue.");
  app.wait_for(DemoRig::kSignerName);
  app.shot("card-back");
  // Available again: it signs.
  testing_support::write_file(files() / "note.txt", "nota\n");
  sign(app, "CAdES", "note.txt", "note.txt.p7m", "card-back");
  EXPECT_EQ(app.close(), 0);
}

}  // namespace
