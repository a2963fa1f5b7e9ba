// UI: the interface between the main window and the three tabs it owns.
//
// The card map, the pending set, the selection and the set of identity
// cards blocked from automatic login are also written by the card monitor's
// thread (and the readers by the reader monitor's): they live in SharedState
// behind one mutex. Take it with shared() for a short moment and call
// nothing out (no Tk, no PKCS#11) while holding it. Everything else here is
// touched on the Tk thread only.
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

// Card key to card, in the order the cards were added (the display order).
class CardMap {
 public:
  SmartCardPtr get(const std::string& key) const;
  bool contains(const std::string& key) const { return get(key) != nullptr; }
  // A key already present keeps its place and gets the new card.
  void put(const std::string& key, SmartCardPtr card);
  void erase(const std::string& key);
  bool empty() const { return items_.empty(); }
  std::size_t size() const { return items_.size(); }
  const std::vector<std::pair<std::string, SmartCardPtr>>& items() const { return items_; }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }

 private:
  std::vector<std::pair<std::string, SmartCardPtr>> items_;
};

struct SharedState {
  std::set<std::string> readers;
  CardMap cards;
  std::set<std::string> pending_cards;
  // Card key to reader: cards whose module has not answered in time.
  std::map<std::string, std::string> silent_cards;
  CertificatePtr selected_cert;
  std::optional<std::string> selected_cert_card_key;
  bool cert_available = false;
  std::set<std::string> auto_unlock_blocked_pans;
};

// A locked view of the shared state.
template <typename T>
class Locked {
 public:
  Locked(std::mutex& m, T& value) : lock_(m), value_(&value) {}
  T* operator->() const { return value_; }
  T& operator*() const { return *value_; }

 private:
  std::unique_lock<std::mutex> lock_;
  T* value_;
};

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
// one starts. Tk thread only.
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

  // ---- state shared with the monitor threads
  Locked<SharedState> shared() { return Locked<SharedState>(shared_mutex_, shared_); }
  Locked<const SharedState> shared() const { return Locked<const SharedState>(shared_mutex_, shared_); }

  // ---- the main window
  std::shared_ptr<ctk::CTkTabview> tabview;
  // Polls `queue` on the Tk thread at once and then 120 ms after each poll
  // while state->active, passing each new non-empty phase line to `sink`.
  virtual std::shared_ptr<ConsumerState> start_progress_consumer(std::shared_ptr<ProgressQueue> queue,
                                                                 Sink sink) = 0;
  // Runs `callback` once on the Tk thread after `delay_ms`, or never when the
  // window is closing or gone. Any thread while the window object exists.
  virtual void safe_after(int delay_ms, std::function<void()> callback) = 0;
  // False once the window is closing or its root is gone.
  virtual bool ui_available() = 0;
  // The Tk root's registration of a callback as a Tcl command (validation commands).
  virtual std::string register_callback(std::function<bool(const tk::CommandArgs&)> fn) = 0;
  // Runs the event loop until `window` is destroyed.
  virtual void wait_window(ctk::Widget& window) = 0;
  // The main window, master of every dialog.
  virtual ctk::Window& main_window() = 0;

  // ---- the Sign tab's operations (Tk thread)
  virtual void refresh_sign_tab() = 0;
  // The card's first identity-card token that needs a login, has a
  // remembered PIN for its PAN and is not blocked from automatic login.
  virtual std::shared_ptr<Token> find_auto_unlock_token(const SmartCard& smartcard) = 0;
  virtual void update_sign_availability() = 0;

  // ---- the Tokens tab's operations (Tk thread)
  // Rebuilds the Tokens page from the card map.
  virtual void refresh_tokens_tab() = 0;
  // Looks the selected certificate up again on its card.
  virtual void sync_selected_certificate_state() = 0;
  // Logs an identity-card token in with its remembered PIN on a worker thread.
  virtual void auto_unlock_cie_token(const std::shared_ptr<Token>& token) = 0;

  // ---- Tk-thread state shared by the tabs
  // The Sign tab's PIN; made by the Sign tab's build, written by the Tokens
  // tab after an identity card's login.
  ctk::StringVar sign_pin_var;
  // Identities of the tokens with an operation under way.
  std::set<const Token*> busy_tokens;
  // PAN to PIN, in memory only; an erased or replaced PIN is wiped.
  std::map<std::string, Secret> remembered_cie_pins;
  std::set<std::string> auto_unlock_pans;

  // Wipes and forgets every remembered PIN.
  void wipe_remembered_pins() { remembered_cie_pins.clear(); }

 private:
  mutable std::mutex shared_mutex_;
  SharedState shared_;
};

}  // namespace ui
}  // namespace quervel
