// Login by refresh, PIN change and PIN unlock against SoftHSM through tesvane
// (which locks a PIN after wrong tries, as a card does).
#include <gtest/gtest.h>

#include "quervel/middleware.h"
#include "quervel/token.h"
#include "support/rig.h"
#include "support/tesvane.h"
#include "support/token_rig.h"

namespace {

using namespace testing_support;
using quervel::Middleware;
using quervel::TokenPtr;

class TokenPinRig : public ::testing::Test {
 protected:
  void SetUp() override {
    QUERVEL_REQUIRE_RIG(softhsm_available(), "SoftHSM2");
    rig = std::make_unique<TokenRig>();
    // An identity card whose certificate shows only after the login.
    rig->add_identity_card("CIE-A", "Reader A", "123456789012");
    rig->add_cert("CIE-A", rig->issue_qualified("sign", "/CN=Sign"), "01", "firma", TokenRig::WITH_KEY | TokenRig::PRIVATE_CERT);
    token = Middleware::shared()->get_tokens("Reader A").at(0);
  }

  // Whether `pin` opens the token, asked of the binding directly.
  bool pin_works(const std::string& pin) {
    try {
      token->token().open(false, p11::Login{CKU_USER, pin});
      return true;
    } catch (const p11::Error& e) {
      return false;
    }
  }

  std::unique_ptr<TokenRig> rig;
  TokenPtr token;
};

TEST_F(TokenPinRig, RefreshLogsInOrRecordsTheError) {
  ASSERT_TRUE(token->needs_login());
  token->refresh("00000000");  // no throw
  ASSERT_TRUE(token->detect_error());
  EXPECT_TRUE(token->detect_error()->is(CKR_PIN_INCORRECT));
  EXPECT_EQ(token->unlock_hint(), "Incorrect PIN.");
  EXPECT_TRUE(token->needs_login());

  token->refresh(kUserPin);
  EXPECT_FALSE(token->detect_error());
  EXPECT_EQ(token->certs().size(), 1u);
  EXPECT_FALSE(token->needs_login());
  EXPECT_EQ(token->unlock_hint(), "123456789012");
}

TEST_F(TokenPinRig, ChangePin) {
  token->refresh(kUserPin);
  quervel::CertificateList before = token->certs();

  // A wrong current PIN: raised, nothing changed.
  try {
    token->change_pin("00000000", "1111222233");
    FAIL();
  } catch (const p11::Error& e) {
    EXPECT_TRUE(e.is(CKR_PIN_INCORRECT));
  }
  EXPECT_EQ(token->certs(), before);
  EXPECT_FALSE(token->detect_error());

  // A new PIN of bad length: raised, the old PIN still works.
  try {
    token->change_pin(kUserPin, "1");
    FAIL();
  } catch (const p11::Error& e) {
    EXPECT_TRUE(e.is(CKR_PIN_LEN_RANGE));
  }
  EXPECT_TRUE(pin_works(kUserPin));

  ::testing::internal::CaptureStderr();
  token->change_pin(kUserPin, "1111222233");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[Quervel] Token.detect label='CIE' using PIN len=10\n");
  EXPECT_EQ(token->certs().size(), 1u);
  EXPECT_NE(token->certs(), before);  // read again with the new PIN
  EXPECT_FALSE(token->detect_error());
  EXPECT_TRUE(pin_works("1111222233"));
  EXPECT_FALSE(pin_works(kUserPin));
}

TEST_F(TokenPinRig, UnlockABlockedPinWithThePuk) {
  rig->tesvane().token("CIE-A", "lock_after", "2");
  token->refresh("00000000");
  EXPECT_TRUE(token->detect_error()->is(CKR_PIN_INCORRECT));
  token->refresh("00000000");
  EXPECT_TRUE(token->detect_error()->is(CKR_PIN_LOCKED));
  EXPECT_EQ(token->unlock_hint(), "PIN blocked.");
  token->refresh(kUserPin);  // the right PIN no longer helps
  EXPECT_TRUE(token->detect_error()->is(CKR_PIN_LOCKED));

  // A wrong PUK: raised, no refresh.
  ::testing::internal::CaptureStderr();
  try {
    token->unlock_pin("00000000", "24682468");
    FAIL();
  } catch (const p11::Error& e) {
    EXPECT_TRUE(e.is(CKR_PIN_INCORRECT));
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(token->detect_error()->is(CKR_PIN_LOCKED));

  token->unlock_pin(kSoPin, "24682468");
  EXPECT_FALSE(token->detect_error());
  EXPECT_EQ(token->certs().size(), 1u);
  EXPECT_TRUE(pin_works("24682468"));
}

TEST_F(TokenPinRig, TheTestModuleCountsRefusedLoginsAcrossMiddlewareResets) {
  TesvaneLoaded module;  // the program's resets unload it otherwise
  rig->tesvane().token("CIE-A", "lock_after", "2");
  unsigned long refused = module.counter("login_failed");
  token->refresh("00000000");
  Middleware::reset_shared();
  token = Middleware::shared()->get_tokens("Reader A").at(0);
  token->refresh("00000000");
  EXPECT_TRUE(token->detect_error()->is(CKR_PIN_LOCKED));
  token->refresh(kUserPin);  // refused too: the PIN is locked
  EXPECT_TRUE(token->detect_error()->is(CKR_PIN_LOCKED));
  EXPECT_EQ(module.counter("login_failed"), refused + 3);
  token->unlock_pin(kSoPin, kUserPin);  // an officer's login and a good one
  EXPECT_EQ(module.counter("login_failed"), refused + 3);
}

TEST_F(TokenPinRig, AFailedFinalReadIsRecordedNotRaised) {
  token->refresh(kUserPin);
  quervel::Token::clear_cie_cache_for_testing();  // else the cache would cover the failure
  rig->tesvane().token("CIE-A", "attribute_error", "1 0x30");
  EXPECT_NO_THROW(token->change_pin(kUserPin, "1111222233"));
  ASSERT_TRUE(token->detect_error());
  EXPECT_TRUE(token->detect_error()->is(CKR_DEVICE_ERROR));
  EXPECT_TRUE(pin_works("1111222233"));
}

}  // namespace
