// The reader monitor over a fake PC/SC service: its thread lives exactly
// while it has observers, and it reports readers as they come and go.
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>

#include "pcsc/pcsc.h"
#include "support/fake_pcsc.h"
#include "support/pcsc_recorder.h"

using namespace std::chrono_literals;
using testing_support::FakePcsc;
using testing_support::ReaderRecorder;

namespace {

using Readers = std::vector<std::string>;

TEST(ReaderMonitor, ThreadLivesWhileItHasObservers) {
  auto fake = std::make_shared<FakePcsc>();
  fake->add_reader("R1");
  fake->add_reader("R2");
  auto monitor = pcsc::make_reader_monitor(fake, 10ms);
  EXPECT_EQ(fake->contexts_established(), 0);  // no thread before the first observer

  ReaderRecorder first, second;
  monitor->add_observer(first);
  ASSERT_TRUE(first.wait_reports(1));
  auto report = first.reports()[0];
  EXPECT_EQ(report.added, (Readers{"R1", "R2"}));
  EXPECT_TRUE(report.removed.empty());
  EXPECT_NE(report.thread, std::this_thread::get_id());  // never inside the registration

  monitor->add_observer(second);  // the thread runs on; nothing for it yet
  monitor->delete_observer(first);
  fake->add_reader("R3");
  ASSERT_TRUE(second.wait_view({"R3"}));
  EXPECT_EQ(first.reports().size(), 1u);

  monitor->delete_observer(second);  // the last: the thread is joined
  EXPECT_EQ(fake->contexts_open(), 0);

  // Started again, it reports every reader afresh.
  ReaderRecorder third;
  monitor->add_observer(third);
  ASSERT_TRUE(third.wait_view({"R1", "R2", "R3"}));
  EXPECT_TRUE(third.consistent());
  monitor.reset();
  EXPECT_EQ(fake->contexts_open(), 0);
  EXPECT_FALSE(fake->context_shared());
}

TEST(ReaderMonitor, FollowsReadersAndTheService) {
  auto fake = std::make_shared<FakePcsc>();  // no readers at first
  auto monitor = pcsc::make_reader_monitor(fake, 10ms);
  ReaderRecorder recorder;
  monitor->add_observer(recorder);

  fake->add_reader("R1");
  fake->add_reader("R2");
  ASSERT_TRUE(recorder.wait_view({"R1", "R2"}));
  fake->remove_reader("R1");
  ASSERT_TRUE(recorder.wait_view({"R2"}));
  fake->stop_service();
  ASSERT_TRUE(recorder.wait_view({}));
  fake->start_service();  // the old context stays broken
  ASSERT_TRUE(recorder.wait_view({"R2"}));
  EXPECT_TRUE(recorder.consistent());
  EXPECT_GE(fake->contexts_established(), 2);
}

class Throwing : public pcsc::ReaderObserver {
 public:
  void update(const std::vector<std::string>&, const std::vector<std::string>&) override {
    throw std::runtime_error("observer broke");
  }
};

TEST(ReaderMonitor, ObserverThatThrowsKeepsTheThreadAlive) {
  auto fake = std::make_shared<FakePcsc>();
  fake->add_reader("R1");
  auto monitor = pcsc::make_reader_monitor(fake, 10ms);
  Throwing throwing;
  ReaderRecorder recorder;
  testing::internal::CaptureStderr();
  monitor->add_observer(recorder);
  monitor->add_observer(throwing);
  fake->add_reader("R2");  // reaches both: the second throws at the latest here
  bool first = recorder.wait_view({"R1", "R2"});
  fake->add_reader("R3");
  bool second = recorder.wait_view({"R1", "R2", "R3"});
  monitor.reset();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(first);
  EXPECT_TRUE(second);
  EXPECT_NE(err.find("reader monitor observer failed: observer broke"), std::string::npos) << err;
}

// Removes itself from inside its first report.
class Leaving : public pcsc::ReaderObserver {
 public:
  explicit Leaving(pcsc::ReaderMonitor& monitor) : monitor_(monitor) {}
  void update(const std::vector<std::string>&, const std::vector<std::string>&) override {
    ++calls;
    monitor_.delete_observer(*this);
  }
  std::atomic<int> calls{0};

 private:
  pcsc::ReaderMonitor& monitor_;
};

TEST(ReaderMonitor, ObserverMayLeaveFromItsOwnReport) {
  auto fake = std::make_shared<FakePcsc>();
  fake->add_reader("R1");
  auto monitor = pcsc::make_reader_monitor(fake, 10ms);
  Leaving leaving(*monitor);
  monitor->add_observer(leaving);
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (leaving.calls == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_EQ(leaving.calls, 1);

  // The thread ended with its last observer; a new one starts it again.
  ReaderRecorder recorder;
  monitor->add_observer(recorder);
  ASSERT_TRUE(recorder.wait_view({"R1"}));
  EXPECT_EQ(leaving.calls, 1);
}

}  // namespace
