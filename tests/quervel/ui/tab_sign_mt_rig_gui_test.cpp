// Signing from the real window, end to end: SoftHSM2 tokens through the
// tesvane test module shown as cards, a certificate of the test PKI, the
// Sign page driven as a user drives it; the outputs checked by our
// validator and by qpdf, poppler's pdfsig and openssl cms.
#include <gtest/gtest.h>

#include <filesystem>
#include <system_error>

#include "quervel/middleware.h"
#include "quervel/signer.h"
#include "quervel/signer/trust.h"
#include "quervel/smartcard.h"
#include "quervel/token.h"
#include "quervel/ui/certificate_card.h"
#include "quervel/ui/dialog.h"
#include "support/pdfs.h"
#include "support/process.h"
#include "support/signed_files.h"
#include "support/temp_dir.h"
#include "support/tesvane.h"
#include "support/token_rig.h"
#include "tab_pages.h"
#include "support/test_certs.h"

namespace {

using namespace testing_support;
namespace fs = std::filesystem;
namespace qs = quervel::signer;
using quervel::ui::card_key;

const std::vector<std::uint8_t> kAtr{0x3B, 0x8F, 0x80, 0x01};
const pcsc::Card kSigner{"Reader S", kAtr};
const pcsc::Card kTwinA{"Reader T1", kAtr};
const pcsc::Card kTwinB{"Reader T2", kAtr};
const pcsc::Card kCie{"Reader C", kAtr};
constexpr const char* kPan = "123456789012";
constexpr const char* kPan2 = "210987654321";

std::size_t entries(const fs::path& dir) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

class SignRun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!softhsm_available()) return;
    rig_ = new TokenRig();
    signer_ = new Issued(rig_->issue_qualified("signer", "/C=IT/O=Test Org/CN=Maria Bianchi"));
    rig_->add_token("SIGNER", kSigner.reader);
    rig_->add_cert("SIGNER", *signer_, "0A", "firma", TokenRig::WITH_KEY);
    // Two cards whose tokens show one label, each with its own key under one identifier.
    twin_a_ = new Issued(rig_->issue_qualified("twin-a", "/C=IT/CN=Twin A"));
    twin_b_ = new Issued(rig_->issue_qualified("twin-b", "/C=IT/CN=Twin B"));
    for (auto [real, reader, cert] :
         {std::tuple{"TWIN-A", kTwinA.reader, twin_a_}, std::tuple{"TWIN-B", kTwinB.reader, twin_b_}}) {
      rig_->add_token(real, reader);
      rig_->tesvane().token(real, "label", "TWIN");
      rig_->add_cert(real, *cert, "0102", "firma", TokenRig::WITH_KEY);
    }
    // One card with two identity-card tokens whose certificates show only after the login.
    for (auto [real, pan] : {std::pair{"CIE-1", kPan}, std::pair{"CIE-2", kPan2}}) {
      rig_->add_token(real, kCie.reader);
      rig_->tesvane().token(real, "label", "CIE");
      rig_->tesvane().token(real, "serial", pan);
      rig_->add_cert(real, rig_->issue_qualified(std::string("c") + pan, "/CN=Carta"), "0C", "firma",
                     TokenRig::PRIVATE_CERT);
    }
    trust_dir_ = new TempDir();
    saved_bundle_ = new fs::path(qs::system_ca_bundle_path());
    qs::set_system_ca_bundle_for_testing(rig_->root().cert_pem);
    nss_ = new fs::path(make_nss_dir(trust_dir_->path() / "nss", rig_->root().cert_pem));
  }
  static void TearDownTestSuite() {
    if (saved_bundle_) qs::set_system_ca_bundle_for_testing(*saved_bundle_);
    delete saved_bundle_;
    delete nss_;
    delete trust_dir_;
    delete signer_;
    delete twin_a_;
    delete twin_b_;
    delete rig_;
    rig_ = nullptr;
  }
  void SetUp() override {
    QUERVEL_REQUIRE_DISPLAY();
    QUERVEL_REQUIRE_RIG(softhsm_available(), "SoftHSM2");
    ASSERT_NE(rig_, nullptr);
    t = std::make_unique<AppUnderTest>();
    t->app->tabview->set("Sign");
  }
  void TearDown() override {
    if (t) t->app->destroy();
    t.reset();
    quervel::Middleware::reset_shared();
    quervel::Token::clear_cie_cache_for_testing();
  }
  tk::Interp& in() { return t->in(); }
  quervel::ui::SignTab& tab() { return t->app->sign_tab(); }
  // The card monitor reports `card` (on the Tk thread, as at registration);
  // the card is built on a thread of its own.
  void insert(const pcsc::Card& card) {
    t->cards.observer->update({card}, {});
    ASSERT_TRUE(pump_until(
        in(), [&] { return t->app->session().cards().contains(card_key(card)); }, 15000));
    pump(in());
  }
  // Fills the page and presses Sign; returns the status lines once the run ended.
  std::vector<std::string> sign(const std::string& type, const fs::path& input, const fs::path& output,
                                const std::string& pin = kUserPin) {
    Page page(*t, "Sign");
    page.combo()->choose(type);
    page.type_into(*page.entries()[0], input.string());
    page.type_into(*page.entries()[1], output.string());
    page.secret_entry()->delete_text("0", "end");
    type_keys(in(), page.secret_entry()->inner(), pin);
    page.button("Sign")->invoke();
    EXPECT_TRUE(pump_until(
        in(), [&] { return !tab().running(); }, 30000));
    pump(in());
    return lines_of(tab().status_text());
  }
  static unsigned long logins() { return tesvane_counter(tesvane_module(), "login"); }

  static inline TokenRig* rig_ = nullptr;
  static inline Issued* signer_ = nullptr;
  static inline Issued* twin_a_ = nullptr;
  static inline Issued* twin_b_ = nullptr;
  static inline TempDir* trust_dir_ = nullptr;
  static inline fs::path* saved_bundle_ = nullptr;
  static inline fs::path* nss_ = nullptr;
  std::unique_ptr<AppUnderTest> t;
};

// What the test module reports for one login and one signature.
const std::vector<std::string> kProgress = {"Connecting to card",
                                            "Selecting IAS application",
                                            "Establishing secure session",
                                            "Verifying PIN",
                                            "Done.",
                                            "Preparing signature",
                                            "Signing",
                                            "Done."};

std::vector<std::string> run_lines(const std::string& type, const fs::path& in, const fs::path& out) {
  std::vector<std::string> lines = {type + ": " + in.string() + " \u2192 " + out.string(), "Signing..."};
  lines.insert(lines.end(), kProgress.begin(), kProgress.end());
  return lines;
}

TEST_F(SignRun, SignsAPdfAndAnEnvelopeFromTheWindow) {
  TempDir dir;
  write_pdf(dir / "in.pdf", {});
  write_file(dir / "notes.txt", "Contratto di prova\n");
  insert(kSigner);
  // The qualified certificate of a token without login is chosen by itself.
  Page page(*t, "Sign");
  ASSERT_EQ(t->app->session().selected_cert_card_key(), card_key(kSigner));
  EXPECT_TRUE(page.button("Sign")->enabled());
  save_shot(in(), "sign-tab-with-certificate");

  EXPECT_EQ(sign("PAdES", dir / "in.pdf", dir / "out.pdf"), run_lines("PAdES", dir / "in.pdf", dir / "out.pdf"));
  save_shot(in(), "sign-tab-after-run");
  EXPECT_TRUE(page.button("Sign")->enabled());
  EXPECT_EQ(t->app->sign_tab().sign_pin_var().get(), kUserPin);
  qs::ValidationResult pdf = qs::validate_pdf(dir / "out.pdf");
  ASSERT_EQ(pdf.signatures.size(), 1u);
  EXPECT_TRUE(pdf.all_valid);
  EXPECT_TRUE(pdf.signatures[0].intact);
  EXPECT_TRUE(pdf.signatures[0].valid);
  EXPECT_EQ(pdf.signatures[0].signer->common_name, "Maria Bianchi");
  EXPECT_NO_THROW(qpdf_check(dir / "out.pdf"));
  std::string poppler = poppler_pdfsig(dir / "out.pdf", *nss_);
  EXPECT_NE(poppler.find("Signature is Valid."), std::string::npos) << poppler;
  EXPECT_NE(poppler.find("Certificate is Trusted."), std::string::npos) << poppler;

  // CAdES: the output gets ".p7m" at the press.
  EXPECT_EQ(sign("CAdES", dir / "notes.txt", dir / "notes"), run_lines("CAdES", dir / "notes.txt", dir / "notes.p7m"));
  EXPECT_EQ(tab().sign_output_var().get(), (dir / "notes.p7m").string());
  EXPECT_EQ(openssl_cms_verify(dir / "notes.p7m", rig_->root().cert_pem), "Contratto di prova\n");
  EXPECT_TRUE(qs::validate_p7m(dir / "notes.p7m").all_valid);

  // PAdES of a text file is refused before anything starts.
  unsigned long before = logins();
  EXPECT_EQ(sign("PAdES", dir / "notes.txt", dir / "x.pdf"),
            std::vector<std::string>{"Error: PAdES requires a PDF input file."});
  EXPECT_EQ(logins(), before);
  EXPECT_FALSE(fs::exists(dir / "x.pdf"));
}

TEST_F(SignRun, AWrongPinOpensTheSignDialogAfterOneLogin) {
  TempDir dir;
  write_pdf(dir / "in.pdf", {});
  insert(kSigner);
  unsigned long before = logins();
  Page page(*t, "Sign");
  page.combo()->choose("PAdES");
  page.type_into(*page.entries()[0], (dir / "in.pdf").string());
  page.type_into(*page.entries()[1], (dir / "out.pdf").string());
  type_keys(in(), page.secret_entry()->inner(), "0000");
  page.button("Sign")->invoke();
  // The worker ends before the pump's first poll: the poll takes the
  // middleware's error line, and the dialog says what the error says.
  tab().join_workers();
  ASSERT_TRUE(pump_until(in(), [&] { return !open_dialogs<quervel::ui::CTkMessageDialog>(*t->app).empty(); }));
  auto dialog = open_dialogs<quervel::ui::CTkMessageDialog>(*t->app).at(0);
  EXPECT_EQ(dialog->title(), "Sign");
  EXPECT_EQ(dialog->message_label->text(), "Incorrect PIN.");
  save_shot(in(), "sign-tab-wrong-pin");
  dialog->close_btn->invoke();
  EXPECT_EQ(logins(), before + 1);
  std::vector<std::string> lines = lines_of(tab().status_text());
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "Incorrect PIN. 2 tries left.");
  for (const auto& l : lines) EXPECT_NE(l.rfind("Error", 0), 0u) << l;
  EXPECT_TRUE(page.button("Sign")->enabled());
  EXPECT_FALSE(fs::exists(dir / "out.pdf"));
  // The right PIN resets the count of wrong tries.
  EXPECT_EQ(sign("PAdES", dir / "in.pdf", dir / "out.pdf").back(), "Done.");
}

TEST_F(SignRun, WhatCannotBeSignedOrWrittenIsRefusedBeforeThePinIsUsed) {
  TempDir dir;
  write_pdf(dir / "in.pdf", {});
  insert(kSigner);
  ASSERT_EQ(sign("PAdES", dir / "in.pdf", dir / "signed.pdf").back(), "Done.");
  write_file(dir / "letter.pdf", "Dear Sir,\nplease find attached...\n");
  std::string whole = read_file(dir / "in.pdf");
  write_file(dir / "cut.pdf", whole.substr(0, whole.size() / 2));
  const fs::path missing = dir / "missing";
  struct Case {
    const char* input;
    fs::path output;
    std::string line;
  } cases[] = {
      {"letter.pdf", dir / "out.pdf",
       "Error: \"letter.pdf\" is not a PDF that can be signed: it is not a PDF document. Choose a PDF file, or sign "
       "it as CAdES (.p7m)."},
      {"cut.pdf", dir / "out.pdf",
       "Error: \"cut.pdf\" is not a PDF that can be signed: it is damaged. Open it in a PDF viewer, save a copy and "
       "sign the copy."},
      {"signed.pdf", dir / "out.pdf", "Error: Signature field with name Signature1 appears to be filled already."},
      // An output folder that cannot take the file.
      {"in.pdf", missing / "out.pdf",
       "Error: Cannot create a file in " + missing.string() + ": " + std::generic_category().message(ENOENT)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    // A wrong PIN: had it reached the card, a "Sign" dialog would say so.
    unsigned long before = logins();
    std::vector<std::string> lines = sign("PAdES", dir / c.input, c.output, "0000");
    EXPECT_EQ(lines, (std::vector<std::string>{"PAdES: " + (dir / c.input).string() + " \u2192 " + c.output.string(),
                                               "Signing...", c.line}));
    EXPECT_EQ(logins(), before);
    EXPECT_TRUE(open_dialogs<quervel::ui::CTkMessageDialog>(*t->app).empty());
    EXPECT_FALSE(fs::exists(dir / "out.pdf"));
  }
}

TEST_F(SignRun, SignIsOffAfterARunWhoseCardLeftMeanwhile) {
  TempDir dir;
  write_file(dir / "doc.txt", "x");
  write_file(dir / "doc.txt.p7m", "an earlier envelope");
  insert(kSigner);
  Page page(*t, "Sign");
  // The card leaves while the overwrite question is open; the window hears
  // of it before the question is answered, and the run starts without it.
  when_dialog<quervel::ui::CTkConfirmDialog>(*t->app, [this](quervel::ui::CTkConfirmDialog& d) {
    t->cards.observer->update({}, {kSigner});
    std::weak_ptr<ctk::Widget> dialog = d.shared_from_this();
    t->app->after(100, [dialog] {
      if (auto alive = std::dynamic_pointer_cast<quervel::ui::CTkConfirmDialog>(dialog.lock())) alive->ok_btn->invoke();
    });
  });
  std::vector<std::string> lines = sign("CAdES", dir / "doc.txt", dir / "doc.txt.p7m");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "Done.");  // this rig's module still reaches the token
  ASSERT_FALSE(page.button("Sign")->enabled());
  EXPECT_TRUE(find_label(*page.frame, "Token disconnected. Reconnect to continue."));
  save_shot(in(), "sign-tab-card-left-during-run");
  // Pressed now, it does nothing.
  page.button("Sign")->invoke();
  pump(in());
  EXPECT_EQ(lines_of(tab().status_text()), lines);
  EXPECT_FALSE(tab().running());
  // The card back: Sign again.
  insert(kSigner);
  EXPECT_TRUE(page.button("Sign")->enabled());
  EXPECT_FALSE(find_label(*page.frame, "Token disconnected. Reconnect to continue."));
}

TEST_F(SignRun, TheOverwriteQuestionGuardsAnExistingOutput) {
  TempDir dir;
  write_pdf(dir / "in.pdf", {});
  write_file(dir / "out.pdf", "an earlier output");
  insert(kSigner);
  when_dialog<quervel::ui::CTkConfirmDialog>(*t->app, [](quervel::ui::CTkConfirmDialog& d) {
    EXPECT_EQ(d.title(), "Overwrite file");
    d.cancel_btn->invoke();
  });
  unsigned long before = logins();
  EXPECT_EQ(sign("PAdES", dir / "in.pdf", dir / "out.pdf"), std::vector<std::string>{});
  EXPECT_EQ(read_file(dir / "out.pdf"), "an earlier output");
  EXPECT_EQ(logins(), before);
  EXPECT_EQ(entries(dir.path()), 2u);
  // OK: the run replaces it, here the input itself.
  when_dialog<quervel::ui::CTkConfirmDialog>(*t->app, [](quervel::ui::CTkConfirmDialog& d) { d.ok_btn->invoke(); });
  std::string original = read_file(dir / "in.pdf");
  EXPECT_EQ(sign("PAdES", dir / "in.pdf", dir / "in.pdf").back(), "Done.");
  EXPECT_EQ(read_file(dir / "in.pdf").compare(0, original.size(), original), 0);
  EXPECT_TRUE(qs::validate_pdf(dir / "in.pdf").all_valid);
  EXPECT_EQ(entries(dir.path()), 2u);
}

TEST_F(SignRun, OneRunAtATimeAndClosingDuringARunLeavesNothingBehind) {
  TempDir dir;
  write_pdf(dir / "in.pdf", {});
  insert(kSigner);
  Page page(*t, "Sign");
  page.combo()->choose("PAdES");
  page.type_into(*page.entries()[0], (dir / "in.pdf").string());
  page.type_into(*page.entries()[1], (dir / "out.pdf").string());
  type_keys(in(), page.secret_entry()->inner(), kUserPin);
  page.button("Sign")->invoke();
  // A card event during the run does not enable Sign again, and another
  // press starts nothing.
  ASSERT_TRUE(tab().running());
  t->app->sign_tab().update_sign_availability();
  EXPECT_FALSE(page.button("Sign")->enabled());
  std::string status = tab().status_text();
  tab().do_sign();
  EXPECT_EQ(tab().status_text(), status);
  // The window closes while the worker signs; the window object goes.
  t->app->on_close();
  t.reset();
  for (const auto& e : fs::directory_iterator(dir.path())) {
    std::string name = e.path().filename().string();
    EXPECT_TRUE(name == "in.pdf" || name == "out.pdf") << name;
  }
}

TEST_F(SignRun, TheSelectedCertificateSignsWhenTokenLabelsRepeat) {
  TempDir dir;
  write_file(dir / "doc.txt", "x");
  insert(kTwinA);
  insert(kTwinB);
  struct Case {
    const char* name;
    Issued* cert;
  } cases[] = {{"Twin B", twin_b_}, {"Twin A", twin_a_}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The user presses Sign on the certificate's row in the Tokens tab.
    t->app->tabview->set("Tokens");
    pump(in());
    std::shared_ptr<ctk::CTkButton> sign_button;
    for (auto& card : find_all<quervel::ui::CTkTokenCard>(*t->app->tokens_tab().tokens_frame())) {
      if (find_label(*card, c.name)) sign_button = find_button(*card, "Sign");
    }
    ASSERT_TRUE(sign_button);
    sign_button->invoke();
    pump(in());
    EXPECT_EQ(t->app->tabview->get(), "Sign");
    fs::remove(dir / "doc.txt.p7m");
    EXPECT_EQ(sign("CAdES", dir / "doc.txt", dir / "doc.txt.p7m").back(), "Done.");
    ParsedCms cms = parse_cms(read_file(dir / "doc.txt.p7m"));
    EXPECT_EQ(cms.certificates, std::vector<std::string>{c.cert->der});
    EXPECT_EQ(openssl_cms_verify(dir / "doc.txt.p7m", rig_->root().cert_pem), "x");
  }
}

TEST_F(SignRun, WithoutItsCardInTheMapARunSignsWithoutProgressLines) {
  TempDir dir;
  write_pdf(dir / "in.pdf", {});
  insert(kSigner);
  // The certificate stays selected and available while its card key names
  // no card: the run signs through the module alone.
  ASSERT_TRUE(t->app->session().selected_cert());
  t->app->session().select(t->app->session().selected_cert(), "Reader gone: 3B");
  pump(in());
  std::vector<std::string> want = {"PAdES: " + (dir / "in.pdf").string() + " \u2192 " + (dir / "out.pdf").string(),
                                   "Signing...", "Done."};
  EXPECT_EQ(sign("PAdES", dir / "in.pdf", dir / "out.pdf"), want);
  EXPECT_TRUE(qs::validate_pdf(dir / "out.pdf").all_valid);
}

TEST_F(SignRun, AvailabilityWithTheCardPresent) {
  insert(kCie);
  quervel::SmartCardPtr card = t->app->session().cards().get(card_key(kCie));
  ASSERT_TRUE(card);
  ASSERT_EQ(card->tokens().size(), 2u);
  for (auto& token : card->tokens()) ASSERT_TRUE(token->needs_login());
  // The automatic login's choice: the first identity-card token, in the
  // card's order (the module's slot order), with a remembered PIN that is
  // not blocked.
  const std::string first = *card->tokens()[0]->cie_pan();
  const std::string second = *card->tokens()[1]->cie_pan();
  ASSERT_NE(first, second);
  using quervel::Secret;
  struct Case {
    std::vector<std::string> remembered;
    std::set<std::string> blocked;
    std::optional<std::string> pan;
  } cases[] = {
      {{}, {}, std::nullopt},           {{second}, {}, second},
      {{first, second}, {}, first},     {{first, second}, {first}, second},
      {{first}, {first}, std::nullopt},
  };
  for (const auto& c : cases) {
    std::map<std::string, Secret> pins;
    for (const auto& pan : c.remembered) pins.emplace(pan, Secret("1234"));
    auto token = quervel::find_auto_unlock_token(card->tokens(), pins, c.blocked);
    EXPECT_EQ(token ? token->cie_pan() : std::nullopt, c.pan);
  }

  // A certificate of this card that needs the login: the page says why Sign is off.
  TestCerts certs;
  quervel::CardSession& session = t->app->session();
  session.select(certs.qualified("c", "Carta"), card_key(kCie));
  session.sync_selected_certificate_state();  // not on the card: nothing remembered, no login
  pump(in());
  Page page(*t, "Sign");
  const std::string locked = "Token locked or unavailable. Unlock it from the Tokens tab to continue.";
  EXPECT_TRUE(find_label(*page.frame, locked));
  // The second token's login runs (booked only: no worker here).
  session.remember_cie_pin(second, Secret("12345678"));
  std::optional<Secret> pin = session.begin_auto_unlock(card->tokens()[1]);
  ASSERT_TRUE(pin);
  EXPECT_TRUE(find_label(*page.frame, "Please wait while the token is being unlocked."));
  save_shot(in(), "sign-tab-unlocking");
  session.block_auto_unlock(second);
  EXPECT_TRUE(find_label(*page.frame, locked));
  EXPECT_FALSE(page.button("Sign")->enabled());
  session.forget_remembered_pins();
}

}  // namespace
