#include "quervel/ui/app.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <typeinfo>

#include "log/log.h"
#include "p11/p11.h"
#include "quervel/i18n.h"
#include "quervel/middleware.h"
#include "quervel/smartcard.h"
#include "quervel/startup.h"
#include "quervel/token.h"
#include "quervel/ui/dialog.h"
#include "quervel/ui/utils.h"
#include "quervel/utils/resource_loader.h"
#include "text/ascii.h"

namespace quervel::ui {

std::string card_key(const pcsc::Card& card) { return card.reader + ": " + atr_to_string(card.atr); }

void QuervelReaderObserver::update(const std::vector<std::string>& added, const std::vector<std::string>& removed) {
  app.on_reader_update(added, removed);
}

void QuervelCardObserver::update(const std::vector<pcsc::Card>& added, const std::vector<pcsc::Card>& removed) {
  app.on_card_update(added, removed);
}

namespace {

constexpr std::string_view kLogger = "quervel.ui.app";

// An absolute, normalised path, like the one the user would type.
std::string absolute_path(const std::string& file) {
  std::filesystem::path p = std::filesystem::absolute(file).lexically_normal();
  std::string s = p.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

bool is_deleted_command_error(const std::string& text) {
  return text.find("invalid command name") != std::string::npos ||
         text.find("can't delete Tcl command") != std::string::npos;
}

SmartCardPtr build_smartcard(const std::string& reader, const std::vector<std::uint8_t>& atr) {
  return std::make_shared<const SmartCard>(reader, atr);
}

// A card that fails for another reason than PKCS#11 (a certificate that
// does not parse, ...) is not tried again; its failure is told on standard
// error and the other cards go on.
void report_card_failure(const std::string& key, const std::exception_ptr& e) {
  std::string text = tk::describe(e);
  std::fprintf(stderr, "[Quervel] The card %s could not be read: %s\n", key.c_str(), text.c_str());
  std::fflush(stderr);
}

}  // namespace

// What the card builds share with the card monitor's thread and the window;
// it outlives the window while a build runs. Guards the builds' results.
struct Quervel::CardWaits {
  std::mutex mutex;
  std::condition_variable changed;
  bool closing = false;
};

// The builds of one card report or one retry attempt, on a thread of their own.
struct Quervel::CardBuilds {
  struct Outcome {
    SmartCardPtr card;   // built
    bool retry = false;  // a PKCS#11 error; neither: another failure, told on standard error
  };
  bool retry_attempt = false;
  int attempt = 0;  // of a retry
  RetryList cards;  // in order
  // Written by the building thread under CardWaits::mutex.
  std::vector<Outcome> outcomes;  // of the first cards
  bool ended = false;
  // Tk thread only.
  std::size_t taken = 0;
  bool overdue = false;
};

Quervel::Quervel(QuervelArgs args, std::unique_ptr<pcsc::ReaderMonitor> reader_monitor,
                 pcsc::CardMonitor& card_monitor, CardBuilder build_card)
    // The window system's name for the program (taskbars group windows by it).
    : ctk::CTk("quervel"),
      args_(std::move(args)),
      tk_thread_(std::this_thread::get_id()),
      dispatcher_(interp().dispatcher()),
      readerobserver_(*this),
      readermonitor_(std::move(reader_monitor)),
      cardobserver_(*this),
      cardmonitor_(card_monitor),
      build_card_(build_card ? std::move(build_card) : CardBuilder(build_smartcard)),
      waits_(std::make_shared<CardWaits>()),
      session_([this](std::function<void()> notice) { safe_after_idle(std::move(notice)); }),
      validate_tab_(*this),
      tokens_tab_(*this, session_),
      sign_tab_(*this, session_) {
  interp().set_error_handler([this](std::exception_ptr e) { report_callback_exception(e); });
  interp().on_destroy(".", [this] { root_gone_ = true; });
  title(_("Quervel"));
  build_menu();
  // Tells the toolkit the application sets its own icon; before the photo.
  iconbitmap();
  app_icon_ = interp().call({"image", "create", "photo", "-file", get_resource_path("images/quervel.png")});
  iconphoto(true, app_icon_);
  geometry("800x600");
  minsize(640, 480);
  protocol("WM_DELETE_WINDOW", [this] { on_close(); });
  auto select_all = [this](const ctk::Event& e) { return select_all_in_input(interp(), e); };
  bind_all("<Control-a>", select_all, true);
  bind_all("<Control-A>", select_all, true);
  auto close = [this](const ctk::Event&) -> std::string {
    on_close();
    return {};
  };
  bind_all("<Control-q>", close);
  bind_all("<Control-Q>", close);
  ctk::TabviewOpts to;
  to.width = 640;
  to.height = 480;
  // A page not built yet is built before it is shown.
  to.before_show = [this](const std::string& name) {
    if (name != _("Tokens")) build_hidden_pages();
  };
  tabview = ctk::CTkTabview::create(*this, to);
  tabview->pack({"top", "both", true, "", ctk::Pad(10), ctk::Pad(10)});
  tabview->add(_("Tokens"));
  tabview->add(_("Sign"));
  tabview->add(_("Validate"));
  bind_tab_keys();
  if (args_.file) {
    // The preloaded file's page is the one shown.
    build();
  } else {
    // The first window shows the Tokens page alone: the two others are
    // built once it is mapped and drawn, or when first reached.
    tokens_tab_.build();
    build_hidden_pages_when_shown();
  }
  // The session starts with no reader, no card and nothing selected.
  try {
    readermonitor_->add_observer(readerobserver_);
    reader_registered_ = true;
    card_registered_ = true;
    cardmonitor_.add_observer(cardobserver_);
    if (args_.file) apply_input_file(args_);
  } catch (...) {
    // No monitor may keep calling a window that was never finished.
    is_closing_ = true;
    detach_observers();
    throw;
  }
}

Quervel::~Quervel() {
  if (!is_closing_) {
    try {
      destroy();
    } catch (...) {
    }
  }
  detach_observers();
}

void Quervel::bind_tab_keys() {
  // Ctrl+Tab and Ctrl+PgDn show the next tab, with Shift and Ctrl+PgUp the
  // previous one; the focus goes to the tab's own button, since the page it
  // was in is hidden. Bound on the main window's own tag, which its widgets
  // carry and the dialogs' do not, and which comes before the tag of all
  // widgets, where Tab's traversal would take the key.
  auto step = [this](int delta) {
    return [this, delta](const ctk::Event&) -> std::string {
      std::string name = tabview->step(delta);
      if (auto segment = tabview->segment(name)) segment->focus_set();
      return "break";
    };
  };
  for (const char* keys : {"<Control-Tab>", "<Control-Next>"}) ctk::CTk::bind(keys, step(1));
  // Shift+Tab comes as ISO_Left_Tab on X11 keyboards, as Shift-Tab elsewhere.
  for (const char* keys : {"<Control-Shift-Tab>", "<Control-ISO_Left_Tab>", "<Control-Prior>"}) {
    ctk::CTk::bind(keys, step(-1));
  }
}

void Quervel::build() {
  validate_tab_.build();
  tokens_tab_.build();
  sign_tab_.build();
  hidden_pages_built_ = true;
}

void Quervel::build_hidden_pages() {
  if (hidden_pages_built_) return;
  hidden_pages_built_ = true;
  validate_tab_.build();
  sign_tab_.build();
}

void Quervel::build_hidden_pages_when_shown() {
  ctk::CTk::bind("<Map>", [this](const ctk::Event& e) -> std::string {
    // Every widget of the window carries the main window's tag.
    if (e.widget != "." || map_seen_) return {};
    map_seen_ = true;
    // After the redraws the map brings: idle callbacks queued from here
    // run before them, a timer queued from an idle callback after them.
    safe_after_idle([this] { safe_after(0, [this] { build_hidden_pages(); }); });
    return {};
  });
}

void Quervel::build_menu() {
  menu_ = std::make_unique<ctk::TitleMenu>(*this);
  about_cascade_ = menu_->add_cascade(_("About Quervel"), [this] { CTkAboutDialog::create(*this); });
  // Only the light-mode hover colour changes.
  ctk::Color hover = about_cascade_->hover_color();
  about_cascade_->set_hover_color(ctk::Color("#D9E7EA", hover.dark()));
}

void Quervel::apply_input_file(const QuervelArgs& args) {
  if (!args.file) return;
  std::string input_file = absolute_path(*args.file);
  std::string ext = text::ascii_lower(file_extension(input_file));
  if (args.mode == StartupMode::VALIDATE) {
    validate_tab_.preload(input_file);
    tabview->set(_("Validate"));
  } else if (args.mode == StartupMode::SIGN) {
    if (ext == ".pdf") {
      sign_tab_.preload(input_file, "PAdES", input_file.substr(0, input_file.size() - ext.size()) + "_signed.pdf");
    } else {
      sign_tab_.preload(input_file, "CAdES", input_file + ".p7m");
    }
    tabview->set(_("Sign"));
  }
}

void Quervel::on_close() { destroy(); }

void Quervel::detach_observers() {
  if (card_registered_) {
    card_registered_ = false;
    cardmonitor_.delete_observer(cardobserver_);
  }
  if (reader_registered_) {
    reader_registered_ = false;
    readermonitor_->delete_observer(readerobserver_);
  }
}

void Quervel::destroy() {
  if (is_closing_.exchange(true)) return;
  {
    // The card monitor's thread stops waiting for builds: its report ends.
    std::lock_guard lock(waits_->mutex);
    waits_->closing = true;
  }
  waits_->changed.notify_all();
  // A failure in any step is reported and the shutdown goes on: a window
  // that can no longer close would be worse.
  if (card_registered_) {
    card_registered_ = false;
    try {
      cardmonitor_.delete_observer(cardobserver_);
    } catch (...) {
      report_callback_exception(std::current_exception());
    }
  }
  if (reader_registered_) {
    reader_registered_ = false;
    try {
      readermonitor_->delete_observer(readerobserver_);
    } catch (...) {
      report_callback_exception(std::current_exception());
    }
  }
  try {
    for (const auto& id : interp().call_list({"after", "info"})) {
      try {
        interp().call({"after", "cancel", id});
      } catch (const tk::TclError&) {
      }
    }
  } catch (...) {
    report_callback_exception(std::current_exception());
  }
  try {
    quit();
  } catch (const tk::TclError&) {
  }
  try {
    destroy_root();
  } catch (const tk::TclError& e) {
    if (!is_deleted_command_error(e.what())) throw;
  }
}

void Quervel::report_callback_exception(std::exception_ptr e) {
  if (is_closing_) {
    try {
      std::rethrow_exception(e);
    } catch (const tk::TclError& err) {
      if (typeid(err) == typeid(tk::TclError) && is_deleted_command_error(err.what())) return;
    } catch (...) {
    }
  }
  report_uncaught(e);
}

void Quervel::reopen_application() {
  if (is_closing_) return;
  try {
    if (!winfo_exists()) return;
    deiconify();
    lift();
    focus_force();
  } catch (const tk::TclError&) {
  }
}

bool Quervel::ui_available() {
  if (is_closing_) return false;
  if (!on_tk_thread()) return !root_gone_;
  try {
    return interp().call_bool({"winfo", "exists", "."});
  } catch (const tk::TclError&) {
    return false;
  }
}

void Quervel::schedule(bool idle, int delay_ms, std::function<void()> callback) {
  if (!ui_available()) return;
  if (!on_tk_thread()) {
    // Other threads never call Tcl: the Tk thread registers the timer.
    dispatcher_.post([this, idle, delay_ms, callback = std::move(callback)]() mutable {
      schedule(idle, delay_ms, std::move(callback));
    });
    return;
  }
  try {
    if (idle) {
      interp().after_idle(std::move(callback));
    } else {
      interp().after(delay_ms, std::move(callback));
    }
  } catch (const tk::TclError&) {
    if (is_closing_) return;
    throw;
  }
}

void Quervel::safe_after(int delay_ms, std::function<void()> callback) { schedule(false, delay_ms, std::move(callback)); }

void Quervel::safe_after_idle(std::function<void()> callback) { schedule(true, 0, std::move(callback)); }

namespace {

struct Pump {
  Quervel* app;
  std::shared_ptr<ProgressQueue> queue;
  Sink sink;
  std::shared_ptr<ConsumerState> state;

  void operator()() const {
    if (!app->ui_available()) return;
    while (auto item = queue->get_nowait()) {
      std::string text = phase_message(item->first, item->second);
      if (!text.empty() && text != state->last) {
        sink(text);
        state->last = text;
      }
    }
    if (state->active) app->safe_after(120, *this);
  }
};

}  // namespace

std::shared_ptr<ConsumerState> Quervel::start_progress_consumer(std::shared_ptr<ProgressQueue> queue, Sink sink) {
  auto state = std::make_shared<ConsumerState>();
  safe_after(0, Pump{this, std::move(queue), std::move(sink), state});
  return state;
}

void Quervel::on_reader_update(const std::vector<std::string>& added, const std::vector<std::string>& removed) {
  if (is_closing_) return;
  run_on_tk([this, added, removed] {
    if (!is_closing_) session_.update_readers(added, removed);
  });
}

void Quervel::run_on_tk(std::function<void()> fn) {
  if (on_tk_thread()) {
    fn();
    return;
  }
  dispatcher_.post(std::move(fn));
}

void Quervel::on_card_update(const std::vector<pcsc::Card>& added, const std::vector<pcsc::Card>& removed) {
  if (is_closing_) return;
  const std::uint64_t event = ++last_event_;
  std::vector<std::string> removed_keys;
  std::vector<std::string> added_keys;
  for (const auto& card : removed) removed_keys.push_back(card_key(card));
  for (const auto& card : added) added_keys.push_back(card_key(card));
  run_on_tk([this, removed_keys, added_keys, event] { begin_card_event(removed_keys, added_keys, event); });
  if (added.empty()) {
    // Off this thread: a module stuck in a call may hold the shared
    // middleware, and the next report must still come.
    if (!removed.empty()) p11::run_detached([] { Middleware::reset_shared(); });
    run_on_tk([this] { finish_card_event({}, {}, {}); });
    return;
  }
  // The PKCS#11 work, with the middleware reset first, on a thread of its own.
  auto job = std::make_shared<CardBuilds>();
  for (const auto& card : added) job->cards.push_back({card, event});
  start_builds(job);
  if (on_tk_thread()) return;  // the window never waits on a module
  // The monitor's next report comes after this one's cards, or after the deadline.
  std::unique_lock lock(waits_->mutex);
  waits_->changed.wait_for(lock, std::chrono::milliseconds(kCardAnswerMs),
                           [&] { return job->ended || waits_->closing; });
}

void Quervel::start_builds(const std::shared_ptr<CardBuilds>& job) {
  safe_after(kCardAnswerMs, [this, job] { builds_overdue(job); });
  std::shared_ptr<CardWaits> waits = waits_;
  CardBuilder build = build_card_;
  tk::Dispatcher dispatcher = dispatcher_;
  p11::run_detached([this, job, waits, build, dispatcher] {
    // Every change of cards, and every retry attempt, loads the module afresh.
    Middleware::reset_shared();
    for (const ReportedCard& entry : job->cards) {
      {
        // Nothing of it would be used any more.
        std::lock_guard lock(waits->mutex);
        if (waits->closing) break;
      }
      CardBuilds::Outcome outcome;
      const std::string key = card_key(entry.card);
      try {
        outcome.card = build(entry.card.reader, entry.card.atr);
      } catch (const p11::Error& e) {
        qlog::debug(kLogger, job->retry_attempt
                                 ? "Attempt " + std::to_string(job->attempt) + " to read the card " + key +
                                       " failed: " + e.what()
                                 : "The card " + key + " could not be read, it is tried again: " + e.what());
        outcome.retry = true;
      } catch (...) {
        report_card_failure(key, std::current_exception());
      }
      std::lock_guard lock(waits->mutex);
      job->outcomes.push_back(std::move(outcome));
    }
    // Posted before the card monitor's thread hears of the end, so that its
    // next report comes after. Posts run only while the window's
    // interpreter, and so the window, is there.
    dispatcher.post([this, job] { builds_ended(job); });
    {
      std::lock_guard lock(waits->mutex);
      job->ended = true;
    }
    waits->changed.notify_all();
  });
}

void Quervel::take_builds(const std::shared_ptr<CardBuilds>& job) {
  if (is_closing_) return;
  std::vector<std::pair<ReportedCard, CardBuilds::Outcome>> fresh;
  {
    std::lock_guard lock(waits_->mutex);
    for (std::size_t i = job->taken; i < job->outcomes.size(); ++i) fresh.emplace_back(job->cards[i], job->outcomes[i]);
    job->taken = job->outcomes.size();
  }
  // Only for a card still in its reader since the report that added it.
  std::vector<std::string> keys;
  CardMap new_cards;
  RetryList retry;
  for (const auto& [entry, outcome] : fresh) {
    if (!still_present(entry)) continue;
    std::string key = card_key(entry.card);
    if (job->overdue) qlog::debug(kLogger, "The card " + key + " answered late");
    keys.push_back(key);
    if (outcome.card) {
      new_cards.put(key, outcome.card);
    } else if (outcome.retry) {
      retry.push_back(entry);
    }
  }
  if (!job->retry_attempt) {
    finish_card_event(keys, new_cards, std::move(retry));
    return;
  }
  session_.add_retried_cards(keys, new_cards);
  if (!retry.empty()) schedule_card_retry(std::move(retry), job->attempt + 1);
}

void Quervel::builds_ended(const std::shared_ptr<CardBuilds>& job) {
  if (is_closing_) return;
  take_builds(job);
  if (std::erase(overdue_, job) > 0) update_module_stuck();
}

void Quervel::builds_overdue(const std::shared_ptr<CardBuilds>& job) {
  if (is_closing_) return;
  {
    std::lock_guard lock(waits_->mutex);
    if (job->ended) return;  // taken, or about to be
  }
  job->overdue = true;
  overdue_.push_back(job);
  take_builds(job);
  std::vector<std::pair<std::string, std::string>> silent;
  for (std::size_t i = job->taken; i < job->cards.size(); ++i) {
    const ReportedCard& entry = job->cards[i];
    if (still_present(entry)) silent.emplace_back(card_key(entry.card), entry.card.reader);
  }
  if (!silent.empty()) {
    qlog::debug(kLogger, "A card's module has not answered in " + std::to_string(kCardAnswerMs) +
                             " ms: the card is shown as not answering until it does");
    session_.cards_silent(silent);
  }
  update_module_stuck();
}

bool Quervel::still_present(const ReportedCard& entry) const {
  auto present = present_cards_.find(card_key(entry.card));
  return present != present_cards_.end() && present->second == entry.event;
}

void Quervel::update_module_stuck() {
  // A build past its deadline whose every card has left since: nothing
  // waits for its answer any more, and the module it is inside is of no
  // use to the next card until it returns.
  bool stuck = std::any_of(overdue_.begin(), overdue_.end(), [this](const std::shared_ptr<CardBuilds>& job) {
    return std::none_of(job->cards.begin(), job->cards.end(),
                        [this](const ReportedCard& entry) { return still_present(entry); });
  });
  if (stuck != session_.module_stuck()) {
    qlog::debug(kLogger, stuck ? "A call into the cards' module is stuck: the card was taken out before it returned"
                               : "The cards' module has answered its stuck call");
  }
  session_.set_module_stuck(stuck);
}

void Quervel::begin_card_event(const std::vector<std::string>& removed_keys, const std::vector<std::string>& added_keys,
                               std::uint64_t event) {
  if (is_closing_) return;
  session_.cards_reported(removed_keys, added_keys);
  for (const auto& key : removed_keys) present_cards_.erase(key);
  for (const auto& key : added_keys) present_cards_[key] = event;
  update_module_stuck();
}

void Quervel::finish_card_event(const std::vector<std::string>& added_keys, const CardMap& new_cards,
                                RetryList retry) {
  if (is_closing_) return;
  session_.cards_built(added_keys, new_cards);
  if (!retry.empty()) schedule_card_retry(std::move(retry), 1);
}

void Quervel::schedule_card_retry(RetryList cards, int attempt) {
  if (is_closing_ || cards.empty()) return;
  if (attempt > kCardRetryAttempts) {
    for (const auto& entry : cards) {
      qlog::debug(kLogger,
                  "The card " + card_key(entry.card) + " could not be read: no more attempts until it comes again");
    }
    return;
  }
  safe_after(kCardRetryDelayMs, [this, cards = std::move(cards), attempt] { retry_cards(cards, attempt); });
}

void Quervel::retry_cards(const RetryList& cards, int attempt) {
  if (is_closing_) return;
  auto job = std::make_shared<CardBuilds>();
  job->retry_attempt = true;
  job->attempt = attempt;
  for (const auto& entry : cards) {
    // Back through a card event meanwhile, or taken out while this waited.
    if (session_.cards().contains(card_key(entry.card)) || !still_present(entry)) continue;
    job->cards.push_back(entry);
  }
  if (!job->cards.empty()) start_builds(job);
}

std::string Quervel::register_callback(std::function<bool(const tk::CommandArgs&)> fn) {
  return ctk::CTk::register_callback(std::move(fn));
}

void Quervel::wait_window(ctk::Widget& window) { ctk::CTk::wait_window(window); }

void Quervel::release_at_exit() {
  session_.forget_remembered_pins();
  validate_tab_.release_extract_tmpdir();
}

}  // namespace quervel::ui
