// The automatic identity-card login over the real PC/SC monitors: the rig's
// pcscd with our virtual card in a vpcd reader, the token from SoftHSM
// through tesvane. The card is taken out and put back.
#include <gtest/gtest.h>

#include "pcsc/pcsc.h"
#include "support/virtual_card.h"
#include "tokens_tab_fixture.h"

namespace {

using namespace testing_support;

const std::vector<std::uint8_t> kAtr = {0x3B, 0x8F, 0x80, 0x01, 0x80, 0x31, 0x80, 0x65, 0xB0, 0x85};

class AutomaticLoginPcsc : public TokensTabTest {
 protected:
  void SetUp() override {
    TokensTabTest::SetUp();
    if (IsSkipped()) return;
    pcsc = pcsc_rig();
    QUERVEL_REQUIRE_RIG(pcsc.has_value(), "pcscd with vpcd readers (started by scripts/test.sh)");
    ASSERT_TRUE(wait_for_empty_readers(*pcsc));
    add_identity_card("CIE-R", pcsc->reader);
    key = pcsc->reader + ": " + quervel::atr_to_string(kAtr);
    ctk::set_appearance_mode("light");
    ctk::set_default_color_theme(theme_path());
    app = std::make_unique<quervel::ui::Quervel>(quervel::QuervelArgs{}, pcsc::make_reader_monitor(),
                                                 pcsc::card_monitor());
    card = std::make_unique<VirtualCard>(pcsc->port);
  }
  void TearDown() override {
    if (card) card->remove();
    TokensTabTest::TearDown();
  }
  bool in_reader() { return app->session().cards().contains(key); }
  // Whether any dialog of the tab is open (an automatic login opens none).
  bool any_dialog() {
    return !dialogs<ctk::CTkInputDialog>().empty() || !dialogs<quervel::ui::ProgressDialog>().empty() ||
           !dialogs<quervel::ui::CTkMessageDialog>().empty();
  }
  void put_in() {
    card->insert(kAtr);
    ASSERT_TRUE(wait([&] { return in_reader() && settled(); }, 20000)) << "card in: " << card->inserted();
  }
  // Out, and back in: its certificates show only after a login again (as
  // with a middleware that does not read identity cards before their PIN
  // is given), so a selected certificate of it needs the remembered PIN.
  // Returns whether any dialog showed meanwhile.
  bool out_and_in() {
    card->remove();
    EXPECT_TRUE(wait([&] { return !in_reader() && settled(); }, 20000));
    quervel::Token::clear_cie_cache_for_testing();
    bool dialog = false;
    card->insert(kAtr);
    EXPECT_TRUE(wait(
        [&] {
          dialog = dialog || any_dialog();
          return in_reader() && settled();
        },
        20000))
        << "card in: " << card->inserted();
    return dialog;
  }
  // Logged in by hand and its signing certificate chosen.
  void log_in_and_select() {
    put_in();
    log_in_by_hand(kUserPin);
    ASSERT_TRUE(wait([&] { return settled() && token_cards().size() == 1; }));
    for (auto& b : find_all<ctk::CTkButton>(*token_cards()[0])) {
      if (b->text() == "Sign") b->invoke();
    }
    ASSERT_TRUE(available());
    ASSERT_EQ(app->session().selected_cert_card_key(), key);
  }

  std::optional<PcscRig> pcsc;
  std::string key;
  std::unique_ptr<VirtualCard> card;
};

TEST_F(AutomaticLoginPcsc, TheCardBackInTheReaderIsLoggedInWithoutADialog) {
  log_in_and_select();
  auto before = app->session().selected_cert();
  unsigned long logins = module->counter("login");
  card->remove();
  ASSERT_TRUE(wait([&] { return !in_reader() && settled() && !available(); }, 20000));
  EXPECT_EQ(app->session().selected_cert_card_key(), key);  // kept, to be found again

  quervel::Token::clear_cie_cache_for_testing();
  card->insert(kAtr);
  bool dialog = false;
  ASSERT_TRUE(wait(
      [&] {
        dialog = dialog || any_dialog();
        return in_reader() && settled() && available();
      },
      20000));
  EXPECT_FALSE(dialog);
  EXPECT_EQ(module->counter("login"), logins + 1);
  EXPECT_NE(app->session().selected_cert(), before);  // the card's own object now
  EXPECT_EQ(app->session().selected_cert()->cert_id(), before->cert_id());
  EXPECT_EQ(token_cards().size(), 1u);
}

TEST_F(AutomaticLoginPcsc, AWrongRememberedPinCostsOneTryOverTenCardEvents) {
  log_in_and_select();
  // The PIN changed elsewhere: what the window remembers is wrong now.
  token_of(pcsc::Card{pcsc->reader, kAtr})
      ->token()
      .open(true, p11::Login{CKU_USER, kUserPin})
      .set_pin(kUserPin, "24682468");
  unsigned long refused = module->counter("login_failed");
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(out_and_in());
    EXPECT_FALSE(available());
  }
  EXPECT_EQ(module->counter("login_failed"), refused + 1);
  EXPECT_EQ(remembered(), "(none)");
  // The card waits for a login by hand, and the new PIN opens it.
  log_in_by_hand("24682468");
  ASSERT_TRUE(wait([&] { return settled() && available(); }));
  EXPECT_EQ(remembered(), "24682468");
  EXPECT_EQ(module->counter("login_failed"), refused + 1);
}

}  // namespace
