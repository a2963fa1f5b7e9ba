/*
 * Lists the tokens of the present cards and runs logins, PIN changes and PIN unlocks on worker
 * threads. A CARDS notice rebuilds the whole list from a snapshot of the session. Work started by
 * hand shares one path: begin_operation opens a dialog, files an entry in operations_ and marks
 * the token busy; start_worker makes the token call; login_done or action_done, back on the
 * window's thread, takes the entry out and clears the mark. Workers get an id and never touch
 * operations_, which therefore needs no lock. The automatic login bypasses that table and reports
 * to the session alone.
 */
#include "quervel/ui/tab_tokens.h"

#include <cstdio>

#include "quervel/i18n.h"
#include "quervel/middleware.h"
#include "quervel/smartcard.h"
#include "quervel/startup.h"
#include "quervel/ui/certificate_card.h"
#include "quervel/ui/tab_tokens_rows.h"
#include "quervel/ui/utils.h"
#include "quervel/utils/image_loader.h"
#include "secure/secure.h"
#include "text/ascii.h"
#include "tk/tk.h"

namespace quervel::ui {

namespace {

// Spelled out because std::isspace depends on the locale and is undefined for a negative char,
// such as a byte of a UTF-8 letter.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The list's grid has five columns, 0 to 4; a row that fills the whole width passes a columnspan
// of 5.
ctk::GridOpts cell(int row, int column, const std::string& sticky, ctk::Pad padx, ctk::Pad pady, int columnspan = 1) {
  ctk::GridOpts g;
  g.row = row;
  g.column = column;
  g.columnspan = columnspan;
  g.sticky = sticky;
  g.padx = padx;
  g.pady = pady;
  return g;
}

ctk::PackOpts packed(ctk::Pad pady) {
  ctk::PackOpts p;
  p.side = "top";
  p.pady = pady;
  return p;
}

ctk::Font big_bold() {
  ctk::Font f;
  f.size = 20;
  f.weight = "bold";
  return f;
}

// Whether a failed login is passed over without a message. An exception_ptr can be examined only
// by rethrowing it; an error outside std::exception is handed on as null, so detect alone decides
// then.
bool transient(const std::exception_ptr& err, const std::optional<p11::Error>& detect) {
  const std::exception* d = detect ? &*detect : nullptr;
  // Needed before the try block: rethrowing a null exception_ptr is undefined.
  if (!err) return is_transient_unlock_error(nullptr, d);
  try {
    std::rethrow_exception(err);
  } catch (const std::exception& e) {
    return is_transient_unlock_error(&e, d);
  } catch (...) {
    return is_transient_unlock_error(nullptr, d);
  }
}

// An unexpected error of a login worker goes to standard error (never a PIN:
// the token layer's errors carry none).
void report_worker_error(const std::exception_ptr& err) { report_uncaught(err); }

}  // namespace

// Returns either a PIN or a refusal text, and the caller tests the refusal first. For an identity
// card " 1234 " gives "1234", blanks alone give "PIN is required." and "12a4" is refused. For
// another token the PIN passes unchanged, blanks included.
LoginPin check_login_pin(bool is_cie, const Secret& typed) {
  if (!is_cie) return {typed.clone(), {}};
  // Only the view shrinks in the loops below, so trimming makes no further copy of the PIN.
  std::string_view v = typed.view();
  while (!v.empty() && is_space(v.front())) v.remove_prefix(1);
  while (!v.empty() && is_space(v.back())) v.remove_suffix(1);
  if (v.empty()) return {Secret(), _("PIN is required.")};
  if (!is_pin_digits(v)) return {Secret(), _("The CIE PIN must contain digits only.")};
  return {Secret(v), {}};
}

TokensTab::TokensTab(UI& ui, CardSession& session) : ui_(ui), session_(session) {
  // The callback captures this; the destructor unsubscribes so that no notice reaches a destroyed
  // page.
  subscription_ = session_.subscribe([this](const Notice& notice) {
    if (notice.kind == Notice::CARDS) refresh_tokens_tab();
    if (notice.kind == Notice::AUTO_UNLOCK) auto_unlock_cie_token(notice.token);
  });
}

TokensTab::~TokensTab() { session_.unsubscribe(subscription_); }

// Makes only the empty scroll frame. refresh_tokens_tab returns at once until this has run, and
// fills the frame at its next call.
void TokensTab::build() {
  auto page = ui_.tabview->tab(_("Tokens"));
  ctk::FrameOpts fo;
  tokens_frame_ = ctk::CTkScrollableFrame::create(*page, fo);
  ctk::PackOpts p;
  p.fill = "both";
  p.expand = true;
  p.padx = ctk::Pad(10);
  p.pady = ctk::Pad(10);
  tokens_frame_->pack(p);
}

// ---------------------------------------------------------------- the list

void TokensTab::render_empty_page(EmptyPage page) {
  ctk::FrameOpts fo;
  fo.fg_color = ctk::Color::transparent();
  auto frame = ctk::CTkFrame::create(*tokens_frame_, fo);
  ctk::PackOpts p;
  p.fill = "both";
  p.expand = true;
  p.padx = ctk::Pad(24);
  p.pady = ctk::Pad(36);
  frame->pack(p);
  ctk::LabelOpts title;
  title.font = big_bold();
  ctk::LabelOpts hint;
  hint.justify = "center";
  hint.text_color = ctk::theme_color("CTkLabel", "hint_text_color");
  // The three states with a card in them show a title and a hint only; NO_TOKENS goes on below and
  // gets a picture too.
  if (page != EmptyPage::NO_TOKENS) {
    if (page == EmptyPage::CONNECTING) {
      title.text = _("Connecting...");
      hint.text = _("Discovering tokens on the smart card.");
    } else if (page == EmptyPage::NOT_ANSWERING) {
      title.text = _("The card does not answer");
      hint.text = _("Its PKCS#11 module has not answered. The card shows here as soon as it does.");
    } else {
      title.text = _("The card's module does not answer");
      hint.text = _("A call into its PKCS#11 module has not returned. Restart Quervel to use the card.");
    }
    ctk::CTkLabel::create(*frame, title)->pack(packed(ctk::Pad(24, 0)));
    ctk::CTkLabel::create(*frame, hint)->pack(packed(ctk::Pad(8, 0)));
    return;
  }
  ctk::LabelOpts picture;
  picture.text = "";
  picture.image = load_themed_image("nocard", "images", std::pair<int, int>(160, 160));
  ctk::CTkLabel::create(*frame, picture)->pack(packed(ctk::Pad(12, 18)));
  title.text = _("No tokens detected");
  ctk::CTkLabel::create(*frame, title)->pack(packed(ctk::Pad(0)));
  hint.text = _("Insert a smart card or connect a USB token to get started.");
  ctk::CTkLabel::create(*frame, hint)->pack(packed(ctk::Pad(8, 0)));
}

void TokensTab::refresh_tokens_tab() {
  if (!tokens_frame_) return;
  for (const auto& child : tokens_frame_->children()) child->destroy();
  // Columns 0 and 1 have minimum widths of 80 and 120, so names line up from row to row. Column 2
  // alone has a weight and takes the spare width, which pushes the buttons of columns 3 and 4 to
  // the right edge.
  tokens_frame_->grid_columnconfigure(0, 0, 80);
  tokens_frame_->grid_columnconfigure(1, 0, 120);
  tokens_frame_->grid_columnconfigure(2, 1);
  tokens_frame_->grid_columnconfigure(3, 0);
  tokens_frame_->grid_columnconfigure(4, 0);

  // What to show is decided in token_list_rows; the code below only draws its rows, so a change of
  // wording or order belongs there.
  TokenListModel model = token_list_rows(ListSnapshot::of(session_), session_.busy_tokens());
  if (model.empty != EmptyPage::NONE) {
    render_empty_page(model.empty);
    return;
  }
  ctk::Widget& frame = *tokens_frame_;
  // Counts rows of every kind, so the grid keeps the model's order.
  int r = 0;
  for (const TokenListRow& row : model.rows) {
    if (const auto* reader = std::get_if<ReaderLine>(&row)) {
      ctk::LabelOpts lo;
      lo.text = reader->text;
      lo.anchor = "w";
      ctk::CTkLabel::create(frame, lo)->grid(cell(r, 0, "w", ctk::Pad(5), ctk::Pad(10, 2), 5));
    } else if (const auto* none = std::get_if<NoTokensLine>(&row)) {
      ctk::LabelOpts lo;
      lo.text = none->text;
      lo.anchor = "w";
      ctk::CTkLabel::create(frame, lo)->grid(cell(r, 0, "w", ctk::Pad(20), ctk::Pad(0, 5), 5));
    } else if (const auto* login = std::get_if<LoginRow>(&row)) {
      ctk::FrameOpts fo;
      fo.fg_color = ctk::Color::transparent();
      fo.width = 0;
      fo.height = 0;
      auto icon = ctk::CTkFrame::create(frame, fo);
      icon->grid(cell(r, 0, "w", ctk::Pad(5), ctk::Pad(2)));
      ctk::LabelOpts lo;
      lo.text = "";
      lo.image = load_themed_image("sign", "icons", 20);
      ctk::CTkLabel::create(*icon, lo)->pack({"left", "", false, "", ctk::Pad(1, 1), ctk::Pad(0)});
      // The token's name and the hint are texts to read, as in a certificate's row.
      ctk::LabelOpts label;
      label.text = login->label;
      label.anchor = "w";
      ctk::CTkLabel::create(frame, label)->grid(cell(r, 1, "we", ctk::Pad(0, 5), ctk::Pad(2)));
      ctk::LabelOpts hint;
      hint.text = login->hint;
      hint.anchor = "w";
      ctk::CTkLabel::create(frame, hint)->grid(cell(r, 2, "we", ctk::Pad(0, 5), ctk::Pad(2)));
      ctk::ButtonOpts info;
      info.text = "";
      info.width = 32;
      info.image = load_icon("info", 20);
      info.enabled = false;
      ctk::CTkButton::create(frame, info)->grid(cell(r, 3, "e", ctk::Pad(0, 5), ctk::Pad(2)));
      ctk::ButtonOpts unlock;
      unlock.text = login->button;
      unlock.width = 80;
      unlock.enabled = !login->busy;
      // A busy token's button has no command at all, besides being off. The token is copied
      // because the model ends with this method while the command lives on in the button.
      if (!login->busy) {
        TokenPtr token = login->token;
        unlock.command = [this, token] { unlock_token(token); };
      }
      ctk::CTkButton::create(frame, unlock)->grid(cell(r, 4, "e", ctk::Pad(0), ctk::Pad(2)));
    } else if (const auto* card = std::get_if<TokenCardRow>(&row)) {
      // Copied for the click handlers, which outlive the row it comes from.
      std::string key = card->card_key;
      // Called with a certificate, it returns that certificate's click handler, which also carries
      // the key of the card the certificate was listed under.
      SignCommandFactory factory = [this, key](const CertificatePtr& cert) -> std::function<void()> {
        return [this, cert, key] { on_sign_click(cert, key); };
      };
      TokenPtr token = card->token;
      // Each stays an empty function when the row does not offer that action.
      std::function<void()> unlock_pin, change_pin;
      if (card->unlock_pin) unlock_pin = [this, token] { unlock_token_action(token); };
      if (card->change_pin) change_pin = [this, token] { change_token_action(token); };
      CTkTokenCard::create(frame, ui_.main_window(), card->certs, factory, std::move(unlock_pin), std::move(change_pin),
                           !card->busy)
          ->grid(cell(r, 0, "we", ctk::Pad(0), ctk::Pad(0), 5));
    }
    ++r;
  }
}

// The selection comes first, so the session already holds the new certificate when the Sign tab
// comes forward.
void TokensTab::on_sign_click(const CertificatePtr& cert, const std::string& key) {
  session_.select(cert, key);
  ui_.tabview->set(_("Sign"));
}

// ---------------------------------------------------------------- operations

bool TokensTab::busy(const TokenPtr& token) const { return session_.busy(*token); }

void TokensTab::show_message(const std::string& title, const std::string& message) {
  CTkMessageDialog::create(ui_.main_window(), title, message);
}

// Each id returned here must reach login_done or action_done: those are the places that close the
// dialog and clear the busy mark set below.
std::uint64_t TokensTab::begin_operation(const TokenPtr& token, const std::string& title, const std::string& message) {
  Operation op;
  op.token = token;
  op.title = title;
  op.queue = std::make_shared<ProgressQueue>();
  op.dialog = ProgressDialog::create(ui_.main_window(), title, message);
  // Weak, so the progress callback does not keep a closed dialog alive; text that arrives later is
  // dropped.
  std::weak_ptr<ProgressDialog> dialog = op.dialog;
  op.state = ui_.start_progress_consumer(op.queue, [dialog](const std::string& text) {
    if (auto d = dialog.lock()) d->set_message(text);
  });
  // Ids only count up, so a late callback cannot find the entry of a newer operation.
  std::uint64_t id = next_operation_++;
  operations_.emplace(id, std::move(op));
  session_.set_busy(*token, true);
  return id;
}

// done is the member called with the outcome. With report_pin_errors true, failures go to the
// error report except a wrong PIN or one of bad length; with false none do, and the dialog shown
// by done is the only trace.
void TokensTab::start_worker(std::uint64_t id, const TokenPtr& token, std::function<void()> work,
                             void (TokensTab::*done)(std::uint64_t, std::exception_ptr), bool report_pin_errors) {
  // Fetched before the thread starts, because the worker must not read operations_. An unknown id
  // throws here.
  std::shared_ptr<ProgressQueue> queue = operations_.at(id).queue;
  workers_.start([this, id, token, queue, work = std::move(work), done, report_pin_errors] {
    std::exception_ptr err;
    try {
      // With middleware the token call runs inside it and its progress reaches the dialog through
      // the queue; without, the dialog keeps its first text.
      if (const auto& middleware = token->middleware()) {
        middleware->run_with_progress(
            [queue](std::uint32_t phase, const std::string& message) { queue->put(static_cast<int>(phase), message); },
            work);
      } else {
        work();
      }
    } catch (const p11::Error& e) {
      err = std::current_exception();
      if (report_pin_errors && !e.is(CKR_PIN_INCORRECT) && !e.is(CKR_PIN_LEN_RANGE)) report_worker_error(err);
    } catch (...) {
      err = std::current_exception();
      if (report_pin_errors) report_worker_error(err);
    }
    // Both handlers swallow the error after storing it, so done is called for success (a null err)
    // and for failure.
    ui_.safe_after(0, [this, id, err, done] { (this->*done)(id, err); });
  });
}

// Asks for the PIN, checks it and starts the login. Every return before begin_operation leaves the
// token unmarked and no entry behind.
void TokensTab::unlock_token(const TokenPtr& token) {
  bool cie = token->is_cie();
  ctk::InputDialogOpts o;
  o.title = _("Unlock Token");
  o.text = cie ? _("Enter PIN to unlock the CIE certificate. Use the full 8 digits if required.")
               : _("Enter PIN to unlock token certificates.");
  o.show = std::string(kSecretMask);
  o.ok_text = _("OK");
  o.cancel_text = _("Cancel");
  // An identity card's PIN is digits: nothing else can be typed or pasted.
  if (cie) o.validate_key = [](const std::string& s) { return is_pin_digits(s); };
  std::optional<std::string> typed = ctk::CTkInputDialog::create(ui_.main_window(), o)->get_input();
  if (!typed) return;
  Secret entered = Secret::take(*typed);
  // An empty entry ends the login quietly, as Cancel does.
  if (entered.empty()) return;
  LoginPin checked = check_login_pin(cie, entered);
  if (!checked.refusal.empty()) {
    show_message(_("Unlock Token"), checked.refusal);
    return;
  }
  // Held by both the worker's closure and the operation: the worker logs in with it, and
  // login_done may then hand it to the session.
  auto pin = std::make_shared<const Secret>(std::move(checked.pin));
  std::uint64_t id = begin_operation(token, _("Unlock Token"), _("Unlocking..."));
  // Stored before the worker starts, since login_done reads it through the pointer without a test.
  operations_.at(id).pin = pin;
  start_worker(
      id, token, [token, pin] { token->refresh(pin->view()); }, &TokensTab::login_done, true);
}

void TokensTab::login_done(std::uint64_t id, std::exception_ptr err) {
  if (!ui_.ui_available()) return;
  auto it = operations_.find(id);
  if (it == operations_.end()) return;
  // Taken out of the table before anything is shown, so another call with this id finds nothing
  // and the busy mark is cleared once.
  Operation op = std::move(it->second);
  operations_.erase(it);
  op.state->active = false;
  // Only what the pump left behind can give the detail.
  std::string detail;
  while (auto item = op.queue->get_nowait()) {
    std::string text = phase_message(item->first, item->second);
    // A later error text replaces an earlier one, and empty texts are skipped.
    if (item->first == static_cast<int>(Progress::ERROR) && !text.empty()) detail = text;
  }
  op.dialog->close();
  session_.set_busy(*op.token, false);
  // refresh can return normally and leave its failure here, so a login counts as successful only
  // when both are empty.
  std::optional<p11::Error> detect = op.token->detect_error();
  if (!err && !detect) {
    // Only an identity card has this number. Its PIN is remembered after a proven login and never
    // after a failed one, which would have the automatic login repeat a wrong PIN.
    if (auto pan = op.token->cie_pan()) {
      // The Sign tab fills its PIN field with it.
      session_.remember_cie_pin(*pan, *op.pin);
      session_.unblock_auto_unlock(*pan);
    }
  }
  // Runs before any message, so the selection is already settled when a dialog comes up.
  session_.sync_selected_certificate_state();
  // A failure of this kind brings up no dialog; the token simply stays as it is in the list.
  if (transient(err, detect)) return;
  if (err) {
    // The thrown error goes first; the one kept by the token is shown only when nothing was
    // thrown.
    show_message(_("Unlock Token"), user_pin_error_text(err, detail));
  } else if (detect) {
    show_message(_("Unlock Token"), user_pin_error_text(&*detect, detail));
  }
}

// Logs in without a question when the session gives out a remembered PIN; none means that no
// attempt is to be made now. There is no dialog and no entry in operations_.
void TokensTab::auto_unlock_cie_token(const TokenPtr& token) {
  std::optional<Secret> remembered = session_.begin_auto_unlock(token);
  if (!remembered) return;
  auto pin = std::make_shared<const Secret>(std::move(*remembered));
  // Read before the login, so the session gets the same number back even if a failed refresh
  // changes the token.
  std::string pan = token->cie_pan().value_or("");
  workers_.start([this, token, pan, pin] {
    std::exception_ptr err;
    try {
      auto login = [&] { token->refresh(pin->view()); };
      if (const auto& middleware = token->middleware()) {
        // Progress is thrown away because no dialog is there to show it.
        middleware->run_with_progress([](std::uint32_t, const std::string&) {}, login);
      } else {
        login();
      }
    } catch (...) {
      err = std::current_exception();
    }
    // Queued before the error is rethrown: the session must hear the end of every attempt it
    // began, a failed one too.
    ui_.safe_after(0, [this, token, pan, pin, err] { session_.end_auto_unlock(token, pan, *pin, err); });
    // Told on standard error only; the window shows nothing of it.
    if (err) std::rethrow_exception(err);
  });
}

// ---------------------------------------------------------------- PIN change and unlock

void TokensTab::unlock_token_action(const TokenPtr& token) {
  // The button may have been drawn before the token became busy, so the mark is tested again at
  // the click. The same holds for change_token_action.
  if (busy(token)) return;
  unlock_token_pin(token);
}

void TokensTab::change_token_action(const TokenPtr& token) {
  if (busy(token)) return;
  change_token_pin(token);
}

// wait_window returns once the dialog is gone, so the result is final here. It is moved out
// because it holds PINs, which should not stay behind in the dialog.
std::optional<FormResult> TokensTab::prompt_form(const std::string& title, const std::vector<FormField>& fields) {
  auto dialog = CTkFormDialog::create(ui_.main_window(), title, fields);
  ui_.wait_window(*dialog);
  return std::move(dialog->result);
}

// Shared by the PIN change and the PIN unlock, which differ in the proof asked for: the current
// PIN or the PUK. None means that nothing may be sent to the token; a cancelled form says nothing,
// the other cases have shown their message.
std::optional<TokensTab::NewPin> TokensTab::ask_new_pin(const std::string& title, const FormField& proof) {
  std::optional<FormResult> values = prompt_form(
      title, {proof, {"new_pin", _("New PIN:"), true, true}, {"confirm_pin", _("Confirm new PIN:"), true, true}});
  if (!values || values->items().empty()) return std::nullopt;
  NewPin out{std::make_shared<const Secret>(values->take(proof.field_id)),
             std::make_shared<const Secret>(values->take("new_pin"))};
  Secret confirm_pin = values->take("confirm_pin");
  // An empty confirmation is not tested here: the new PIN is not empty, so it fails the comparison
  // below.
  if (out.proof->empty() || out.pin->empty()) {
    show_message(title, _("PIN is required."));
    return std::nullopt;
  }
  // The card cannot notice a typing slip in a new PIN. "12345" confirmed as "12346" stops here,
  // before the token is touched.
  if (out.pin->view() != confirm_pin.view()) {
    show_message(title, _("The new PIN values do not match."));
    return std::nullopt;
  }
  return out;
}

// The token call takes the old PIN first, run_token_action the new one first. Both have the same
// type, so the compiler would not notice a swap.
void TokensTab::change_token_pin(const TokenPtr& token) {
  const std::string title = _("Change PIN");
  std::optional<NewPin> values = ask_new_pin(title, {"old_pin", _("Current PIN:"), true, true});
  if (!values) return;
  std::shared_ptr<const Secret> old_pin = values->proof;
  std::shared_ptr<const Secret> new_pin = values->pin;
  run_token_action(
      token, title, _("Changing PIN..."),
      [token, old_pin, new_pin] { token->change_pin(old_pin->view(), new_pin->view()); },
      [this, title] { show_message(title, _("PIN changed successfully.")); }, new_pin, old_pin);
}

// No old PIN is passed on: the PUK is the proof here and must not be taken for the PIN being
// replaced.
void TokensTab::unlock_token_pin(const TokenPtr& token) {
  const std::string title = _("Unlock PIN");
  std::optional<NewPin> values = ask_new_pin(title, {"puk", _("PUK:"), true, true});
  if (!values) return;
  std::shared_ptr<const Secret> puk = values->proof;
  std::shared_ptr<const Secret> new_pin = values->pin;
  run_token_action(
      token, title, _("Unlocking PIN..."), [token, puk, new_pin] { token->unlock_pin(puk->view(), new_pin->view()); },
      [this, title] { show_message(title, _("PIN unlocked successfully.")); }, new_pin);
}

// Everything action_done needs is stored in the entry before the worker starts. The reference op
// is good only while the entry exists, so it is not given to the worker.
void TokensTab::run_token_action(const TokenPtr& token, const std::string& title, const std::string& progress_message,
                                 std::function<void()> action, std::function<void()> on_success,
                                 std::shared_ptr<const Secret> new_pin, std::shared_ptr<const Secret> old_pin) {
  std::uint64_t id = begin_operation(token, title, progress_message);
  Operation& op = operations_.at(id);
  op.on_success = std::move(on_success);
  op.new_pin = std::move(new_pin);
  op.old_pin = std::move(old_pin);
  // The false keeps failures of these actions out of the error report; action_done shows them in a
  // dialog.
  start_worker(id, token, std::move(action), &TokensTab::action_done, false);
}

void TokensTab::action_done(std::uint64_t id, std::exception_ptr err) {
  if (!ui_.ui_available()) return;
  auto it = operations_.find(id);
  if (it == operations_.end()) return;
  // Moved out and erased first, as in login_done, so the outcome is handled once.
  Operation op = std::move(it->second);
  operations_.erase(it);
  op.state->active = false;  // what is still queued is dropped
  op.dialog->close();
  session_.set_busy(*op.token, false);
  // Before the selection check, which may log the card in with its remembered PIN.
  if (!err && op.new_pin) {
    // A token without this number has no remembered PIN to update. The old PIN is null after an
    // unlock by PUK.
    if (auto pan = op.token->cie_pan()) session_.cie_pin_changed(*pan, *op.new_pin, op.old_pin.get());
  }
  session_.sync_selected_certificate_state();
  if (err) {
    show_message(op.title, format_pkcs11_error(err));
    return;
  }
  // Last of all, so the success message appears when the progress dialog is closed and the token
  // is free again.
  if (op.on_success) op.on_success();
}

}  // namespace quervel::ui
