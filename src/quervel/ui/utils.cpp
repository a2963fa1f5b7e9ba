/*
 * Gives the pages their shared widget helpers, layout options, file dialogs and text checks.
 * Nothing here keeps state of its own: whether a secret is masked is read back from the entry, so
 * toggle_secret and the tooltip of attach_secret_tooltip agree without telling each other. An
 * empty show() means the secret is readable, a non-empty one that it is masked. The toggle changes
 * that value, and the tooltip's function reads it when asked for its text.
 */
#include "quervel/ui/utils.h"

#include <string.h>

#include <algorithm>

#include "native_file_dialog/native_file_dialog.h"
#include "p11/p11.h"
#include "quervel/secret.h"
#include "quervel/token.h"
#include "quervel/utils/image_loader.h"

namespace quervel::ui {

bool is_transient_unlock_error(const std::exception* err, const std::exception* detect_error) {
  for (const std::exception* e : {err, detect_error}) {
    // dynamic_cast gives null for a null pointer as well as for an exception of another type, so
    // either argument may be missing.
    auto* p = dynamic_cast<const p11::Error*>(e);
    if (p && (p->is(CKR_FUNCTION_NOT_SUPPORTED) || p->is(CKR_TOKEN_NOT_PRESENT))) return true;
  }
  return false;
}

std::string select_all_in_input(tk::Interp& interp, const ctk::Event& event) {
  const std::string& w = event.widget;
  std::string cls;
  try {
    cls = interp.call({"winfo", "class", w});
  } catch (const tk::TclError&) {
    // A widget whose class Tk cannot tell is treated like one that is neither entry nor text.
    return {};
  }
  if (cls == "Entry") {
    interp.call({w, "selection", "range", 0, "end"});
    interp.call({w, "icursor", "end"});
    return "break";
  }
  if (cls == "Text") {
    // Tk ends a text widget's content with a newline of its own; "end-1c" leaves it out of the
    // selection.
    interp.call({w, "tag", "add", "sel", "1.0", "end-1c"});
    interp.call({w, "mark", "set", "insert", "end-1c"});
    interp.call({w, "see", "insert"});
    return "break";
  }
  return {};
}

std::shared_ptr<ctk::ToolTip> attach_tooltip(ctk::Widget& widget, std::string message) {
  ctk::ToolTipOpts to;
  to.message = std::move(message);
  to.border_width = 0;
  to.padding = ctk::Pad(10, 4);
  return ctk::ToolTip::attach(widget, to);
}

std::shared_ptr<ctk::ToolTip> attach_tooltip(ctk::Widget& widget, std::function<std::string()> message) {
  ctk::ToolTipOpts to;
  to.message_fn = std::move(message);
  to.border_width = 0;
  to.padding = ctk::Pad(10, 4);
  return ctk::ToolTip::attach(widget, to);
}

std::shared_ptr<ctk::ToolTip> attach_secret_tooltip(ctk::CTkButton& eye, const ctk::CTkEntry& entry,
                                                    std::string show_text, std::string hide_text) {
  // The entry and its eye live and go together in one row.
  std::weak_ptr<const ctk::Widget> field = entry.weak_from_this();
  // The weak pointer keeps the tooltip from holding the entry alive; once the entry is gone or
  // destroyed, show_text is the answer.
  return attach_tooltip(eye, std::function<std::string()>([field, show_text, hide_text] {
                          auto e = std::dynamic_pointer_cast<const ctk::CTkEntry>(field.lock());
                          return e && e->alive() && e->show().empty() ? hide_text : show_text;
                        }));
}

void toggle_secret(ctk::CTkEntry& entry, ctk::CTkButton& button) {
  if (!entry.show().empty()) {
    entry.set_show("");
    button.set_image(load_icon("eye", 18));
  } else {
    entry.set_show(kSecretMask);
    button.set_image(load_icon("eye-off", 18));
  }
}

bool is_pin_digits(std::string_view text) {
  // all_of is true for an empty range, hence the separate test.
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string file_extension(std::string_view path) {
  std::size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // The first character that is no dot marks where an extension may begin: in "..p7m" start is 2
  // and the last dot 1, so there is none, while in "a.pdf.p7m" start is 0 and the last dot 5,
  // which gives ".p7m".
  std::size_t start = name.find_first_not_of('.');
  if (start == std::string_view::npos) return {};
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot < start) return {};
  return std::string(name.substr(dot));
}

FileChooser native_file_chooser() {
  FileChooser chooser;
  chooser.open_file = [](const FilterSpec& filters) { return native_file_dialog::open_file({.filters = filters}); };
  chooser.save_file = [](const FilterSpec& filters) { return native_file_dialog::save_file({.filters = filters}); };
  return chooser;
}

ctk::PackOpts packed(std::string side, std::string fill, bool expand, ctk::Pad padx, ctk::Pad pady) {
  ctk::PackOpts p;
  p.side = std::move(side);
  p.fill = std::move(fill);
  p.expand = expand;
  p.padx = padx;
  p.pady = pady;
  return p;
}

ctk::FrameOpts transparent() {
  ctk::FrameOpts fo;
  fo.fg_color = ctk::Color::transparent();
  return fo;
}

}  // namespace quervel::ui
