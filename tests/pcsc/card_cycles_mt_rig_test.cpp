// Both monitors over the real pcsc-lite at once, each on its own thread with
// its own context, while a card goes in and out of the rig's reader many
// times: every change is reported once and in order (and ThreadSanitizer
// watches the two threads inside the library).
#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "pcsc/pcsc.h"
#include "support/pcsc_recorder.h"
#include "support/rig.h"
#include "support/virtual_card.h"

using namespace std::chrono_literals;
using pcsc::Card;
using testing_support::CardRecorder;
using testing_support::ReaderRecorder;
using testing_support::VirtualCard;

namespace {

const std::vector<std::uint8_t> kAtr = {0x3B, 0x8F, 0x80, 0x01, 0x80, 0x4F, 0x0C, 0xA0, 0x00, 0x00,
                                        0x03, 0x06, 0x03, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x6A};
constexpr auto kDeadline = 10s;

TEST(CardCycles, FiftyInsertionsWithBothMonitorsRunning) {
  std::optional<testing_support::PcscRig> rig = testing_support::pcsc_rig();
  QUERVEL_REQUIRE_RIG(rig.has_value(), "pcscd with vpcd readers (started by scripts/test.sh)");
  ASSERT_TRUE(testing_support::wait_for_empty_readers(*rig)) << "a card of an earlier test stays in";

  auto cards = pcsc::make_card_monitor(pcsc::system_api());
  // Listing often, so that its calls meet the card monitor's waits.
  auto readers = pcsc::make_reader_monitor(pcsc::system_api(), 5ms);
  CardRecorder card_recorder;
  ReaderRecorder reader_recorder;
  cards->add_observer(card_recorder);
  readers->add_observer(reader_recorder);
  ASSERT_TRUE(reader_recorder.wait_view({rig->reader, rig->reader2}, kDeadline));

  const Card seen{rig->reader, kAtr};
  VirtualCard card(rig->port);
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    card.insert(kAtr);
    if (!card_recorder.wait_view({seen}, kDeadline) && !card.inserted()) {
      // vpcd hung up on the card before pcscd saw it (a glitch of the rig on
      // a loaded machine, not of the monitors): once more.
      card.insert(kAtr);
    }
    ASSERT_TRUE(card_recorder.wait_view({seen}, kDeadline))
        << "the card " << (card.inserted() ? "still connected to vpcd" : "hung up by vpcd") << "\n"
        << card_recorder.describe();
    card.remove();
    ASSERT_TRUE(card_recorder.wait_view({}, kDeadline)) << card_recorder.describe();
  }
  readers->delete_observer(reader_recorder);
  cards->delete_observer(card_recorder);

  EXPECT_TRUE(card_recorder.consistent()) << card_recorder.describe();
  // A loaded machine may add a glitch of vpcd (out and in again): at least
  // the registration call and the hundred changes.
  EXPECT_GE(card_recorder.reports().size(), 101u);
  // The readers never changed.
  EXPECT_EQ(reader_recorder.reports().size(), 1u) << reader_recorder.describe();
}

}  // namespace
