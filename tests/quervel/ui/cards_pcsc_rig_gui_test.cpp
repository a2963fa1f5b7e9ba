// The main window over the real PC/SC monitors: the rig's pcscd with our
// virtual card in a vpcd reader, whose token tesvane presents from SoftHSM.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "fake_monitors.h"
#include "pcsc/pcsc.h"
#include "quervel/middleware.h"
#include "quervel/smartcard.h"
#include "quervel/token.h"
#include "quervel/ui/certificate_card.h"
#include "quervel/ui/popup_menu.h"
#include "support/rig.h"
#include "support/token_rig.h"
#include "support/virtual_card.h"

namespace {

using namespace std::chrono_literals;
using namespace testing_support;

const std::vector<std::uint8_t> kAtr = {0x3B, 0xFF, 0x18, 0x00, 0xFF, 0x81, 0x31, 0xFE, 0x45, 0x65};
// Seen within about half a second when idle; generous for a loaded machine.
constexpr int kDeadlineMs = 15000;

TEST(CardsPcscRig, ACardPutInAndTakenOutFollowsTheReader) {
  QUERVEL_REQUIRE_DISPLAY();
  std::optional<PcscRig> pcsc = pcsc_rig();
  QUERVEL_REQUIRE_RIG(pcsc.has_value(), "pcscd with vpcd readers (started by scripts/test.sh)");
  QUERVEL_REQUIRE_RIG(softhsm_available(), "SoftHSM2");
  TokenRig rig;
  rig.add_token("CNS-RIG", pcsc->reader);
  rig.tesvane().token("CNS-RIG", "label", "CNS").token("CNS-RIG", "serial", "20260001");
  rig.add_cert("CNS-RIG", rig.issue_qualified("signer", "/C=IT/O=Quervel Test/CN=Mario Rossi"), "01", "Firma",
               TokenRig::WITH_KEY);
  CertOptions auth;
  auth.subject = "/C=IT/CN=Mario Rossi (authentication)";
  auth.key_usage = {"digitalSignature"};
  rig.add_cert("CNS-RIG", rig.issue("auth", auth), "02", "Autenticazione");

  ctk::set_appearance_mode("light");
  ctk::set_default_color_theme(theme_path());
  quervel::ui::Quervel app(quervel::QuervelArgs{}, pcsc::make_reader_monitor(), pcsc::card_monitor());
  tk::Interp& in = app.interp();
  ASSERT_TRUE(pump_until(in, [&] { return app.session().readers().count(pcsc->reader) == 1; }, kDeadlineMs));

  const std::string key = pcsc->reader + ": " + quervel::atr_to_string(kAtr);
  auto has_card = [&] { return app.session().cards().contains(key); };
  auto available = [&] { return app.session().cert_available(); };
  VirtualCard card(pcsc->port);
  card.insert(kAtr);
  ASSERT_TRUE(pump_until(in, has_card, kDeadlineMs)) << "card in: " << card.inserted();
  auto smartcard = app.session().cards().get(key);
  ASSERT_EQ(smartcard->tokens().size(), 1u);
  auto token = smartcard->tokens()[0];
  EXPECT_EQ(token->label(), "CNS");
  auto certs = token->certs();
  ASSERT_EQ(certs.size(), 2u);
  EXPECT_TRUE(app.session().pending_cards().empty());
  // The qualified certificate of a token without login is selected.
  ASSERT_TRUE(pump_until(in, available, kDeadlineMs));
  EXPECT_EQ(app.session().selected_cert_card_key(), key);
  EXPECT_EQ(app.session().selected_cert()->label(), "Firma");

  // The token's card, as the Tokens page will show it.
  auto window = ctk::CTkToplevel::create(app);
  window->title("Tokens");
  window->geometry("700x120+50+100");
  auto token_card = quervel::ui::CTkTokenCard::create(
      *window, app, certs, [](const quervel::CertificatePtr&) { return [] {}; },
      token->supports_unlock() ? std::function<void()>([] {}) : nullptr,
      token->supports_change_pin() ? std::function<void()>([] {}) : nullptr);
  token_card->pack({"top", "x", false, "", ctk::Pad(10), ctk::Pad(10)});
  pump_until(in, [&] { return window->winfo_viewable(); });
  pump(in);
  auto buttons = find_all<ctk::CTkButton>(*token_card);
  EXPECT_EQ(std::count_if(buttons.begin(), buttons.end(), [](auto& b) { return b->text() == "Sign"; }), 2);
  EXPECT_EQ(find_all<quervel::ui::CTkPopupMenu>(*token_card).size(), 1u);  // a national services card's PIN menu
  save_shot(in, "token-card-from-the-reader");
  window->destroy();

  card.remove();
  ASSERT_TRUE(pump_until(in, [&] { return !has_card() && !available(); }, kDeadlineMs));
  EXPECT_EQ(app.session().selected_cert_card_key(), key);  // kept, to be found again

  card.insert(kAtr);
  ASSERT_TRUE(pump_until(in, available, kDeadlineMs)) << "card in: " << card.inserted();
  EXPECT_TRUE(has_card());

  // The card monitor waits (up to 60 s) for the next change: closing does not.
  auto start = std::chrono::steady_clock::now();
  app.destroy();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

}  // namespace
