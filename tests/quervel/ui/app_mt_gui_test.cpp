// The thread hand-off under load: every post runs once, in order per thread,
// on the Tk thread.
#include <gtest/gtest.h>

#include <thread>

#include "fake_monitors.h"

namespace {

TEST(AppHandOff, PostsFromManyThreadsRunOnceInOrderOnTheTkThread) {
  QUERVEL_REQUIRE_DISPLAY();
  testing_support::AppUnderTest t;
  constexpr int kThreads = 8;
  constexpr int kPosts = 1000;
  auto tk_thread = std::this_thread::get_id();
  // These lists and counters need no lock, since the posted callbacks touch them on the Tk thread
  // and the workers only post.
  std::vector<std::vector<int>> seen(kThreads);
  int wrong_thread = 0;
  int total = 0;
  std::vector<std::thread> workers;
  for (int w = 0; w < kThreads; ++w) {
    workers.emplace_back([&, w] {
      for (int i = 0; i < kPosts; ++i) {
        t.app->safe_after(0, [&, w, i] {
          if (std::this_thread::get_id() != tk_thread) ++wrong_thread;
          seen[w].push_back(i);
          ++total;
        });
      }
    });
  }
  // The workers are joined before any event runs, so posting must not wait for the Tk thread: it
  // would block here for good, with up to 8000 posts outstanding.
  for (auto& th : workers) th.join();
  ASSERT_TRUE(testing_support::pump_until(t.in(), [&] { return total == kThreads * kPosts; }, 30000));
  // One more pass gives a callback run twice the chance to push the total past 8000.
  testing_support::pump(t.in());
  EXPECT_EQ(total, kThreads * kPosts);
  EXPECT_EQ(wrong_thread, 0);
  for (int w = 0; w < kThreads; ++w) {
    ASSERT_EQ(seen[w].size(), static_cast<std::size_t>(kPosts));
    for (int i = 0; i < kPosts; ++i) ASSERT_EQ(seen[w][i], i);
  }
}

TEST(AppHandOff, WorkersRacingTheCloseNeverRunTheirContinuation) {
  QUERVEL_REQUIRE_DISPLAY();
  testing_support::AppUnderTest t;
  std::atomic<bool> stop{false};
  int ran_after_close = 0;
  bool closed = false;
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&] {
      while (!stop) {
        t.app->safe_after(0, [&] {
          if (closed) ++ran_after_close;
        });
        t.app->on_reader_update({"R"}, {});
      }
    });
  }
  testing_support::pump_until(t.in(), [] { return false; }, 100);
  // The window closes while the workers are still posting, and they stop only after closed is set,
  // so posts can fall before, during and after the close. The join keeps the captured locals alive
  // until the last worker ends.
  t.app->destroy();
  closed = true;
  stop = true;
  for (auto& th : workers) th.join();
  testing_support::pump_until(t.in(), [] { return false; }, 200);
  EXPECT_EQ(ran_after_close, 0);
}

}  // namespace
