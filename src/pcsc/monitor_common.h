// Pieces shared by the reader monitor and the card monitor (internal).
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.h"

namespace pcsc::detail {

inline constexpr std::string_view kLogger = "pcsc";

// True after a result that leaves the context useless: the service went away
// or was restarted. pcsc-lite keeps calling such a context valid, so a fresh
// one must be opened.
bool context_lost(long rc);

// "SCardGetStatusChange failed: 0x8010001D".
std::string describe(std::string_view call, long rc);

// "'a', 'b'": reader names for the log.
std::string quoted_list(const std::vector<std::string>& names);

// Writes a debug record for a failing call, once until the failure changes.
class FailureLog {
 public:
  void failed(std::string_view call, long rc);
  void succeeded() {
    if (last_) qlog::debug(kLogger, "PC/SC answers again");
    last_ = 0;
  }

 private:
  long last_ = 0;
};

// The stop request of a monitor thread, and its interruptible pauses.
class StopSignal {
 public:
  void request() {
    std::lock_guard lock(mutex_);
    request_locked();
  }
  void request_locked() {
    requested_ = true;
    cv_.notify_all();
  }
  bool requested() {
    std::lock_guard lock(mutex_);
    return requested_;
  }
  void reset() {
    std::lock_guard lock(mutex_);
    requested_ = false;
  }
  // Waits for the given time; false when a stop was requested.
  bool pause(std::chrono::milliseconds duration) {
    std::unique_lock lock(mutex_);
    return !cv_.wait_for(lock, duration, [this] { return requested_; });
  }
  // For waits on more than the stop request.
  std::mutex& mutex() { return mutex_; }
  std::condition_variable& cv() { return cv_; }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool requested_ = false;
};

// The registered observers of one monitor. Reports are delivered one after
// another under the delivery lock; it is recursive so that an observer may
// add or remove observers from inside its own update.
template <class Observer>
class ObserverList {
 public:
  std::recursive_mutex& delivery() { return delivery_; }

  // False when the observer was already there.
  bool add(Observer& observer) {
    std::lock_guard lock(delivery_);
    if (std::find(list_.begin(), list_.end(), &observer) != list_.end()) return false;
    list_.push_back(&observer);
    return true;
  }
  // True when the list is empty afterwards.
  bool remove(Observer& observer) {
    std::lock_guard lock(delivery_);
    std::erase(list_, &observer);
    return list_.empty();
  }
  bool empty() {
    std::lock_guard lock(delivery_);
    return list_.empty();
  }

  // Calls update on every observer; one that throws is reported as an error
  // record of the "pcsc" log (which reaches standard error even without
  // debug logging) and the others are still called.
  template <class... Args>
  void notify(std::string_view monitor, const Args&... args) {
    std::lock_guard lock(delivery_);
    const std::vector<Observer*> snapshot = list_;
    for (Observer* observer : snapshot) {
      // An earlier observer may have removed this one.
      if (std::find(list_.begin(), list_.end(), observer) == list_.end()) continue;
      try {
        observer->update(args...);
      } catch (const std::exception& e) {
        qlog::error(kLogger, std::string(monitor) + " observer failed: " + e.what());
      } catch (...) {
        qlog::error(kLogger, std::string(monitor) + " observer failed");
      }
    }
  }

 private:
  std::recursive_mutex delivery_;
  std::vector<Observer*> list_;
};

}  // namespace pcsc::detail
