/*
 * Turns a press of Sign into a signed PDF or a .p7m file, and keeps the form in step with the card
 * session. The free functions decide names, dialog filters, checks and messages; the page calls
 * them and shows what they return. A press goes through do_sign, start_run, a worker thread and
 * done, and running_ stays true from start_run until done. Session notices come in through one
 * subscription and lead to build, refresh_sign_tab, update_sign_availability or take_pin.
 * sign_btn_ doubles as the mark that the page is built, so methods a notice can reach early test
 * it first.
 */
#include "quervel/ui/tab_sign.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "p11/p11.h"
#include "quervel/i18n.h"
#include "quervel/middleware.h"
#include "quervel/signer.h"
#include "quervel/smartcard.h"
#include "quervel/startup.h"
#include "quervel/token.h"
#include "quervel/ui/certificate_card.h"
#include "quervel/ui/dialog.h"
#include "quervel/utf8.h"
#include "quervel/utils/image_loader.h"
#include "secure/secure.h"
#include "text/ascii.h"

namespace quervel::ui {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPades = "PAdES";
constexpr std::string_view kCades = "CAdES";

bool ends_with(std::string_view s, std::string_view end) { return s.ends_with(end); }

// n must not exceed s.size(): the unsigned subtraction would wrap to a huge count and substr would
// return the text uncut. output_for_type passes 4 or 7 only after ends_with has found an ending of
// that length.
std::string drop_end(const std::string& s, std::size_t n) { return s.substr(0, s.size() - n); }

// Each row is a frame of its own, so the shared width of 120 is what lines up the fields of
// different rows.
std::shared_ptr<ctk::CTkLabel> field_label(ctk::Widget& row, const std::string& text) {
  ctk::LabelOpts lo;
  lo.text = text;
  lo.anchor = "w";
  lo.width = 120;
  auto label = ctk::CTkLabel::create(row, lo);
  label->pack(packed("left", "", false, 0, 0));
  return label;
}

}  // namespace

// ---------------------------------------------------------------- rules

std::string sign_type_hint(const std::string& type) {
  if (type == kPades) return _("Embedded signature in PDF");
  if (type == kCades) return _("Signature envelope (.p7m)");
  return {};
}

// Switching to CAdES turns "a_signed.pdf" into "a.p7m": ".pdf" goes first, then "_signed".
// Switching back turns "a.p7m" into "a_signed.pdf". An output such as "a.txt" has nothing to drop
// and becomes "a.txt.p7m". None tells on_sign_type_change to leave the field alone.
std::optional<std::string> output_for_type(const std::string& type, const std::string& output) {
  if (output.empty()) return std::nullopt;
  if (type == kCades) {
    if (ends_with(output, ".p7m")) return std::nullopt;
    std::string base = ends_with(output, ".pdf") ? drop_end(output, 4) : output;
    if (ends_with(base, "_signed")) base = drop_end(base, 7);
    return base + ".p7m";
  }
  if (ends_with(output, ".p7m")) return drop_end(output, 4) + "_signed.pdf";
  return std::nullopt;
}

// CAdES keeps the whole input name, so "doc.pdf" gives "doc.pdf.p7m" and cannot meet the output of
// "doc.txt". Otherwise the mark goes before the extension: with ".pdf" from file_extension,
// "doc.pdf" gives "doc_signed.pdf", which differs from the input.
std::string proposed_output(const std::string& type, const std::string& input) {
  if (type == kCades) return input + ".p7m";
  std::string ext = file_extension(input);
  return drop_end(input, ext.size()) + "_signed" + ext;
}

// A type other than PAdES takes ".p7m". "a" becomes "a.pdf" for PAdES, while "a.pdf" comes back as
// it is.
std::string with_default_ending(const std::string& type, const std::string& chosen) {
  std::string_view ending = type == kPades ? ".pdf" : ".p7m";
  return ends_with(chosen, ending) ? chosen : chosen + std::string(ending);
}

// The PAdES dialog offers all files as well, so the filter alone does not ensure a PDF;
// check_sign_request tests the ending again.
FilterSpec sign_input_filters(const std::string& type) {
  if (type == kPades) return {{_("PDF files"), "*.pdf"}, {_("All files"), "*.*"}};
  return {{_("All files"), "*.*"}};
}

FilterSpec sign_output_filters(const std::string& type) {
  if (type == kPades) return {{_("PDF files"), "*.pdf"}, {_("All files"), "*.*"}};
  return {{_("P7M files"), "*.p7m"}, {_("All files"), "*.*"}};
}

// The PIN enters only as a flag: the request is copied into status lines and must not carry the
// PIN itself.
SignRequest sign_request(const std::string& input, const std::string& output, const std::string& type, bool pin_empty) {
  return {std::string(text::trim(input)), std::string(text::trim(output)), type, pin_empty};
}

// Takes the request by reference because it may complete the output; the caller compares the
// output before and after to learn of it.
std::optional<std::string> check_sign_request(SignRequest& request) {
  if (request.input.empty()) return _("Error: no input file selected.");
  if (request.output.empty()) return _("Error: no output file selected.");
  std::error_code ec;
  // With an error_code, is_regular_file returns false instead of throwing, so a missing path, a
  // directory and an unreadable parent directory all end in this message.
  if (!fs::is_regular_file(request.input, ec)) return _("Error: input file does not exist.");
  // Only a lowered copy is compared, so "A.PDF" passes and the request keeps its spelling.
  if (request.type == kPades && !ends_with(text::ascii_lower(request.input), ".pdf")) {
    return _("Error: PAdES requires a PDF input file.");
  }
  // Comes before the PIN check, so a press without a PIN still completes the output, and do_sign
  // shows the completed name in the field.
  if (request.type == kCades && !ends_with(request.output, ".p7m")) request.output += ".p7m";
  if (request.pin_empty) return _("Error: PIN is required.");
  return std::nullopt;
}

// Changes ASCII letters only, so the answer does not depend on the locale. "cie" and "Cie" match;
// a longer label that merely contains these letters does not.
bool is_cie_token_label(const std::string& token_label) {
  std::string upper = token_label;
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return upper == "CIE";
}

std::string sign_start_line(const SignRequest& request) {
  return request.type + ": " + request.input + " \u2192 " + request.output;
}

// Each fallback runs only when the step before it gave an empty text. detail is what done drained
// from the progress queue.
std::string sign_error_message(const std::exception& err, const std::string& detail) {
  std::string msg = user_pin_error_text(&err, detail);
  if (msg.empty()) msg = std::string(text::trim(error_message(err)));
  if (msg.empty()) msg = error_kind_name(err);
  return msg;
}

// The pointer form of dynamic_cast yields null for another kind of error, which then counts as no
// PIN error. The worker and done both ask this function, so an error kept out of the error report
// is the one shown in a dialog.
bool is_pin_dialog_error(const std::exception& err) {
  auto* e = dynamic_cast<const p11::Error*>(&err);
  return e && (e->is(CKR_PIN_INCORRECT) || e->is(CKR_PIN_LEN_RANGE));
}

// ---------------------------------------------------------------- the page

// One press of Sign that passed its checks. The worker reads the request,
// the PIN and the certificate; the queue is the only thing both threads
// use; the progress state and the detail are the Tk thread's.
struct SignTab::Run {
  SignRequest request;
  Secret pin;
  CertificatePtr cert;
  // Shared because the middleware's progress callback keeps its own reference beside the run's.
  std::shared_ptr<ProgressQueue> queue = std::make_shared<ProgressQueue>();
  std::shared_ptr<ConsumerState> progress_state;
};

SignTab::SignTab(UI& ui, CardSession& session) : ui_(ui), session_(session), chooser_(native_file_chooser()) {
  // The callback captures this, so the subscription must not outlive the page; the destructor ends
  // it.
  subscription_ = session_.subscribe([this](const Notice& notice) {
    // A PIN is told only now, to a page that may not be built yet; the
    // selection is read when it is built.
    bool pin = notice.kind == Notice::PIN_REMEMBERED || notice.kind == Notice::PIN_CHANGED;
    // Building has to come before take_pin below, which drops the PIN while there is no variable
    // to write it to.
    if (pin && !sign_btn_) build();
    if (notice.kind == Notice::SELECTION) refresh_sign_tab();
    if (notice.kind == Notice::AVAILABILITY) update_sign_availability();
    if (pin) take_pin(notice);
  });
}

SignTab::~SignTab() {
  // The workers use this page and ui_, so they must have ended before the members are destroyed.
  workers_.join_all();
  session_.unsubscribe(subscription_);
}

// The order of creation matters: the variables come before the widgets bound to them, and the
// warning label before sign_btn_, since update_sign_availability writes to that label as soon as
// sign_btn_ is set.
void SignTab::build() {
  if (sign_btn_) return;
  auto page = ui_.tabview->tab(_("Sign"));
  auto sign_frame = ctk::CTkFrame::create(*page, transparent());
  sign_frame->pack(packed("", "both", true, 10, 10));

  // Packed first and kept, this frame holds the place at the top; refresh_sign_tab changes only
  // what is inside it.
  sign_cert_frame_ = ctk::CTkFrame::create(*sign_frame, transparent());
  sign_cert_frame_->pack(packed("", "x", false, 0, 0));
  ctk::LabelOpts nl;
  nl.text = _("Select a certificate from the Tokens tab to continue.");
  sign_no_cert_label_ = ctk::CTkLabel::create(*sign_cert_frame_, nl);
  sign_no_cert_label_->pack(packed("", "", true, 20, 20));
  ctk::LabelOpts wl;
  wl.text = "";
  wl.anchor = "w";
  wl.text_color = ctk::theme_color("CTkLabel", "warning_text_color");
  // Created but not packed: refresh_sign_tab packs it under the card once a certificate is
  // selected.
  sign_warning_label_ = ctk::CTkLabel::create(*sign_cert_frame_, wl);

  sign_type_var_ = ctk::StringVar(ui_.main_window(), "CAdES");
  sign_input_var_ = ctk::StringVar(ui_.main_window(), "");
  sign_output_var_ = ctk::StringVar(ui_.main_window(), "");
  sign_pin_var_ = ctk::StringVar(ui_.main_window(), "");
  // Attached when the first type is already in place, so that value starts no callback, and the
  // hint's first text is set by hand below.
  sign_type_var_.trace_write([this] { on_sign_type_change(); });

  auto type_frame = ctk::CTkFrame::create(*sign_frame, transparent());
  type_frame->pack(packed("", "x", false, 5, ctk::Pad(10, 0)));
  field_label(*type_frame, _("Signature type:"));
  ctk::ComboBoxOpts co;
  co.values = {std::string(kPades), std::string(kCades)};
  co.variable = sign_type_var_;
  co.width = 140;
  ctk::CTkComboBox::create(*type_frame, co)->pack(packed("left", "", false, 0, 0));
  ctk::LabelOpts hl;
  hl.text = "";
  hl.anchor = "w";
  hl.text_color = ctk::theme_color("CTkLabel", "hint_text_color");
  sign_type_hint_ = ctk::CTkLabel::create(*type_frame, hl);
  sign_type_hint_->pack(packed("left", "", false, ctk::Pad(8, 0), 0));
  sign_type_hint_->set_text(sign_type_hint(sign_type_var_.get()));

  // Holds sign_frame by reference, so it may be called only while build runs. The browse handler
  // is moved into the button, which keeps it.
  auto file_row = [&](const std::string& caption, ctk::StringVar& var, const std::string& placeholder,
                      std::function<void()> browse) {
    auto row = ctk::CTkFrame::create(*sign_frame, transparent());
    row->pack(packed("", "x", false, 5, ctk::Pad(8, 0)));
    field_label(*row, caption);
    ctk::EntryOpts eo;
    eo.textvariable = var;
    eo.width = 300;
    eo.placeholder_text = placeholder;
    ctk::CTkEntry::create(*row, eo)->pack(packed("left", "x", true, ctk::Pad(0, 5), 0));
    ctk::ButtonOpts bo;
    bo.text = _("Browse");
    bo.width = 80;
    bo.command = std::move(browse);
    ctk::CTkButton::create(*row, bo)->pack(packed("left", "", false, 0, 0));
  };
  file_row(_("Input file:"), sign_input_var_, _("Select input file..."), [this] { browse_input_file(); });
  file_row(_("Output file:"), sign_output_var_, _("Select output file..."), [this] { browse_output_file(); });

  auto pin_frame = ctk::CTkFrame::create(*sign_frame, transparent());
  pin_frame->pack(packed("", "x", false, 5, ctk::Pad(8, 0)));
  field_label(*pin_frame, _("PIN:"));
  ctk::EntryOpts po;
  po.textvariable = sign_pin_var_;
  po.width = 200;
  po.show = std::string(kSecretMask);
  // ASCII digits only, typed or pasted: a pasted text with one other
  // character is refused whole. Writes through the variable are not filtered.
  po.validate_key = [](const std::string& text) { return is_pin_digits(text); };
  pin_entry_ = ctk::CTkEntry::create(*pin_frame, po);
  pin_entry_->pack(packed("left", "", false, 0, 0));
  ctk::ButtonOpts tb;
  tb.text = "";
  tb.width = 32;
  tb.image = load_icon("eye-off", 18);
  auto pin_toggle = ctk::CTkButton::create(*pin_frame, tb);
  pin_toggle->pack(packed("left", "", false, ctk::Pad(4, 0), 0));
  // A shared pointer to the button inside the button's own command would form a cycle and keep it
  // alive for good.
  std::weak_ptr<ctk::CTkButton> toggle = pin_toggle;
  pin_toggle->set_command([this, toggle] {
    if (auto t = toggle.lock()) toggle_secret(*pin_entry_, *t);
  });
  attach_secret_tooltip(*pin_toggle, *pin_entry_, _("Show PIN"), _("Hide PIN"));

  // Sign ends the PIN's row, below the Browse buttons: a row of its own
  // would leave the status box no room at the window's minimum size.
  ctk::ButtonOpts sb;
  sb.text = _("Sign");
  // Stays off until update_sign_availability has found a usable certificate.
  sb.enabled = false;
  sb.command = [this] { do_sign(); };
  sign_btn_ = ctk::CTkButton::create(*pin_frame, sb);
  sign_btn_->pack(packed("right", "", false, 0, 0));
  // Return in the PIN field presses Sign (nothing while Sign is off).
  auto press_sign = [this](const ctk::Event&) -> std::string {
    sign_btn_->invoke();
    // In Tk, "break" stops the remaining bindings of this key press.
    return "break";
  };
  pin_entry_->bind_focus("<Return>", press_sign);
  pin_entry_->bind_focus("<KP_Enter>", press_sign);

  ctk::LabelOpts sl;
  sl.text = _("Status:");
  sl.anchor = "w";
  // As high as its text: the room goes to the box below.
  sl.height = 0;
  ctk::CTkLabel::create(*sign_frame, sl)->pack(packed("", "x", false, 5, ctk::Pad(10, 2)));
  ctk::TextboxOpts to;
  to.height = 120;
  // A path or a type name stays whole on its line.
  to.wrap = "word";
  sign_status_box_ = ctk::CTkTextbox::create(*sign_frame, to);
  sign_status_box_->configure_state("disabled");
  sign_status_box_->pack(packed("", "both", true, 5, ctk::Pad(0, 5)));
  // A certificate selected before the page was built.
  if (session_.selected_cert()) refresh_sign_tab();
}

// Needs the page built, since build makes the variables. Writing the type runs
// on_sign_type_change, which may rename the output; the given output is written last so that it
// stands exactly as passed.
void SignTab::preload(const std::string& input, const std::string& type, const std::string& output) {
  sign_input_var_.set(input);
  sign_type_var_.set(type);
  sign_output_var_.set(output);
}

void SignTab::refresh_sign_tab() {
  if (!sign_btn_) return;
  // The old card goes before the selection is read, so neither path below can leave the card of an
  // earlier certificate on the page.
  if (sign_cert_card_) {
    sign_cert_card_->destroy();
    sign_cert_card_.reset();
  }
  CertificatePtr cert = session_.selected_cert();
  if (!cert) {
    sign_no_cert_label_->pack(packed("", "", true, 20, 20));
    // Without a certificate, Sign goes off here and the session is not asked for a reason; the
    // label in the frame says what to do.
    sign_btn_->set_enabled(false);
    sign_warning_label_->set_text("");
    return;
  }
  sign_no_cert_label_->pack_forget();
  // The warning line stays below the new card.
  sign_warning_label_->pack_forget();
  sign_cert_card_ = CTkCertificateCard::create(*sign_cert_frame_, ui_.main_window(), cert, nullptr);
  sign_cert_card_->pack(packed("", "x", false, 5, 5));
  sign_warning_label_->pack(packed("", "x", false, 5, 0));
  update_sign_availability();
}

// A remembered PIN overwrites whatever the field holds. For a changed PIN the field must equal one
// of notice.replaced: if the field holds "11111" and that is listed, the new PIN is written; if it
// holds "22222" and that is not listed, it stays.
void SignTab::take_pin(const Notice& notice) {
  if (!sign_pin_var_ || !notice.pin) return;
  if (notice.kind == Notice::PIN_REMEMBERED) {
    sign_pin_var_.set(notice.pin->view());
    return;
  }
  // A changed PIN replaces only the PIN it replaces: one typed by hand stays.
  std::string field = sign_pin_var_.get();
  // An empty field never counts as an old PIN, and null entries of the list are passed over.
  bool held_old = !field.empty() && std::any_of(notice.replaced.begin(), notice.replaced.end(),
                                                [&](const Secret* old) { return old && field == old->view(); });
  // This copy of the PIN is needed only for the comparison, so it is wiped before anything else
  // happens.
  secure::wipe(field);
  if (held_old) sign_pin_var_.set(notice.pin->view());
}

// Notices can arrive while a run is under way; without the test of running_ one of them would turn
// Sign on again. done calls this to give the button back.
void SignTab::update_sign_availability() {
  if (!sign_btn_) return;
  SignAvailability a = session_.sign_availability();
  sign_warning_label_->set_text(a.reason);
  // One run at a time: two runs could write one output together.
  sign_btn_->set_enabled(a.available && !running_);
}

void SignTab::on_sign_type_change() {
  std::string type = sign_type_var_.get();
  if (sign_type_hint_) sign_type_hint_->set_text(sign_type_hint(type));
  // Only the type variable has a trace here, so writing the output does not come back to this
  // method.
  if (auto output = output_for_type(type, sign_output_var_.get())) sign_output_var_.set(*output);
}

void SignTab::browse_input_file() {
  std::string type = sign_type_var_.get();
  auto chosen = chooser_.open_file(sign_input_filters(type));
  // A cancelled dialog leaves both fields as they were.
  if (!chosen || chosen->empty()) return;
  std::string input = chosen->front();
  sign_input_var_.set(input);
  // An output that is already there is kept, even when it was proposed for an earlier input.
  if (sign_output_var_.get().empty()) sign_output_var_.set(proposed_output(type, input));
}

void SignTab::browse_output_file() {
  // Read once, so the dialog's filters and the ending added afterwards belong to the same type.
  std::string type = sign_type_var_.get();
  auto chosen = chooser_.save_file(sign_output_filters(type));
  if (!chosen || chosen->empty()) return;
  sign_output_var_.set(with_default_ending(type, *chosen));
}

// A disabled Tk text ignores inserts from code as well as from the keyboard, so the box is opened
// for the write and closed again. see("end") scrolls the new line into view.
void SignTab::sign_status(const std::string& message) {
  sign_status_box_->configure_state("normal");
  sign_status_box_->insert("end", message + "\n");
  sign_status_box_->see("end");
  sign_status_box_->configure_state("disabled");
}

// Tk keeps a newline of its own at the end of a text; "end-1c" leaves it out.
std::string SignTab::status_text() const { return sign_status_box_->get("1.0", "end-1c"); }

void SignTab::do_sign() {
  // One run at a time: two runs could write one output together.
  if (running_) return;
  std::string pin = sign_pin_var_.get();
  CertificatePtr cert = session_.selected_cert();
  // Blanks around an identity card's PIN are dropped, in the field too, so the field shows what is
  // sent. For other tokens the PIN goes on as typed.
  if (cert && is_cie_token_label(cert->token_label())) {
    std::string stripped = std::string(text::trim(pin));
    sign_pin_var_.set(stripped);
    // Wiped before the assignment, which could otherwise leave the unstripped PIN in released
    // memory.
    secure::wipe(pin);
    pin = std::move(stripped);
  }
  Secret secret = Secret::take(pin);

  // Lines of the run before are cleared ahead of the checks, so a failed check does not stand
  // below an old result.
  sign_status_box_->configure_state("normal");
  sign_status_box_->delete_text("1.0", "end");
  sign_status_box_->configure_state("disabled");

  SignRequest request =
      sign_request(sign_input_var_.get(), sign_output_var_.get(), sign_type_var_.get(), secret.empty());
  // Taken after trimming: only the added ".p7m" is written back, and blanks typed around a path
  // stay in the field.
  std::string output_before = request.output;
  std::optional<std::string> failure = check_sign_request(request);
  if (request.output != output_before) sign_output_var_.set(request.output);
  if (failure) {
    sign_status(*failure);
    return;
  }
  std::error_code ec;
  // Asked only once all checks have passed, so nobody confirms an overwrite for a request that is
  // then refused.
  if (fs::exists(request.output, ec)) {
    auto confirm = CTkConfirmDialog::create(ui_.main_window(), _("Overwrite file"),
                                            _("The output file already exists. Do you want to overwrite it?"));
    ui_.wait_window(*confirm);
    if (!confirm->confirmed) return;
    // The window may have closed while the question was open.
    if (!ui_.ui_available() || running_) return;
  }
  // The card that holds the selected certificate now.
  start_run(std::move(request), std::move(secret), std::move(cert), session_.selected_card());
}

// The certificate was read at the press, the card after the overwrite question, during which the
// selection may have changed. The expected certificate given to the signer ties the run to the
// certificate of the press.
void SignTab::start_run(SignRequest request, Secret pin, CertificatePtr certificate, SmartCardPtr card) {
  sign_status(sign_start_line(request));
  sign_status(_("Signing..."));
  sign_btn_->set_enabled(false);
  // Set before the worker starts, on the thread that also reads and clears it, so it needs no
  // lock.
  running_ = true;

  // Shared between the worker and the callback that hands it to done, so it lives until the later
  // of the two lets go.
  auto run = std::make_shared<Run>();
  run->request = std::move(request);
  run->pin = std::move(pin);
  run->cert = std::move(certificate);
  run->progress_state = ui_.start_progress_consumer(run->queue, [this](const std::string& line) { sign_status(line); });

  // Capturing card keeps it, and the middleware called through it, alive for the whole run even if
  // the session drops it.
  workers_.start([this, run, card] {
    auto job = [&run] {
      // Thrown rather than returned, so that a missing certificate takes the same way to done as a
      // failed signature.
      if (!run->cert) throw std::runtime_error(_("No certificate selected."));
      const Certificate& cert = *run->cert;
      const SignRequest& r = run->request;
      // Only a token that holds this very certificate signs: two cards
      // may show tokens of one label.
      if (r.type == kPades) {
        signer::SignPdfOptions options;
        options.expected_cert = cert.der();
        signer::sign_pdf(r.input, r.output, run->pin.view(), cert.cert_id(), cert.lib_path(), cert.token_label(),
                         options);
      } else {
        signer::SignP7mOptions options;
        options.expected_cert = cert.der();
        signer::sign_p7m(r.input, r.output, run->pin.view(), cert.cert_id(), cert.lib_path(), cert.token_label(),
                         options);
      }
    };
    std::exception_ptr err;
    try {
      // Without a card or its middleware the job runs directly and nothing is put in the queue;
      // done then adds the closing line itself.
      if (card && card->middleware()) {
        std::shared_ptr<ProgressQueue> queue = run->queue;
        card->middleware()->run_with_progress(
            [queue](std::uint32_t phase, const std::string& message) { queue->put(static_cast<int>(phase), message); },
            job);
      } else {
        job();
      }
    } catch (const std::exception& e) {
      err = std::current_exception();
      // A wrong PIN is an ordinary answer for the user, so it is kept out of the error report.
      if (!is_pin_dialog_error(e)) report_uncaught(err);
    } catch (...) {
      err = std::current_exception();
      report_uncaught(err);
    }
    // Both handlers above end normally, so success and failure alike come here; otherwise running_
    // would stay true and Sign off.
    ui_.safe_after(0, [this, run, err] { done(run, err); });
  });
}

void SignTab::done(const std::shared_ptr<Run>& run, std::exception_ptr err) {
  if (!ui_.ui_available()) return;
  // Ends the regular consumer's part first; the lines still queued are then written here, ahead of
  // the outcome.
  run->progress_state->active = false;
  std::string detail =
      drain_progress(*run->queue, *run->progress_state, [this](const std::string& line) { sign_status(line); });
  // Has to be cleared before update_sign_availability below, which keeps Sign off while it is
  // true.
  running_ = false;
  // Clears the PIN now instead of when the last holder of the run lets go.
  run->pin.clear();
  // The card may have gone (or been locked) during the run: Sign follows
  // the selection as it is now.
  update_sign_availability();
  if (err) {
    try {
      std::rethrow_exception(err);
    } catch (const std::exception& e) {
      std::string msg = sign_error_message(e, detail);
      if (is_pin_dialog_error(e)) {
        CTkMessageDialog::create(ui_.main_window(), _("Sign"), msg);
        // The dialog takes the place of the error line, so the status box gets none for a PIN
        // error.
        return;
      }
      sign_status(_("Error") + ": " + msg);
    } catch (...) {
      sign_status(_("Error") + ": " + tk::describe(std::current_exception()));
    }
    return;
  }
  // The middleware may have sent this very text as its last progress line; the test avoids showing
  // it twice.
  if (run->progress_state->last != _("Done.")) sign_status(_("Done."));
}

}  // namespace quervel::ui
