// The automatic identity-card login on the real window, with card events
// from a stand-in card monitor: what stops it, and what it never does.
#include "tokens_tab_fixture.h"

namespace {

using namespace testing_support;
using quervel::ui::card_key;

const pcsc::Card kCie{"Reader B", {0x3B, 0xFF, 0x18, 0x00}};
const pcsc::Card kOther{"Reader D", {0x3B, 0x6E, 0x00}};

class AutomaticLogin : public TokensTabTest {
 protected:
  // The identity card's signing certificate selected while the card was
  // logged in earlier, and its PIN remembered then.
  void select_and_remember(const std::string& pin) {
    select_and_remember(kCie, kPan, pin);
  }
  void select_and_remember(const pcsc::Card& card, const std::string& pan, const std::string& pin) {
    auto issued = rig->issue_qualified("selected-" + pan, "/C=IT/CN=Maria Bianchi");
    quervel::Bytes der(issued.der.begin(), issued.der.end());
    auto cert = std::make_shared<const quervel::Certificate>("firma", der, quervel::Bytes{0x01}, "CIE");
    // Chosen while the card was there; not there now.
    app->session().select(cert, card_key(card));
    app->session().sync_selected_certificate_state();
    app->session().remember_cie_pin(pan, quervel::Secret(pin));
  }
  // Runs the event loop for a while, whatever happens.
  void linger(int ms) { pump_until(in(), [] { return false; }, ms); }
};

// A login that raises (here: a certificate that does not parse shows up
// after the login) used to leave the PAN free, and the selection check that
// ends the login started the same login again, for ever.
TEST_F(AutomaticLogin, ARaisedErrorStartsNoSeriesOfLogins) {
  rig->add_identity_card("CIE-B", kCie.reader, kPan);
  rig->add_unparsable_cert("CIE-B", TokenRig::PRIVATE_CERT);
  open();
  select_and_remember(kUserPin);
  unsigned long logins = module->counter("login");
  ::testing::internal::CaptureStderr();
  report({kCie}, {});
  ASSERT_TRUE(wait([&] { return has_card(kCie) && settled(); }));
  linger(1500);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(module->counter("login"), logins + 1);
  EXPECT_TRUE(blocked());
  EXPECT_EQ(remembered(), kUserPin);  // not the PIN's fault
  EXPECT_FALSE(available());
  // Told on standard error only, and never with the PIN.
  EXPECT_NE(err.find("Quervel: CertificateError: "), std::string::npos) << err;
  EXPECT_EQ(err.find(kUserPin), std::string::npos) << err;
  EXPECT_TRUE(dialogs<quervel::ui::CTkMessageDialog>().empty());

  // Another card coming changes nothing for the blocked card.
  rig->add_token("CNS-D", kOther.reader);
  report({kOther}, {});
  ASSERT_TRUE(wait([&] { return has_card(kOther) && settled(); }));
  EXPECT_EQ(module->counter("login"), logins + 1);
}

TEST_F(AutomaticLogin, ARefusedPinIsForgottenAtOnce) {
  struct Case {
    std::string name;
    pcsc::Card card;
    std::string pan;
    std::string remembered_pin;
    std::vector<std::pair<std::string, std::string>> settings;
    std::string hint;
  } cases[] = {
      {"incorrect", {"Reader 1", {0x3B, 0x01}}, "100000000001", "00000000", {}, "Incorrect PIN."},
      {"locked", {"Reader 2", {0x3B, 0x02}}, "100000000002", "00000000", {{"lock_after", "1"}}, "PIN blocked."},
      {"of a wrong length",
       {"Reader 3", {0x3B, 0x03}},
       "100000000003",
       "1234567",
       {{"pin_length", "8"}},
       "PIN length out of range."},
  };
  for (const auto& c : cases) add_identity_card("CIE-" + c.pan, c.card.reader, c.pan);
  open();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [key, value] : c.settings) rig->tesvane().token("CIE-" + c.pan, key, value);
    select_and_remember(c.card, c.pan, c.remembered_pin);
    unsigned long refused = module->counter("login_failed");
    report({c.card}, {});
    ASSERT_TRUE(wait([&] { return has_card(c.card) && settled(); }));
    EXPECT_EQ(module->counter("login_failed"), refused + 1);
    EXPECT_EQ(remembered(c.pan), "(none)");
    EXPECT_TRUE(blocked(c.pan));
    EXPECT_TRUE(label(c.hint));  // the login row tells why
    // Any card removal unblocks the PAN: with nothing remembered, the card
    // coming back costs nothing.
    report({}, {c.card});
    ASSERT_TRUE(wait([&] { return !has_card(c.card) && settled(); }));
    EXPECT_FALSE(blocked(c.pan));
    report({c.card}, {});
    ASSERT_TRUE(wait([&] { return has_card(c.card) && settled(); }));
    EXPECT_EQ(module->counter("login_failed"), refused + 1);
    EXPECT_TRUE(dialogs<quervel::ui::CTkMessageDialog>().empty());
  }
}

// A PIN remembered anew by a login by hand while a failing automatic login
// was running stays.
TEST_F(AutomaticLogin, APinRememberedMeanwhileIsKept) {
  add_identity_card("CIE-B", kCie.reader);
  open({kCie});
  auto token = token_of(kCie);
  app->session().remember_cie_pin(kPan, quervel::Secret("00000000"));
  tab().auto_unlock_cie_token(token);
  app->session().remember_cie_pin(kPan, quervel::Secret(kUserPin));
  ASSERT_TRUE(wait([&] { return settled(); }));
  EXPECT_TRUE(blocked());
  EXPECT_EQ(remembered(), kUserPin);
}

TEST_F(AutomaticLogin, NoRememberedPinOrARunningLoginStartsNothing) {
  add_identity_card("CIE-B", kCie.reader);
  open({kCie});
  auto token = token_of(kCie);
  unsigned long logins = module->counter("login");
  tab().auto_unlock_cie_token(token);  // no PIN remembered
  EXPECT_TRUE(app->session().auto_unlock_pans().empty());
  app->session().remember_cie_pin(kPan, quervel::Secret(kUserPin));
  // One runs already (booked only, with no worker).
  std::optional<quervel::Secret> booked = app->session().begin_auto_unlock(token);
  ASSERT_TRUE(booked);
  tab().auto_unlock_cie_token(token);
  EXPECT_FALSE(tab().workers_running());
  app->session().end_auto_unlock(token, kPan, *booked, nullptr);
  EXPECT_TRUE(app->session().busy_tokens().empty());
  EXPECT_FALSE(blocked());
  linger(300);
  EXPECT_EQ(module->counter("login"), logins);

  // Running: the row waits, the Sign tab is told, then the card shows.
  tab().auto_unlock_cie_token(token);
  EXPECT_EQ(app->session().auto_unlock_pans(), std::set<std::string>{kPan});
  EXPECT_TRUE(button("Unlocking..."));
  ASSERT_TRUE(wait([&] { return settled(); }));
  EXPECT_EQ(token_cards().size(), 1u);
  EXPECT_EQ(module->counter("login"), logins + 1);
  EXPECT_FALSE(blocked());
}

}  // namespace
