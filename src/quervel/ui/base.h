// UI: the main window's Tk services to the three tabs it owns (the hand-off
// to the Tk thread, the progress pump, the tab view, the master of dialogs).
// The cards, the selection and the identity-card PINs are the card
// session's (quervel/card_session.h), which the tabs are given beside it; no
// tab reaches another. Everything here is for the Tk thread only, except
// safe_after and safe_after_idle.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ctk/ctk.h"
#include "quervel/secret.h"

namespace quervel {

class SmartCard;
class Token;
class Certificate;

namespace ui {

using SmartCardPtr = std::shared_ptr<const SmartCard>;
using CertificatePtr = std::shared_ptr<const Certificate>;

// The (phase, message) pairs of one token operation, put by any thread and
// taken on the Tk thread without waiting.
class ProgressQueue {
 public:
  void put(int phase, std::string message);
  std::optional<std::pair<int, std::string>> get_nowait();
  bool empty() const;

 private:
  mutable std::mutex mutex_;
  std::deque<std::pair<int, std::string>> items_;
};

// What start_progress_consumer returns: the owner sets `active` to false to
// stop the pump; `last` is the line last handed to the sink. Tk thread only.
struct ConsumerState {
  bool active = true;
  std::string last;
};

using Sink = std::function<void(const std::string&)>;

// Takes what is left in `queue` once its pump has been told to stop: each
// pair's line (Progress's phase_message) goes to `sink` when it is not empty
// and differs from state.last, which it then becomes. Returns the line of
// the last error-phase pair taken here (the detail of a failure), or "": a
// pair the pump took earlier became a line but is no detail. Tk thread.
std::string drain_progress(ProgressQueue& queue, ConsumerState& state, const Sink& sink);

// The worker threads of one tab. A worker may call safe_after until it
// ends, so the tab joins its workers before the main window goes (the window
// destroys its tabs first); workers that have ended are joined when the next
// one starts. The program never destroys its window: it ends without
// waiting for a worker, which may be inside a module for good (main.cpp).
// Tk thread only.
class Workers {
 public:
  Workers() = default;
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;
  ~Workers() { join_all(); }
  // Runs `fn` on a new thread; an exception that escapes it is reported on
  // standard error.
  void start(std::function<void()> fn);
  // Waits for every worker to end.
  void join_all();
  bool running() const;

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Worker> workers_;
};

// What the main window offers its three tabs, and what the tabs share.
// Each tab is given the window as a UI and reaches the other tabs only
// through it: the window forwards the tab operations below to the tab that
// owns them.
class UI {
 public:
  virtual ~UI() = default;

  // ---- the main window
  std::shared_ptr<ctk::CTkTabview> tabview;
  // Polls `queue` on the Tk thread at once and then 120 ms after each poll
  // while state->active, passing each new non-empty phase line to `sink`.
  virtual std::shared_ptr<ConsumerState> start_progress_consumer(std::shared_ptr<ProgressQueue> queue,
                                                                 Sink sink) = 0;
  // Runs `callback` once on the Tk thread after `delay_ms`, or never when the
  // window is closing or gone. Any thread while the window object exists.
  virtual void safe_after(int delay_ms, std::function<void()> callback) = 0;
  // Runs `callback` on the Tk thread's next idle turn, under the same terms.
  virtual void safe_after_idle(std::function<void()> callback) = 0;
  // False once the window is closing or its root is gone.
  virtual bool ui_available() = 0;
  // The Tk root's registration of a callback as a Tcl command (validation commands).
  virtual std::string register_callback(std::function<bool(const tk::CommandArgs&)> fn) = 0;
  // Runs the event loop until `window` is destroyed.
  virtual void wait_window(ctk::Widget& window) = 0;
  // The main window, master of every dialog.
  virtual ctk::Window& main_window() = 0;
};

}  // namespace ui
}  // namespace quervel
