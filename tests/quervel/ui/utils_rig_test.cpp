// Finding a certificate again on a card, against SoftHSM tokens behind the tesvane module.
#include <gtest/gtest.h>

#include "quervel/card_session.h"
#include "quervel/middleware.h"
#include "quervel/smartcard.h"
#include "quervel/token.h"
#include "quervel/ui/utils.h"
#include "support/pki.h"
#include "support/rig.h"
#include "support/softhsm.h"
#include "support/tesvane.h"

namespace {

using namespace testing_support;

// Looks identifiers up on a card whose two tokens share some of them, and checks which certificate
// comes back. The tokens are filled and the shared middleware reset before the card is built, and
// a table of identifiers is then run against that one card.
TEST(FindCertInSmartcard, FirstMatchInTokenThenCertificateOrder) {
  QUERVEL_REQUIRE_RIG(softhsm_available(), "SoftHSM2");
  SoftHsm hsm;
  TestPki pki(hsm.dir() / "pki");
  TesvaneConfig tesvane(hsm.dir() / "tesvane.conf");
  CertOptions ro;
  ro.subject = "/C=IT/O=Quervel Test CA/CN=Root";
  ro.key_type = KeyType::EC_P256;
  Issued root = pki.make_root("root", ro);
  auto issue = [&](const std::string& name) {
    CertOptions o;
    o.subject = "/CN=" + name;
    o.key_type = KeyType::EC_P256;
    o.key_usage = {"digitalSignature"};
    return pki.issue(root, name, o);
  };
  for (const char* token : {"TOK-A", "TOK-B"}) {
    hsm.init_token(token);
    tesvane.token(token, "reader", "Reader A");
  }
  // Identifier 01 is on both tokens, 02 and 03 on one each. Whichever token is listed first, one
  // of 02 and 03 is found only by going on to the second.
  hsm.write_cert("TOK-A", issue("a1").cert_der, "01", "a1");
  hsm.write_cert("TOK-A", issue("a2").cert_der, "02", "a2");
  hsm.write_cert("TOK-B", issue("b1").cert_der, "01", "b1");
  hsm.write_cert("TOK-B", issue("b3").cert_der, "03", "b3");
  quervel::Middleware::reset_shared();

  quervel::SmartCard card("Reader A", {0x3B, 0x8F});
  ASSERT_EQ(card.tokens().size(), 2u);
  // The test does not assume a token order, so the label expected for 01 follows the order found.
  bool a_first = card.tokens()[0]->label() == "TOK-A";
  struct Case {
    quervel::Bytes id;
    std::optional<std::string> label;
  } cases[] = {
      {{0x01}, a_first ? "a1" : "b1"},  // the same identifier on two tokens: the earlier token's
      {{0x02}, "a2"},
      {{0x03}, "b3"},
      {{0x04}, std::nullopt},
      {{}, std::nullopt},  // an empty identifier matches only an empty one
      {{0x01, 0x00}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto found = quervel::find_cert_in_smartcard(card, c.id);
    if (!c.label) {
      EXPECT_EQ(found, nullptr);
    } else {
      ASSERT_NE(found, nullptr);
      // The label tells a1 from b1, which their common identifier cannot.
      EXPECT_EQ(found->label(), *c.label);
    }
  }
  // No token was configured for this reader, so even 01 finds nothing.
  quervel::SmartCard empty("Reader Z", {0x3B});
  EXPECT_TRUE(empty.tokens().empty());
  EXPECT_EQ(quervel::find_cert_in_smartcard(empty, {0x01}), nullptr);
  quervel::Middleware::reset_shared();
}

}  // namespace
