// Smart cards built from a reader name and an ATR, against SoftHSM through tesvane.
#include <gtest/gtest.h>

#include "quervel/middleware.h"
#include "quervel/smartcard.h"
#include "quervel/token.h"
#include "support/rig.h"
#include "support/token_rig.h"

namespace {

using namespace testing_support;
using quervel::SmartCard;

// Every test starts from two tokens in Reader A: an identity card holding one private certificate
// and a services card holding none. The snapshot test counts on both being there.
class SmartCardRig : public ::testing::Test {
 protected:
  void SetUp() override {
    QUERVEL_REQUIRE_RIG(softhsm_available(), "SoftHSM2");
    rig = std::make_unique<TokenRig>();
    rig->add_token("CIE-A", "Reader A");
    rig->tesvane().token("CIE-A", "label", "CIE").token("CIE-A", "model", "CIE 3.0").token("CIE-A", "serial",
                                                                                            "123456789012");
    // A private certificate stays hidden until the login, which is why the identity card needs one
    // at first and shows one certificate after the refresh.
    rig->add_cert("CIE-A", rig->issue_qualified("sign", "/CN=Sign"), "01", "firma", TokenRig::PRIVATE_CERT);
    rig->add_token("CNS-A", "Reader A");
    rig->tesvane().token("CNS-A", "label", "CNS");
    rig->tesvane().set("description", "Test Module").set("version", "2.5");
  }
  std::unique_ptr<TokenRig> rig;
};

TEST_F(SmartCardRig, ASnapshotOfTheReadersTokens) {
  const pcsc::Card record{"Reader A", {0x3B, 0x8F, 0x80, 0x01}};
  auto card = SmartCard::from_card(record);
  EXPECT_EQ(card->reader, "Reader A");
  EXPECT_EQ(card->atr, record.atr);
  EXPECT_EQ(*card, record);
  EXPECT_EQ(card->middleware(), quervel::Middleware::shared());
  ASSERT_EQ(card->tokens().size(), 2u);
  // Addresses are compared: repeated calls must return one and the same list, not a copy made on
  // each call.
  EXPECT_EQ(&card->tokens(), &card->tokens());
  EXPECT_EQ(card->card_type(), card->tokens()[0]->card_type());
  EXPECT_EQ(card->to_string(), "3B 8F 80 01 / Reader A / tesvane [" + card->card_type() + "] (Test Module - v2.5)");

  // What a PIN operation finds shows through the same list.
  auto cie = card->tokens()[0]->is_cie() ? card->tokens()[0] : card->tokens()[1];
  EXPECT_TRUE(cie->needs_login());
  cie->refresh(kUserPin);
  EXPECT_EQ(cie->certs().size(), 1u);
  EXPECT_FALSE(cie->needs_login());

  // Equality is the card record's: another listing with other tokens is equal.
  rig->tesvane().token("CIE-A", "reader", "Reader B").token("CNS-A", "reader", "Reader B");
  // Both tokens now sit in Reader B, so this card finds none in Reader A, yet it equals the first
  // one because reader and ATR match. With the same reader, a shorter ATR is enough to break the
  // equality.
  SmartCard again("Reader A", {0x3B, 0x8F, 0x80, 0x01});
  EXPECT_TRUE(again.tokens().empty());
  EXPECT_EQ(again, *card);
  EXPECT_FALSE(again == (pcsc::Card{"Reader A", {0x3B}}));
}

TEST_F(SmartCardRig, AReaderWithoutTokens) {
  SmartCard card("Reader Z", {});
  EXPECT_TRUE(card.tokens().empty());
  EXPECT_EQ(card.card_type(), "Unknown");
  // Searching back from position 0 can match only at the start, so this also proves that an empty
  // ATR prints as nothing before the first separator.
  EXPECT_EQ(card.to_string().rfind(" / Reader Z / tesvane [Unknown] (", 0), 0u);
}

TEST_F(SmartCardRig, BuildingFailsWithWhatWentWrong) {
  {
    // The block ends the override before the second half, which needs the rig's own module again.
    ScopedEnv env("QUERVEL_MIDDLEWARE", "quervel-nowhere");
    EXPECT_THROW(SmartCard("Reader A", {0x3B}), p11::Error);
  }
  rig->add_cert("CNS-A", rig->issue_qualified("ok", "/CN=Ok"), "02", "ok");
  rig->add_unparsable_cert("CNS-A");
  quervel::Middleware::reset_shared();
  // Not a PKCS#11 error: the card events do not retry it.
  EXPECT_THROW(SmartCard("Reader A", {0x3B}), quervel::CertificateError);
}

}  // namespace
