// The card monitor over a fake PC/SC service: what it reports, in which
// order, and how it survives the service, observers and shutdown.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <iterator>
#include <functional>
#include <stdexcept>

#include "pcsc/pcsc.h"
#include "support/fake_pcsc.h"
#include "support/pcsc_recorder.h"

using namespace std::chrono_literals;
using pcsc::Card;
using testing_support::CardRecorder;
using testing_support::FakePcsc;

namespace {

// The three ATRs differ in length and bytes, so a card swapped in the same reader shows as a
// removal and an insertion, not as the same card.
const std::vector<std::uint8_t> kAtrA = {0x3B, 0x8F, 0x80};
const std::vector<std::uint8_t> kAtrB = {0x3B, 0x00};
const std::vector<std::uint8_t> kAtrC = {0x3B, 0xFF, 0x18, 0x00};

// Only the retry delay is shortened, so that tests which stop the service don't wait long for the
// next attempt; the other options keep their defaults.
pcsc::CardMonitorOptions quick() {
  pcsc::CardMonitorOptions options;
  options.retry_delay = 20ms;
  return options;
}

// One row of the table: the change is run on the fake, and the next single report must carry
// exactly these cards. Leaving both lists empty means that the number of reports is open; such a
// step must end with no card in any reader, as the loop then waits for the empty view.
struct Step {
  const char* what;
  std::function<void(FakePcsc&)> change;
  std::vector<Card> added;
  std::vector<Card> removed;
};

TEST(CardMonitor, ReportsEachChangeOnceInOrder) {
  auto fake = std::make_shared<FakePcsc>();
  fake->add_reader("R1");
  fake->add_reader("R2");
  auto monitor = pcsc::make_card_monitor(fake, quick());
  CardRecorder recorder;
  monitor->add_observer(recorder);

  const std::vector<Step> steps = {
      {"insert", [](FakePcsc& f) { f.insert("R1", kAtrA); }, {{"R1", kAtrA}}, {}},
      {"second reader", [](FakePcsc& f) { f.insert("R2", kAtrB); }, {{"R2", kAtrB}}, {}},
      {"out and back unseen", [](FakePcsc& f) { f.reinsert("R1"); }, {{"R1", kAtrA}}, {{"R1", kAtrA}}},
      {"other card in place", [](FakePcsc& f) { f.insert("R1", kAtrC); }, {{"R1", kAtrC}}, {{"R1", kAtrA}}},
      {"remove", [](FakePcsc& f) { f.remove("R2"); }, {}, {{"R2", kAtrB}}},
      {"empty ATR is no card",
       [](FakePcsc& f) {
         // The two inserts count as one report: had the empty ATR passed for a card, the count or
         // the lists would differ.
         f.insert("R2", {});
         f.insert("R2", kAtrB);
       },
       {{"R2", kAtrB}},
       {}},
      {"reader unplugged with its card", [](FakePcsc& f) { f.remove_reader("R1"); }, {}, {{"R1", kAtrC}}},
      {"reader plugged in", [](FakePcsc& f) {
         f.add_reader("R3");
         f.insert("R3", kAtrA);
       }, {{"R3", kAtrA}}, {}},
      {"both cards out", [](FakePcsc& f) {
         f.remove("R2");
         f.remove("R3");
       }, {}, {}},
  };

  // Each step builds on the state the last one left. The registration makes 1, "insert" raises it
  // to 2, and so on up to 9 after "reader plugged in"; the last step then adds one or two.
  std::size_t expected_reports = 1;  // the registration call, empty
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change(*fake);
    if (step.added.empty() && step.removed.empty()) {
      // Two removals may come as one report or two: wait for the view.
      ASSERT_TRUE(recorder.wait_view({}));
      // The view is empty only once both removals are in, so the count can be taken up again from
      // what really came.
      expected_reports = recorder.reports().size();
      continue;
    }
    ++expected_reports;
    ASSERT_TRUE(recorder.wait_reports(expected_reports));
    auto reports = recorder.reports();
    ASSERT_EQ(reports.size(), expected_reports);
    EXPECT_EQ(reports.back().added, step.added);
    EXPECT_EQ(reports.back().removed, step.removed);
    // Changes are reported from the monitor's own thread, unlike the registration call, which runs
    // on the caller's.
    EXPECT_NE(reports.back().thread, std::this_thread::get_id());
  }
  EXPECT_TRUE(recorder.consistent());
  EXPECT_FALSE(fake->context_shared());
}

TEST(CardMonitor, NoReadersThenOnePluggedIn) {
  auto fake = std::make_shared<FakePcsc>();  // lists SCARD_E_NO_READERS_AVAILABLE
  auto monitor = pcsc::make_card_monitor(fake, quick());
  CardRecorder recorder;
  monitor->add_observer(recorder);
  // Lets the monitor block in its wait with no reader listed first, so that the plugging in has to
  // wake it.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!fake->waiting() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  fake->add_reader("R1");
  fake->insert("R1", kAtrA);
  ASSERT_TRUE(recorder.wait_view({{"R1", kAtrA}}));
  // The empty registration call and the insertion: a reader without a card makes no report.
  EXPECT_EQ(recorder.reports().size(), 2u);
}

TEST(CardMonitor, RegistrationCallsAtOnceWithTheCardsSeen) {
  auto fake = std::make_shared<FakePcsc>();
  fake->add_reader("R1");
  fake->add_reader("R2");
  // R2 is filled before R1, yet the lists below expect R1 first: the order doesn't follow the
  // insertions.
  fake->insert("R2", kAtrB);
  fake->insert("R1", kAtrA);
  auto monitor = pcsc::make_card_monitor(fake, quick());

  CardRecorder first;
  monitor->add_observer(first);
  // Once this view is there the monitor knows both cards, so the second registration has a full
  // list to hand over.
  ASSERT_TRUE(first.wait_view({{"R1", kAtrA}, {"R2", kAtrB}}));

  CardRecorder second;
  monitor->add_observer(second);
  // Read without waiting, since add_observer makes the first call before it returns.
  auto reports = second.reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].thread, std::this_thread::get_id());
  EXPECT_EQ(reports[0].added, (std::vector<Card>{{"R1", kAtrA}, {"R2", kAtrB}}));
  EXPECT_TRUE(reports[0].removed.empty());

  // Adding it again changes nothing and calls nothing.
  monitor->add_observer(second);
  EXPECT_EQ(second.reports().size(), 1u);

  fake->remove("R1");
  ASSERT_TRUE(second.wait_view({{"R2", kAtrB}}));
  // Registration and removal; an observer held twice would have heard the removal twice.
  EXPECT_EQ(second.reports().size(), 2u);
  EXPECT_TRUE(first.consistent());
  EXPECT_TRUE(second.consistent());
}

// Throws from every call after the first few.
class Thrower : public pcsc::CardObserver {
 public:
  explicit Thrower(int calls_before_throwing) : left_(calls_before_throwing) {}
  void update(const std::vector<Card>&, const std::vector<Card>&) override {
    ++calls;
    // The registration call counts too. With 1, the first call tests 1 and passes, the second
    // tests 0 and throws, as do later ones; with 0, the registration itself throws.
    if (left_-- <= 0) throw std::runtime_error("observer broke");
  }
  // Atomic because the monitor's thread counts while the test reads.
  std::atomic<int> calls{0};

 private:
  int left_;
};

TEST(CardMonitor, ObserverThatThrowsKeepsTheThreadAlive) {
  auto fake = std::make_shared<FakePcsc>();
  fake->add_reader("R1");
  auto monitor = pcsc::make_card_monitor(fake, quick());
  Thrower thrower(1);
  CardRecorder recorder;
  monitor->add_observer(thrower);
  monitor->add_observer(recorder);

  // The waits are kept in bools until the capture ends, as an ASSERT returning early would leave
  // stderr captured.
  testing::internal::CaptureStderr();
  fake->insert("R1", kAtrA);
  bool first = recorder.wait_view({{"R1", kAtrA}});
  fake->remove("R1");
  bool second = recorder.wait_view({});
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(first);
  EXPECT_TRUE(second);
  // Registration, insertion, removal: throwing doesn't unregister the observer. Reading the count
  // here relies on the thrower being called before the recorder, in order of registration.
  EXPECT_EQ(thrower.calls, 3);
  EXPECT_NE(err.find("card monitor observer failed: observer broke"), std::string::npos) << err;
}

TEST(CardMonitor, RegistrationThatThrowsLeavesTheObserverOut) {
  auto fake = std::make_shared<FakePcsc>();
  fake->add_reader("R1");
  auto monitor = pcsc::make_card_monitor(fake, quick());
  Thrower thrower(0);
  // During registration the exception reaches the caller instead of being logged.
  EXPECT_THROW(monitor->add_observer(thrower), std::runtime_error);
  CardRecorder recorder;
  monitor->add_observer(recorder);
  fake->insert("R1", kAtrA);
  ASSERT_TRUE(recorder.wait_view({{"R1", kAtrA}}));
  EXPECT_EQ(thrower.calls, 1);
}

TEST(CardMonitor, RemovedObserverHearsNoMore) {
  auto fake = std::make_shared<FakePcsc>();
  fake->add_reader("R1");
  auto monitor = pcsc::make_card_monitor(fake, quick());
  CardRecorder gone, staying;
  monitor->add_observer(gone);
  monitor->add_observer(staying);
  monitor->delete_observer(gone);
  fake->insert("R1", kAtrA);
  ASSERT_TRUE(staying.wait_view({{"R1", kAtrA}}));
  EXPECT_EQ(gone.reports().size(), 1u);  // the registration call only
}

TEST(CardMonitor, FreshContextAfterTheServiceRestarts) {
  auto fake = std::make_shared<FakePcsc>();
  fake->add_reader("R1");
  fake->insert("R1", kAtrA);
  auto monitor = pcsc::make_card_monitor(fake, quick());
  CardRecorder recorder;
  monitor->add_observer(recorder);
  ASSERT_TRUE(recorder.wait_view({{"R1", kAtrA}}));

  fake->stop_service();
  // Losing the service counts as losing its cards, so observers hear a removal.
  ASSERT_TRUE(recorder.wait_view({}));
  fake->start_service();  // the old context stays broken
  fake->insert("R1", kAtrB);
  ASSERT_TRUE(recorder.wait_view({{"R1", kAtrB}}));

  // A lower bound, which leaves room for retries; the single open context shows that the broken
  // one was released.
  EXPECT_GE(fake->contexts_established(), 2);
  EXPECT_EQ(fake->contexts_open(), 1);
  EXPECT_TRUE(recorder.consistent());
  EXPECT_FALSE(fake->context_shared());
}

TEST(CardMonitor, StartsWithoutServiceAndFindsItLater) {
  auto fake = std::make_shared<FakePcsc>();
  fake->add_reader("R1");
  fake->stop_service();
  auto monitor = pcsc::make_card_monitor(fake, quick());
  CardRecorder recorder;
  monitor->add_observer(recorder);
  fake->start_service();
  fake->insert("R1", kAtrA);
  ASSERT_TRUE(recorder.wait_view({{"R1", kAtrA}}));
  // Failed attempts while the service is down report nothing.
  EXPECT_EQ(recorder.reports().size(), 2u);
}

TEST(CardMonitor, ShutdownCancelsALongWait) {
  auto fake = std::make_shared<FakePcsc>();
  fake->add_reader("R1");
  pcsc::CardMonitorOptions options;
  // Far above the 5 s limit below, so that a wait which merely ran out could not pass.
  options.wait_timeout = 60s;
  auto monitor = pcsc::make_card_monitor(fake, options);
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!fake->waiting() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  // Without a wait in progress the shutdown would have nothing to cancel.
  ASSERT_TRUE(fake->waiting());

  const auto start = std::chrono::steady_clock::now();
  monitor.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);  // not the 60 s of the wait
  EXPECT_EQ(fake->contexts_open(), 0);
}

// The program's start: its window is given the process's monitor, whose
// thread must not run while the toolkit starts; the first registration
// starts it.
TEST(CardMonitor, TheProgramsMonitorStartsWithItsFirstObserver) {
  // Linux lists one entry here per thread of the process, so no other thread may start or end
  // between the counts.
  auto threads = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/task"), std::filesystem::directory_iterator());
  };
  const auto before = threads();
  pcsc::CardMonitor& monitor = pcsc::card_monitor_on_first_use();
  EXPECT_EQ(threads(), before);
  CardRecorder recorder;
  monitor.add_observer(recorder);
  EXPECT_EQ(threads(), before + 1);
  // The monitor outlives this test, so the recorder must be taken out before it is destroyed.
  monitor.delete_observer(recorder);
}

}  // namespace
