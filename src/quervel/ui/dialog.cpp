/*
 * Builds the modal windows: messages, confirmations, forms, certificate details, the about box and
 * progress. Each create makes the dialog object first and fills it through build afterwards,
 * because the button commands need an owned object to take weak pointers from. Apart from the
 * progress window, build ends in run_modal_sequence, which waits until the window is visible,
 * centres it and takes the grab, but does not wait for an answer. The answer is stored in
 * confirmed or result before destroy, so a caller that waits for the window to go can read it
 * then. The progress window takes its grab from a timer instead.
 */
#include "quervel/ui/dialog.h"

#include <cmath>
#include <ctime>
#include <stdexcept>

#include "quervel/i18n.h"
#include "quervel/ui/utils.h"
#include "quervel/utils/image_loader.h"

namespace quervel::ui {

const std::string kToolkitDefaultIconFile;

namespace {

// Rounds down for negative values too, where integer division would round towards zero: -21 gives
// -11, not -10.
int floor_half(int v) { return static_cast<int>(std::floor(v / 2.0)); }

std::shared_ptr<ctk::CTkFrame> content_frame(ctk::Widget& dialog) {
  ctk::FrameOpts fo;
  // With no size of its own the frame follows its contents, and the dialog follows the frame.
  fo.width = 0;
  fo.height = 0;
  auto frame = ctk::CTkFrame::create(dialog, fo);
  frame->pack(packed("top", "both", true, 16, 16));
  return frame;
}

std::shared_ptr<ctk::CTkLabel> message_label_in(ctk::Widget& frame, const std::string& text) {
  ctk::LabelOpts lo;
  lo.text = text;
  lo.justify = "left";
  // Fits the minimum width of 420 that the message, confirm and about dialogs set: the frame's
  // margins take 32 and this label's left padding 8, which leaves 380.
  lo.wraplength = 360;
  lo.anchor = "w";
  auto l = ctk::CTkLabel::create(frame, lo);
  l->pack(packed("top", "x", false, ctk::Pad(8, 0), ctk::Pad(0, 16)));
  return l;
}

std::shared_ptr<ctk::CTkButton> button_in(ctk::Widget& parent, const std::string& text, std::function<void()> command) {
  ctk::ButtonOpts bo;
  bo.text = text;
  bo.width = 96;
  bo.command = std::move(command);
  return ctk::CTkButton::create(parent, bo);
}

// The command is stored in a button that the dialog itself holds, so a shared pointer here would
// keep the dialog alive in a circle. alive() is tested as well, because a caller may still hold
// the object after its window has gone.
template <typename T>
std::function<void()> destroy_cmd(T* d) {
  std::weak_ptr<ctk::Widget> self = d->weak_from_this();
  return [self] {
    if (auto s = self.lock(); s && s->alive()) s->destroy();
  };
}

}  // namespace

// ---------------------------------------------------------------- base

CTkToplevelWorkaround::CTkToplevelWorkaround(ctk::Widget& master) : ctk::CTkToplevel(master, ctk::ToplevelOpts{}) {}

std::string CTkToplevelWorkaround::iconbitmap(std::optional<std::string> bitmap,
                                              std::optional<std::string> default_bitmap) {
  const std::string& own = kToolkitDefaultIconFile;
  // Compares the end of the path only, so the folder does not matter. The size test has to come
  // before the subtraction, which is unsigned and would wrap for a shorter name.
  if (bitmap && !bitmap->empty() && !own.empty() && bitmap->size() >= own.size() &&
      bitmap->compare(bitmap->size() - own.size(), own.size(), own) == 0) {
    return {};
  }
  return ctk::CTkToplevel::iconbitmap(std::move(bitmap), std::move(default_bitmap));
}

// Returns early when the dialog was closed while it waited to be shown, so create can hand back a
// dialog that is already gone. Without a default button, Return and Enter get no binding.
void CTkToplevelWorkaround::run_modal_sequence(ctk::Window& master, ctk::Widget& focus_target,
                                               ctk::CTkButton* default_button) {
  transient(master);
  // Finishes the master's pending layout, since its position and size are used for the centring
  // below.
  master.update_idletasks();
  try {
    // Runs the event loop, so the dialog may be destroyed in here. The wait cannot be dropped: Tk
    // refuses a grab on a window that is not viewable yet.
    wait_visibility();
  } catch (const tk::TclError&) {
    // Closed (with the main window, perhaps) while we waited: nothing to show.
    if (!alive()) return;
    throw;
  }
  if (!alive()) return;
  // Lets the layout settle, so that the width and height read next are those of the finished
  // contents.
  update_idletasks();
  // A master at x 100 that is 800 wide and a dialog 420 wide give 100 + 190 = 290. A dialog wider
  // than its master gets a negative offset and sticks out on both sides.
  int x = master.winfo_rootx() + floor_half(master.winfo_width() - winfo_width());
  int y = master.winfo_rooty() + floor_half(master.winfo_height() - winfo_height());
  // The plus sign stays in front of a negative number: in Tk +-11 lies 11 pixels beyond the left
  // edge, while -11 would be counted from the right edge.
  geometry("+" + std::to_string(x) + "+" + std::to_string(y));
  std::weak_ptr<ctk::Widget> self = weak_from_this();
  bind("<Escape>", [self](const ctk::Event&) -> std::string {
    if (auto s = self.lock(); s && s->alive()) s->destroy();
    return {};
  });
  if (default_button) {
    std::weak_ptr<ctk::Widget> button = default_button->weak_from_this();
    auto press = [button](const ctk::Event&) -> std::string {
      auto b = std::dynamic_pointer_cast<ctk::CTkButton>(button.lock());
      if (b && b->alive()) b->invoke();
      return {};
    };
    // Tk lists a widget's top-level window among its binding tags, so a key pressed in a child of
    // the dialog, such as an entry, arrives here too.
    bind("<Return>", press);
    bind("<KP_Enter>", press);
  }
  grab_set();
  focus_target.focus_set();
}

// ---------------------------------------------------------------- certificate information

namespace {

// ISO 8601 in UTC with the offset written out: 2025-03-01T09:30:00+00:00.
std::string utc_text(std::int64_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  // Fills the local tm, unlike gmtime, whose static result is shared by all threads. Second 0
  // gives 1970-01-01T00:00:00+00:00.
  gmtime_r(&t, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S+00:00", &tm);
  return buf;
}

// The separator goes in only once there is some text, so an empty part at the start adds nothing,
// while one in the middle leaves two separators in a row.
std::string joined(const std::vector<std::string>& parts, const std::string& separator) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : separator) + p;
  return out;
}

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

// 1 and 2 give [1, 2]; no numbers give [].
std::string numbers_text(const std::vector<std::int64_t>& numbers) {
  std::vector<std::string> parts;
  for (auto n : numbers) parts.push_back(std::to_string(n));
  return "[" + joined(parts, ", ") + "]";
}

}  // namespace

// The text widget must be built before the report is inserted. The certificate is only read during
// this call; the box does not keep it.
std::shared_ptr<CTkCertTextBox> CTkCertTextBox::create(ctk::Widget& master, const Certificate& certificate,
                                                       const ctk::TextboxOpts& opts) {
  std::shared_ptr<CTkCertTextBox> t(new CTkCertTextBox(master, opts));
  t->register_self(t);
  t->ctk::CTkTextbox::build();
  t->write_report(certificate);
  return t;
}

void CTkCertTextBox::write_section(const std::string& title) { insert("end", "[" + title + "]\n", {"section"}); }

// Two inserts, so that only the name carries the label tag and the value stays plain.
void CTkCertTextBox::write_field(const std::string& name, const std::string& value) {
  insert("end", name + ": ", {"label"});
  insert("end", value + "\n");
}

void CTkCertTextBox::write_field(const std::string& name, bool value) {
  // The std::string must be spelled out: a bare literal converts to bool more readily than to
  // std::string, and this overload would call itself without end.
  write_field(name, std::string(value ? "True" : "False"));
}

// A plain string is returned as it is. For a notice, only the parts that say something are listed:
// the text Hello and organization Org with numbers 1 and 2 give text="Hello";
// notice_reference(organization="Org", numbers=[1, 2]).
std::string CTkCertTextBox::format_policy_qualifier(const PolicyQualifier& pq) {
  if (const auto* cps = std::get_if<std::string>(&pq)) return *cps;
  const auto& notice = std::get<UserNotice>(pq);
  std::vector<std::string> parts;
  if (notice.explicit_text && !notice.explicit_text->empty()) parts.push_back("text=" + quoted(*notice.explicit_text));
  if (notice.notice_reference) {
    std::vector<std::string> ref;
    const auto& r = *notice.notice_reference;
    if (!r.organization.empty()) ref.push_back("organization=" + quoted(r.organization));
    if (!r.notice_numbers.empty()) ref.push_back("numbers=" + numbers_text(r.notice_numbers));
    if (!ref.empty()) parts.push_back("notice_reference(" + joined(ref, ", ") + ")");
  }
  if (!parts.empty()) return joined(parts, "; ");
  // Neither an explicit text nor a reference that says something.
  std::string reference = "None";
  if (notice.notice_reference) {
    // This spelled-out form keeps absent and empty apart: a missing reference or text shows as
    // None, an empty text as a pair of quotes.
    reference = "NoticeReference(organization=" + quoted(notice.notice_reference->organization) +
                ", notice_numbers=" + numbers_text(notice.notice_reference->notice_numbers) + ")";
  }
  std::string text = notice.explicit_text ? quoted(*notice.explicit_text) : "None";
  return "UserNotice(notice_reference=" + reference + ", explicit_text=" + text + ")";
}

void CTkCertTextBox::write_report(const Certificate& certificate) {
  tag_config("section");
  tag_config("label");
  tag_config("mono");
  write_section(_("Identity"));
  write_field(_("Label"), certificate.label().empty() ? std::string("-") : certificate.label());
  write_field(_("Display Name"), certificate.display_name());
  write_field(_("Subject"), certificate.subject_rfc4514());
  write_field(_("Issuer"), certificate.issuer_rfc4514());
  insert("end", "\n");
  write_section(_("Validity"));
  write_field(_("Serial Number"), certificate.serial_hex());
  write_field(_("Not Before"), utc_text(certificate.not_before()));
  write_field(_("Not After"), utc_text(certificate.not_after()));
  insert("end", "\n");
  write_section(_("Capabilities"));
  // A certificate without a key usage gets no lines here, rather than four that say False.
  if (const auto& ku = certificate.key_usage()) {
    // The names of the key usages stay in English.
    write_field("Digital Signature", ku->digital_signature);
    write_field("Content Commitment", ku->content_commitment);
    write_field("Key Encipherment", ku->key_encipherment);
    write_field("Key Agreement", ku->key_agreement);
  }
  write_field(_("Qualified Signature"), certificate.qualified_signature());
  insert("end", "\n");
  write_section(_("Policies"));
  for (const auto& policy : certificate.policies()) {
    insert("end", "  - " + policy.policy_identifier + "\n", {"mono"});
    // The qualifiers are optional; a policy without them is listed by its identifier alone.
    if (!policy.policy_qualifiers) continue;
    for (const auto& pq : *policy.policy_qualifiers) insert("end", "      * " + format_policy_qualifier(pq) + "\n");
  }
  insert("end", "\n");
  write_section(_("QC Statements"));
  // Sorted as text: 0.4.0.1862.1.10 before 0.4.0.1862.1.2.
  for (const auto& statement : certificate.qc_statements()) insert("end", "  - " + statement + "\n", {"mono"});
  insert("end", "\n");
  // Must come last: a disabled Tk text widget silently ignores inserts, from the program as well
  // as from the user.
  configure_state("disabled");
}

std::shared_ptr<CTkCertInfoDialog> CTkCertInfoDialog::create(ctk::Window& master, const CertificatePtr& certificate) {
  auto d = make<CTkCertInfoDialog>(static_cast<ctk::Widget&>(master));
  // The pointer is read here and must not be null. The dialog keeps no reference to the
  // certificate, as its text is complete when build returns.
  d->build(master, *certificate);
  return d;
}

void CTkCertInfoDialog::build(ctk::Window& master, const Certificate& certificate) {
  title(certificate.display_name());
  geometry("640x480");
  ctk::TextboxOpts to;
  to.wrap = "word";
  textbox = CTkCertTextBox::create(*this, certificate, to);
  textbox->pack(packed("top", "both", true, 10, 10));
  ctk::ButtonOpts bo;
  bo.text = _("Close");
  bo.command = destroy_cmd(this);
  close_btn = ctk::CTkButton::create(*this, bo);
  close_btn->pack(packed("top", "", false, 0, ctk::Pad(0, 10)));
  // Close has the focus and is also the default button, so Return, Enter and Escape all end the
  // dialog.
  run_modal_sequence(master, *close_btn, close_btn.get());
}

// ---------------------------------------------------------------- message

std::shared_ptr<CTkMessageDialog> CTkMessageDialog::create(ctk::Window& master, const std::string& title,
                                                           const std::string& message,
                                                           const std::optional<std::string>& button_text) {
  auto d = make<CTkMessageDialog>(static_cast<ctk::Widget&>(master));
  d->build(master, title, message, button_text);
  return d;
}

void CTkMessageDialog::build(ctk::Window& master, const std::string& title, const std::string& message,
                             const std::optional<std::string>& button_text) {
  // The parameter hides the method of the same name, hence this->.
  this->title(title);
  resizable(false, false);
  // Only the width has a real minimum; a height of 1 leaves it to the contents.
  minsize(420, 1);
  auto frame = content_frame(*this);
  message_label = message_label_in(*frame, message);
  // A missing text and an empty one both fall back to OK, so the button is not left blank.
  std::string text = button_text && !button_text->empty() ? *button_text : _("OK");
  close_btn = button_in(*frame, text, destroy_cmd(this));
  close_btn->pack();
  run_modal_sequence(master, *close_btn, close_btn.get());
}

// ---------------------------------------------------------------- confirm

std::shared_ptr<CTkConfirmDialog> CTkConfirmDialog::create(ctk::Window& master, const std::string& title,
                                                           const std::string& message) {
  auto d = make<CTkConfirmDialog>(static_cast<ctk::Widget&>(master));
  d->build(master, title, message);
  return d;
}

void CTkConfirmDialog::build(ctk::Window& master, const std::string& title, const std::string& message) {
  this->title(title);
  resizable(false, false);
  minsize(420, 1);
  // Stays false unless on_ok runs: Cancel and Escape merely destroy the window, which counts as a
  // refusal.
  confirmed = false;
  auto frame = content_frame(*this);
  message_label_in(*frame, message);
  ctk::FrameOpts fo;
  fo.width = 0;
  fo.height = 0;
  fo.fg_color = ctk::Color::transparent();
  auto buttons = ctk::CTkFrame::create(*frame, fo);
  buttons->pack();
  // Made in reading order (OK, then Cancel), which is the Tab order; packed
  // from the right.
  std::weak_ptr<CTkConfirmDialog> self = std::static_pointer_cast<CTkConfirmDialog>(shared_from_this());
  ok_btn = button_in(*buttons, _("OK"), [self] {
    if (auto s = self.lock(); s && s->alive()) s->on_ok();
  });
  cancel_btn = button_in(*buttons, _("Cancel"), destroy_cmd(this));
  // Of widgets packed to the right, the first ends up outermost. Cancel is therefore at the right
  // edge and OK to its left, with a gap of 8 between them.
  cancel_btn->pack(packed("right", "", false, 0, 0));
  ok_btn->pack(packed("right", "", false, ctk::Pad(0, 8), 0));
  run_modal_sequence(master, *ok_btn, ok_btn.get());
}

void CTkConfirmDialog::on_ok() {
  // Set before destroy, which ends the wait of a caller sitting in wait_window.
  confirmed = true;
  destroy();
}

// ---------------------------------------------------------------- form

std::optional<std::string_view> FormResult::get(const std::string& field_id) const {
  for (const auto& [k, v] : items_) {
    if (k == field_id) return v.view();
  }
  return std::nullopt;
}

Secret FormResult::take(const std::string& field_id) {
  for (auto& [k, v] : items_) {
    // Only the text moves out. The field's entry stays in the list, so get still finds the id
    // afterwards.
    if (k == field_id) return std::move(v);
  }
  return {};
}

// Keeps each id unique: a known one has its text replaced in place, a new one goes to the end.
void FormResult::set(const std::string& field_id, Secret text) {
  for (auto& [k, v] : items_) {
    if (k == field_id) {
      v = std::move(text);
      return;
    }
  }
  items_.emplace_back(field_id, std::move(text));
}

std::shared_ptr<CTkFormDialog> CTkFormDialog::create(ctk::Window& master, const std::string& title,
                                                     const std::vector<FormField>& fields) {
  // Checked before a window is made, because build gives the focus to the first entry and has to
  // have one.
  if (fields.empty()) throw std::invalid_argument("a form needs at least one field");
  auto d = make<CTkFormDialog>(static_cast<ctk::Widget&>(master));
  d->build(master, title, fields);
  return d;
}

std::shared_ptr<ctk::CTkEntry> CTkFormDialog::entry(const std::string& field_id) const {
  for (const auto& [k, e] : entries) {
    if (k == field_id) return e;
  }
  return nullptr;
}

// Null for an unknown id and also for a field that is not secret, since only secret fields get an
// eye button.
std::shared_ptr<ctk::CTkButton> CTkFormDialog::eye_button(const std::string& field_id) const {
  for (const auto& [k, b] : eyes_) {
    if (k == field_id) return b;
  }
  return nullptr;
}

void CTkFormDialog::build(ctk::Window& master, const std::string& title, const std::vector<FormField>& fields) {
  this->title(title);
  resizable(false, false);
  // Has no value until on_ok stores one, so a form that was closed or escaped can be told from one
  // answered with blank fields.
  result.reset();
  entries.clear();
  ctk::FrameOpts fo;
  fo.width = 0;
  fo.height = 0;
  auto frame = ctk::CTkFrame::create(*this, fo);
  frame->pack(packed("top", "both", true, 16, 16));
  // The digit test gets the text an edit inserts or deletes (%S).
  std::string digit_test = interp().register_predicate(
      [](const tk::CommandArgs& a) { return !a.empty() && is_pin_digits(a[0]); }, path());
  std::vector<std::string> vcmd{digit_test, "%S"};
  int idx = 0;
  for (const auto& f : fields) {
    ctk::LabelOpts lo;
    lo.text = f.label;
    lo.anchor = "w";
    ctk::CTkLabel::create(*frame, lo)->grid({idx, 0, 1, 1, "w", ctk::Pad(8, 12), ctk::Pad(6)});
    ctk::EntryOpts eo;
    eo.width = 240;
    eo.show = f.secret ? std::string(kSecretMask) : std::string();
    // An edit is judged as one piece, so a pasted text is accepted or refused as a whole.
    if (f.numeric) eo.validatecommand = vcmd;
    auto e = ctk::CTkEntry::create(*frame, eo);
    e->grid({idx, 1, 1, 1, "we", ctk::Pad(0), ctk::Pad(6)});
    bool replaced = false;
    // A repeated id keeps its first position in the list but now leads to the newest entry, which
    // is the one on_ok reads.
    for (auto& [k, old] : entries) {
      if (k == f.field_id) {
        old = e;
        replaced = true;
      }
    }
    if (!replaced) entries.emplace_back(f.field_id, e);
    if (f.secret) {
      ctk::ButtonOpts bo;
      bo.text = "";
      bo.width = 32;
      bo.image = load_icon("eye-off", 18);
      auto eye = ctk::CTkButton::create(*frame, bo);
      eye->grid({idx, 2, 1, 1, "", ctk::Pad(4, 0), ctk::Pad(6)});
      std::weak_ptr<ctk::CTkEntry> we = e;
      std::weak_ptr<ctk::CTkButton> wb = eye;
      // Weak pointers again: the command lives in the eye button itself. Both widgets are needed,
      // because the toggle works on the entry and the button together.
      eye->set_command([we, wb] {
        auto se = we.lock();
        auto sb = wb.lock();
        if (se && sb && se->alive() && sb->alive()) toggle_secret(*se, *sb);
      });
      attach_secret_tooltip(*eye, *e, _("Show what is typed"), _("Hide what is typed"));
      eyes_.emplace_back(f.field_id, eye);
    }
    ++idx;
  }
  frame->grid_columnconfigure(1, 1);
  ctk::FrameOpts bfo;
  bfo.width = 0;
  bfo.height = 0;
  bfo.fg_color = ctk::Color::transparent();
  buttons = ctk::CTkFrame::create(*frame, bfo);
  // The row below the last field: three fields fill rows 0 to 2, and the buttons go into row 3.
  buttons->grid({static_cast<int>(fields.size()), 0, 1, 2, "e", ctk::Pad(0), ctk::Pad(12, 0)});
  // Made in reading order (OK, then Close), which is the Tab order.
  std::weak_ptr<CTkFormDialog> self = std::static_pointer_cast<CTkFormDialog>(shared_from_this());
  ok_btn = button_in(*buttons, _("OK"), [self] {
    if (auto s = self.lock(); s && s->alive()) s->on_ok();
  });
  cancel_btn = button_in(*buttons, _("Close"), destroy_cmd(this));
  cancel_btn->pack(packed("right", "", false, 0, 0));
  ok_btn->pack(packed("right", "", false, ctk::Pad(0, 8), 0));
  // Return in any field answers OK.
  run_modal_sequence(master, *entries.front().second, ok_btn.get());
}

void CTkFormDialog::on_ok() {
  FormResult r;
  // The entries must be read while their widgets still exist, so this comes before destroy. Each
  // text goes straight into a Secret held by the result.
  for (const auto& [id, e] : entries) {
    std::string text = e->get();
    r.set(id, Secret::take(text));
  }
  result = std::move(r);
  destroy();
}

// ---------------------------------------------------------------- about

std::shared_ptr<CTkAboutDialog> CTkAboutDialog::create(ctk::Window& master) {
  auto d = make<CTkAboutDialog>(static_cast<ctk::Widget&>(master));
  d->build(master);
  return d;
}

void CTkAboutDialog::build(ctk::Window& master) {
  title(_("About Quervel"));
  resizable(false, false);
  minsize(420, 1);
  auto frame = content_frame(*this);
  ctk::LabelOpts pic;
  pic.text = "";
  pic.image = load_image("quervel", std::pair<int, int>(160, 160));
  pic.fg_color = ctk::Color("gray86");
  pic.corner_radius = 8;
  ctk::CTkLabel::create(*frame, pic)->pack(packed("top", "", false, 0, ctk::Pad(12, 18)));
  ctk::LabelOpts copy;
  copy.text = _("Copyright © the Quervel developers. All rights reserved.");
  ctk::CTkLabel::create(*frame, copy)->pack(packed("top", "x", false, ctk::Pad(8, 0), ctk::Pad(0, 16)));
  message_label_in(*frame, _("Quervel is a desktop application for electronic signing workflows."));
  message_label_in(*frame, _("Inspect smart cards, discover PKCS#11 tokens, and validate or sign documents."));
  // Kept as a member because run_modal_sequence needs it for the focus and for the Return key.
  close_btn = button_in(*frame, _("OK"), destroy_cmd(this));
  close_btn->pack(packed("top", "", false, 0, ctk::Pad(0, 12)));
  run_modal_sequence(master, *close_btn, close_btn.get());
}

// ---------------------------------------------------------------- progress

std::shared_ptr<ProgressDialog> ProgressDialog::create(ctk::Window& master, const std::string& title,
                                                       const std::string& message) {
  auto d = make<ProgressDialog>(static_cast<ctk::Widget&>(master));
  d->build(master, title, message);
  return d;
}

// Does not wait for the window to become visible, so create returns at once and the caller can
// start its work. The bar is indeterminate: it shows activity, not a share done.
void ProgressDialog::build(ctk::Window& master, const std::string& title, const std::string& message) {
  this->title(title);
  geometry("420x140");
  resizable(false, false);
  transient(master);
  auto frame = content_frame(*this);
  ctk::LabelOpts lo;
  lo.text = message;
  lo.anchor = "w";
  lo.justify = "left";
  lo.wraplength = 360;
  label = ctk::CTkLabel::create(*frame, lo);
  label->pack(packed("top", "x", false, 0, ctk::Pad(0, 12)));
  ctk::ProgressBarOpts po;
  po.mode = "indeterminate";
  progress = ctk::CTkProgressBar::create(*frame, po);
  progress->pack(packed("top", "x", false, 0, 0));
  progress->start();
  std::weak_ptr<ProgressDialog> self = std::static_pointer_cast<ProgressDialog>(shared_from_this());
  // Runs on a later turn of the event loop. The weak pointer covers a dialog that was closed
  // before that turn came.
  after(0, [self] {
    if (auto s = self.lock(); s && s->alive()) s->activate_modal();
  });
}

void ProgressDialog::activate_modal() {
  try {
    // Raising fails when the window has already gone; there is then nothing to make modal.
    lift();
  } catch (const tk::TclError&) {
    return;
  }
  try {
    // A new top-level window on X11 is mapped in the idle pass after this
    // timer: let it be, or the grab could never be taken.
    if (!winfo_viewable()) update_idletasks();
    // A grab that fails all the same is let pass: the dialog still shows progress, only without
    // being modal.
    grab_set();
  } catch (const tk::TclError&) {
  }
}

void ProgressDialog::set_message(const std::string& message) {
  try {
    // A progress line may arrive after the window has gone; it is then dropped, as is a Tcl error
    // from the label.
    if (!winfo_exists()) return;
    label->set_text(message);
  } catch (const tk::TclError&) {
  }
}

// Each step has its own try block, so that a failure to stop the bar or release the grab does not
// keep the window from being destroyed. A Tcl error from a window that is already gone is ignored.
void ProgressDialog::close() {
  try {
    progress->stop();
  } catch (const tk::TclError&) {
  }
  try {
    grab_release();
  } catch (const tk::TclError&) {
  }
  try {
    destroy();
  } catch (const tk::TclError&) {
  }
}

}  // namespace quervel::ui
