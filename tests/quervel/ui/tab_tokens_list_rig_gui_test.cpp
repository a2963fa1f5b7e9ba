// The Tokens page on the real window: the empty pages, the readers with
// their tokens and certificates (qualified ones marked), login rows, and the
// Sign command of a certificate.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>

#include "quervel/i18n.h"
#include "tokens_tab_fixture.h"

namespace {

using namespace testing_support;
using quervel::ui::card_key;

const pcsc::Card kCns{"Reader A", {0x3B, 0x8F, 0x80, 0x01}};
const pcsc::Card kCie{"Reader B", {0x3B, 0xFF, 0x18, 0x00}};
const pcsc::Card kEmpty{"Reader C", {0x3B, 0x7F, 0x96}};

// Whether a label below `root` shows the picture `name` (its light file).
bool shows_picture(ctk::Widget& root, const std::string& file_end) {
  for (auto& l : find_all<ctk::CTkLabel>(root)) {
    if (l->image() && l->image()->light_path().string().ends_with(file_end)) return true;
  }
  return false;
}

// Screenshots of the page as it is, in light and dark, then in Italian.
void shots(tk::Interp& in, const std::string& name, const std::function<void()>& rebuild) {
  save_shot(in, name + "-light");
  ctk::set_appearance_mode("dark");
  pump(in);
  save_shot(in, name + "-dark");
  ctk::set_appearance_mode("light");
  quervel::setup_locale("it");
  rebuild();
  pump(in);
  save_shot(in, name + "-it");
  quervel::reset_translator_for_testing();
  rebuild();
  pump(in);
}

class TokenList : public TokensTabTest {
 protected:
  // A services card with a qualified and an ordinary certificate, an
  // identity card that needs its PIN and a reader whose card has no token.
  void open_three_readers() {
    rig->add_token("CNS-A", kCns.reader);
    rig->tesvane().token("CNS-A", "label", "CNS").token("CNS-A", "serial", "20260001");
    rig->add_cert("CNS-A", rig->issue_qualified("q", "/C=IT/CN=Mario Rossi"), "01", "Firma", TokenRig::WITH_KEY);
    CertOptions auth;
    auth.subject = "/C=IT/CN=Mario Rossi (authentication)";
    auth.key_usage = {"digitalSignature"};
    rig->add_cert("CNS-A", rig->issue("auth", auth), "02", "Autenticazione");
    add_identity_card("CIE-B", kCie.reader);
    open({kCns, kCie, kEmpty});
    ASSERT_TRUE(wait([&] { return idle() && token_cards().size() == 1; }));
  }
};

TEST_F(TokenList, NoCardThenACardBeingRead) {
  std::mutex m;
  std::condition_variable cv;
  bool hold = true;
  rig->add_token("CNS-A", kCns.reader);
  open({}, [&](const std::string& reader, const std::vector<std::uint8_t>& atr) {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return !hold; });
    return std::make_shared<const quervel::SmartCard>(reader, atr);
  });
  EXPECT_TRUE(find_label(page(), "No tokens detected"));
  EXPECT_TRUE(find_label(page(), "Insert a smart card or connect a USB token to get started."));
  EXPECT_TRUE(shows_picture(page(), "images/light/nocard.png"));
  shots(in(), "tokens-empty", [&] { tab().refresh_tokens_tab(); });

  report({kCns}, {});
  ASSERT_TRUE(wait([&] { return find_label(page(), "Connecting...") != nullptr; }));
  EXPECT_TRUE(find_label(page(), "Discovering tokens on the smart card."));
  EXPECT_FALSE(find_label(page(), "No tokens detected"));
  {
    std::lock_guard lock(m);
    hold = false;
  }
  cv.notify_all();
  ASSERT_TRUE(wait([&] { return has_card(kCns) && idle() && !find_label(page(), "Connecting..."); }));
  // The reader line: the reader and the middleware's description and version.
  auto line = find_label(page(), kCns.reader + " - " + app->session().cards().get(card_key(kCns))->middleware()->info());
  ASSERT_TRUE(line);
  EXPECT_NE(line->text().find("Tesvane PKCS#11 test module - v"), std::string::npos);
}

// A module that does not answer: the page says so in place of
// "Connecting..." while it hangs, and shows the card once it answers.
TEST_F(TokenList, ACardWhoseModuleDoesNotAnswer) {
  rig->add_token("CNS-A", kCns.reader);
  rig->tesvane().token("CNS-A", "label", "CNS");
  rig->add_cert("CNS-A", rig->issue_qualified("a", "/CN=Signer A"), "0A", "firma A");
  open();
  rig->tesvane().set("hang", "slot_list");
  report({kCns}, {});
  ASSERT_TRUE(wait([&] { return find_label(page(), "The card does not answer") != nullptr; }, 60000));
  EXPECT_TRUE(find_label(page(), "Its PKCS#11 module has not answered. The card shows here as soon as it does."));
  EXPECT_FALSE(find_label(page(), "Connecting..."));
  EXPECT_EQ(module->counter("hanging"), 1u);
  shots(in(), "tokens-not-answering", [&] { tab().refresh_tokens_tab(); });
  rig->tesvane().unset("hang");
  ASSERT_TRUE(wait([&] { return token_cards().size() == 1 && !find_label(page(), "The card does not answer"); }));
}

// A module stuck in its start (C_Initialize): the card does not answer;
// taken out, the page says that the module does not answer and that
// Quervel must be restarted, in place of "No tokens detected", and so it
// does with the card put back, while the module stays stuck; once it
// answers, the card comes in.
TEST_F(TokenList, AModuleStuckInItsStartSaysToRestart) {
  const std::string title = "The card's module does not answer";
  const std::string hint = "A call into its PKCS#11 module has not returned. Restart Quervel to use the card.";
  rig->add_token("CNS-A", kCns.reader);
  rig->tesvane().token("CNS-A", "label", "CNS");
  rig->add_cert("CNS-A", rig->issue_qualified("a", "/CN=Signer A"), "0A", "firma A");
  open();
  rig->tesvane().set("hang", "initialize");
  report({kCns}, {});
  ASSERT_TRUE(wait([&] { return label("The card does not answer") != nullptr; }, 60000));
  EXPECT_FALSE(label(title));
  EXPECT_EQ(module->counter("hanging"), 1u);

  // The removal's report ends at once: the monitor's thread never waits
  // on the stuck module, or no card put back would ever be seen.
  join_reports();
  std::atomic<bool> reported{false};
  reports.emplace_back([&] {
    monitor.observer->update({}, {kCns});
    reported = true;
  });
  ASSERT_TRUE(wait([&] { return reported && label(title) != nullptr; }));
  EXPECT_TRUE(label(hint));
  EXPECT_FALSE(label("No tokens detected"));
  EXPECT_FALSE(label("The card does not answer"));
  shots(in(), "tokens-module-stuck", [&] { tab().refresh_tokens_tab(); });

  report({kCns}, {});
  ASSERT_TRUE(wait([&] { return !app->session().pending_cards().empty(); }));
  pump(in());
  EXPECT_TRUE(label(title));
  EXPECT_FALSE(label("Connecting..."));

  rig->tesvane().unset("hang");
  ASSERT_TRUE(wait([&] { return token_cards().size() == 1 && !label(title) && p11::detached_running() == 0; }));
  EXPECT_EQ(module->counter("hanging"), 0u);
}

TEST_F(TokenList, ReadersTokensAndQualifiedCertificates) {
  ASSERT_NO_FATAL_FAILURE(open_three_readers());

  // In the card map's order: the services card's token card, the identity
  // card's login row, then the empty reader's line.
  auto cards = token_cards();
  auto sign_buttons = find_all<ctk::CTkButton>(*cards[0]);
  EXPECT_EQ(std::count_if(sign_buttons.begin(), sign_buttons.end(), [](auto& b) { return b->text() == "Sign"; }), 2);
  // The qualified certificate carries the qualified badge, the other not.
  auto firma = find_label(*cards[0], "Firma");
  auto autent = find_label(*cards[0], "Autenticazione");
  ASSERT_TRUE(firma && autent);
  auto row_of = [&](ctk::Widget& w) {
    auto words = in().call_list({"grid", "info", w.outer_path()});
    for (std::size_t i = 0; i + 1 < words.size(); i += 2) {
      if (words[i] == "-row") return words[i + 1];
    }
    return std::string();
  };
  std::vector<std::string> badged;
  for (auto& frame : find_all<ctk::CTkFrame>(*cards[0])) {
    if (shows_picture(*frame, "icons/light/qualified.png")) badged.push_back(row_of(*frame));
  }
  EXPECT_EQ(badged, std::vector<std::string>{row_of(*firma)});  // "Firma" only
  EXPECT_NE(row_of(*firma), row_of(*autent));
  EXPECT_TRUE(cards[0]->lock_button());               // a services card manages its PIN

  auto unlock = button("Unlock");
  ASSERT_TRUE(unlock);
  EXPECT_TRUE(unlock->enabled());
  EXPECT_TRUE(label("CIE"));
  EXPECT_TRUE(label(kPan));  // the PAN as the hint
  EXPECT_TRUE(find_label(page(), "  (No tokens found)"));
  auto lines = find_all<ctk::CTkLabel>(page());
  std::vector<std::string> readers;
  for (auto& l : lines) {
    for (const auto* c : {&kCns, &kCie, &kEmpty}) {
      if (l->text().rfind(c->reader + " - ", 0) == 0) readers.push_back(c->reader);
    }
  }
  EXPECT_EQ(readers, (std::vector<std::string>{kCns.reader, kCie.reader, kEmpty.reader}));
  shots(in(), "tokens-list", [&] { tab().refresh_tokens_tab(); });

  // The PIN menu, open.
  cards = token_cards();
  auto menu = find_all<quervel::ui::CTkPopupMenu>(*cards[0]).at(0);
  cards[0]->lock_button()->invoke();
  ASSERT_TRUE(wait([&] { return menu->showing(); }));
  save_shot(in(), "tokens-pin-menu-light");
  ctk::set_appearance_mode("dark");
  pump(in());
  save_shot(in(), "tokens-pin-menu-dark");
  ctk::set_appearance_mode("light");
  menu->hide();
  quervel::setup_locale("it");
  tab().refresh_tokens_tab();
  cards = token_cards();
  menu = find_all<quervel::ui::CTkPopupMenu>(*cards[0]).at(0);
  cards[0]->lock_button()->invoke();
  ASSERT_TRUE(wait([&] { return menu->showing(); }));
  EXPECT_EQ(menu->options().at(0)->text(), "Sblocca PIN");
  save_shot(in(), "tokens-pin-menu-it");
  menu->hide();
  quervel::reset_translator_for_testing();
  tab().refresh_tokens_tab();

  // Sign on the ordinary certificate selects it on its card and shows the Sign page.
  EXPECT_EQ(app->session().selected_cert()->label(), "Firma");  // chosen by itself at first
  app->tabview->set("Tokens");
  cards = token_cards();
  autent = find_label(*cards[0], "Autenticazione");
  std::shared_ptr<ctk::CTkButton> sign;
  for (auto& b : find_all<ctk::CTkButton>(*cards[0])) {
    if (b->text() == "Sign" && row_of(*b) == row_of(*autent)) sign = b;
  }
  ASSERT_TRUE(sign);
  sign->invoke();
  EXPECT_EQ(app->session().selected_cert()->label(), "Autenticazione");
  EXPECT_EQ(app->session().selected_cert_card_key(), card_key(kCns));
  EXPECT_TRUE(available());
  EXPECT_EQ(app->tabview->get(), "Sign");
}

TEST_F(TokenList, TheKeyboardWalksTheListInReadingOrder) {
  ASSERT_NO_FATAL_FAILURE(open_three_readers());
  pump(in());
  // The certificates' rows, top down (information, Sign), then the PIN
  // menu's button beside them, then the identity card's Unlock (its
  // information button is off).
  auto card = token_cards().at(0);
  std::map<std::pair<int, int>, std::string> cells;  // (row, column): stop
  for (const auto& w : card->children()) {
    if (!std::dynamic_pointer_cast<ctk::CTkButton>(w) || w == card->lock_button()) continue;
    auto info = in().call_list({"grid", "info", w->outer_path()});
    auto value = [&](const char* key) { return std::stoi(*(std::find(info.begin(), info.end(), key) + 1)); };
    cells[{value("-row"), value("-column")}] = w->focus_path();
  }
  ASSERT_EQ(cells.size(), 4u);
  std::vector<std::string> expected{app->about_cascade()->focus_path()};
  for (const auto& name : app->tabview->names()) expected.push_back(app->tabview->segment(name)->focus_path());
  for (const auto& [at, stop] : cells) expected.push_back(stop);
  expected.push_back(card->lock_button()->focus_path());
  expected.push_back(button("Unlock")->focus_path());
  std::vector<std::string> walked{expected.front()};
  for (std::string w = in().call({"tk_focusNext", expected.front()}); w != expected.front() && walked.size() < 40;
       w = in().call({"tk_focusNext", w})) {
    walked.push_back(w);
  }
  EXPECT_EQ(walked, expected);

  // The PIN menu by keyboard: space opens it on its first option, Down
  // moves on, Escape closes it and gives the focus back to its button.
  auto lock = card->lock_button();
  auto menu = find_all<quervel::ui::CTkPopupMenu>(*card).at(0);
  press_key(in(), lock->focus_path(), "space");
  ASSERT_TRUE(wait([&] { return menu->showing() && in().call({"focus"}) == menu->options().at(0)->focus_path(); }));
  EXPECT_TRUE(menu->options().at(0)->has_focus());
  save_shot(in(), "tokens-pin-menu-keyboard");
  press_key(in(), menu->options().at(0)->focus_path(), "Down");
  EXPECT_EQ(in().call({"focus"}), menu->options().at(1)->focus_path());
  press_key(in(), menu->options().at(1)->focus_path(), "Escape");
  ASSERT_TRUE(wait([&] { return !menu->showing(); }));
  EXPECT_EQ(in().call({"focus"}), lock->focus_path());
}

TEST_F(TokenList, TwoCardsEachSignCommandCarriesItsOwnCardKey) {
  rig->add_token("CNS-A", kCns.reader);
  rig->tesvane().token("CNS-A", "label", "CNS");
  rig->add_cert("CNS-A", rig->issue_qualified("a", "/CN=Signer A"), "0A", "firma A");
  rig->add_token("CNS-C", kEmpty.reader);
  rig->tesvane().token("CNS-C", "label", "CNS");
  rig->add_cert("CNS-C", rig->issue_qualified("c", "/CN=Signer C"), "0C", "firma C");
  open({kCns, kEmpty});
  ASSERT_TRUE(wait([&] { return token_cards().size() == 2; }));
  for (auto [i, card] : {std::pair{1, kEmpty}, std::pair{0, kCns}}) {
    auto signs = find_all<ctk::CTkButton>(*token_cards()[static_cast<std::size_t>(i)]);
    for (auto& b : signs) {
      if (b->text() == "Sign") b->invoke();
    }
    EXPECT_EQ(app->session().selected_cert_card_key(), card_key(card));
  }
}

}  // namespace
