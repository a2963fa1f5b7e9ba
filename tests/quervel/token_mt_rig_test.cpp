// Two threads log in to one token while the shared middleware is reset and
// the card is listed again: the token's login lock keeps them from logging
// each other in or out, and nothing is unloaded under them. Also run under
// ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "quervel/middleware.h"
#include "quervel/smartcard.h"
#include "quervel/token.h"
#include "support/rig.h"
#include "support/token_rig.h"

namespace {

using namespace testing_support;
using quervel::Middleware;
using quervel::SmartCard;
using quervel::TokenPtr;

TEST(TokenMtRig, LoginsOnOneTokenDoNotMeetAcrossResets) {
  QUERVEL_REQUIRE_RIG(softhsm_available(), "SoftHSM2");
  TokenRig rig;
  // A services card whose certificate only a logged-in session sees.
  rig.add_token("CNS-A", "Reader A");
  rig.tesvane().token("CNS-A", "label", "CNS").token("CNS-A", "lock_after", "0");
  rig.add_cert("CNS-A", rig.issue_qualified("sign", "/CN=Sign"), "01", "firma", TokenRig::WITH_KEY | TokenRig::PRIVATE_CERT);
  const pcsc::Card record{"Reader A", {0x3B, 0x8F, 0x80}};

  auto card = SmartCard::from_card(record);
  TokenPtr token = card->tokens().at(0);
  std::atomic<int> failures{0};
  std::atomic<bool> done{false};

  auto check = [&](const TokenPtr& t) {
    if (t->detect_error() || t->certs().size() != 1) ++failures;
  };
  auto logins = [&] {
    for (int i = 0; i < 12; ++i) {
      token->middleware()->run_with_progress([](std::uint32_t, const std::string&) {},
                                             [&] { token->refresh(kUserPin); });
      check(token);
    }
  };
  std::thread a(logins), b(logins);
  std::thread resets([&] {
    for (int i = 0; i < 6; ++i) {
      Middleware::reset_shared();
      auto again = SmartCard::from_card(record);  // lists (and detects) the same token anew
      TokenPtr t = again->tokens().at(0);
      t->refresh(kUserPin);
      check(t);
    }
  });
  std::thread reader([&] {
    while (!done) {
      (void)token->certs();
      (void)token->needs_login();
      (void)token->unlock_hint();
      (void)card->to_string();
    }
  });
  a.join();
  b.join();
  resets.join();
  done = true;
  reader.join();
  EXPECT_EQ(failures, 0);
}

}  // namespace
