// Quervel, the program's one root window: the toolkit's main window and the
// three tab components, the PC/SC observers, the thread hand-off, the
// progress pump and the orderly shutdown.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ctk/ctk.h"
#include "pcsc/pcsc.h"
#include "quervel/card_session.h"
#include "quervel/cli.h"
#include "quervel/ui/base.h"
#include "quervel/ui/tab_sign.h"
#include "quervel/ui/tab_tokens.h"
#include "quervel/ui/tab_validate.h"

namespace quervel::ui {

class Quervel;

// The reader name, ": ", and the ATR as upper-case hexadecimal byte pairs
// separated by blanks.
std::string card_key(const pcsc::Card& card);

class QuervelReaderObserver : public pcsc::ReaderObserver {
 public:
  explicit QuervelReaderObserver(Quervel& owner) : app(owner) {}
  void update(const std::vector<std::string>& added, const std::vector<std::string>& removed) override;
  Quervel& app;
};

class QuervelCardObserver : public pcsc::CardObserver {
 public:
  explicit QuervelCardObserver(Quervel& owner) : app(owner) {}
  void update(const std::vector<pcsc::Card>& added, const std::vector<pcsc::Card>& removed) override;
  Quervel& app;
};

// Builds the SmartCard of a reported card: all its PKCS#11 work.
using CardBuilder = std::function<SmartCardPtr(const std::string& reader, const std::vector<std::uint8_t>& atr)>;

// A card as the card monitor reported it, with the number of that report:
// a result that comes late counts only while the card stands as reported.
struct ReportedCard {
  pcsc::Card card;
  std::uint64_t event = 0;
};

// The cards whose build failed with a PKCS#11 error.
using RetryList = std::vector<ReportedCard>;

// After a PKCS#11 error a card is tried again at most this often, this far apart.
inline constexpr int kCardRetryAttempts = 6;
inline constexpr int kCardRetryDelayMs = 250;
// A card whose build has not ended this long after it began is shown as not
// answering (and the card monitor's thread goes back to its readers).
inline constexpr int kCardAnswerMs = 5000;

// The window is the Tk root and the UI its three tabs are given; it owns
// the tabs. They are made after the root, Validate, Tokens, Sign. Without a
// file to preload, only the Tokens page, the one shown, is built before the
// window first maps; the Validate and Sign pages are built, in that order,
// once it has been mapped and drawn, or before either is reached (shown,
// or its tab taken through validate_tab() or sign_tab()), whichever comes
// first. With a file the three pages are built at once, Validate, Tokens,
// Sign.
//
// Card events: every change of the cards and the selection is the card
// session's, made on the Tk thread, before and after the builds (the
// monitor's registration call, already on the Tk thread, makes the first
// part inline); the reader monitor's report reaches it there too, and the
// session's notices of a card event reach the tabs on the Tk thread's idle
// turn (safe_after_idle). The SmartCards are built, with all their PKCS#11
// work, on a thread of their own (p11::run_detached) for each report or
// retry attempt:
// - the Tk thread never waits for a build; its results are posted to it;
// - the card monitor's thread waits for its report's builds, so that
//   reports still follow one another, but no longer than kCardAnswerMs
//   (or until the window closes); it is then free for the next report, so
//   a card taken out is seen at once;
// - a card not built by kCardAnswerMs leaves the pending set for the
//   silent ones, and the Tokens tab says it does not answer;
// - a build that ends late is taken as if on time, provided the card is
//   still in its reader since that report; a build that never ends stays
//   behind in the module (holding it loaded) for the rest of the process;
// - once every card of a build past its deadline has gone, and until the
//   build ends, the module counts as stuck (CardSession::module_stuck): the
//   Tokens tab says Quervel must be restarted to use the card.
class Quervel : public ctk::CTk, public UI {
 public:
  // Builds the window, registers the observers with the monitors (the card
  // monitor reports its cards at once, on this thread) and preloads the
  // command line's file. The reader monitor is owned from here on.
  // `build_card` stands in for SmartCard's constructor (tests).
  Quervel(QuervelArgs args, std::unique_ptr<pcsc::ReaderMonitor> reader_monitor, pcsc::CardMonitor& card_monitor,
          CardBuilder build_card = {});
  ~Quervel() override;

  void build_menu();
  // The keys that switch tabs.
  void bind_tab_keys();
  void apply_input_file(const QuervelArgs& args);
  void on_close();
  // Detaches the observers, cancels every pending timer, leaves the event
  // loop and destroys the window. A second call does nothing.
  void destroy();
  // Every error raised in a Tk callback; while closing, Tcl errors about
  // deleted commands are dropped, everything else goes to standard error.
  void report_callback_exception(std::exception_ptr e);
  // Brings the window back to the front while it is open.
  void reopen_application();

  // ---- thread hand-off (any thread) and progress pump (Tk thread)
  bool ui_available() override;
  void safe_after(int delay_ms, std::function<void()> callback) override;
  void safe_after_idle(std::function<void()> callback) override;
  std::shared_ptr<ConsumerState> start_progress_consumer(std::shared_ptr<ProgressQueue> queue, Sink sink) override;

  // ---- reader and card events (monitor threads; the first card report on the Tk thread)
  void on_reader_update(const std::vector<std::string>& added, const std::vector<std::string>& removed);
  void on_card_update(const std::vector<pcsc::Card>& added, const std::vector<pcsc::Card>& removed);
  // Tries `cards` again 250 ms from now, unless closing or past attempt 6. Tk thread.
  void schedule_card_retry(RetryList cards, int attempt = 1);

  // ---- UI
  // Fills the pages: Validate, Tokens, Sign.
  void build();
  // Fills the Validate and Sign pages, unless they are.
  void build_hidden_pages();
  std::string register_callback(std::function<bool(const tk::CommandArgs&)> fn) override;
  void wait_window(ctk::Widget& window) override;
  ctk::Window& main_window() override { return *this; }
  // The cards, the selection and the identity-card PINs. Tk thread.
  CardSession& session() { return session_; }
  ValidateTab& validate_tab() {
    build_hidden_pages();
    return validate_tab_;
  }
  TokensTab& tokens_tab() { return tokens_tab_; }
  SignTab& sign_tab() {
    build_hidden_pages();
    return sign_tab_;
  }

  // What must happen when the event loop has returned, before the process
  // ends: forget the remembered PINs, remove the Validate tab's folder.
  void release_at_exit();

  bool is_closing() const { return is_closing_.load(); }
  const QuervelArgs& args() const { return args_; }
  const std::string& app_icon() const { return app_icon_; }
  std::shared_ptr<ctk::CTkButton> about_cascade() const { return about_cascade_; }

 private:
  bool on_tk_thread() const { return std::this_thread::get_id() == tk_thread_; }
  void schedule(bool idle, int delay_ms, std::function<void()> callback);
  void detach_observers();
  // build_hidden_pages after the window's first map and redraw.
  void build_hidden_pages_when_shown();
  // Runs `fn` on the Tk thread: at once when called there, else posted.
  void run_on_tk(std::function<void()> fn);
  struct CardWaits;
  struct CardBuilds;
  void begin_card_event(const std::vector<std::string>& removed_keys, const std::vector<std::string>& added_keys,
                        std::uint64_t event);
  void finish_card_event(const std::vector<std::string>& added_keys, const CardMap& new_cards, RetryList retry);
  void retry_cards(const RetryList& cards, int attempt);
  // Starts the builds of `job` and their deadline. Any thread.
  void start_builds(const std::shared_ptr<CardBuilds>& job);
  // Takes the builds of `job` that have ended and were not taken yet. Tk thread.
  void take_builds(const std::shared_ptr<CardBuilds>& job);
  // At the deadline: what is built is taken, the rest shown as not answering. Tk thread.
  void builds_overdue(const std::shared_ptr<CardBuilds>& job);
  // The builds of `job` have all ended, late or not. Tk thread.
  void builds_ended(const std::shared_ptr<CardBuilds>& job);
  // Whether the card is in its reader since the report that added it. Tk thread.
  bool still_present(const ReportedCard& entry) const;
  // Tells the session whether a build left behind by cards that have all
  // gone is still inside the module. Tk thread.
  void update_module_stuck();

  QuervelArgs args_;
  std::atomic<bool> is_closing_{false};
  std::atomic<bool> root_gone_{false};
  std::thread::id tk_thread_;
  tk::Dispatcher dispatcher_;
  std::string app_icon_;
  std::unique_ptr<ctk::TitleMenu> menu_;
  std::shared_ptr<ctk::CTkButton> about_cascade_;
  QuervelReaderObserver readerobserver_;
  std::unique_ptr<pcsc::ReaderMonitor> readermonitor_;
  QuervelCardObserver cardobserver_;
  pcsc::CardMonitor& cardmonitor_;
  bool reader_registered_ = false;
  bool card_registered_ = false;
  CardBuilder build_card_;
  std::atomic<std::uint64_t> last_event_{0};
  // What the builds share with the monitor's thread and the window.
  std::shared_ptr<CardWaits> waits_;
  // The cards the card monitor reports present, with the report that added
  // each (Tk thread): neither a retry nor a late build brings back a card
  // taken out meanwhile.
  std::map<std::string, std::uint64_t> present_cards_;
  // The builds past their deadline that have not ended (Tk thread).
  std::vector<std::shared_ptr<CardBuilds>> overdue_;
  bool hidden_pages_built_ = false;
  bool map_seen_ = false;
  // Before the tabs, which subscribe to it.
  CardSession session_;
  // Declared last so that they go first, joining their workers while the
  // rest of the window still exists.
  ValidateTab validate_tab_;
  TokensTab tokens_tab_;
  SignTab sign_tab_;
};

}  // namespace quervel::ui
