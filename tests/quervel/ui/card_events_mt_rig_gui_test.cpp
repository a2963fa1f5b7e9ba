// The main window's card handling, driven by a stand-in card monitor from a
// thread of its own, with cards whose tokens SoftHSM serves through tesvane.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "fake_monitors.h"
#include "p11/p11.h"
#include "quervel/smartcard.h"
#include "quervel/token.h"
#include "quervel/ui/tab_tokens_rows.h"
#include "support/rig.h"
#include "support/tesvane.h"
#include "support/token_rig.h"

namespace {

using namespace std::chrono_literals;
using namespace testing_support;
using quervel::ui::card_key;
using Clock = std::chrono::steady_clock;

const pcsc::Card kCardA{"Reader A", {0x3B, 0x8F, 0x80, 0x01}};
const pcsc::Card kCardB{"Reader B", {0x3B, 0x7F, 0x96}};
const pcsc::Card kCardC{"Reader C", {0x3B, 0xFF, 0x18, 0x00}};

// The card builds: each may wait until released, fail with a PKCS#11 error a
// given number of times, or fail otherwise; the rest build the real card.
struct Builds {
  std::mutex mutex;
  std::condition_variable changed;
  bool hold = false;
  std::map<std::string, int> pkcs11_failures;  // by reader
  std::set<std::string> broken;                // readers whose build fails otherwise
  std::map<std::string, std::vector<Clock::time_point>> calls;
  std::vector<std::thread::id> threads;

  quervel::SmartCardPtr build(const std::string& reader, const std::vector<std::uint8_t>& atr) {
    std::unique_lock lock(mutex);
    calls[reader].push_back(Clock::now());
    threads.push_back(std::this_thread::get_id());
    changed.notify_all();
    changed.wait(lock, [&] { return !hold; });
    if (pkcs11_failures[reader] > 0) {
      --pkcs11_failures[reader];
      throw p11::Error(CKR_DEVICE_ERROR);
    }
    if (broken.count(reader)) throw std::runtime_error("a certificate that does not parse");
    lock.unlock();
    return std::make_shared<const quervel::SmartCard>(reader, atr);
  }
  std::vector<Clock::time_point> times(const std::string& reader) {
    std::lock_guard lock(mutex);
    return calls[reader];
  }
  int count(const std::string& reader) {
    std::lock_guard lock(mutex);
    return static_cast<int>(calls[reader].size());
  }
  // Set while a monitor thread may be building.
  void fail(const std::string& reader, int times) {
    std::lock_guard lock(mutex);
    pkcs11_failures[reader] = times;
  }
  void set_hold(bool on) {
    std::lock_guard lock(mutex);
    hold = on;
    changed.notify_all();
  }
};

// The card session's notices, as the tabs get them.
struct Notices {
  struct Refresh {
    std::vector<std::string> cards;
    std::set<std::string> pending;
    std::thread::id thread;
  };
  void record(const quervel::CardSession& session, const quervel::Notice& notice) {
    kinds.push_back(notice.kind);
    if (notice.kind == quervel::Notice::CARDS) {
      Refresh r;
      for (const auto& [key, card] : session.cards()) r.cards.push_back(key);
      r.pending = session.pending_cards();
      r.thread = std::this_thread::get_id();
      refreshes.push_back(r);
    }
    if (notice.kind == quervel::Notice::SELECTION) ++sign_refreshes;
    if (notice.kind == quervel::Notice::AVAILABILITY) ++availability_updates;
  }
  std::vector<quervel::Notice::Kind> kinds;
  std::vector<Refresh> refreshes;
  int sign_refreshes = 0;
  int availability_updates = 0;
};

class CardEvents : public ::testing::Test {
 protected:
  void SetUp() override {
    QUERVEL_REQUIRE_DISPLAY();
    QUERVEL_REQUIRE_RIG(softhsm_available(), "SoftHSM2");
    rig = std::make_unique<TokenRig>();
    add_token("CNS-A", kCardA.reader, "CNS");
    rig->add_cert("CNS-A", rig->issue_qualified("a", "/CN=Signer A"), "0A", "firma A");
    add_token("CNS-B", kCardB.reader, "CNS");
    rig->add_cert("CNS-B", rig->issue_qualified("b", "/CN=Signer B"), "0B", "firma B");
    // An identity card: its certificate shows only after the login.
    add_token("CIE-C", kCardC.reader, "CIE");
    rig->tesvane().token("CIE-C", "serial", "123456789012");
    rig->add_cert("CIE-C", rig->issue_qualified("c", "/CN=Signer C"), "0C", "firma C", TokenRig::PRIVATE_CERT);
  }
  void TearDown() override {
    if (rig) {
      builds.set_hold(false);
      rig->tesvane().unset("hang");
    }
    for (auto& th : monitor_threads) th.join();
    if (app) app->destroy();
    app.reset();
    // Builds left behind by their deadline end once the module answers.
    for (int i = 0; i < 3000 && p11::detached_running() > 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(p11::detached_running(), 0u);
    rig.reset();
  }
  void add_token(const std::string& real_label, const std::string& reader, const std::string& label) {
    rig->add_token(real_label, reader);
    rig->tesvane().token(real_label, "label", label);
  }
  void open(std::vector<pcsc::Card> seen = {}) {
    ctk::set_appearance_mode("light");
    ctk::set_default_color_theme(theme_path());
    monitor.seen = std::move(seen);
    app = std::make_unique<quervel::ui::Quervel>(quervel::QuervelArgs{}, std::make_unique<FakeReaderMonitor>(),
                                                 monitor, [this](const std::string& r, const std::vector<std::uint8_t>& a) {
                                                   return builds.build(r, a);
                                                 });
    // The registration's notices are handed to the idle turn: none is missed.
    notices = Notices();
    app->session().subscribe([this](const quervel::Notice& n) { notices.record(app->session(), n); });
  }
  tk::Interp& in() { return app->interp(); }
  // A report of the card monitor, made on a thread of its own after the
  // previous report was delivered (as the monitor does).
  void report(std::vector<pcsc::Card> added, std::vector<pcsc::Card> removed) {
    for (auto& th : monitor_threads) th.join();
    monitor_threads.clear();
    monitor_threads.emplace_back([this, added, removed] { monitor.observer->update(added, removed); });
  }
  bool wait(const std::function<bool()>& pred, int timeout_ms = 10000) {
    return pump_until(in(), pred, timeout_ms);
  }
  bool has_card(const pcsc::Card& card) { return app->session().cards().contains(card_key(card)); }
  bool available() { return app->session().cert_available(); }
  std::optional<std::string> selected_key() { return app->session().selected_cert_card_key(); }
  // Every timer and idle callback has run (a retry chain has ended).
  bool nothing_scheduled() { return in().call_list({"after", "info"}).empty(); }

  std::unique_ptr<TokenRig> rig;
  FakeCardMonitor monitor;
  Builds builds;
  std::unique_ptr<quervel::ui::Quervel> app;
  Notices notices;
  std::vector<std::thread> monitor_threads;
};

TEST_F(CardEvents, RegistrationWithoutCardsStillUpdatesTheTabs) {
  open();
  EXPECT_TRUE(notices.kinds.empty());  // on the first idle turn, not inside the constructor
  ASSERT_TRUE(wait([&] { return nothing_scheduled(); }));
  // The selection checked (nothing selected), then the token list.
  EXPECT_EQ(notices.kinds, (std::vector{quervel::Notice::AVAILABILITY, quervel::Notice::CARDS}));
  ASSERT_EQ(notices.refreshes.size(), 1u);
  EXPECT_TRUE(notices.refreshes[0].cards.empty());
  EXPECT_TRUE(notices.refreshes[0].pending.empty());
  EXPECT_TRUE(builds.calls.empty());
  EXPECT_FALSE(selected_key());
}

// The registration call, on the Tk thread, takes the cards as pending at
// once; their builds run elsewhere (the window never waits on a module).
TEST_F(CardEvents, CardsSeenAtRegistrationArePendingAtOnceAndBuiltOffTheTkThread) {
  builds.set_hold(true);
  open({kCardA});
  EXPECT_EQ(app->session().pending_cards(), std::set<std::string>{card_key(kCardA)});
  EXPECT_FALSE(has_card(kCardA));
  builds.set_hold(false);
  ASSERT_TRUE(wait([&] { return has_card(kCardA); }));
  EXPECT_TRUE(app->session().pending_cards().empty());
  ASSERT_EQ(builds.threads.size(), 1u);
  EXPECT_NE(builds.threads[0], std::this_thread::get_id());
  EXPECT_EQ(selected_key(), card_key(kCardA));
  EXPECT_TRUE(available());
  EXPECT_EQ(app->session().selected_cert()->label(), "firma A");
}

TEST_F(CardEvents, ConnectingShowsWhileTheMonitorThreadBuildsAndStateChangesOnTheTkThread) {
  open();
  ASSERT_TRUE(wait([&] { return notices.refreshes.size() == 1; }));
  builds.set_hold(true);
  report({kCardA}, {});
  {
    std::unique_lock lock(builds.mutex);
    ASSERT_TRUE(builds.changed.wait_for(lock, 10s, [&] { return builds.calls[kCardA.reader].size() == 1; }));
  }
  // The monitor's thread is inside the build and has written nothing.
  EXPECT_TRUE(app->session().pending_cards().empty());
  // The Tk thread takes the key as pending and rebuilds the page, which
  // shows "Connecting..." while no card is known and one is pending.
  ASSERT_TRUE(wait([&] { return notices.refreshes.size() >= 2; }));
  EXPECT_TRUE(notices.refreshes[1].cards.empty());
  EXPECT_EQ(notices.refreshes[1].pending, (std::set<std::string>{card_key(kCardA)}));
  EXPECT_FALSE(has_card(kCardA));
  builds.set_hold(false);
  ASSERT_TRUE(wait([&] { return has_card(kCardA) && notices.refreshes.back().cards.size() == 1; }));
  EXPECT_TRUE(app->session().pending_cards().empty());
  EXPECT_TRUE(notices.refreshes.back().pending.empty());
  EXPECT_NE(builds.threads[0], std::this_thread::get_id());
  for (const auto& r : notices.refreshes) EXPECT_EQ(r.thread, std::this_thread::get_id());
  // Nothing was selected: the qualified certificate of a token without login is.
  EXPECT_EQ(selected_key(), card_key(kCardA));
  EXPECT_TRUE(available());
  ASSERT_TRUE(wait([&] { return notices.sign_refreshes >= 1; }));
}

TEST_F(CardEvents, APkcs11FailureIsRetriedSixTimesAtMost250MsApart) {
  struct Case {
    int failures;
    bool built;
  } cases[] = {{3, true}, {7, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failures);
    builds.calls.clear();
    builds.fail(kCardA.reader, c.failures);
    open();
    ASSERT_TRUE(wait([&] { return notices.refreshes.size() == 1; }));
    notices = Notices();
    report({kCardA}, {});
    if (c.built) {
      ASSERT_TRUE(wait([&] { return has_card(kCardA); }));
      ASSERT_EQ(builds.count(kCardA.reader), 4);
      // Three waits of 250 ms between the event's failure and the build.
      auto t = builds.times(kCardA.reader);
      EXPECT_GE(t[3] - t[0], 750ms);
      // The event's updates (its card pending, then none built and the
      // selection checked), then a successful retry's own: the selection
      // checked and the page.
      ASSERT_TRUE(wait([&] { return nothing_scheduled(); }));
      using K = quervel::Notice::Kind;
      EXPECT_EQ(notices.kinds, (std::vector<K>{K::CARDS, K::AVAILABILITY, K::CARDS, K::AVAILABILITY, K::CARDS}));
      EXPECT_EQ(notices.refreshes.back().cards, std::vector<std::string>{card_key(kCardA)});
    } else {
      ASSERT_TRUE(wait([&] { return builds.count(kCardA.reader) == 7 && nothing_scheduled(); }));
      EXPECT_EQ(builds.count(kCardA.reader), 7);  // the event and six retries
      EXPECT_FALSE(has_card(kCardA));
    }
    // A card waiting for a retry is not pending.
    EXPECT_TRUE(app->session().pending_cards().empty());
    for (auto& th : monitor_threads) th.join();
    monitor_threads.clear();
    app->destroy();
    app.reset();
  }
}

// Another failure than PKCS#11 (a certificate that does not parse, say)
// used to end the report there: the other cards were never added, the key
// stayed pending ("Connecting..." for ever), the monitor thread or the
// start-up got the error.
TEST_F(CardEvents, AnotherFailureLeavesThatCardOutAndTheRestGoesOn) {
  builds.broken = {kCardA.reader, kCardC.reader};
  testing::internal::CaptureStderr();
  open({kCardA, kCardB});  // at start-up
  report({kCardC}, {});    // and from the monitor's thread
  ASSERT_TRUE(wait([&] { return builds.count(kCardC.reader) == 1 && app->session().pending_cards().empty(); }));
  // The pages of the registration's two cards (pending, then built), and the event's two.
  ASSERT_TRUE(wait([&] { return notices.refreshes.size() == 4 && nothing_scheduled(); }));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find(card_key(kCardA)), std::string::npos) << err;
  EXPECT_NE(err.find("a certificate that does not parse"), std::string::npos) << err;
  EXPECT_FALSE(has_card(kCardA));
  EXPECT_TRUE(has_card(kCardB));
  EXPECT_FALSE(has_card(kCardC));
  EXPECT_EQ(selected_key(), card_key(kCardB));
  EXPECT_EQ(notices.refreshes.back().cards, std::vector<std::string>{card_key(kCardB)});
  EXPECT_TRUE(notices.refreshes.back().pending.empty());
  // Not retried.
  EXPECT_EQ(builds.count(kCardA.reader), 1);
  EXPECT_EQ(builds.count(kCardC.reader), 1);
}

TEST_F(CardEvents, TheRealCardWithACertificateThatDoesNotParse) {
  rig->add_unparsable_cert("CNS-A");
  testing::internal::CaptureStderr();
  open();
  report({kCardA, kCardB}, {});
  ASSERT_TRUE(wait([&] { return has_card(kCardB) && app->session().pending_cards().empty(); }));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find(card_key(kCardA)), std::string::npos) << err;
  EXPECT_FALSE(has_card(kCardA));
}

// A retry used to build a card that was taken out while it waited, and the
// card then stayed listed for ever.
TEST_F(CardEvents, ARetrySkipsACardTakenOutMeanwhile) {
  builds.fail(kCardA.reader, 1);
  builds.fail(kCardB.reader, 1);
  open();
  report({kCardA, kCardB}, {});
  ASSERT_TRUE(wait([&] { return builds.count(kCardB.reader) == 1 && app->session().pending_cards().empty(); }));
  report({}, {kCardA});
  ASSERT_TRUE(wait([&] { return has_card(kCardB) && nothing_scheduled(); }));
  EXPECT_EQ(builds.count(kCardA.reader), 1);
  EXPECT_EQ(builds.count(kCardB.reader), 2);
  EXPECT_FALSE(has_card(kCardA));
}

// Out and in again before the retry: two retry chains, one build.
TEST_F(CardEvents, ACardReportedAgainWhileItsRetryWaitsIsBuiltOnce) {
  builds.fail(kCardA.reader, 2);
  open();
  report({kCardA}, {});
  report({}, {kCardA});
  report({kCardA}, {});
  ASSERT_TRUE(wait([&] { return has_card(kCardA) && nothing_scheduled(); }));
  EXPECT_EQ(builds.count(kCardA.reader), 3);
}

TEST_F(CardEvents, TheSelectionFollowsItsCard) {
  open({kCardA});
  ASSERT_TRUE(wait([&] { return has_card(kCardA); }));
  ASSERT_EQ(selected_key(), card_key(kCardA));
  app->session().block_auto_unlock("123456789012");
  auto removal = [&] {
    int updates = notices.availability_updates;
    report({}, {kCardA});
    ASSERT_TRUE(wait([&] { return !has_card(kCardA) && notices.availability_updates > updates; }));
    EXPECT_FALSE(available());
    // The selection itself stays, to be found again.
    EXPECT_EQ(selected_key(), card_key(kCardA));
    EXPECT_EQ(app->session().selected_cert()->label(), "firma A");
  };
  removal();
  EXPECT_TRUE(app->session().auto_unlock_blocked_pans().empty());

  // Another card with a qualified certificate selects nothing: a selection exists.
  report({kCardB}, {});
  ASSERT_TRUE(wait([&] { return has_card(kCardB) && nothing_scheduled(); }));
  EXPECT_EQ(selected_key(), card_key(kCardA));
  EXPECT_FALSE(available());

  // Back with the certificate: available again.
  int updates = notices.availability_updates;
  report({kCardA}, {});
  ASSERT_TRUE(wait([&] { return available(); }));
  ASSERT_TRUE(wait([&] { return notices.availability_updates > updates; }));

  // Back without it (its token went to another reader): still unavailable.
  removal();
  rig->tesvane().token("CNS-A", "reader", "Reader Z");
  updates = notices.availability_updates;
  report({kCardA}, {});
  ASSERT_TRUE(wait([&] { return has_card(kCardA) && notices.availability_updates > updates; }));
  EXPECT_FALSE(available());

  // Back through a retry: the selection state update finds it.
  removal();
  rig->tesvane().token("CNS-A", "reader", kCardA.reader);
  builds.fail(kCardA.reader, 1);
  report({kCardA}, {});
  ASSERT_TRUE(wait([&] { return available(); }));
  EXPECT_TRUE(has_card(kCardA));
}

TEST_F(CardEvents, AutomaticSelectionSkipsTokensThatNeedALogin) {
  open();
  report({kCardC, kCardB}, {});
  ASSERT_TRUE(wait([&] { return has_card(kCardC) && has_card(kCardB); }));
  auto card_c = app->session().cards().get(card_key(kCardC));
  ASSERT_EQ(card_c->tokens().size(), 1u);
  EXPECT_TRUE(card_c->tokens()[0]->needs_login());
  EXPECT_EQ(selected_key(), card_key(kCardB));
  EXPECT_TRUE(available());
  ASSERT_TRUE(wait([&] { return notices.sign_refreshes >= 1; }));
}

// A module that hangs in the slot list or the token information: by the
// deadline the card is shown as not answering while the module still
// hangs, the monitor's thread is free again (the card taken out is seen at
// once); from then on, until the module answers, the module counts as
// stuck, also once the card is put back; a card whose module answers at
// last comes in then, and the build left behind by the first insertion
// brings nothing back.
TEST_F(CardEvents, ACardWhoseModuleHangsShowsAsNotAnsweringAndStillLeaves) {
  const std::string key = card_key(kCardA);
  auto silent = [&] { return app->session().silent_cards().count(key) == 1; };
  auto page = [&] { return quervel::ui::token_list_rows(quervel::ui::ListSnapshot::of(app->session()), {}).empty; };
  auto hanging = [] { return tesvane_counter(tesvane_module(), "hanging"); };
  for (const char* call : {"slot_list", "token_info"}) {
    SCOPED_TRACE(call);
    builds.calls.clear();
    open();
    ASSERT_TRUE(wait([&] { return notices.refreshes.size() == 1; }));
    rig->tesvane().set("hang", call);
    report({kCardA}, {});
    ASSERT_TRUE(wait(silent, 60000));
    EXPECT_EQ(hanging(), 1u);
    EXPECT_TRUE(app->session().pending_cards().empty());
    EXPECT_FALSE(has_card(kCardA));
    EXPECT_EQ(page(), quervel::ui::EmptyPage::NOT_ANSWERING);

    EXPECT_FALSE(app->session().module_stuck()) << "its card still waits for it";

    report({}, {kCardA});
    ASSERT_TRUE(wait([&] { return !silent() && notices.refreshes.back().cards.empty(); }));
    EXPECT_TRUE(app->session().module_stuck());
    EXPECT_EQ(page(), quervel::ui::EmptyPage::MODULE_STUCK);
    EXPECT_EQ(hanging(), 1u);

    report({kCardA}, {});
    ASSERT_TRUE(wait(silent, 60000));
    EXPECT_EQ(hanging(), 2u);
    EXPECT_EQ(page(), quervel::ui::EmptyPage::MODULE_STUCK);
    rig->tesvane().unset("hang");
    ASSERT_TRUE(wait([&] { return has_card(kCardA) && !silent() && p11::detached_running() == 0; }));
    ASSERT_TRUE(wait([&] { return !app->session().module_stuck(); }));
    ASSERT_TRUE(wait([&] { return nothing_scheduled(); }));
    EXPECT_EQ(builds.count(kCardA.reader), 2);
    EXPECT_EQ(app->session().cards().size(), 1u);
    EXPECT_EQ(selected_key(), key);
    EXPECT_EQ(page(), quervel::ui::EmptyPage::NONE);

    for (auto& th : monitor_threads) th.join();
    monitor_threads.clear();
    app->destroy();
    app.reset();
  }
}

}  // namespace
