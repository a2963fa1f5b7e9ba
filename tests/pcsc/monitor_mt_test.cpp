// The monitors under many threads at once (also run under ThreadSanitizer):
// observers come and go while cards and readers change, and each observer's
// view (its registration call plus the reports after it) stays exact.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <thread>

#include "pcsc/pcsc.h"
#include "support/fake_pcsc.h"
#include "support/pcsc_recorder.h"

using namespace std::chrono_literals;
using pcsc::Card;
using testing_support::CardRecorder;
using testing_support::FakePcsc;
using testing_support::ReaderRecorder;

namespace {

// Stress tests that run a monitor over an in-memory PC/SC fake while one thread changes cards or
// readers and, in two of the tests, four others register and drop recorders. An atomic flag set by
// the changing thread ends the others. Results are compared with the fake only after the threads
// are joined, when its state no longer moves.
const std::vector<std::string> kReaders = {"R0", "R1", "R2", "R3"};

TEST(MonitorMt, CardObserversComingAndGoingSeeEveryChangeOnce) {
  auto fake = std::make_shared<FakePcsc>();
  for (const auto& r : kReaders) fake->add_reader(r);
  pcsc::CardMonitorOptions options;
  options.retry_delay = 5ms;
  auto monitor = pcsc::make_card_monitor(fake, options);
  CardRecorder steady;
  monitor->add_observer(steady);

  // Set by the changer as its last act; the churners poll it, so they keep registering for as long
  // as changes are being made.
  std::atomic<bool> done{false};
  std::thread changer([&] {
    std::mt19937 random(7);  // NOLINT(cert-msc32-c,cert-msc51-cpp): a fixed seed keeps runs repeatable
    // Mirrors which readers hold a card. Only the changer touches it, so it needs no lock, and it
    // decides between insert and remove.
    std::vector<bool> present(kReaders.size(), false);
    for (int i = 0; i < 600; ++i) {
      std::size_t r = random() % kReaders.size();
      switch (random() % 4) {
        case 0:
        case 1:
          if (present[r]) {
            fake->remove(kReaders[r]);
          } else {
            // The second byte follows the step, so cards put in at nearby steps differ; it repeats
            // after 256 steps.
            fake->insert(kReaders[r], {0x3B, static_cast<std::uint8_t>(i & 0xFF)});
          }
          present[r] = !present[r];
          break;
        case 2:
          if (present[r]) fake->reinsert(kReaders[r]);
          break;
        case 3:
          // Just the multiples of 50 qualify, so 600 steps give at most 12 restarts.
          if (i % 50 == 0) {
            fake->stop_service();
            std::fill(present.begin(), present.end(), false);
            fake->start_service();
          }
          break;
      }
      if (i % 8 == 0) std::this_thread::sleep_for(200us);
    }
    done = true;
  });

  std::vector<std::thread> churners;
  std::atomic<int> inconsistent{0};
  for (int t = 0; t < 4; ++t) {
    churners.emplace_back([&] {
      while (!done) {
        auto recorder = std::make_unique<CardRecorder>();
        monitor->add_observer(*recorder);
        std::this_thread::sleep_for(300us);
        // Must come before the recorder is checked and freed at the end of the pass.
        monitor->delete_observer(*recorder);
        if (!recorder->consistent()) ++inconsistent;
      }
    });
  }
  changer.join();
  for (auto& t : churners) t.join();

  // Settled: the steady observer and a newcomer see what is there.
  ASSERT_TRUE(steady.wait_view(fake->cards()));
  CardRecorder late;
  monitor->add_observer(late);
  // No wait here: the registration call itself must have delivered the cards.
  EXPECT_TRUE(CardRecorder::same_items(late.view(), fake->cards()));
  EXPECT_EQ(inconsistent, 0);
  EXPECT_TRUE(steady.consistent());
  EXPECT_TRUE(late.consistent());
  EXPECT_FALSE(fake->context_shared());
}

TEST(MonitorMt, CardMonitorDestroyedAtAnyMoment) {
  for (int i = 0; i < 50; ++i) {
    auto fake = std::make_shared<FakePcsc>();
    fake->add_reader("R0");
    pcsc::CardMonitorOptions options;
    options.wait_timeout = 60s;  // only a cancel ends such a wait
    auto monitor = pcsc::make_card_monitor(fake, options);
    // Odd rounds have a card and every third round sleeps first: round 4 has neither, round 9 has
    // a card and 450 microseconds.
    if (i % 2) fake->insert("R0", {0x3B});
    if (i % 3 == 0) std::this_thread::sleep_for(std::chrono::microseconds(50 * i));
    const auto start = std::chrono::steady_clock::now();
    monitor.reset();
    // Far below the 60 s wait, so a destructor that merely sat out the timeout would fail.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(fake->contexts_open(), 0);
  }
}

TEST(MonitorMt, ReaderObserversStartAndStopTheThreadFromManyThreads) {
  auto fake = std::make_shared<FakePcsc>();
  fake->add_reader("R0");
  auto monitor = pcsc::make_reader_monitor(fake, 1ms);

  std::atomic<bool> done{false};
  std::thread changer([&] {
    for (int i = 0; i < 200; ++i) {
      fake->add_reader("X");
      std::this_thread::sleep_for(100us);
      fake->remove_reader("X");
    }
    done = true;
  });
  std::vector<std::thread> churners;
  for (int t = 0; t < 4; ++t) {
    churners.emplace_back([&] {
      while (!done) {
        // Lives on the stack for one pass, so it has to be deregistered before the scope closes.
        ReaderRecorder recorder;
        monitor->add_observer(recorder);
        std::this_thread::sleep_for(200us);
        monitor->delete_observer(recorder);
      }
    });
  }
  changer.join();
  for (auto& t : churners) t.join();
  EXPECT_EQ(fake->contexts_open(), 0);  // the last observer joined the thread

  ReaderRecorder last;
  monitor->add_observer(last);
  // Waits, since reader reports come from the monitor's thread; "X" was removed last, leaving R0
  // alone.
  EXPECT_TRUE(last.wait_view({"R0"}));
  monitor->delete_observer(last);
  EXPECT_EQ(fake->contexts_open(), 0);
}

}  // namespace
