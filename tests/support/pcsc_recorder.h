// Observers that keep what a PC/SC monitor reported, for tests that wait
// for a report with a deadline.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pcsc/pcsc.h"

namespace pcsc {
inline void PrintTo(const Card& card, std::ostream* os) {
  *os << card.reader << ":";
  for (auto b : card.atr) *os << ' ' << std::hex << static_cast<int>(b) << std::dec;
}
}  // namespace pcsc

namespace testing_support {

template <class Item>
struct Report {
  std::vector<Item> added;
  std::vector<Item> removed;
  std::thread::id thread;
};

// Keeps every report and the view they add up to: what the observer
// believes is present. A report that adds what is already there, or removes
// what is not, marks the view inconsistent.
template <class Item, class Observer>
class Recorder : public Observer {
 public:
  using Reports = std::vector<Report<Item>>;

  void update(const std::vector<Item>& added, const std::vector<Item>& removed) override {
    std::lock_guard lock(mutex_);
    for (const Item& item : removed) {
      auto it = std::find(view_.begin(), view_.end(), item);
      if (it == view_.end()) {
        consistent_ = false;
      } else {
        view_.erase(it);
      }
    }
    for (const Item& item : added) {
      if (std::find(view_.begin(), view_.end(), item) != view_.end()) consistent_ = false;
      view_.push_back(item);
    }
    reports_.push_back(Report<Item>{added, removed, std::this_thread::get_id()});
    cv_.notify_all();
  }

  // Waits until the condition holds on the reports; false at the deadline.
  bool wait_until(const std::function<bool(const Reports&)>& condition,
                  std::chrono::milliseconds deadline = std::chrono::seconds(5)) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, deadline, [&] { return condition(reports_); });
  }
  bool wait_reports(std::size_t count, std::chrono::milliseconds deadline = std::chrono::seconds(5)) {
    return wait_until([count](const Reports& r) { return r.size() >= count; }, deadline);
  }
  // Waits until the view holds exactly these items, in any order.
  bool wait_view(std::vector<Item> expected, std::chrono::milliseconds deadline = std::chrono::seconds(5)) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, deadline, [&] { return same_items(view_, expected); });
  }

  Reports reports() {
    std::lock_guard lock(mutex_);
    return reports_;
  }
  std::vector<Item> view() {
    std::lock_guard lock(mutex_);
    return view_;
  }
  bool consistent() {
    std::lock_guard lock(mutex_);
    return consistent_;
  }

  // The reports as text, for failure messages.
  std::string describe() {
    std::lock_guard lock(mutex_);
    std::ostringstream out;
    for (const auto& report : reports_) {
      out << "{";
      for (const Item& item : report.added) out << " +" << testing::PrintToString(item);
      for (const Item& item : report.removed) out << " -" << testing::PrintToString(item);
      out << " }\n";
    }
    return out.str();
  }

  static bool same_items(std::vector<Item> a, std::vector<Item> b) {
    if (a.size() != b.size()) return false;
    for (const Item& item : a) {
      auto it = std::find(b.begin(), b.end(), item);
      if (it == b.end()) return false;
      b.erase(it);
    }
    return true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  Reports reports_;
  std::vector<Item> view_;
  bool consistent_ = true;
};

using CardRecorder = Recorder<pcsc::Card, pcsc::CardObserver>;
using ReaderRecorder = Recorder<std::string, pcsc::ReaderObserver>;

}  // namespace testing_support
