// The card session's rules with cards made of tokens whose certificates are
// given (no module, no reader, no window): card events, the selection and
// its availability, the automatic login's choice and book-keeping, and the
// notices that tell the tabs.
#include "quervel/card_session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "p11/p11.h"
#include "support/test_certs.h"

namespace {

using quervel::Bytes;
using quervel::CardMap;
using quervel::CardSession;
using quervel::CertificateList;
using quervel::CertificatePtr;
using quervel::Notice;
using quervel::Secret;
using quervel::SignAvailability;
using quervel::SmartCardPtr;
using quervel::TokenPtr;
using K = Notice::Kind;

const std::string kWait = "Please wait while the token is being unlocked.";
const std::string kLocked = "Token locked or unavailable. Unlock it from the Tokens tab to continue.";
const std::string kGone = "Token disconnected. Reconnect to continue.";
const std::string kPan1 = "100000000001";
const std::string kPan2 = "100000000002";

// A token of no module: its label, serial and state are what the rules read.
TokenPtr token(const std::string& label, const std::string& serial = "", CertificateList certs = {},
               std::optional<p11::Error> detect_error = std::nullopt) {
  static ck_slot_id_t slot = 0;
  p11::TokenInfo info;
  info.label.assign(label.begin(), label.end());
  info.serial_number.assign(serial.begin(), serial.end());
  auto t = std::make_shared<quervel::Token>(p11::Token(nullptr, ++slot, info), "", nullptr);
  t->set_state_for_testing(std::move(certs), std::move(detect_error));
  return t;
}

// An identity card whose certificates show only after the login.
TokenPtr locked_cie(const std::string& pan) { return token("CIE", pan); }

SmartCardPtr card(const std::string& reader, std::vector<TokenPtr> tokens) {
  return quervel::SmartCard::with_tokens(reader, {0x3B, 0x8F}, std::move(tokens));
}

std::string key_of(const SmartCardPtr& c) { return c->reader + ": 3B 8F"; }

CardMap map_of(std::vector<SmartCardPtr> cards) {
  CardMap m;
  for (const auto& c : cards) m.put(key_of(c), c);
  return m;
}

class CardSessionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_ = new testing_support::TestCerts();
    qualified_ = pki_->qualified("q", "Maria Bianchi", "firma");
    testing_support::CertOptions plain;
    plain.subject = "/C=IT/CN=Maria Bianchi";
    plain.key_usage = {"digitalSignature"};
    plain_ = pki_->make("p", plain, "auth");
  }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
    qualified_.reset();
    plain_.reset();
  }
  // The certificate as a token with that label lists it under `id`; each
  // call makes another object, as every build of a card does.
  static CertificatePtr cert(Bytes id, const std::string& token_label = "CNS", bool qualified = true) {
    const CertificatePtr& c = qualified ? qualified_ : plain_;
    return std::make_shared<const quervel::Certificate>(c->label(), c->der(), std::move(id), token_label);
  }

  void SetUp() override {
    later.clear();
    notices.clear();
    session = std::make_unique<CardSession>([this](std::function<void()> f) { later.push_back(std::move(f)); });
    session->subscribe([this](const Notice& n) { notices.push_back(n.kind); });
  }
  // The card event's notices, handed over as the window's idle turn would.
  void run_later() {
    while (!later.empty()) {
      auto f = std::move(later.front());
      later.pop_front();
      f();
    }
  }
  // A whole card event; returns the notices it gave.
  std::vector<K> event(std::vector<SmartCardPtr> added, std::vector<SmartCardPtr> removed = {}) {
    std::vector<std::string> added_keys, removed_keys;
    for (const auto& c : added) added_keys.push_back(key_of(c));
    for (const auto& c : removed) removed_keys.push_back(key_of(c));
    notices.clear();
    session->cards_reported(removed_keys, added_keys);
    session->cards_built(added_keys, map_of(added));
    EXPECT_TRUE(notices.empty()) << "told before the hand-off";
    run_later();
    return notices;
  }

  static inline testing_support::TestCerts* pki_ = nullptr;
  static inline CertificatePtr qualified_;
  static inline CertificatePtr plain_;
  std::deque<std::function<void()>> later;
  std::vector<K> notices;
  std::unique_ptr<CardSession> session;
};

TEST_F(CardSessionTest, AnEventsCardsArePendingUntilBuiltAndItsNoticesComeAfterIt) {
  SmartCardPtr a = card("Reader A", {token("CNS", "", {cert({0x0A})})});
  session->cards_reported({}, {key_of(a)});
  EXPECT_EQ(session->pending_cards(), std::set<std::string>{key_of(a)});
  EXPECT_TRUE(session->cards().empty());
  EXPECT_TRUE(notices.empty());
  run_later();
  EXPECT_EQ(notices, std::vector<K>{K::CARDS});  // "Connecting..."
  notices.clear();
  // A card whose build failed leaves the pending cards all the same.
  SmartCardPtr b = card("Reader B", {});
  session->cards_reported({}, {key_of(b)});
  session->cards_built({key_of(a), key_of(b)}, map_of({a}));
  EXPECT_TRUE(session->pending_cards().empty());
  ASSERT_EQ(session->cards().size(), 1u);
  EXPECT_EQ(session->cards().get(key_of(a)), a);
  run_later();
  // Chosen by itself, then checked, then the list.
  EXPECT_EQ(notices, (std::vector<K>{K::CARDS, K::SELECTION, K::SELECTION, K::CARDS}));
  EXPECT_EQ(session->selected_cert_card_key(), key_of(a));
  EXPECT_TRUE(session->cert_available());
}

TEST_F(CardSessionTest, TheSelectionFollowsItsCardOutAndBack) {
  SmartCardPtr a = card("Reader A", {token("CNS", "", {cert({0x0A})})});
  event({a});
  ASSERT_EQ(session->selected_cert_card_key(), key_of(a));
  session->block_auto_unlock(kPan1);

  // Out: unavailable, the selection kept, every PAN unblocked.
  EXPECT_EQ(event({}, {a}), (std::vector<K>{K::AVAILABILITY, K::CARDS, K::AVAILABILITY, K::CARDS}));
  EXPECT_FALSE(session->cert_available());
  EXPECT_EQ(session->selected_cert_card_key(), key_of(a));
  EXPECT_EQ(session->selected_cert()->cert_id(), Bytes{0x0A});
  EXPECT_TRUE(session->auto_unlock_blocked_pans().empty());
  EXPECT_EQ(session->sign_availability(), (SignAvailability{false, kGone}));

  // Another card with a qualified certificate is not chosen: a selection exists.
  SmartCardPtr b = card("Reader B", {token("CNS", "", {cert({0x0B})})});
  event({b});
  EXPECT_EQ(session->selected_cert_card_key(), key_of(a));
  EXPECT_FALSE(session->cert_available());

  // Back with the certificate: the card's own object becomes the selection.
  SmartCardPtr a2 = card("Reader A", {token("CNS", "", {cert({0x0A})})});
  EXPECT_EQ(event({a2}), (std::vector<K>{K::CARDS, K::AVAILABILITY, K::SELECTION, K::CARDS}));
  EXPECT_TRUE(session->cert_available());
  EXPECT_EQ(session->selected_cert(), a2->tokens()[0]->certs()[0]);
  EXPECT_EQ(session->sign_availability(), (SignAvailability{true, ""}));

  // Back without it: present, but locked or unavailable.
  event({}, {a2});
  SmartCardPtr a3 = card("Reader A", {token("CNS", "", {cert({0x0C})})});
  event({a3});
  EXPECT_FALSE(session->cert_available());
  EXPECT_EQ(session->sign_availability(), (SignAvailability{false, kLocked}));
  EXPECT_EQ(session->selected_cert_card_key(), key_of(a));

  // Back through a retry: looked up by the selection check, told at once.
  event({}, {a3});
  notices.clear();
  session->add_retried_cards({key_of(a2)}, map_of({a2}));
  EXPECT_EQ(notices, (std::vector<K>{K::SELECTION, K::CARDS}));
  EXPECT_TRUE(session->cert_available());
  EXPECT_TRUE(later.empty());
  notices.clear();
  // A retry that built nothing, of a card that was not silent: nothing changed.
  session->add_retried_cards({"Reader Z: 3B"}, CardMap());
  EXPECT_TRUE(notices.empty());
}

TEST_F(CardSessionTest, ACardPastItsDeadlineIsSilentUntilItsBuildEndsOrItIsReportedAgain) {
  SmartCardPtr a = card("Reader A", {token("CNS", "", {cert({0x0A})})});
  const std::string key = key_of(a);
  const std::map<std::string, std::string> silent_a{{key, "Reader A"}};
  struct Case {
    const char* name;
    std::function<void()> then;
    bool in_map;
  } cases[] = {
      {"built late", [&] { session->cards_built({key}, map_of({a})); }, true},
      {"its build failed late", [&] { session->cards_built({key}, CardMap()); }, false},
      {"answered a retry", [&] { session->add_retried_cards({key}, map_of({a})); }, true},
      {"failed a retry", [&] { session->add_retried_cards({key}, CardMap()); }, false},
      {"taken out", [&] { session->cards_reported({key}, {}); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    session->cards_reported({}, {key});
    run_later();
    notices.clear();
    session->cards_silent({{key, "Reader A"}});
    EXPECT_TRUE(session->pending_cards().empty());
    EXPECT_EQ(session->silent_cards(), silent_a);
    EXPECT_TRUE(notices.empty()) << "told through the hand-off";
    run_later();
    EXPECT_EQ(notices, std::vector<K>{K::CARDS});
    notices.clear();
    c.then();
    run_later();
    EXPECT_TRUE(session->silent_cards().empty());
    EXPECT_TRUE(session->pending_cards().empty());
    EXPECT_EQ(session->cards().contains(key), c.in_map);
    // The list is told in every case.
    EXPECT_NE(std::find(notices.begin(), notices.end(), K::CARDS), notices.end());
  }
  // Reported again while silent: being read again, no longer silent.
  SetUp();
  session->cards_reported({}, {key});
  session->cards_silent({{key, "Reader A"}});
  session->cards_reported({}, {key});
  EXPECT_TRUE(session->silent_cards().empty());
  EXPECT_EQ(session->pending_cards(), std::set<std::string>{key});
}

TEST_F(CardSessionTest, NothingSelectedTakesTheFirstQualifiedCertificateOfATokenWithoutLogin) {
  // The identity card's certificate needs its login: listed, but not taken.
  TokenPtr cie = token("CIE", kPan1);  // needs a login
  TokenPtr cie_open = token("CIE", kPan2, {cert({0x01}, "CIE")});
  TokenPtr plain_only = token("CNS", "", {cert({0x02}, "CNS", false)});
  TokenPtr mixed = token("CNS", "", {cert({0x03}, "CNS", false), cert({0x04})});
  struct Case {
    const char* name;
    std::vector<std::vector<TokenPtr>> cards;   // tokens of Reader 0, Reader 1, ...
    std::optional<std::pair<int, Bytes>> want;  // reader, certificate
  } cases[] = {
      {"no card", {}, std::nullopt},
      {"no qualified certificate", {{plain_only}}, std::nullopt},
      {"the first qualified one of a token", {{mixed}}, std::pair{0, Bytes{0x04}}},
      {"past a token that needs a login, on another card", {{cie}, {mixed}}, std::pair{1, Bytes{0x04}}},
      {"an identity card once open", {{plain_only, cie_open}, {mixed}}, std::pair{0, Bytes{0x01}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    std::vector<SmartCardPtr> cards;
    for (std::size_t i = 0; i < c.cards.size(); ++i) cards.push_back(card("Reader " + std::to_string(i), c.cards[i]));
    event(cards);
    if (!c.want) {
      EXPECT_FALSE(session->selected_cert());
      EXPECT_FALSE(session->cert_available());
      EXPECT_EQ(session->sign_availability(), (SignAvailability{false, kGone}));
      continue;
    }
    ASSERT_TRUE(session->selected_cert());
    EXPECT_EQ(session->selected_cert()->cert_id(), c.want->second);
    EXPECT_EQ(session->selected_cert_card_key(), key_of(cards[c.want->first]));
    EXPECT_TRUE(session->cert_available());
  }
}

TEST_F(CardSessionTest, ChosenByTheUserAndCheckedAgainstItsCard) {
  SmartCardPtr a = card("Reader A", {token("CNS", "", {cert({0x0A}), cert({0x0B}, "CNS", false)})});
  event({a});
  notices.clear();
  CertificatePtr other = a->tokens()[0]->certs()[1];
  session->select(other, key_of(a));
  EXPECT_EQ(notices, std::vector<K>{K::SELECTION});
  EXPECT_EQ(session->selected_cert(), other);
  EXPECT_TRUE(session->cert_available());
  EXPECT_EQ(session->selected_card(), a);

  // An object of another build with the same identifier: replaced by the card's.
  session->select(cert({0x0B}, "CNS", false), key_of(a));
  session->sync_selected_certificate_state();
  EXPECT_EQ(session->selected_cert(), other);

  // Not on the card, or the card not there: unavailable, the selection kept.
  for (std::string key : {key_of(a), std::string("Reader Z: 3B")}) {
    SCOPED_TRACE(key);
    session->select(cert({0x0F}), key);
    notices.clear();
    session->sync_selected_certificate_state();
    EXPECT_EQ(notices, std::vector<K>{K::AVAILABILITY});
    EXPECT_FALSE(session->cert_available());
    EXPECT_EQ(session->selected_cert()->cert_id(), Bytes{0x0F});
    EXPECT_EQ(session->selected_cert_card_key(), key);
  }
}

TEST_F(CardSessionTest, AnIdentityCardsCertificateFoundUnblocksEveryPanOfItsCard) {
  for (const char* label : {"CIE", "cie"}) {
    SCOPED_TRACE(label);
    SetUp();
    SmartCardPtr c = card("Reader C", {token("CIE", kPan1, {cert({0x0C}, label)}), locked_cie(kPan2)});
    SmartCardPtr other = card("Reader D", {locked_cie("100000000003")});
    event({c, other});
    session->select(c->tokens()[0]->certs()[0], key_of(c));
    for (const auto& pan : {kPan1, kPan2, std::string("100000000003")}) session->block_auto_unlock(pan);
    session->sync_selected_certificate_state();
    EXPECT_EQ(session->auto_unlock_blocked_pans(), std::set<std::string>{"100000000003"});
  }
  // Not for another token label.
  SetUp();
  SmartCardPtr c = card("Reader C", {token("CIE", kPan1, {cert({0x0C}, "CNS")})});
  event({c});
  session->block_auto_unlock(kPan1);
  session->select(c->tokens()[0]->certs()[0], key_of(c));
  session->sync_selected_certificate_state();
  EXPECT_EQ(session->auto_unlock_blocked_pans(), std::set<std::string>{kPan1});
}

TEST_F(CardSessionTest, TheAutomaticLoginTakesTheFirstLockedIdentityCardWithARememberedPinNotBlocked) {
  TokenPtr first = locked_cie(kPan1);
  TokenPtr second = locked_cie(kPan2);
  TokenPtr open_cie = token("CIE", "100000000003", {cert({0x01}, "CIE")});
  TokenPtr no_pan = token("CIE", "");
  TokenPtr zeros = token("CIE", "000000000000");
  TokenPtr cns = token("CNS", "100000000004");
  std::vector<TokenPtr> tokens = {cns, no_pan, zeros, open_cie, first, second};
  struct Case {
    std::vector<std::string> remembered;
    std::vector<std::string> blocked;
    TokenPtr want;
  } cases[] = {
      {{}, {}, nullptr},
      {{kPan2}, {}, second},
      {{kPan1, kPan2}, {}, first},
      {{kPan1, kPan2}, {kPan1}, second},
      {{kPan1}, {kPan1}, nullptr},
      // Remembered for a card that is open, or that is no identity card.
      {{"100000000003", "100000000004"}, {}, nullptr},
  };
  for (const auto& c : cases) {
    SetUp();
    for (const auto& pan : c.remembered) session->remember_cie_pin(pan, Secret("12345678"));
    for (const auto& pan : c.blocked) session->block_auto_unlock(pan);
    EXPECT_EQ(session->find_auto_unlock_token(*card("Reader C", tokens)), c.want);
    EXPECT_EQ(
        quervel::find_auto_unlock_token(tokens, session->remembered_cie_pins(), session->auto_unlock_blocked_pans()),
        c.want);
  }
}

// The Tokens tab's part: on AUTO_UNLOCK it books the login at once (and
// starts its worker), as here.
TEST_F(CardSessionTest, ASelectedCertificateMissingFromItsCardStartsOneAutomaticLogin) {
  TokenPtr cie = locked_cie(kPan1);
  SmartCardPtr c = card("Reader C", {cie});
  std::vector<std::string> said;
  std::optional<Secret> booked;
  int asked = 0;
  session->subscribe([&](const Notice& n) {
    if (n.kind == K::AUTO_UNLOCK) {
      EXPECT_EQ(n.token, cie);
      ++asked;
      if (auto pin = session->begin_auto_unlock(n.token)) booked = std::move(pin);
    }
    if (n.kind == K::AVAILABILITY) said.push_back(session->sign_availability().reason);
  });
  session->remember_cie_pin(kPan1, Secret("12345678"));
  // Chosen while the card was in (logged in then), and out since.
  session->select(cert({0x0C}, "CIE"), key_of(c));
  session->sync_selected_certificate_state();
  notices.clear();
  said.clear();
  // Back, locked: not there until the login.
  EXPECT_EQ(event({c}), (std::vector<K>{K::CARDS, K::AVAILABILITY, K::AUTO_UNLOCK, K::CARDS, K::AVAILABILITY,
                                        K::AVAILABILITY, K::CARDS}));
  // The login is booked before the check tells the availability.
  EXPECT_EQ(said, (std::vector<std::string>{kLocked, kWait, kWait}));
  EXPECT_EQ(asked, 1);
  ASSERT_TRUE(booked);
  EXPECT_EQ(booked->view(), "12345678");
  EXPECT_EQ(session->auto_unlock_pans(), std::set<std::string>{kPan1});
  EXPECT_TRUE(session->busy(*cie));
  // The check again meanwhile: the login runs, no second one.
  session->sync_selected_certificate_state();
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(booked->view(), "12345678");
  EXPECT_EQ(session->auto_unlock_pans(), std::set<std::string>{kPan1});

  // It succeeds: the marks go, the certificate is found, the PAN stays free.
  cie->set_state_for_testing({cert({0x0C}, "CIE")});
  notices.clear();
  session->end_auto_unlock(cie, kPan1, *booked, nullptr);
  EXPECT_EQ(notices, (std::vector<K>{K::CARDS, K::SELECTION}));
  EXPECT_TRUE(session->auto_unlock_pans().empty());
  EXPECT_FALSE(session->busy(*cie));
  EXPECT_TRUE(session->cert_available());
  EXPECT_TRUE(session->auto_unlock_blocked_pans().empty());
  EXPECT_EQ(session->remembered_cie_pins().at(kPan1).view(), "12345678");
}

TEST_F(CardSessionTest, AFailedAutomaticLoginBlocksItsPanAndForgetsAPinTheCardRefused) {
  struct Case {
    const char* name;
    std::optional<p11::Error> recorded;
    std::exception_ptr raised;
    bool forgotten;
  } cases[] = {
      {"wrong PIN", p11::Error(CKR_PIN_INCORRECT), nullptr, true},
      {"PIN locked", p11::Error(CKR_PIN_LOCKED), nullptr, true},
      {"PIN of a wrong length", p11::Error(CKR_PIN_LEN_RANGE), nullptr, true},
      {"card gone", p11::Error(CKR_TOKEN_NOT_PRESENT), nullptr, false},
      {"raised, PIN refused", std::nullopt, std::make_exception_ptr(p11::Error(CKR_PIN_INCORRECT)), true},
      // Not the PIN's fault; blocked all the same, or the selection check
      // would start the same login again at once.
      {"raised, another error", std::nullopt, std::make_exception_ptr(std::runtime_error("unparsable")), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    TokenPtr cie = locked_cie(kPan1);
    SmartCardPtr sc = card("Reader C", {cie});
    event({sc});
    session->select(cert({0x0C}, "CIE"), key_of(sc));
    session->remember_cie_pin(kPan1, Secret("00000000"));
    std::optional<Secret> pin = session->begin_auto_unlock(cie);
    ASSERT_TRUE(pin);
    cie->set_state_for_testing({}, c.recorded);
    session->end_auto_unlock(cie, kPan1, *pin, c.raised);
    EXPECT_EQ(session->auto_unlock_blocked_pans(), std::set<std::string>{kPan1});
    EXPECT_EQ(session->remembered_cie_pins().count(kPan1), c.forgotten ? 0u : 1u);
    EXPECT_FALSE(session->busy(*cie));
    EXPECT_TRUE(session->auto_unlock_pans().empty());
    // Blocked: the check starts nothing, and Sign says why.
    EXPECT_FALSE(session->find_auto_unlock_token(*sc));
    EXPECT_EQ(session->sign_availability(), (SignAvailability{false, kLocked}));
    // Any removal unblocks it.
    event({}, {card("Reader X", {})});
    EXPECT_TRUE(session->auto_unlock_blocked_pans().empty());
  }
  // A PIN remembered anew by a login by hand while the failing one ran stays.
  SetUp();
  TokenPtr cie = locked_cie(kPan1);
  session->remember_cie_pin(kPan1, Secret("00000000"));
  std::optional<Secret> pin = session->begin_auto_unlock(cie);
  ASSERT_TRUE(pin);
  session->remember_cie_pin(kPan1, Secret("12345678"));
  cie->set_state_for_testing({}, p11::Error(CKR_PIN_INCORRECT));
  session->end_auto_unlock(cie, kPan1, *pin, nullptr);
  EXPECT_EQ(session->remembered_cie_pins().at(kPan1).view(), "12345678");
}

TEST_F(CardSessionTest, NoAutomaticLoginWithoutAPanOrARememberedPin) {
  for (const TokenPtr& t : {token("CIE", ""), token("CNS", kPan1), locked_cie(kPan2)}) {
    notices.clear();
    EXPECT_FALSE(session->begin_auto_unlock(t));
    EXPECT_TRUE(notices.empty());
    EXPECT_TRUE(session->busy_tokens().empty());
  }
  session->remember_cie_pin(kPan2, Secret());
  EXPECT_FALSE(session->begin_auto_unlock(locked_cie(kPan2)));
}

TEST_F(CardSessionTest, BusyMarksGoByTheTokenObjectAndTellTheList) {
  TokenPtr one = token("CNS", "1234");
  TokenPtr twin = token("CNS", "1234");
  session->set_busy(*one, true);
  EXPECT_EQ(notices, std::vector<K>{K::CARDS});
  EXPECT_TRUE(session->busy(*one));
  EXPECT_FALSE(session->busy(*twin));
  session->set_busy(*one, false);
  EXPECT_TRUE(session->busy_tokens().empty());
}

TEST_F(CardSessionTest, RememberedPinsAreReplacedAndForgotten) {
  session->remember_cie_pin(kPan1, Secret("11111111"));
  session->remember_cie_pin(kPan1, Secret("22222222"));
  session->remember_cie_pin(kPan2, Secret("33333333"));
  EXPECT_EQ(session->remembered_cie_pins().at(kPan1).view(), "22222222");
  session->forget_remembered_pins();
  EXPECT_TRUE(session->remembered_cie_pins().empty());
}

// The Sign tab's PIN field follows these notices: a login by hand fills it,
// a change replaces it only when it held one of the replaced PINs.
TEST_F(CardSessionTest, PinsRememberedAndChangedAreToldWithWhatTheyReplace) {
  struct Told {
    K kind;
    std::string pan, pin;
    std::vector<std::string> replaced;
  };
  std::vector<Told> told;
  session->subscribe([&](const Notice& n) {
    if (n.kind != K::PIN_REMEMBERED && n.kind != K::PIN_CHANGED) return;
    Told t{n.kind, n.pan, std::string(n.pin->view()), {}};
    for (const Secret* r : n.replaced) t.replaced.emplace_back(r->view());
    told.push_back(t);
  });
  session->remember_cie_pin(kPan1, Secret("11111111"));
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].kind, K::PIN_REMEMBERED);
  EXPECT_EQ(told[0].pan, kPan1);
  EXPECT_EQ(told[0].pin, "11111111");

  struct Case {
    const char* name;
    std::string pan;
    std::optional<std::string> old_typed;
    std::vector<std::string> replaced;
    std::string remembered_after;  // "" for none
  } cases[] = {
      {"remembered, old PIN typed", kPan1, "99999999", {"99999999", "11111111"}, "22222222"},
      {"remembered, unlocked with the PUK", kPan1, std::nullopt, {"22222222"}, "22222222"},
      {"never remembered: stays so", kPan2, "33333333", {"33333333"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    told.clear();
    std::optional<Secret> old;
    if (c.old_typed) old.emplace(*c.old_typed);
    session->cie_pin_changed(c.pan, Secret("22222222"), old ? &*old : nullptr);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].kind, K::PIN_CHANGED);
    EXPECT_EQ(told[0].pan, c.pan);
    EXPECT_EQ(told[0].pin, "22222222");
    EXPECT_EQ(told[0].replaced, c.replaced);
    auto it = session->remembered_cie_pins().find(c.pan);
    EXPECT_EQ(it == session->remembered_cie_pins().end() ? "" : std::string(it->second.view()), c.remembered_after);
  }
}

TEST_F(CardSessionTest, AListenerMayLeaveAndOthersStillHear) {
  int heard = 0;
  std::size_t id = session->subscribe([&](const Notice&) { ++heard; });
  session->set_busy(*token("CNS"), true);
  session->unsubscribe(id);
  session->set_busy(*token("CNS"), true);
  EXPECT_EQ(heard, 1);
  EXPECT_EQ(notices.size(), 2u);
  // Without a hand-off, a card event's notices are told at once.
  CardSession direct;
  std::vector<K> told;
  direct.subscribe([&](const Notice& n) { told.push_back(n.kind); });
  direct.cards_reported({}, {"Reader A: 3B"});
  EXPECT_EQ(told, std::vector<K>{K::CARDS});
}

}  // namespace
