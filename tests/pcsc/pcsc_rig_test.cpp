// The monitors over the real pcsc-lite, with the rig's pcscd and our virtual
// card in its vpcd readers.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "log/log.h"
#include "pcsc/pcsc.h"
#include "support/pcsc_recorder.h"
#include "support/rig.h"
#include "support/virtual_card.h"

using namespace std::chrono_literals;
using pcsc::Card;
using testing_support::CardRecorder;
using testing_support::PcscRig;
using testing_support::ReaderRecorder;
using testing_support::VirtualCard;

namespace {

const std::vector<std::uint8_t> kAtr = {0x3B, 0x8F, 0x80, 0x01, 0x80, 0x4F, 0x0C, 0xA0, 0x00, 0x00,
                                        0x03, 0x06, 0x03, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x6A};
const std::vector<std::uint8_t> kAtr2 = {0x3B, 0xFF, 0x18, 0x00};
// Seen within about half a second when idle; generous for a loaded machine.
constexpr auto kDeadline = 10s;

class PcscRigTest : public testing::Test {
 protected:
  void SetUp() override {
    rig_ = testing_support::pcsc_rig();
    QUERVEL_REQUIRE_RIG(rig_.has_value(), "pcscd with vpcd readers (started by scripts/test.sh)");
    qlog::configure_debug();  // failing PC/SC calls show in the output
    ASSERT_TRUE(testing_support::wait_for_empty_readers(*rig_)) << "a card of an earlier test stays in";
  }
  const PcscRig& rig() const { return *rig_; }

 private:
  std::optional<PcscRig> rig_;
};

TEST_F(PcscRigTest, CardsPutInAndTakenOutAreSeen) {
  auto monitor = pcsc::make_card_monitor(pcsc::system_api());
  CardRecorder recorder;
  monitor->add_observer(recorder);
  VirtualCard card(rig().port);
  const Card seen{rig().reader, kAtr};

  for (int round = 0; round < 2; ++round) {  // the second time it is put back
    SCOPED_TRACE(round);
    card.insert(kAtr);
    ASSERT_TRUE(recorder.wait_view({seen}, kDeadline)) << recorder.describe() << "card in: " << card.inserted();
    card.remove();
    ASSERT_TRUE(recorder.wait_view({}, kDeadline)) << recorder.describe();
  }
  // A loaded machine may add a glitch of vpcd (out and in again), never a
  // report that does not add up.
  auto reports = recorder.reports();
  EXPECT_GE(reports.size(), 5u) << recorder.describe();  // the registration call and four changes
  EXPECT_EQ(reports[1].added, std::vector<Card>{seen});
  for (std::size_t i = 1; i < reports.size(); ++i) EXPECT_NE(reports[i].thread, std::this_thread::get_id());
  EXPECT_TRUE(recorder.consistent()) << recorder.describe();
}

TEST_F(PcscRigTest, TwoReaders) {
  auto monitor = pcsc::make_card_monitor(pcsc::system_api());
  CardRecorder recorder;
  monitor->add_observer(recorder);
  VirtualCard first(rig().port), second(rig().port + 1);

  second.insert(kAtr2);
  ASSERT_TRUE(recorder.wait_view({{rig().reader2, kAtr2}}, kDeadline))
      << recorder.describe() << "card in: " << second.inserted();
  first.insert(kAtr);
  ASSERT_TRUE(recorder.wait_view({{rig().reader2, kAtr2}, {rig().reader, kAtr}}, kDeadline)) << recorder.describe();
  second.remove();
  ASSERT_TRUE(recorder.wait_view({{rig().reader, kAtr}}, kDeadline)) << recorder.describe();
  first.remove();
  ASSERT_TRUE(recorder.wait_view({}, kDeadline)) << recorder.describe();
  EXPECT_TRUE(recorder.consistent());
}

TEST_F(PcscRigTest, RegistrationCallHasTheCardsAlreadyThere) {
  VirtualCard first(rig().port), second(rig().port + 1);
  first.insert(kAtr);
  second.insert(kAtr2);
  const std::vector<Card> both = {{rig().reader, kAtr}, {rig().reader2, kAtr2}};

  // The process's own monitor; its thread outlives the test.
  pcsc::CardMonitor& monitor = pcsc::card_monitor();
  CardRecorder early;
  monitor.add_observer(early);
  ASSERT_TRUE(early.wait_view(both, kDeadline)) << early.describe();

  CardRecorder late;
  monitor.add_observer(late);
  auto reports = late.reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].thread, std::this_thread::get_id());
  EXPECT_EQ(reports[0].added, both);
  EXPECT_TRUE(reports[0].removed.empty());

  // Observers come and go while the thread runs.
  monitor.delete_observer(early);
  first.remove();
  ASSERT_TRUE(late.wait_view({both[1]}, kDeadline)) << late.describe();
  EXPECT_TRUE(CardRecorder::same_items(early.view(), both));  // heard nothing more
  monitor.delete_observer(late);
  second.remove();
}

TEST_F(PcscRigTest, ReaderMonitorStartsWithItsObserverAndStopsWithIt) {
  auto monitor = pcsc::make_reader_monitor();
  for (int round = 0; round < 2; ++round) {  // stopped and joined, then started again
    SCOPED_TRACE(round);
    ReaderRecorder recorder;
    monitor->add_observer(recorder);
    ASSERT_TRUE(recorder.wait_view({rig().reader, rig().reader2}, kDeadline));
    auto reports = recorder.reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_NE(reports[0].thread, std::this_thread::get_id());
    monitor->delete_observer(recorder);
  }
}

TEST_F(PcscRigTest, MonitorsRecoverWhenPcscdRestarts) {
  auto cards = pcsc::make_card_monitor(pcsc::system_api());
  auto readers = pcsc::make_reader_monitor(pcsc::system_api(), 50ms);
  CardRecorder card_recorder;
  ReaderRecorder reader_recorder;
  cards->add_observer(card_recorder);
  readers->add_observer(reader_recorder);
  VirtualCard card(rig().port);
  card.insert(kAtr);
  const Card seen{rig().reader, kAtr};
  ASSERT_TRUE(card_recorder.wait_view({seen}, kDeadline)) << card_recorder.describe();
  ASSERT_TRUE(reader_recorder.wait_view({rig().reader, rig().reader2}, kDeadline));

  testing_support::stop_rig_pcscd(rig());
  // The card went with the daemon; the rig starts a new one.
  EXPECT_TRUE(card_recorder.wait_view({}, kDeadline)) << card_recorder.describe();
  EXPECT_TRUE(reader_recorder.wait_view({}, kDeadline)) << reader_recorder.describe();
  card.insert(kAtr, 10000);  // once the new daemon's vpcd listens
  EXPECT_TRUE(card_recorder.wait_view({seen}, kDeadline)) << card_recorder.describe();
  EXPECT_TRUE(reader_recorder.wait_view({rig().reader, rig().reader2}, kDeadline)) << reader_recorder.describe();
  EXPECT_TRUE(card_recorder.consistent());
  EXPECT_TRUE(reader_recorder.consistent());
}

TEST_F(PcscRigTest, ShutdownWithAWaitingCardMonitorReturnsAtOnce) {
  auto monitor = pcsc::make_card_monitor(pcsc::system_api());  // waits of 60 s
  CardRecorder recorder;
  monitor->add_observer(recorder);
  VirtualCard card(rig().port);
  card.insert(kAtr);
  ASSERT_TRUE(recorder.wait_view({{rig().reader, kAtr}}, kDeadline));  // it waits again now
  monitor->delete_observer(recorder);
  const auto start = std::chrono::steady_clock::now();
  monitor.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST_F(PcscRigTest, ProcessExitsAtOnceWhileItsCardMonitorWaits) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // the child is a fresh process
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EXIT(
      {
        VirtualCard card(rig().port);
        card.insert(kAtr);
        CardRecorder recorder;
        pcsc::card_monitor().add_observer(recorder);
        if (!recorder.wait_view({{rig().reader, kAtr}}, kDeadline)) std::exit(2);
        pcsc::card_monitor().delete_observer(recorder);
        std::exit(0);  // the monitor waits again; its destructor must cancel that
      },
      testing::ExitedWithCode(0), "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, kDeadline + 5s);  // not the 60 s of the wait
}

}  // namespace
