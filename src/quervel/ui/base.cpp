/*
 * Passes progress lines from worker threads to the Tk thread and keeps track of those threads.
 * Workers put pairs into a locked queue; drain_progress takes them one at a time, so the lock is
 * not held while its sink runs. Each worker's done flag lets start and running see whether it has
 * ended without waiting.
 */
#include "quervel/ui/base.h"

#include <exception>

#include "quervel/middleware.h"
#include "quervel/startup.h"

namespace quervel::ui {

void ProgressQueue::put(int phase, std::string message) {
  std::lock_guard lock(mutex_);
  items_.emplace_back(phase, std::move(message));
}

std::optional<std::pair<int, std::string>> ProgressQueue::get_nowait() {
  std::lock_guard lock(mutex_);
  if (items_.empty()) return std::nullopt;
  auto item = std::move(items_.front());
  items_.pop_front();
  return item;
}

bool ProgressQueue::empty() const {
  std::lock_guard lock(mutex_);
  return items_.empty();
}

std::string drain_progress(ProgressQueue& queue, ConsumerState& state, const Sink& sink) {
  std::string detail;
  while (auto item = queue.get_nowait()) {
    std::string text = phase_message(item->first, item->second);
    if (!text.empty() && text != state.last) {
      sink(text);
      state.last = text;
    }
    // Set even when the line equals state.last and was not sent again; a later error replaces an
    // earlier one.
    if (item->first == static_cast<int>(Progress::ERROR) && !text.empty()) detail = text;
  }
  return detail;
}

void Workers::start(std::function<void()> fn) {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread thread([fn = std::move(fn), done] {
    try {
      fn();
    } catch (...) {
      report_uncaught(std::current_exception());
    }
    // Stored last, after fn has returned or thrown, so the join in start has next to nothing to
    // wait for.
    done->store(true);
  });
  workers_.push_back({std::move(thread), std::move(done)});
}

void Workers::join_all() {
  for (auto& w : workers_) {
    if (w.thread.joinable()) w.thread.join();
  }
  workers_.clear();
}

bool Workers::running() const {
  for (const auto& w : workers_) {
    if (!w.done->load()) return true;
  }
  return false;
}

}  // namespace quervel::ui
