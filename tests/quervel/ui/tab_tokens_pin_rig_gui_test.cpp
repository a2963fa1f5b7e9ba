// PIN change and PIN unlock from a token card's PIN menu on the real
// window: the form checks, the card's answers, and what becomes of an
// identity card's remembered PIN and the Sign tab's PIN field.
#include "quervel/i18n.h"
#include "tokens_tab_fixture.h"

namespace {

using namespace testing_support;
using quervel::ui::card_key;

const pcsc::Card kCie{"Reader B", {0x3B, 0xFF, 0x18, 0x00}};

class PinTest : public TokensTabTest {
 protected:
  // An identity card logged in by hand with the rig's PIN, its signing
  // certificate selected.
  void SetUp() override {
    TokensTabTest::SetUp();
    if (IsSkipped()) return;
    add_identity_card("CIE-B", kCie.reader);
    open({kCie});
    log_in_by_hand(kUserPin);
    ASSERT_TRUE(wait([&] { return idle() && token_cards().size() == 1; }));
    ASSERT_EQ(remembered(), kUserPin);
    for (auto& b : find_all<ctk::CTkButton>(*token_cards()[0])) {
      if (b->text() == "Sign") b->invoke();
    }
    ASSERT_TRUE(available());
    app->tabview->set("Tokens");
  }
  // One PIN form, then the message it ends with.
  std::pair<std::string, std::string> form(const std::string& option, const std::vector<std::string>& values) {
    pin_form(option, values);
    EXPECT_TRUE(wait([&] { return idle() && !dialogs<quervel::ui::CTkMessageDialog>().empty(); }));
    auto messages = take_messages();
    return messages.size() == 1 ? messages[0] : std::pair<std::string, std::string>{"?", "?"};
  }
  // The card taken out and put back; its certificates show only after a
  // login again (as with a middleware that does not read identity cards
  // before their PIN is given), so the selection needs the remembered PIN.
  void card_out_and_in() {
    report({}, {kCie});
    ASSERT_TRUE(wait([&] { return !has_card(kCie) && settled(); }));
    quervel::Token::clear_cie_cache_for_testing();
    report({kCie}, {});
    ASSERT_TRUE(wait([&] { return has_card(kCie) && settled(); }));
  }
  // Whether `pin` opens the card now.
  bool pin_works(const std::string& pin) {
    try {
      token_of(kCie)->token().open(false, p11::Login{CKU_USER, pin});
      return true;
    } catch (const p11::Error&) {
      return false;
    }
  }
};

class ChangePin : public PinTest {};
class UnlockPin : public PinTest {};

TEST_F(ChangePin, TheFormIsCheckedBeforeTheCard) {
  unsigned long logins = module->counter("login");
  struct Case {
    std::string option;
    std::vector<std::string> values;
    std::string title, message;
  } cases[] = {
      {"Change PIN", {"", "", ""}, "Change PIN", "PIN is required."},
      // The emptiness test comes first.
      {"Change PIN", {kUserPin, "", "1111"}, "Change PIN", "PIN is required."},
      {"Change PIN", {"", "1111", "1111"}, "Change PIN", "PIN is required."},
      {"Change PIN", {kUserPin, "1111", ""}, "Change PIN", "The new PIN values do not match."},
      {"Change PIN", {kUserPin, "1111", "1112"}, "Change PIN", "The new PIN values do not match."},
      {"Unlock PIN", {"", "1111", "1111"}, "Unlock PIN", "PIN is required."},
      {"Unlock PIN", {kSoPin, "1111", "2222"}, "Unlock PIN", "The new PIN values do not match."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message + " " + c.values[0] + "/" + c.values[1] + "/" + c.values[2]);
    EXPECT_EQ(form(c.option, c.values), std::make_pair(c.title, c.message));
  }
  EXPECT_EQ(module->counter("login"), logins);  // the card was never asked
}

TEST_F(ChangePin, ANewPinReplacesTheRememberedOneAndLogsTheCardInAgain) {
  // A wrong current PIN: told without the card's tries-left text.
  EXPECT_EQ(form("Change PIN", {"00000000", "24682468", "24682468"}),
            std::make_pair(std::string("Change PIN"), std::string("Incorrect PIN.")));
  EXPECT_EQ(remembered(), kUserPin);

  // The form, for a person to look at.
  auto lock = token_cards()[0]->lock_button();
  auto menu = find_all<quervel::ui::CTkPopupMenu>(*token_cards()[0]).at(0);
  for (const char* mode : {"light", "dark"}) {
    ctk::set_appearance_mode(mode);
    lock->invoke();
    ASSERT_TRUE(wait([&] { return menu->showing(); }));
    with_dialog<quervel::ui::CTkFormDialog>([&] { menu->options().at(1)->invoke(); },
                                            [&](quervel::ui::CTkFormDialog& d) {
                                              EXPECT_EQ(d.title(), "Change PIN");
                                              type_keys(in(), d.entries.at(0).second->inner(), "1234");
                                              save_shot(in(), std::string("tokens-change-pin-form-") + mode);
                                              d.destroy();
                                            });
  }
  ctk::set_appearance_mode("light");
  quervel::setup_locale("it");
  tab().refresh_tokens_tab();
  lock = token_cards()[0]->lock_button();
  menu = find_all<quervel::ui::CTkPopupMenu>(*token_cards()[0]).at(0);
  lock->invoke();
  ASSERT_TRUE(wait([&] { return menu->showing(); }));
  with_dialog<quervel::ui::CTkFormDialog>([&] { menu->options().at(1)->invoke(); },
                                          [&](quervel::ui::CTkFormDialog& d) {
                                            EXPECT_EQ(d.title(), "Cambia PIN");
                                            save_shot(in(), "tokens-change-pin-form-it");
                                            d.destroy();
                                          });
  quervel::reset_translator_for_testing();
  tab().refresh_tokens_tab();

  EXPECT_EQ(app->sign_tab().sign_pin_var().get(), kUserPin);
  EXPECT_EQ(form("Change PIN", {kUserPin, "24682468", "24682468"}),
            std::make_pair(std::string("Change PIN"), std::string("PIN changed successfully.")));
  EXPECT_TRUE(pin_works("24682468"));
  // The old PIN would cost a try at the next automatic login, and at the
  // next signature.
  EXPECT_EQ(remembered(), "24682468");
  EXPECT_EQ(app->sign_tab().sign_pin_var().get(), "24682468");

  // Back in the reader, the card is logged in with the new PIN.
  unsigned long refused = module->counter("login_failed");
  card_out_and_in();
  EXPECT_TRUE(available());
  EXPECT_EQ(token_cards().size(), 1u);
  EXPECT_EQ(module->counter("login_failed"), refused);
  EXPECT_TRUE(take_messages().empty());
}

TEST_F(UnlockPin, ThePukSetsANewPinAfterTheOldOneLocked) {
  // Three wrong tries lock the PIN (the test module does what SoftHSM does not).
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(pin_works("00000000"));
  EXPECT_FALSE(pin_works(kUserPin));

  EXPECT_EQ(form("Unlock PIN", {"00000000", "13571357", "13571357"}),
            std::make_pair(std::string("Unlock PIN"), std::string("Incorrect PIN.")));
  EXPECT_EQ(form("Unlock PIN", {kSoPin, "13571357", "13571357"}),
            std::make_pair(std::string("Unlock PIN"), std::string("PIN unlocked successfully.")));
  EXPECT_TRUE(pin_works("13571357"));
  EXPECT_EQ(remembered(), "13571357");
  EXPECT_EQ(app->sign_tab().sign_pin_var().get(), "13571357");  // it held the old PIN

  card_out_and_in();
  EXPECT_TRUE(available());
  EXPECT_TRUE(take_messages().empty());
}

TEST_F(UnlockPin, APinTypedInTheSignTabIsNotReplaced) {
  app->sign_tab().sign_pin_var().set("55555555");
  EXPECT_EQ(form("Unlock PIN", {kSoPin, "13571357", "13571357"}).second, "PIN unlocked successfully.");
  EXPECT_EQ(remembered(), "13571357");
  EXPECT_EQ(app->sign_tab().sign_pin_var().get(), "55555555");
}

TEST_F(UnlockPin, ATokenThatIsBusyOffersNoPinOperation) {
  auto token = token_of(kCie);
  app->session().set_busy(*token, true);
  tab().refresh_tokens_tab();
  ASSERT_EQ(token_cards().size(), 1u);
  EXPECT_FALSE(token_cards()[0]->lock_button()->enabled());
  // Even called directly, no form opens.
  bool opened = false;
  auto closer = in().after(300, [&] {
    for (auto& d : dialogs<quervel::ui::CTkFormDialog>()) {
      opened = true;
      d->destroy();
    }
  });
  tab().change_token_action(token);
  tab().unlock_token_action(token);
  pump_until(in(), [] { return false; }, 500);
  EXPECT_FALSE(opened);
  app->session().set_busy(*token, false);
  tab().refresh_tokens_tab();
  EXPECT_TRUE(token_cards()[0]->lock_button()->enabled());
}

}  // namespace
