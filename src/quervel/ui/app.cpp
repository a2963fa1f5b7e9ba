#include "quervel/ui/app.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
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

bool contains(const std::vector<std::string>& keys, const std::string& key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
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
      validate_tab_(*this),
      tokens_tab_(*this),
      sign_tab_(*this) {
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
  tabview = ctk::CTkTabview::create(*this, to);
  tabview->pack({"top", "both", true, "", ctk::Pad(10), ctk::Pad(10)});
  tabview->add(_("Tokens"));
  tabview->add(_("Sign"));
  tabview->add(_("Validate"));
  bind_tab_keys();
  build();
  try {
    shared()->readers.clear();
    readermonitor_->add_observer(readerobserver_);
    reader_registered_ = true;
    {
      auto s = shared();
      s->cards = CardMap();
      s->pending_cards.clear();
      s->selected_cert.reset();
      s->selected_cert_card_key.reset();
      s->cert_available = false;
    }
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
  auto s = shared();
  for (const auto& r : added) s->readers.insert(r);
  for (const auto& r : removed) s->readers.erase(r);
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
  if (!added.empty() || !removed.empty()) Middleware::reset_shared();
  std::vector<std::string> removed_keys;
  std::vector<std::string> added_keys;
  for (const auto& card : removed) removed_keys.push_back(card_key(card));
  for (const auto& card : added) added_keys.push_back(card_key(card));
  run_on_tk([this, removed_keys, added_keys] { begin_card_event(removed_keys, added_keys); });

  // The PKCS#11 work, on the calling thread.
  CardMap new_cards;
  RetryList retry;
  for (const auto& card : added) {
    // Nothing of it would be used any more; a shutdown waits for this report.
    if (is_closing_) return;
    std::string key = card_key(card);
    try {
      new_cards.put(key, build_card_(card.reader, card.atr));
    } catch (const p11::Error& e) {
      qlog::debug(kLogger, "The card " + key + " could not be read, it is tried again: " + e.what());
      retry.push_back(card);
    } catch (...) {
      report_card_failure(key, std::current_exception());
    }
  }
  run_on_tk([this, added_keys, new_cards = std::move(new_cards), retry = std::move(retry)]() mutable {
    finish_card_event(added_keys, new_cards, std::move(retry));
  });
}

void Quervel::begin_card_event(const std::vector<std::string>& removed_keys,
                               const std::vector<std::string>& added_keys) {
  if (is_closing_) return;
  bool selection_lost = false;
  {
    auto s = shared();
    if (!removed_keys.empty()) s->auto_unlock_blocked_pans.clear();
    for (const auto& key : removed_keys) s->cards.erase(key);
    if (s->selected_cert_card_key && contains(removed_keys, *s->selected_cert_card_key)) {
      s->cert_available = false;
      selection_lost = true;
    }
    for (const auto& key : added_keys) s->pending_cards.insert(key);
  }
  for (const auto& key : removed_keys) present_cards_.erase(key);
  for (const auto& key : added_keys) present_cards_.insert(key);
  if (selection_lost) safe_after_idle([this] { update_sign_availability(); });
  if (!added_keys.empty()) safe_after_idle([this] { refresh_tokens_tab(); });
  if (!removed_keys.empty()) safe_after_idle([this] { refresh_tokens_tab(); });
}

void Quervel::finish_card_event(const std::vector<std::string>& added_keys, const CardMap& new_cards,
                                RetryList retry) {
  if (is_closing_) return;
  SmartCardPtr returned_card;
  CertificatePtr selected;
  bool select_automatically = false;
  {
    auto s = shared();
    for (const auto& key : added_keys) s->pending_cards.erase(key);
    for (const auto& [key, card] : new_cards) s->cards.put(key, card);
    // The selected certificate's card came back: is the certificate on it?
    if (s->selected_cert_card_key && !s->cert_available && contains(added_keys, *s->selected_cert_card_key)) {
      returned_card = s->cards.get(*s->selected_cert_card_key);
      selected = s->selected_cert;
    }
    select_automatically = !s->selected_cert && !new_cards.empty();
  }
  if (returned_card && selected) {
    bool found = find_cert_in_smartcard(*returned_card, selected->cert_id()) != nullptr;
    shared()->cert_available = found;
    safe_after_idle([this] { update_sign_availability(); });
  }
  if (select_automatically) auto_select_qualified_cert(new_cards);
  safe_after_idle([this] { sync_selected_certificate_state(); });
  safe_after_idle([this] { refresh_tokens_tab(); });
  if (!retry.empty()) schedule_card_retry(std::move(retry), 1);
}

void Quervel::auto_select_qualified_cert(const CardMap& smartcards) {
  for (const auto& [key, card] : smartcards) {
    for (const auto& token : card->tokens()) {
      if (token->needs_login()) continue;
      for (const auto& cert : token->certs()) {
        if (!cert->qualified_signature()) continue;
        {
          auto s = shared();
          s->selected_cert = cert;
          s->selected_cert_card_key = key;
          s->cert_available = true;
        }
        safe_after_idle([this] { refresh_sign_tab(); });
        return;
      }
    }
  }
}

void Quervel::schedule_card_retry(RetryList cards, int attempt) {
  if (is_closing_ || cards.empty()) return;
  if (attempt > kCardRetryAttempts) {
    for (const auto& card : cards) {
      qlog::debug(kLogger, "The card " + card_key(card) + " could not be read: no more attempts until it comes again");
    }
    return;
  }
  safe_after(kCardRetryDelayMs, [this, cards = std::move(cards), attempt] { retry_cards(cards, attempt); });
}

void Quervel::retry_cards(const RetryList& cards, int attempt) {
  if (is_closing_) return;
  Middleware::reset_shared();
  RetryList pending;
  bool added_any = false;
  for (const auto& card : cards) {
    std::string key = card_key(card);
    // Back through a card event meanwhile, or taken out while this waited.
    if (shared()->cards.contains(key) || !present_cards_.count(key)) continue;
    try {
      SmartCardPtr built = build_card_(card.reader, card.atr);
      shared()->cards.put(key, std::move(built));
      added_any = true;
    } catch (const p11::Error& e) {
      qlog::debug(kLogger, "Attempt " + std::to_string(attempt) + " to read the card " + key + " failed: " + e.what());
      pending.push_back(card);
    } catch (...) {
      report_card_failure(key, std::current_exception());
    }
  }
  if (added_any) {
    sync_selected_certificate_state();
    refresh_tokens_tab();
  }
  if (!pending.empty()) schedule_card_retry(std::move(pending), attempt + 1);
}

std::string Quervel::register_callback(std::function<bool(const tk::CommandArgs&)> fn) {
  return ctk::CTk::register_callback(std::move(fn));
}

void Quervel::wait_window(ctk::Widget& window) { ctk::CTk::wait_window(window); }

void Quervel::release_at_exit() {
  wipe_remembered_pins();
  validate_tab_.release_extract_tmpdir();
}

}  // namespace quervel::ui
