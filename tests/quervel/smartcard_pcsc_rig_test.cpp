// get_cards over the real pcsc-lite: the rig's pcscd with a virtual card in
// one vpcd reader, whose tokens tesvane presents from SoftHSM.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "quervel/smartcard.h"
#include "quervel/token.h"
#include "support/rig.h"
#include "support/token_rig.h"
#include "support/virtual_card.h"

namespace {

using namespace testing_support;

TEST(SmartCardPcscRig, GetCardsListsTheCardsInTheReaders) {
  std::optional<PcscRig> pcsc = pcsc_rig();
  QUERVEL_REQUIRE_RIG(pcsc.has_value(), "pcscd with vpcd readers (started by scripts/test.sh)");
  QUERVEL_REQUIRE_RIG(softhsm_available(), "SoftHSM2");
  // A card of the test before, still on its way out, would lend the new one its ATR.
  ASSERT_TRUE(wait_for_empty_readers(*pcsc)) << "a card of an earlier test stays in";
  TokenRig rig;
  rig.add_token("CNS-A", pcsc->reader);
  rig.tesvane().token("CNS-A", "label", "CNS");
  const std::vector<std::uint8_t> atr = {0x3B, 0x8F, 0x80, 0x01, 0x80};
  VirtualCard card(pcsc->port);
  card.insert(atr);

  std::vector<quervel::SmartCardPtr> cards;
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  do {
    ::testing::internal::CaptureStdout();
    cards = quervel::get_cards();
    out = ::testing::internal::GetCapturedStdout();
    if (!cards.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (std::chrono::steady_clock::now() < deadline);

  ASSERT_EQ(cards.size(), 1u);
  EXPECT_EQ(cards[0]->reader, pcsc->reader);
  EXPECT_EQ(cards[0]->atr, atr);
  ASSERT_EQ(cards[0]->tokens().size(), 1u);
  EXPECT_EQ(cards[0]->tokens()[0]->label(), "CNS");
  // The empty reader is reported on one line and passed over.
  EXPECT_EQ(out.rfind(pcsc->reader2 + ": ", 0), 0u) << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
}

}  // namespace
