// The token login on the real window: the PIN prompt, the progress dialog
// and busy row, the remembered identity-card PIN and the Sign tab's PIN
// field, and the failures.
#include "quervel/i18n.h"
#include "tokens_tab_fixture.h"

namespace {

using namespace testing_support;

// The token's reader name and the card given to open() both come from this constant, so they
// cannot drift apart and leave the token without its card.
const pcsc::Card kCie{"Reader B", {0x3B, 0xFF, 0x18, 0x00}};

// Each test starts with one identity card that is present but not logged in, its Unlock button on
// the page.
class Login : public TokensTabTest {
 protected:
  void SetUp() override {
    TokensTabTest::SetUp();
    // A skip in the base class only returns from that SetUp(), so it must be tested again here
    // before the window is used.
    if (IsSkipped()) return;
    add_identity_card("CIE-B", kCie.reader);
    open({kCie});
    // A fatal failure here keeps the test bodies from running, and they use this button without a
    // check of their own.
    ASSERT_TRUE(button("Unlock"));
  }
};

TEST_F(Login, AnIdentityCardsPinIsRememberedAndFillsTheSignField) {
  // Blocked first, so that the blocked() check at the end shows that a login by hand lifts the
  // block, not that there never was one.
  app->session().block_auto_unlock(kPan);
  auto unlock = button("Unlock");
  with_dialog<ctk::CTkInputDialog>([&] { unlock->invoke(); },
                                   [&](ctk::CTkInputDialog& d) {
                                     EXPECT_EQ(d.title(), "Unlock Token");
                                     EXPECT_EQ(d.ok_button()->text(), "OK");
                                     EXPECT_EQ(d.cancel_button()->text(), "Cancel");
                                     EXPECT_TRUE(find_label(d, "Enter PIN to unlock the CIE certificate. Use "
                                                               "the full 8 digits if required."));
                                     EXPECT_EQ(d.entry()->show(), "\u25CF");
                                     // Only digits go into an identity card's PIN.
                                     type_keys(in(), d.entry()->inner(), "1234a 5678");
                                     // The letter and the blank among the typed keys are dropped
                                     // one by one: "1234a 5678" leaves eight digits.
                                     EXPECT_EQ(d.entry()->get(), "12345678");
                                     save_shot(in(), "tokens-login-prompt");
                                     press_key(in(), d.entry()->inner(), "Return");
                                   });
  // Started: the row waits, the progress dialog shows, the worker runs.
  EXPECT_FALSE(app->session().busy_tokens().empty());
  // Looked up before the wait below, while the login is still under way; the button is found by
  // its changed text.
  auto waiting = button("Unlocking...");
  ASSERT_TRUE(waiting);
  EXPECT_FALSE(waiting->enabled());
  auto progress = dialogs<quervel::ui::ProgressDialog>();
  // Fatal, because progress[0] is read next. The list also keeps hold of the dialog for the
  // alive() check after the login.
  ASSERT_EQ(progress.size(), 1u);
  EXPECT_EQ(progress[0]->title(), "Unlock Token");

  // Waits for the token card as well as for idle(), since the checks that follow need the rebuilt
  // list and not just a finished worker.
  ASSERT_TRUE(wait([&] { return idle() && token_cards().size() == 1; }));
  EXPECT_FALSE(progress[0]->alive());
  EXPECT_EQ(remembered(), "12345678");
  EXPECT_EQ(app->sign_tab().sign_pin_var().get(), "12345678");
  EXPECT_FALSE(blocked());
  EXPECT_TRUE(take_messages().empty());  // the list is the feedback
  EXPECT_FALSE(button("Unlock"));
}

TEST_F(Login, AWrongPinIsToldAndChangesNoRememberedPin) {
  // Differs from the PIN typed below, so both overwriting and forgetting it would show.
  app->session().remember_cie_pin(kPan, quervel::Secret("87878787"));  // from an earlier login
  // Left empty, so a failed login that refilled the field from the remembered PIN would show.
  app->sign_tab().sign_pin_var().set("");                               // emptied by the user since
  log_in_by_hand("00000000");
  ASSERT_TRUE(wait([&] { return idle() && !dialogs<quervel::ui::CTkMessageDialog>().empty(); }));
  auto messages = take_messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].first, "Unlock Token");
  // With the card's own tries-left text when it was still queued.
  EXPECT_TRUE(messages[0].second == "Incorrect PIN. 2 tries left." || messages[0].second == "Incorrect PIN.")
      << messages[0].second;
  EXPECT_TRUE(label("Incorrect PIN."));  // the row's hint
  EXPECT_TRUE(button("Unlock")->enabled());
  EXPECT_EQ(remembered(), "87878787");
  EXPECT_EQ(app->sign_tab().sign_pin_var().get(), "");
}

TEST_F(Login, ABlockedPinIsToldWithHowToUnlockIt) {
  // One wrong PIN is enough to lock here, so the first try already gets the blocked answer. In the
  // test above, the same wrong PIN leaves two tries.
  rig->tesvane().token("CIE-B", "lock_after", "1");
  log_in_by_hand("00000000");
  ASSERT_TRUE(wait([&] { return idle() && !dialogs<quervel::ui::CTkMessageDialog>().empty(); }));
  auto messages = take_messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].second,
            "PIN blocked. Unlock it from the Tokens tab where the card supports it, or with the card's own tool.");
  EXPECT_TRUE(label("PIN blocked."));  // the row's hint stays short
  // No PIN was remembered before this login, and a refused one must not become the first.
  EXPECT_EQ(remembered(), "(none)");
}

TEST_F(Login, CancelClosingOrNoPinDoNothing) {
  auto unlock = button("Unlock");
  // The three ways out: the Cancel button, the Escape key, and OK with nothing typed.
  std::function<void(ctk::CTkInputDialog&)> ends[] = {
      [&](ctk::CTkInputDialog& d) { d.cancel_button()->invoke(); },
      [&](ctk::CTkInputDialog& d) { press_key(in(), d.entry()->inner(), "Escape"); },
      [&](ctk::CTkInputDialog& d) { d.ok_button()->invoke(); },
  };
  // Taken as a starting value, since opening the window may have counted logins of its own; only
  // the difference matters.
  unsigned long logins = module->counter("login");
  for (auto& end : ends) {
    with_dialog<ctk::CTkInputDialog>([&] { unlock->invoke(); }, end);
    // Lets queued events run, so a login started by mistake has a chance to show in the checks
    // below.
    pump(in());
    EXPECT_TRUE(app->session().busy_tokens().empty());
    EXPECT_TRUE(dialogs<quervel::ui::ProgressDialog>().empty());
    EXPECT_TRUE(take_messages().empty());
  }
  EXPECT_EQ(module->counter("login"), logins);
  EXPECT_EQ(remembered(), "(none)");
}

TEST_F(Login, ThePromptInItalian) {
  quervel::setup_locale("it");
  // The row was built with English texts when the window opened; it must be rebuilt before a
  // button named "Sblocca" can be found.
  tab().refresh_tokens_tab();
  with_dialog<ctk::CTkInputDialog>([&] { button("Sblocca")->invoke(); },
                                   [&](ctk::CTkInputDialog& d) {
                                     EXPECT_EQ(d.title(), "Sblocca token");
                                     EXPECT_EQ(d.cancel_button()->text(), "Annulla");
                                     save_shot(in(), "tokens-login-prompt-it");
                                     d.cancel();
                                   });
  // The locale outlives the test, and other tests look up buttons by their English text.
  quervel::reset_translator_for_testing();
}

}  // namespace
