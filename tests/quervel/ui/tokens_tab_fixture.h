// The main window with its Tokens tab over cards whose tokens SoftHSM serves
// through tesvane: a stand-in card monitor reports the cards from a thread
// of its own (as the real one does), or the real monitors with the rig's
// pcscd; helpers read the page and answer its dialogs.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fake_monitors.h"
#include "p11/p11.h"
#include "quervel/middleware.h"
#include "quervel/smartcard.h"
#include "quervel/token.h"
#include "quervel/ui/certificate_card.h"
#include "quervel/ui/dialog.h"
#include "quervel/ui/popup_menu.h"
#include "quervel/ui/tab_tokens.h"
#include "support/rig.h"
#include "support/tesvane.h"
#include "support/token_rig.h"

namespace testing_support {

inline constexpr const char* kPan = "123456789012";

class TokensTabTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QUERVEL_REQUIRE_DISPLAY();
    QUERVEL_REQUIRE_RIG(softhsm_available(), "SoftHSM2");
    rig = std::make_unique<TokenRig>();
    module = std::make_unique<TesvaneLoaded>();
  }
  void TearDown() override {
    if (rig) rig->tesvane().unset("hang");
    join_reports();
    if (app) app->destroy();
    app.reset();
    // Card builds left behind by their deadline end once the module answers.
    for (int i = 0; i < 3000 && p11::detached_running() > 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(p11::detached_running(), 0u);
    quervel::Token::clear_cie_cache_for_testing();
    module.reset();
    rig.reset();
  }

  // An identity card whose signing certificate (id 01, "firma") shows only
  // after the login, in `reader`.
  void add_identity_card(const std::string& real_label, const std::string& reader, const std::string& pan = kPan) {
    rig->add_identity_card(real_label, reader, pan);
    rig->add_cert(real_label, rig->issue_qualified(real_label + "-sign", "/C=IT/CN=Maria Bianchi"), "01", "firma",
                  TokenRig::WITH_KEY | TokenRig::PRIVATE_CERT);
  }

  // The window over a stand-in card monitor that has seen `seen`; `build`
  // stands in for SmartCard's constructor when given.
  void open(std::vector<pcsc::Card> seen = {}, quervel::ui::CardBuilder build = {}) {
    ctk::set_appearance_mode("light");
    ctk::set_default_color_theme(theme_path());
    monitor.seen = std::move(seen);
    app = std::make_unique<quervel::ui::Quervel>(quervel::QuervelArgs{}, std::make_unique<FakeReaderMonitor>(), monitor,
                                                 std::move(build));
    pump(in());  // the first card report's updates
    ASSERT_TRUE(wait([&] { return idle(); }));
  }
  // A report of the card monitor, made on a thread of its own after the
  // previous one was delivered.
  void report(std::vector<pcsc::Card> added, std::vector<pcsc::Card> removed) {
    join_reports();
    reports.emplace_back([this, added, removed] { monitor.observer->update(added, removed); });
  }
  void join_reports() {
    for (auto& t : reports) t.join();
    reports.clear();
  }

  tk::Interp& in() { return app->interp(); }
  quervel::ui::TokensTab& tab() { return app->tokens_tab(); }
  ctk::Widget& page() { return *tab().tokens_frame(); }
  bool wait(const std::function<bool()>& pred, int timeout_ms = 15000) { return pump_until(in(), pred, timeout_ms); }

  // Nothing runs: no operation, no automatic login, nothing pending.
  bool idle() {
    return app->session().busy_tokens().empty() && app->session().auto_unlock_pans().empty() &&
           !tab().workers_running() && app->session().pending_cards().empty();
  }
  // Idle, and every timer and idle callback has run (a card event's
  // selection check among them).
  bool settled() { return idle() && in().call_list({"after", "info"}).empty(); }
  bool has_card(const pcsc::Card& card) { return app->session().cards().contains(quervel::ui::card_key(card)); }
  bool available() { return app->session().cert_available(); }
  quervel::TokenPtr token_of(const pcsc::Card& card, std::size_t i = 0) {
    auto c = app->session().cards().get(quervel::ui::card_key(card));
    return c ? c->tokens().at(i) : nullptr;
  }
  std::string remembered(const std::string& pan = kPan) {
    const auto& pins = app->session().remembered_cie_pins();
    auto it = pins.find(pan);
    return it == pins.end() ? "(none)" : std::string(it->second.view());
  }
  bool blocked(const std::string& pan = kPan) { return app->session().auto_unlock_blocked_pans().count(pan) > 0; }

  std::shared_ptr<ctk::CTkButton> button(const std::string& text) { return find_button(page(), text); }
  std::shared_ptr<ctk::CTkLabel> label(const std::string& text) { return find_label(page(), text); }
  std::vector<std::shared_ptr<quervel::ui::CTkTokenCard>> token_cards() {
    return find_all<quervel::ui::CTkTokenCard>(page());
  }
  template <typename T>
  std::vector<std::shared_ptr<T>> dialogs() {
    return find_all<T>(*app);
  }
  // The texts of the open message dialogs, which are closed.
  std::vector<std::pair<std::string, std::string>> take_messages() {
    std::vector<std::pair<std::string, std::string>> out;
    for (auto& d : dialogs<quervel::ui::CTkMessageDialog>()) {
      out.emplace_back(d->title(), d->message_label->text());
      d->destroy();
    }
    pump(in());
    return out;
  }

  // Runs `act` on the next dialog of kind T once it is open (from the event
  // loop that its opener runs), then `open_it` which opens it and waits.
  template <typename T>
  void with_dialog(const std::function<void()>& open_it, const std::function<void(T&)>& act) {
    auto done = std::make_shared<bool>(false);
    auto stop = std::make_shared<bool>(false);
    auto poll = std::make_shared<std::function<void()>>();
    std::weak_ptr<std::function<void()>> again = poll;
    *poll = [this, done, stop, act, again] {
      if (*stop) return;
      auto found = dialogs<T>();
      if (!found.empty() && found.back()->winfo_viewable()) {
        *done = true;
        act(*found.back());
        return;
      }
      if (auto p = again.lock()) in().after(20, *p);
    };
    in().after(20, *poll);
    open_it();
    *stop = true;  // the polls left over do nothing
    ASSERT_TRUE(*done) << "the dialog never opened";
  }
  // Presses the login row's Unlock button and types `pin` into the prompt,
  // then Return.
  void log_in_by_hand(const std::string& pin) {
    auto unlock = button("Unlock");
    ASSERT_TRUE(unlock);
    with_dialog<ctk::CTkInputDialog>([&] { unlock->invoke(); },
                                     [&](ctk::CTkInputDialog& d) {
                                       type_keys(in(), d.entry()->inner(), pin);
                                       press_key(in(), d.entry()->inner(), "Return");
                                     });
  }
  // Opens the PIN menu of the first token card and picks `option`, filling
  // the form with `values` (in field order) and pressing OK.
  void pin_form(const std::string& option, const std::vector<std::string>& values) {
    auto cards = token_cards();
    ASSERT_FALSE(cards.empty());
    auto lock = cards[0]->lock_button();
    ASSERT_TRUE(lock);
    auto menu = find_all<quervel::ui::CTkPopupMenu>(*cards[0]).at(0);
    lock->invoke();
    ASSERT_TRUE(wait([&] { return menu->showing(); }));
    std::shared_ptr<ctk::CTkButton> entry;
    for (auto& o : menu->options()) {
      if (o->text() == option) entry = o;
    }
    ASSERT_TRUE(entry);
    with_dialog<quervel::ui::CTkFormDialog>([&] { entry->invoke(); },
                                            [&](quervel::ui::CTkFormDialog& d) {
                                              for (std::size_t i = 0; i < values.size(); ++i) {
                                                if (!values[i].empty()) {
                                                  type_keys(in(), d.entries.at(i).second->inner(), values[i]);
                                                }
                                              }
                                              d.ok_btn->invoke();
                                            });
  }

  std::unique_ptr<TokenRig> rig;
  std::unique_ptr<TesvaneLoaded> module;
  FakeCardMonitor monitor;
  std::unique_ptr<quervel::ui::Quervel> app;
  std::vector<std::thread> reports;
};

}  // namespace testing_support
