// Frames, labels, buttons, entries, combo boxes, text boxes, scroll bars,
// tab views and progress bars.
#include <algorithm>
#include <cmath>

#include "ctk/ctk.h"
#include "ctk/internal.h"

namespace ctk {
namespace {

// Returns the canvas's real size, or its requested size while Tk still reports 1 by 1 because the
// window has not been laid out. One side of 1 is enough to replace both, so the pair comes from a
// single source: 1 by 28 with a request of 140 by 28 gives 140 by 28.
std::pair<int, int> canvas_size(tk::Interp& in, const std::string& canvas) {
  int w = static_cast<int>(in.call_int({"winfo", "width", canvas}));
  int h = static_cast<int>(in.call_int({"winfo", "height", canvas}));
  if (w <= 1 || h <= 1) {
    w = static_cast<int>(in.call_int({"winfo", "reqwidth", canvas}));
    h = static_cast<int>(in.call_int({"winfo", "reqheight", canvas}));
  }
  return {w, h};
}

// An empty colour means that the option was not given, and the theme's entry stands in for it. A
// colour that was set passes through unchanged.
Color or_theme(const Color& c, std::string_view kind, std::string_view key) {
  return c.empty() ? theme_color(kind, key) : c;
}

// Grid stickiness that puts content where `anchor` says.
std::string sticky_of(const std::string& anchor) { return anchor == "center" ? "" : anchor; }

// Binds a redraw on the canvas's <Configure>.
template <typename T>
void redraw_on_configure(T* w, const std::string& canvas) {
  // The command holds a weak pointer, so that the binding does not keep the widget alive; a late
  // event finds either no object or one that is not alive() and does nothing. The first
  // <Configure> with a real size also corrects the drawing that build() made from the requested
  // size.
  std::weak_ptr<T> self = weak_of(w);
  std::string cmd = w->interp().register_command(
      [self](const tk::CommandArgs&) -> std::string {
        if (auto s = self.lock(); s && s->alive()) s->draw();
        return {};
      },
      w->path());
  // Without a leading "+", this replaces whatever was bound to <Configure> on that canvas before.
  w->interp().call({"bind", canvas, "<Configure>", cmd});
}

}  // namespace

// ---------------------------------------------------------------- frame

std::shared_ptr<CTkFrame> CTkFrame::create(Widget& master, const FrameOpts& opts) {
  // Construction takes two steps because build() takes weak pointers to the widget through
  // shared_from_this(), which works once a shared_ptr owns the object and not inside the
  // constructor. The other widgets' create() functions follow the same order.
  std::shared_ptr<CTkFrame> w(new CTkFrame(master, opts));
  w->register_self(w);
  w->build();
  return w;
}

// `kind` and `tk_parent` let a subclass sit in Tk under another window than `master`, while
// colours are still worked out against `master`. TabPage uses this.
CTkFrame::CTkFrame(Widget& master, const FrameOpts& opts, std::string_view kind, std::string_view tk_parent)
    : Widget(&master, kind, tk_parent), opts_(opts) {
  fg_ = opts.fg_color;
  if (fg_.empty()) {
    fg_ = theme_color("CTkFrame", "fg_color");
    // A frame on a frame of the theme's colour stands out with the top colour.
    if (auto* parent = dynamic_cast<CTkFrame*>(&master); parent && parent->fg_color() == fg_) {
      // Applies just to a frame whose colour was not given; an explicit colour equal to the
      // parent's is kept. The parent's resolved colour is compared, so a default frame in a frame
      // that already took the top colour goes back to the plain theme colour.
      fg_ = theme_color("CTkFrame", "top_fg_color");
    }
  }
  border_ = or_theme(opts.border_color, "CTkFrame", "border_color");
  radius_ = opts.corner_radius.value_or(theme_int("CTkFrame", "corner_radius", 6));
  border_width_ = opts.border_width.value_or(theme_int("CTkFrame", "border_width", 0));
}

void CTkFrame::build() {
  std::string bg = master()->background();
  // Content stays inside the border.
  int inset = scaled(border_width_);
  interp().call({"frame", path(), "-width", scaled(opts_.width), "-height", scaled(opts_.height), "-highlightthickness",
                 0, "-bd", 0, "-background", bg, "-padx", inset, "-pady", inset, "-takefocus", 0});
  canvas_ = path() + ".canvas";
  interp().call({"canvas", canvas_, "-highlightthickness", 0, "-bd", 0, "-background", bg, "-width", 0, "-height", 0,
                 "-takefocus", 0});
  // The canvas is placed, not gridded or packed, so it follows the frame's size without taking
  // part in the layout of the content. Children can then be managed with grid or pack as in a
  // plain Tk frame.
  interp().call({"place", canvas_, "-x", 0, "-y", 0, "-relwidth", 1, "-relheight", 1});
  // The canvas goes to the bottom of the stacking order; otherwise it would cover any sibling
  // below it in that order.
  interp().call({"lower", canvas_});
  created();
  redraw_on_configure(this, canvas_);
  draw();
}

// The colour that children draw behind themselves. A transparent frame passes the question to its
// master, so a chain of transparent frames ends at the first ancestor with a colour of its own.
std::string CTkFrame::background() const {
  if (fg_.is_transparent() || fg_.empty()) return master() ? master()->background() : Widget::background();
  return fg_.current();
}

void CTkFrame::draw() {
  std::string bg = master()->background();
  std::string fg = background();
  interp().call({path(), "configure", "-background", fg});
  // The canvas takes the master's colour, not the frame's: it is what shows in the corners outside
  // the rounded shape.
  interp().call({canvas_, "configure", "-background", bg});
  auto [w, h] = canvas_size(interp(), canvas_);
  // A transparent border is drawn in the fill colour, so it keeps its width but cannot be told
  // from the inside.
  std::string border = border_.is_transparent() ? fg : border_.current();
  context().draw_rounded(canvas_, 0, 0, w, h, scaled(radius_), scaled(border_width_), fg, border, bg);
}

// ---------------------------------------------------------------- label

std::shared_ptr<CTkLabel> CTkLabel::create(Widget& master, const LabelOpts& opts) {
  std::shared_ptr<CTkLabel> w(new CTkLabel(master, opts));
  w->register_self(w);
  w->build();
  return w;
}

CTkLabel::CTkLabel(Widget& master, const LabelOpts& opts) : Widget(&master, "label"), opts_(opts) {
  // The resolved colours are written back into opts_, so draw() can use them without asking
  // whether the caller gave one.
  opts_.fg_color = or_theme(opts.fg_color, "CTkLabel", "fg_color");
  // A theme may have no fill for labels; the label is then transparent, not left with an empty
  // colour.
  if (opts_.fg_color.empty()) opts_.fg_color = Color::transparent();
  opts_.text_color = or_theme(opts.text_color, "CTkLabel", "text_color");
}

void CTkLabel::build() {
  // The canvas and the Tk label share grid cell 0,0. The canvas asks for the configured minimum
  // size, a longer text widens the cell, and the label, made later, lies above the canvas.
  std::string bg = master()->background();
  int r = opts_.corner_radius.value_or(theme_int("CTkLabel", "corner_radius", 0));
  // A label is never a stop of the Tab order, whatever is bound on it.
  interp().call({"frame", path(), "-highlightthickness", 0, "-bd", 0, "-background", bg, "-takefocus", 0});
  canvas_ = path() + ".canvas";
  label_ = path() + ".label";
  interp().call({"canvas", canvas_, "-highlightthickness", 0, "-bd", 0, "-background", bg, "-width",
                 scaled(opts_.width), "-height", scaled(opts_.height), "-takefocus", 0});
  interp().call({"grid", canvas_, "-row", 0, "-column", 0, "-sticky", "nsew"});
  interp().call({"label",
                 label_,
                 "-bd",
                 0,
                 "-highlightthickness",
                 0,
                 "-padx",
                 0,
                 "-pady",
                 0,
                 "-text",
                 opts_.text,
                 "-anchor",
                 opts_.anchor,
                 "-justify",
                 opts_.justify,
                 "-wraplength",
                 scaled(opts_.wraplength),
                 "-font",
                 context().font(opts_.font),
                 "-takefocus",
                 0});
  // The side padding keeps the text out of the rounded corners, but stops at 30% of the height so
  // that a large radius does not eat the width. At scale 1 and height 28 the limit is lround(8.4)
  // = 8: radius 6 pads by 6, radius 20 by 8.
  int pad = std::min(scaled(r), static_cast<int>(std::lround(scaled(opts_.height) * 0.3)));
  interp().call({"grid", label_, "-row", 0, "-column", 0, "-sticky", sticky_of(opts_.anchor), "-padx", pad});
  interp().call({"grid", "rowconfigure", path(), 0, "-weight", 1});
  interp().call({"grid", "columnconfigure", path(), 0, "-weight", 1});
  // These two windows cover the outer frame, so pointer events arrive at them and not at the
  // frame.
  bind_paths_ = {canvas_, label_};
  created();
  redraw_on_configure(this, canvas_);
  draw();
}

void CTkLabel::set_text(std::string_view text) {
  opts_.text = std::string(text);
  interp().call({label_, "configure", "-text", text});
}

// Asks Tk for the text instead of returning opts_.text, so it reports what the label really holds.
std::string CTkLabel::text() const { return interp().call({label_, "cget", "-text"}); }

// A null image takes the current one away: draw() then configures an empty -image.
void CTkLabel::set_image(ImagePtr image) {
  opts_.image = std::move(image);
  draw();
}

void CTkLabel::set_text_color(Color c) {
  opts_.text_color = std::move(c);
  draw();
}

std::string CTkLabel::cget(const std::string& option) const { return interp().call({label_, "cget", option}); }

void CTkLabel::draw() {
  std::string bg = master()->background();
  std::string fg = resolve_fg(opts_.fg_color);
  // The radius is looked up again on each draw, so a change in the theme's value or in the scaling
  // shows at the next redraw.
  int r = opts_.corner_radius.value_or(theme_int("CTkLabel", "corner_radius", 0));
  interp().call({path(), "configure", "-background", bg});
  interp().call({canvas_, "configure", "-background", bg});
  interp().call({label_, "configure", "-background", fg, "-foreground", opts_.text_color.current()});
  if (opts_.image) {
    // With no text the image stands alone in the middle; with text it goes to the left of it.
    interp().call({label_, "configure", "-image", opts_.image->photo_for(*this), "-compound",
                   opts_.text.empty() ? "center" : "left"});
  } else {
    interp().call({label_, "configure", "-image", ""});
  }
  auto [w, h] = canvas_size(interp(), canvas_);
  // A label has no border, hence the width of 0 and the fill colour in the border's place.
  context().draw_rounded(canvas_, 0, 0, w, h, scaled(r), 0, fg, fg, bg);
}

// ---------------------------------------------------------------- button

std::shared_ptr<CTkButton> CTkButton::create(Widget& master, const ButtonOpts& opts) {
  std::shared_ptr<CTkButton> w(new CTkButton(master, opts));
  w->register_self(w);
  w->build();
  return w;
}

CTkButton::CTkButton(Widget& master, const ButtonOpts& opts) : Widget(&master, "button"), opts_(opts) {
  // The resolved colours live in their own members, since the setters change them later; opts_
  // keeps what the caller passed. The colour for the disabled state comes from the theme alone.
  fg_ = or_theme(opts.fg_color, "CTkButton", "fg_color");
  hover_ = or_theme(opts.hover_color, "CTkButton", "hover_color");
  text_ = or_theme(opts.text_color, "CTkButton", "text_color");
  text_disabled_ = theme_color("CTkButton", "text_color_disabled");
  border_ = or_theme(opts.border_color, "CTkButton", "border_color");
  radius_ = opts.corner_radius.value_or(theme_int("CTkButton", "corner_radius", 6));
  border_width_ = opts.border_width.value_or(theme_int("CTkButton", "border_width", 0));
}

void CTkButton::build() {
  std::string bg = master()->background();
  // A band of this width around the button is kept for the focus ring. The canvas asks for the
  // configured size plus the band on both sides, so the filled shape keeps its size: with a width
  // of 140 and a band of 3, the canvas is 146 wide and the shape 140.
  int m = scaled(kFocusMargin);
  // The frame takes the keyboard focus; its parts never do.
  interp().call(
      {"frame", path(), "-highlightthickness", 0, "-bd", 0, "-background", bg, "-takefocus", opts_.enabled ? 1 : 0});
  canvas_ = path() + ".canvas";
  label_ = path() + ".label";
  interp().call({"canvas", canvas_, "-highlightthickness", 0, "-bd", 0, "-background", bg, "-width",
                 scaled(opts_.width) + 2 * m, "-height", scaled(opts_.height) + 2 * m, "-takefocus", 0});
  interp().call({"grid", canvas_, "-row", 0, "-column", 0, "-sticky", "nsew"});
  interp().call({"label", label_, "-bd", 0, "-highlightthickness", 0, "-padx", 0, "-pady", 0, "-text", opts_.text,
                 "-font", context().font(opts_.font), "-anchor", opts_.anchor, "-takefocus", 0});
  // The label must clear both the border and the rounded corner, the latter limited to a quarter
  // of the height. At scale 1 with border 0, radius 6 and height 28: min(6, 7) = 6, max(0, 6) = 6,
  // plus 2 gives 8, and the focus band comes on top.
  int pad = std::max(scaled(border_width_), std::min(scaled(radius_), scaled(opts_.height) / 4)) + scaled(2) + m;
  interp().call({"grid", label_, "-row", 0, "-column", 0, "-sticky", sticky_of(opts_.anchor), "-padx", pad, "-pady",
                 scaled(border_width_) + 1 + m});
  interp().call({"grid", "rowconfigure", path(), 0, "-weight", 1});
  interp().call({"grid", "columnconfigure", path(), 0, "-weight", 1});
  bind_paths_ = {canvas_, label_};
  created();
  redraw_on_configure(this, canvas_);
  std::weak_ptr<CTkButton> self = weak_of(this);
  // Canvas and label both need the bindings, as each receives its own pointer events. Moving from
  // one to the other gives a <Leave> and then an <Enter>, so the hover state ends up on. A click
  // acts on the press, not on the release.
  for (const auto& p : {canvas_, label_}) {
    std::string enter = register_command([self](const tk::CommandArgs&) -> std::string {
      if (auto s = self.lock(); s && s->alive()) s->set_hover(true);
      return {};
    });
    std::string leave = register_command([self](const tk::CommandArgs&) -> std::string {
      if (auto s = self.lock(); s && s->alive()) s->set_hover(false);
      return {};
    });
    std::string click = register_command([self](const tk::CommandArgs&) -> std::string {
      if (auto s = self.lock(); s && s->alive()) s->invoke();
      return {};
    });
    interp().call({"bind", p, "<Enter>", enter});
    interp().call({"bind", p, "<Leave>", leave});
    interp().call({"bind", p, "<Button-1>", click});
  }
  // Return and space press the focused button; nothing else (a dialog's
  // Return for its default button) sees the key then.
  auto press = [self](const Event&) -> std::string {
    // "break" is returned even when invoke() does nothing, so a disabled button that still has the
    // focus swallows these keys too.
    if (auto s = self.lock(); s && s->alive()) s->invoke();
    return "break";
  };
  // The keypad's Enter has a keysym of its own in Tk and needs a separate binding.
  for (const char* key : {"<Return>", "<KP_Enter>", "<space>"}) bind_focus(key, press);
  track_focus();
  draw();
}

void CTkButton::invoke() {
  // The tooltip goes away on any press, also on a disabled button or one without a command.
  if (auto t = tooltip()) t->hide();
  if (!opts_.enabled || !opts_.command) return;
  // `keep` holds the button while its command runs, in case the command drops the last other
  // reference. The copy of the function does the same for the callable, which set_command() would
  // otherwise destroy in the middle of its own call.
  auto keep = shared_from_this();
  auto fn = opts_.command;  // the command may replace or destroy this button
  fn();
}

void CTkButton::set_command(std::function<void()> fn) { opts_.command = std::move(fn); }

void CTkButton::set_enabled(bool on) {
  opts_.enabled = on;
  // The hover state is dropped here because set_hover() ties it to an enabled button. A button
  // enabled again under the pointer shows its normal colour until the next <Enter>.
  if (!on) hovering_ = false;
  // A disabled button is no stop of the Tab order (one that has the focus keeps it).
  interp().call({path(), "configure", "-takefocus", on ? 1 : 0});
  draw();
}

void CTkButton::set_text(std::string_view text) {
  opts_.text = std::string(text);
  interp().call({label_, "configure", "-text", text});
  // The redraw is needed beyond the new text: draw() chooses where the image stands by whether the
  // text is empty.
  draw();
}

void CTkButton::set_image(ImagePtr image) {
  opts_.image = std::move(image);
  draw();
}

void CTkButton::set_hover_color(Color c) {
  hover_ = std::move(c);
  draw();
}

// Both colours change before the one redraw, so no state with a new fill and an old hover colour
// is drawn.
void CTkButton::set_colors(Color fg, Color hover) {
  fg_ = std::move(fg);
  hover_ = std::move(hover);
  draw();
}

void CTkButton::set_text_color(Color c) {
  text_ = std::move(c);
  draw();
}

void CTkButton::set_hover(bool on) {
  // A disabled button cannot enter the hover state. The comparison below avoids a redraw when the
  // pointer events bring no change.
  bool next = on && opts_.enabled;
  if (next == hovering_) return;
  hovering_ = next;
  draw();
}

void CTkButton::draw() {
  std::string bg = master()->background();
  int m = scaled(kFocusMargin);
  // Enabled: filled, and the pointer over it is a hand. Disabled: only its
  // outline and text, in the disabled colour, and the plain pointer; its
  // icon drawn in that colour too.
  std::string fg = opts_.enabled ? resolve_fg(hovering_ ? hover_ : fg_) : bg;
  std::string text = (opts_.enabled ? text_ : text_disabled_).current();
  interp().call({path(), "configure", "-background", bg});
  interp().call({canvas_, "configure", "-background", bg});
  interp().call({label_, "configure", "-background", fg, "-foreground", text});
  for (const auto& p : {canvas_, label_}) interp().call({p, "configure", "-cursor", opts_.enabled ? "hand2" : ""});
  if (opts_.image) {
    interp().call({label_, "configure", "-image", opts_.image->photo_for(*this, opts_.enabled ? "" : text), "-compound",
                   opts_.text.empty() ? "center" : "left"});
  } else {
    interp().call({label_, "configure", "-image", ""});
  }
  // The ring gets the whole canvas and the button's shape is drawn after it, inset by the focus
  // band on each side. The inset must match the extra size requested in build().
  auto [w, h] = canvas_size(interp(), canvas_);
  draw_focus_ring(canvas_, w, h, scaled(radius_), bg);
  int bw = scaled(border_width_);
  std::string border = border_.is_transparent() ? fg : border_.current();
  if (!opts_.enabled) {
    // The disabled fill equals the background, so the outline is what still shows the button's
    // shape. A theme with border width 0 would leave nothing to see, hence at least one scaled
    // pixel.
    bw = std::max(bw, scaled(1));
    border = text;
  }
  context().draw_rounded(canvas_, m, m, w - 2 * m, h - 2 * m, scaled(radius_), bw, fg, border, bg);
}

// ---------------------------------------------------------------- entry

std::shared_ptr<CTkEntry> CTkEntry::create(Widget& master, const EntryOpts& opts) {
  std::shared_ptr<CTkEntry> w(new CTkEntry(master, opts));
  w->register_self(w);
  w->build();
  return w;
}

CTkEntry::CTkEntry(Widget& master, const EntryOpts& opts) : Widget(&master, "entry"), opts_(opts) {
  // The colours are resolved once into opts_; draw() takes their current value each time.
  opts_.fg_color = or_theme(opts.fg_color, "CTkEntry", "fg_color");
  opts_.text_color = or_theme(opts.text_color, "CTkEntry", "text_color");
  opts_.border_color = or_theme(opts.border_color, "CTkEntry", "border_color");
}

void CTkEntry::build() {
  std::string bg = master()->background();
  int r = scaled(opts_.corner_radius.value_or(theme_int("CTkEntry", "corner_radius", 6)));
  int bw = scaled(opts_.border_width.value_or(theme_int("CTkEntry", "border_width", 2)));
  int m = scaled(kFocusMargin);
  interp().call({"frame", path(), "-highlightthickness", 0, "-bd", 0, "-background", bg, "-takefocus", 0});
  canvas_ = path() + ".canvas";
  entry_ = path() + ".entry";
  placeholder_ = path() + ".placeholder";
  interp().call({"canvas", canvas_, "-highlightthickness", 0, "-bd", 0, "-background", bg, "-width",
                 scaled(opts_.width) + 2 * m, "-height", scaled(opts_.height) + 2 * m, "-takefocus", 0});
  interp().call({"grid", canvas_, "-row", 0, "-column", 0, "-sticky", "nsew"});
  created();
  // With a variable from the caller, the entry and the caller share one text and each sees the
  // other's changes. Otherwise the entry makes its own, so var_ can be used the same way below.
  var_ = opts_.textvariable ? opts_.textvariable : StringVar(*this);
  std::string font = context().font(opts_.font);
  // A secret never goes to the PRIMARY selection, where every X client could read it.
  interp().call({"entry", entry_, "-bd", 0, "-highlightthickness", 0, "-relief", "flat", "-width", 1, "-font", font,
                 "-textvariable", var_.name(), "-show", opts_.show, "-exportselection", opts_.show.empty() ? 1 : 0});
  // The text starts clear of the border by 3 scaled pixels or clear of the corner, whichever is
  // more, with the corner's part limited to half the height. At scale 1 with border 2, radius 6
  // and height 28: max(5, min(6, 14)) = 6, plus the focus band.
  int pad = std::max(bw + scaled(3), std::min(r, static_cast<int>(std::lround(scaled(opts_.height) * 0.5)))) + m;
  // Sticky "ew" stretches the entry across the cell but leaves it at its font's height, centred
  // between the paddings. The list gives top and bottom padding, which differ by one pixel.
  interp().call({"grid", entry_, "-row", 0, "-column", 0, "-sticky", "ew", "-padx", pad, "-pady",
                 tk::Arg(tk::Obj::list({tk::Obj::integer(bw + m), tk::Obj::integer(bw + 1 + m)}))});
  interp().call({"grid", "rowconfigure", path(), 0, "-weight", 1});
  interp().call({"grid", "columnconfigure", path(), 0, "-weight", 1});
  // The placeholder is a separate label laid over the entry, so its text is not part of what get()
  // returns. It is only created here; update_placeholder() decides when it is shown.
  interp().call({"label", placeholder_, "-bd", 0, "-highlightthickness", 0, "-padx", 0, "-pady", 0, "-text",
                 opts_.placeholder_text, "-font", font, "-anchor", "w", "-takefocus", 0});
  bind_paths_ = {canvas_, entry_};
  std::weak_ptr<CTkEntry> self = weak_of(this);
  // A validate_key function takes precedence; validatecommand is used only when there is none.
  if (opts_.validate_key) {
    auto fn = opts_.validate_key;
    std::string vcmd = interp().register_predicate(
        [fn](const tk::CommandArgs& a) { return fn(a.empty() ? std::string() : a[0]); }, path());
    // Tk replaces %S with the piece being inserted or deleted, not with the whole text. Typing 7
    // after 12 calls the function with "7", and deleting that 7 calls it with "7" as well; a false
    // result refuses the edit.
    interp().call({entry_, "configure", "-validate", "key", "-validatecommand",
                   std::vector<std::string>{vcmd, "%S"}});
  } else if (!opts_.validatecommand.empty()) {
    interp().call({entry_, "configure", "-validate", "key", "-validatecommand", opts_.validatecommand});
  }
  std::string refresh = register_command([self](const tk::CommandArgs&) -> std::string {
    if (auto s = self.lock(); s && s->alive()) s->update_placeholder();
    return {};
  });
  // The "+" adds the command to what is already bound on the entry, so other focus handlers there
  // keep working.
  for (const char* ev : {"<FocusIn>", "<FocusOut>"}) interp().call({"bind", entry_, ev, "+" + refresh});
  std::string focus = register_command([self](const tk::CommandArgs&) -> std::string {
    if (auto s = self.lock(); s && s->alive()) s->focus_set();
    return {};
  });
  // While visible, the placeholder lies over the entry and takes its clicks, so a click on it has
  // to pass the focus on. The canvas does the same for the border and padding around the text.
  interp().call({"bind", placeholder_, "<Button-1>", focus});
  interp().call({"bind", canvas_, "<Button-1>", focus});
  // The focus events do not cover a program that sets or clears the variable while the entry is
  // unfocused; the trace does.
  var_.trace_write([self] {
    if (auto s = self.lock(); s && s->alive()) s->update_placeholder();
  });
  redraw_on_configure(this, canvas_);
  track_focus();
  draw();
}

std::string CTkEntry::get() const { return interp().call({entry_, "get"}); }
// Tk ignores inserts and deletes on a disabled entry, so insert() and delete_text() have no effect
// after set_enabled(false).
void CTkEntry::insert(const std::string& index, std::string_view text) {
  interp().call({entry_, "insert", index, text});
}
void CTkEntry::delete_text(const std::string& first, const std::string& last) {
  interp().call({entry_, "delete", first, last});
}
std::string CTkEntry::show() const { return interp().call({entry_, "cget", "-show"}); }

void CTkEntry::set_show(std::string_view show) {
  // The export is switched off before the mask is set, so at no point is a masked text exported.
  // An empty `show` does not switch it on again: an entry that was once masked keeps its selection
  // to itself after it is unmasked.
  if (!show.empty()) interp().call({entry_, "configure", "-exportselection", 0});
  interp().call({entry_, "configure", "-show", show});
}

void CTkEntry::set_enabled(bool on) { interp().call({entry_, "configure", "-state", on ? "normal" : "disabled"}); }

bool CTkEntry::placeholder_visible() const {
  // Tk itself is the record of whether the placeholder is shown: a placed window names "place" as
  // its manager, a forgotten one names none. There is no separate flag to keep in step.
  return interp().call({"winfo", "manager", placeholder_}) == "place";
}

void CTkEntry::update_placeholder() {
  bool empty = interp().call({entry_, "get"}).empty();
  bool focused = interp().call({"focus"}) == entry_;
  // The placeholder shows for an empty entry without the focus, and only if there is a text for
  // it. The early return below saves Tk a new layout when nothing changes.
  bool want = empty && !focused && !opts_.placeholder_text.empty();
  if (want == placeholder_visible()) return;
  if (want) {
    // The label is a sibling of the entry, made after it and so above it in the stacking order. It
    // is placed relative to the entry: at its left edge, centred in its height.
    interp().call({"place", placeholder_, "-in", entry_, "-x", 0, "-rely", 0.5, "-anchor", "w"});
  } else {
    interp().call({"place", "forget", placeholder_});
  }
}

void CTkEntry::draw() {
  std::string bg = master()->background();
  std::string fg = resolve_fg(opts_.fg_color);
  std::string text = opts_.text_color.current();
  interp().call({path(), "configure", "-background", bg});
  interp().call({canvas_, "configure", "-background", bg});
  // Tk has separate background options for the disabled and read-only states; all are set to the
  // fill so that the entry does not stand out from the drawn shape in those states.
  interp().call({entry_, "configure", "-background", fg, "-foreground", text, "-insertbackground", text,
                 "-disabledbackground", fg, "-readonlybackground", fg});
  interp().call({placeholder_, "configure", "-background", fg, "-foreground",
                 theme_color("CTkEntry", "placeholder_text_color").current()});
  auto [w, h] = canvas_size(interp(), canvas_);
  int r = scaled(opts_.corner_radius.value_or(theme_int("CTkEntry", "corner_radius", 6)));
  int bw = scaled(opts_.border_width.value_or(theme_int("CTkEntry", "border_width", 2)));
  int m = scaled(kFocusMargin);
  draw_focus_ring(canvas_, w, h, r, bg);
  context().draw_rounded(canvas_, m, m, w - 2 * m, h - 2 * m, r, bw, fg, opts_.border_color.current(), bg);
  // Called on each draw, so the placeholder also appears the first time, before any focus event or
  // write to the variable.
  update_placeholder();
}

// ---------------------------------------------------------------- combo box

std::shared_ptr<CTkComboBox> CTkComboBox::create(Widget& master, const ComboBoxOpts& opts) {
  std::shared_ptr<CTkComboBox> w(new CTkComboBox(master, opts));
  w->register_self(w);
  w->build();
  return w;
}

CTkComboBox::CTkComboBox(Widget& master, const ComboBoxOpts& opts) : Widget(&master, "combobox"), opts_(opts) {}

void CTkComboBox::build() {
  std::string bg = master()->background();
  // As for the button, the canvas is larger than the box by a focus band on each side. Here the
  // outer frame takes the keyboard focus, and the canvas and label do not.
  int m = scaled(kFocusMargin);
  interp().call({"frame", path(), "-highlightthickness", 0, "-bd", 0, "-background", bg, "-takefocus", 1});
  canvas_ = path() + ".canvas";
  label_ = path() + ".label";
  menu_ = path() + ".menu";
  interp().call({"canvas", canvas_, "-highlightthickness", 0, "-bd", 0, "-background", bg, "-width",
                 scaled(opts_.width) + 2 * m, "-height", scaled(opts_.height) + 2 * m, "-takefocus", 0, "-cursor",
                 "hand2"});
  interp().call({"grid", canvas_, "-row", 0, "-column", 0, "-sticky", "nsew"});
  created();
  // A variable from the caller keeps its value. The widget's own variable starts with the first
  // entry of the list, or empty when the list is empty.
  var_ = opts_.variable ? opts_.variable : StringVar(*this, opts_.values.empty() ? "" : opts_.values.front());
  std::string font = context().font(opts_.font);
  interp().call(
      {"label",   label_, "-bd",   0,    "-highlightthickness", 0,           "-padx",      0, "-pady",   0,
       "-anchor", "w",    "-font", font, "-textvariable",       var_.name(), "-takefocus", 0, "-cursor", "hand2"});
  // The right padding is as wide as the box is high, which leaves a square for the arrow that
  // draw() puts there. At scale 1 with border 2 and height 28 the text has 8 pixels on its left
  // and 28 on its right, each plus the focus band.
  int bw = scaled(theme_int("CTkComboBox", "border_width", 2));
  interp().call(
      {"grid", label_, "-row", 0, "-column", 0, "-sticky", "w", "-padx",
       tk::Arg(tk::Obj::list({tk::Obj::integer(bw + scaled(6) + m), tk::Obj::integer(scaled(opts_.height) + m)}))});
  interp().call({"grid", "rowconfigure", path(), 0, "-weight", 1});
  interp().call({"grid", "columnconfigure", path(), 0, "-weight", 1});
  interp().call({"menu", menu_, "-tearoff", 0, "-bd", 0, "-relief", "flat", "-activeborderwidth", 0, "-font", font});
  std::weak_ptr<CTkComboBox> self = weak_of(this);
  // The menu has no tear-off entry and gets one item per value in order, so an item's index equals
  // the value's position. open_dropdown() relies on that. Each command holds its own copy of the
  // value.
  for (const auto& v : opts_.values) {
    std::string cmd = register_command([self, v](const tk::CommandArgs&) -> std::string {
      if (auto s = self.lock(); s && s->alive()) s->choose(v);
      return {};
    });
    interp().call({menu_, "add", "command", "-label", v, "-command", cmd});
  }
  std::string open = register_command([self](const tk::CommandArgs&) -> std::string {
    if (auto s = self.lock(); s && s->alive()) s->open_dropdown();
    return {};
  });
  interp().call({"bind", canvas_, "<Button-1>", open});
  interp().call({"bind", label_, "<Button-1>", open});
  bind_paths_ = {canvas_, label_};
  // The keyboard opens the list; its arrows, Return and Escape are the menu's own.
  auto key_open = [self](const Event&) -> std::string {
    if (auto s = self.lock(); s && s->alive()) s->open_dropdown(true);
    return "break";
  };
  // These keys are bound on the focus, and key_open returns "break", so a dialog's own handler for
  // Return does not see them.
  for (const char* key : {"<Return>", "<KP_Enter>", "<space>", "<Down>", "<Alt-Down>"}) bind_focus(key, key_open);
  redraw_on_configure(this, canvas_);
  track_focus();
  draw();
}

std::string CTkComboBox::get() const { return var_.get(); }
// Writes the variable without running the command; only choose(), which the menu items call, does
// that. The value is not checked against the list.
void CTkComboBox::set(std::string_view value) { var_.set(value); }

void CTkComboBox::choose(const std::string& value) {
  // The variable is written first, so a command that calls get() already sees the new value. As in
  // CTkButton::invoke(), the widget and a copy of the function are held during the call.
  var_.set(value);
  if (opts_.command) {
    auto keep = shared_from_this();
    auto fn = opts_.command;
    fn(value);
  }
}

void CTkComboBox::open_dropdown(bool from_keys) {
  // The list opens at the lower left corner of the drawn box, not of the window, so the focus band
  // is taken off. A window at y 100 with height 34 and a band of 3 opens the list at 131.
  int m = scaled(kFocusMargin);
  int x = winfo_rootx() + m;
  int y = winfo_rooty() + winfo_height() - m;
  interp().call({"tk_popup", menu_, x, y});
  if (!from_keys) return;
  const auto& v = opts_.values;
  // Marks the current value so that the arrow keys start from it. A value that is not in the list
  // marks nothing, and of equal values the first is taken. The test for "viewable" skips a menu
  // that is not, or no longer, on the screen.
  auto it = std::find(v.begin(), v.end(), var_.get());
  if (it != v.end() && interp().call_bool({"winfo", "viewable", menu_})) {
    interp().call({menu_, "activate", static_cast<int>(it - v.begin())});
  }
}

void CTkComboBox::draw() {
  std::string bg = master()->background();
  // The combo box stores no colours: box, arrow and drop-down menu all read the theme here, so one
  // redraw brings them all up to date.
  std::string fg = theme_color("CTkComboBox", "fg_color").current();
  std::string border = theme_color("CTkComboBox", "border_color").current();
  std::string button = theme_color("CTkComboBox", "button_color").current();
  std::string text = theme_color("CTkComboBox", "text_color").current();
  interp().call({path(), "configure", "-background", bg});
  interp().call({canvas_, "configure", "-background", bg});
  interp().call({label_, "configure", "-background", fg, "-foreground", text});
  interp().call({menu_, "configure", "-background", theme_color("DropdownMenu", "fg_color").current(), "-foreground",
                 theme_color("DropdownMenu", "text_color").current(), "-activebackground",
                 theme_color("DropdownMenu", "hover_color").current(), "-activeforeground",
                 theme_color("DropdownMenu", "text_color").current()});
  auto [cw, ch] = canvas_size(interp(), canvas_);
  int r = scaled(theme_int("CTkComboBox", "corner_radius", 6));
  int bw = scaled(theme_int("CTkComboBox", "border_width", 2));
  int m = scaled(kFocusMargin);
  draw_focus_ring(canvas_, cw, ch, r, bg);
  int w = cw - 2 * m;
  int h = ch - 2 * m;
  context().draw_rounded(canvas_, m, m, w, h, r, bw, fg, border, bg);
  // The arrow at the right, in the button colour.
  interp().call({canvas_, "delete", "arrow"});
  // The arrow is centred in the square at the right end of the box. With w 140, h 28 and m 3: cx =
  // 3 + 140 - 14 = 129, cy = 17 and s = 4, so the line runs from (125, 15) to (129, 19) to (133,
  // 15). The floor of 3 keeps it readable in a low box.
  double cx = m + w - h / 2.0;
  double cy = m + h / 2.0;
  double s = std::max(3.0, h / 7.0);
  // New canvas items go on top, so the arrow is drawn after the box. It carries its own tag, by
  // which the next draw removes it; otherwise one arrow would pile up per redraw.
  interp().call({canvas_, "create", "line", cx - s, cy - s / 2, cx, cy + s / 2, cx + s, cy - s / 2, "-fill", button,
                 "-width", std::max(2, scaled(2)), "-capstyle", "round", "-joinstyle", "round", "-tags", "arrow"});
}

// ---------------------------------------------------------------- scroll bar

std::shared_ptr<CTkScrollbar> CTkScrollbar::create(Widget& master, std::function<void(double)> moveto, Color fg) {
  std::shared_ptr<CTkScrollbar> w(new CTkScrollbar(master, std::move(moveto), std::move(fg)));
  w->register_self(w);
  w->build();
  return w;
}

// The bar knows nothing of what it scrolls. It reports a wanted position through `moveto` and
// learns the actual one through set().
CTkScrollbar::CTkScrollbar(Widget& master, std::function<void(double)> moveto, Color fg)
    : Widget(&master, "scrollbar"), moveto_(std::move(moveto)), fg_(std::move(fg)) {}

void CTkScrollbar::build() {
  // The scroll bar is a bare canvas with no frame around it, so the widget's path and the canvas
  // are the same window.
  canvas_ = path();
  interp().call({"canvas", canvas_, "-highlightthickness", 0, "-bd", 0, "-width", scaled(16), "-height", scaled(40),
                 "-background", resolve_fg(fg_), "-takefocus", 0});
  created();
  std::weak_ptr<CTkScrollbar> self = weak_of(this);
  // Tk appends the first and last visible fractions to a -yscrollcommand, and this command hands
  // them to set(). Fewer than two arguments are ignored.
  set_cmd_ = register_command([self](const tk::CommandArgs& a) -> std::string {
    if (a.size() < 2) return {};
    if (auto s = self.lock(); s && s->alive()) s->set(std::atof(a[0].c_str()), std::atof(a[1].c_str()));
    return {};
  });
  bind("<Button-1>", [self](const Event& e) -> std::string {
    auto s = self.lock();
    if (!s) return {};
    int h = s->winfo_height();
    if (h <= 0) return {};
    double f = e.y / double(h);
    // drag_offset_ is the distance from the thumb's top to the pointer, as a fraction of the
    // height. With the thumb at 0.2 to 0.4, a press at 0.3 stores 0.1 and moves nothing. A press
    // at 0.7 also stores 0.1, half the thumb, and asks for 0.6, which centres the thumb on the
    // pointer.
    if (f >= s->first_ && f <= s->last_) {
      s->drag_offset_ = f - s->first_;
    } else {
      s->drag_offset_ = (s->last_ - s->first_) / 2;
      if (s->moveto_) s->moveto_(std::max(0.0, f - s->drag_offset_));
    }
    return {};
  });
  bind("<B1-Motion>", [self](const Event& e) -> std::string {
    auto s = self.lock();
    // A negative offset means that no drag is in progress; releasing the button sets it to -1.
    if (!s || s->drag_offset_ < 0) return {};
    int h = s->winfo_height();
    if (h <= 0) return {};
    // Taking the stored offset off keeps the point that was grabbed under the pointer. The
    // position is limited at the top here; Tk's yview limits it at the bottom.
    if (s->moveto_) s->moveto_(std::max(0.0, e.y / double(h) - s->drag_offset_));
    return {};
  });
  bind("<ButtonRelease-1>", [self](const Event&) -> std::string {
    if (auto s = self.lock()) s->drag_offset_ = -1;
    return {};
  });
  redraw_on_configure(this, canvas_);
}

void CTkScrollbar::set(double first, double last) {
  // first_ has to be set first, as it is the lower bound for last_. A reversed pair such as 0.5
  // and 0.3 becomes 0.5 and 0.5, not a thumb of negative length.
  first_ = std::clamp(first, 0.0, 1.0);
  last_ = std::clamp(last, first_, 1.0);
  draw();
}

void CTkScrollbar::draw() {
  std::string bg = resolve_fg(fg_);
  interp().call({canvas_, "configure", "-background", bg});
  auto [w, h] = canvas_size(interp(), canvas_);
  // With all of the content in view there is nothing to scroll, so the thumb is removed and only
  // the background stays.
  if (first_ <= 0 && last_ >= 1) {
    interp().call({canvas_, "delete", "shape"});
    return;
  }
  int spacing = scaled(4);
  int y0 = static_cast<int>(first_ * h);
  int y1 = static_cast<int>(last_ * h);
  // Long content would shrink the thumb until it could hardly be grabbed, so it gets a minimum
  // length. At height 200 and scale 1, a view from 0.5 to 0.52 gives 100 to 104, drawn as 100 to
  // 112.
  y1 = std::max(y1, y0 + scaled(12));
  std::string thumb = theme_color("CTkScrollbar", "button_color").current();
  int tw = std::max(2, w - spacing * 2);
  context().draw_rounded(canvas_, spacing, y0, tw, std::max(2, y1 - y0), 1000, 0, thumb, thumb, bg);
}

// ---------------------------------------------------------------- scrollable frame

std::shared_ptr<CTkScrollableFrame> CTkScrollableFrame::create(Widget& master, const FrameOpts& opts) {
  // The widget consists of two: an ordinary CTkFrame as the shell, which draws the shape, and this
  // object, the content frame inside it. shell_ has to be set before build(), which reads its path
  // and colour.
  auto shell = CTkFrame::create(master, opts);
  std::shared_ptr<CTkScrollableFrame> w(new CTkScrollableFrame(*shell, opts));
  w->shell_ = shell;
  w->register_self(w);
  w->build(opts);
  return w;
}

// The content's Tk path lies under the shell's ".view" canvas, so that canvas clips it when it
// scrolls. The canvas does not exist yet at this point; build() has to create it, under exactly
// this name, before the content frame.
CTkScrollableFrame::CTkScrollableFrame(Widget& shell, const FrameOpts&)
    : Widget(&shell, "content", shell.path() + ".view") {}

void CTkScrollableFrame::build(const FrameOpts& opts) {
  outer_ = shell_->path();
  canvas_ = shell_->path() + ".view";
  std::string fg = shell_->background();
  int r = scaled(opts.corner_radius.value_or(theme_int("CTkFrame", "corner_radius", 6)));
  // The scroll increment is what one unit in scroll() amounts to: 16 scaled pixels.
  interp().call({"canvas", canvas_, "-highlightthickness", 0, "-bd", 0, "-background", fg, "-width", 0, "-height", 0,
                 "-yscrollincrement", scaled(16), "-takefocus", 0});
  interp().call({"grid", canvas_, "-row", 0, "-column", 0, "-sticky", "nsew", "-padx",
                 tk::Arg(tk::Obj::list({tk::Obj::integer(r), tk::Obj::integer(0)})), "-pady", r});
  interp().call({"frame", path(), "-highlightthickness", 0, "-bd", 0, "-background", fg, "-takefocus", 0});
  // The content is a window item on the canvas, and scrolling moves the canvas's view over it. The
  // item's id is kept because the <Configure> command below sets its width.
  window_item_ = interp().call({canvas_, "create", "window", 0, 0, "-window", path(), "-anchor", "nw"});
  created();
  std::weak_ptr<CTkScrollableFrame> self = weak_of(this);
  bar_ = CTkScrollbar::create(*shell_, [self](double f) {
    if (auto s = self.lock(); s && s->alive()) s->yview_moveto(f);
  });
  interp().call({"grid", bar_->path(), "-row", 0, "-column", 1, "-sticky", "ns", "-padx",
                 tk::Arg(tk::Obj::list({tk::Obj::integer(0), tk::Obj::integer(scaled(3))})), "-pady", r});
  interp().call({"grid", "rowconfigure", outer_, 0, "-weight", 1});
  interp().call({"grid", "columnconfigure", outer_, 0, "-weight", 1});
  // Without this the grid would resize the shell to fit the canvas and bar; the shell keeps the
  // size from its options.
  interp().call({"grid", "propagate", outer_, 0});
  // This closes the loop between the two. Dragging the bar calls yview_moveto(), the canvas
  // scrolls and reports its new fractions to the bar's command, and the bar redraws from those, so
  // the thumb shows where the canvas really is.
  interp().call({canvas_, "configure", "-yscrollcommand", bar_->set_command_name()});
  std::string on_canvas = register_command([self](const tk::CommandArgs& a) -> std::string {
    auto s = self.lock();
    if (!s || !s->alive() || a.empty()) return {};
    // The content is made as wide as the canvas, so it fills the view from side to side. Its
    // height is left to its children and decides how far it scrolls.
    s->interp().call({s->canvas_, "itemconfigure", s->window_item_, "-width", std::atoi(a[0].c_str())});
    s->update_region();
    return {};
  });
  interp().call({"bind", canvas_, "<Configure>", on_canvas + " %w"});
  std::string on_content = register_command([self](const tk::CommandArgs&) -> std::string {
    if (auto s = self.lock(); s && s->alive()) s->update_region();
    return {};
  });
  // Children that are added, removed or resized change the content's height, and with it the
  // region.
  interp().call({"bind", path(), "<Configure>", on_content});
  context().add_scrollable(path());
}

void CTkScrollableFrame::update_region() {
  auto box = interp().call_list({canvas_, "bbox", "all"});
  // The bounding box is an empty list if the canvas has nothing to measure; the region is then
  // left as it was.
  if (box.size() == 4) {
    int h = static_cast<int>(interp().call_int({"winfo", "height", canvas_}));
    int content = std::atoi(box[3].c_str());
    // The region is at least as high as the canvas, so short content cannot be moved away from the
    // top. Content of 120 in a canvas of 300 gives a region of 300, content of 900 one of 900.
    interp().call({canvas_, "configure", "-scrollregion",
                   tk::Arg(tk::Obj::list({tk::Obj::integer(0), tk::Obj::integer(0), tk::Obj::integer(std::atoi(box[2].c_str())),
                                          tk::Obj::integer(std::max(content, h))}))});
  }
}

std::string CTkScrollableFrame::background() const { return shell_->background(); }

// Only the canvas and the content frame are coloured here; the shell is a widget of its own and
// draws the rounded shape itself.
void CTkScrollableFrame::draw() {
  std::string fg = shell_->background();
  interp().call({canvas_, "configure", "-background", fg});
  interp().call({path(), "configure", "-background", fg});
}

void CTkScrollableFrame::scroll(int units) {
  auto view = interp().call_list({canvas_, "yview"});
  // Does nothing when all the content is already in view. Otherwise positive units move the view
  // down, negative ones up.
  if (view.size() == 2 && std::atof(view[0].c_str()) <= 0 && std::atof(view[1].c_str()) >= 1) return;
  interp().call({canvas_, "yview", "scroll", units, "units"});
}

void CTkScrollableFrame::yview_moveto(double fraction) { interp().call({canvas_, "yview", "moveto", fraction}); }

void CTkScrollableFrame::show(const std::string& path) {
  // The content may have grown without its <Configure> having been handled yet; positions computed
  // from an old region would be off.
  update_region();
  auto region = interp().call_list({canvas_, "cget", "-scrollregion"});
  if (region.size() != 4) return;
  double total = std::atof(region[3].c_str());
  if (total <= 0) return;
  // The window's place in the content, and the part of it in view.
  int top = static_cast<int>(interp().call_int({"winfo", "rooty", path}) -
                             interp().call_int({"winfo", "rooty", this->path()}));
  // `top` and `bottom` are measured from the content frame's own origin. Both windows move
  // together when scrolled, so these figures do not depend on the current view, while view_top is
  // the content coordinate at the view's upper edge.
  int bottom = top + static_cast<int>(interp().call_int({"winfo", "height", path}));
  double view_top = interp().call_double({canvas_, "canvasy", 0});
  double view_h = static_cast<double>(interp().call_int({"winfo", "height", canvas_}));
  // A window already in full view is left alone, and one above the view is brought to its upper
  // edge.
  if (top < view_top) {
    yview_moveto(top / total);
  } else if (bottom > view_top + view_h) {
    // A window below the view is brought to the lower edge, but one higher than the view shows its
    // top. With a total of 1000 and a view of 200, a window from 500 to 540 gives min(500, 340) /
    // 1000 = 0.34; one from 500 to 800 gives min(500, 600) / 1000 = 0.5.
    yview_moveto(std::min(static_cast<double>(top), bottom - view_h) / total);
  }
}

// ---------------------------------------------------------------- text box

std::shared_ptr<CTkTextbox> CTkTextbox::create(Widget& master, const TextboxOpts& opts) {
  std::shared_ptr<CTkTextbox> w(new CTkTextbox(master, opts));
  w->register_self(w);
  w->build();
  return w;
}

CTkTextbox::CTkTextbox(Widget& master, const TextboxOpts& opts) : Widget(&master, "textbox"), opts_(opts) {
  opts_.fg_color = or_theme(opts.fg_color, "CTkTextbox", "fg_color");
}

void CTkTextbox::build() {
  std::string bg = master()->background();
  int r = scaled(theme_int("CTkTextbox", "corner_radius", 6));
  int m = scaled(kFocusMargin);
  interp().call({"frame", path(), "-highlightthickness", 0, "-bd", 0, "-background", bg, "-takefocus", 0});
  canvas_ = path() + ".canvas";
  text_ = path() + ".text";
  interp().call({"canvas", canvas_, "-highlightthickness", 0, "-bd", 0, "-background", bg, "-width",
                 scaled(opts_.width) + 2 * m, "-height", scaled(opts_.height) + 2 * m, "-takefocus", 0});
  // The canvas spans both columns, so the rounded shape lies behind the text and the scroll bar
  // alike.
  interp().call({"grid", canvas_, "-row", 0, "-column", 0, "-columnspan", 2, "-sticky", "nsew"});
  // Read-only too, it is a stop of the Tab order: its text can be selected
  // and copied from the keyboard.
  interp().call({"text",
                 text_,
                 "-bd",
                 0,
                 "-highlightthickness",
                 0,
                 "-relief",
                 "flat",
                 "-wrap",
                 opts_.wrap,
                 "-width",
                 1,
                 "-height",
                 1,
                 "-padx",
                 scaled(2),
                 "-pady",
                 scaled(2),
                 "-font",
                 context().font(opts_.font),
                 "-takefocus",
                 1});
  // Half the radius plus 2 is enough to keep the text's square corners inside the rounded shape,
  // with 3 as the minimum. At scale 1 and radius 6: max(3, 3 + 2) = 5, plus the focus band.
  int pad = std::max(scaled(3), r / 2 + scaled(2)) + m;
  interp().call({"grid", text_, "-row", 0, "-column", 0, "-sticky", "nsew", "-padx",
                 tk::Arg(tk::Obj::list({tk::Obj::integer(pad), tk::Obj::integer(0)})), "-pady", pad});
  created();
  std::weak_ptr<CTkTextbox> self = weak_of(this);
  // The bar is given the text box's own fill colour, so that its background blends into the shape.
  bar_ = CTkScrollbar::create(
      *this,
      [self](double f) {
        if (auto s = self.lock(); s && s->alive()) s->interp().call({s->text_, "yview", "moveto", f});
      },
      opts_.fg_color);
  interp().call({"grid", bar_->path(), "-row", 0, "-column", 1, "-sticky", "ns", "-padx",
                 tk::Arg(tk::Obj::list({tk::Obj::integer(0), tk::Obj::integer(scaled(3) + m)})), "-pady", pad});
  // The same loop as in the scrollable frame: the bar moves the text, and the text reports its
  // view back to the bar.
  interp().call({text_, "configure", "-yscrollcommand", bar_->set_command_name()});
  interp().call({"grid", "rowconfigure", path(), 0, "-weight", 1});
  interp().call({"grid", "columnconfigure", path(), 0, "-weight", 1});
  bind_paths_ = {canvas_, text_};
  // Tk's text class swallows Shift-Tab (it keeps Tab from inserting a tab
  // there); here it goes back in the Tab order, as everywhere else.
  bind_focus("<Shift-Tab>", [self](const Event&) -> std::string {
    auto s = self.lock();
    if (!s || !s->alive()) return {};
    // tk_focusPrev finds the window before this one in the Tab order and tk::TabToWindow moves the
    // focus there. "break" then keeps the text class's own binding from running.
    s->interp().call({"tk::TabToWindow", s->interp().call({"tk_focusPrev", s->text_})});
    return "break";
  });
  redraw_on_configure(this, canvas_);
  configure_state(opts_.enabled ? "normal" : "disabled");
  track_focus();
  draw();
}

// Tk ignores inserts and deletes while the text is disabled, so a read-only box must be set to
// "normal" with configure_state() around a change; state() gives the value to put back. Without
// tags, the new text takes those that the characters on both sides of it share.
void CTkTextbox::insert(const std::string& index, std::string_view text, const std::vector<std::string>& tags) {
  if (tags.empty()) {
    interp().call({text_, "insert", index, text});
  } else {
    interp().call({text_, "insert", index, text, tags});
  }
}

void CTkTextbox::delete_text(const std::string& first, const std::string& last) {
  // An empty `last` deletes the single character at `first`.
  if (last.empty()) {
    interp().call({text_, "delete", first});
  } else {
    interp().call({text_, "delete", first, last});
  }
}

// Tk's text ends with a newline of its own, so a range up to "end" includes one more newline than
// was inserted; "end-1c" leaves it out.
std::string CTkTextbox::get(const std::string& first, const std::string& last) const {
  return interp().call({text_, "get", first, last});
}

void CTkTextbox::see(const std::string& index) { interp().call({text_, "see", index}); }
void CTkTextbox::configure_state(const std::string& state) { interp().call({text_, "configure", "-state", state}); }
std::string CTkTextbox::state() const { return interp().call({text_, "cget", "-state"}); }

void CTkTextbox::tag_config(const std::string& tag, const std::vector<std::pair<std::string, std::string>>& options) {
  tk::Args a{text_, "tag", "configure", tag};
  for (const auto& [k, v] : options) {
    a.emplace_back(k);
    a.emplace_back(v);
  }
  interp().call(a);
}

std::vector<std::string> CTkTextbox::tag_names() const { return interp().call_list({text_, "tag", "names"}); }

void CTkTextbox::draw() {
  std::string bg = master()->background();
  std::string fg = resolve_fg(opts_.fg_color);
  std::string text = theme_color("CTkTextbox", "text_color").current();
  interp().call({path(), "configure", "-background", bg});
  interp().call({canvas_, "configure", "-background", bg});
  // The insertion cursor takes the text's colour, or it could vanish against a dark fill.
  interp().call({text_, "configure", "-background", fg, "-foreground", text, "-insertbackground", text});
  auto [w, h] = canvas_size(interp(), canvas_);
  int r = scaled(theme_int("CTkTextbox", "corner_radius", 6));
  int bw = scaled(theme_int("CTkTextbox", "border_width", 0));
  int m = scaled(kFocusMargin);
  draw_focus_ring(canvas_, w, h, r, bg);
  context().draw_rounded(canvas_, m, m, w - 2 * m, h - 2 * m, r, bw, fg,
                         theme_color("CTkTextbox", "border_color").current(), bg);
}

// ---------------------------------------------------------------- tab view

std::shared_ptr<CTkTabview> CTkTabview::create(Widget& master, const TabviewOpts& opts) {
  std::shared_ptr<CTkTabview> w(new CTkTabview(master, opts));
  w->register_self(w);
  w->build();
  return w;
}

CTkTabview::CTkTabview(Widget& master, const TabviewOpts& opts) : Widget(&master, "tabview"), opts_(opts) {}

namespace {
// In unscaled units. The strip of segments lies half above the main frame and half over its upper
// edge, and build(), add() and set() all derive their measures from this one value.
constexpr int kSegmentHeight = 30;

// The text colour of a segment (a theme may give one colour for both).
Color segment_text_color(bool selected) {
  Color c = theme_color("CTkSegmentedButton", selected ? "text_color" : "unselected_text_color");
  return c.empty() ? theme_color("CTkSegmentedButton", "text_color") : c;
}

// A page: a child of the tab view itself (after its segments in the Tab
// order) that draws as a frame on the main frame, where it is gridded.
class TabPage : public CTkFrame {
 public:
  // CTkFrame::create() has no way to pass another Tk parent, so a page repeats its three steps
  // with a constructor that does.
  static std::shared_ptr<TabPage> create(CTkFrame& main, Widget& tabview, const FrameOpts& opts) {
    std::shared_ptr<TabPage> w(new TabPage(main, opts, tabview.path()));
    w->register_self(w);
    w->build();
    return w;
  }

 private:
  TabPage(CTkFrame& main, const FrameOpts& opts, const std::string& tk_parent)
      : CTkFrame(main, opts, "page", tk_parent) {}
};
}  // namespace

void CTkTabview::build() {
  std::string bg = master()->background();
  interp().call({"frame", path(), "-width", scaled(opts_.width), "-height", scaled(opts_.height),
                 "-highlightthickness", 0, "-bd", 0, "-background", bg});
  // The tab view keeps the size from its options, whatever its pages ask for.
  interp().call({"grid", "propagate", path(), 0});
  created();
  FrameOpts mo;
  mo.width = 0;
  mo.height = 0;
  // The main frame is created before the strip, so the strip lies above it where they overlap.
  main_ = CTkFrame::create(*this, mo);
  main_->grid({1, 0, 1, 1, "nsew", Pad(0), Pad(0)});
  FrameOpts bo;
  bo.width = 0;
  bo.height = 0;
  bo.fg_color = theme_color("CTkSegmentedButton", "fg_color");
  bo.corner_radius = theme_int("CTkSegmentedButton", "corner_radius", 6);
  bo.border_width = 0;
  bar_ = CTkFrame::create(*this, bo);
  // The strip starts in row 0 and spans both rows, while the main frame has row 1 to itself. Row 0
  // is only half a segment high, so the lower half of the strip reaches over the main frame.
  bar_->grid({0, 0, 2, 1, "n", Pad(0), Pad(0)});
  grid_rowconfigure(0, 0, kSegmentHeight / 2);
  grid_rowconfigure(1, 1);
  grid_columnconfigure(0, 1);
  main_->grid_rowconfigure(0, 1);
  main_->grid_columnconfigure(0, 1);
}

std::shared_ptr<CTkFrame> CTkTabview::add(const std::string& name) {
  for (const auto& [n, f] : pages_) {
    // Names are the key to pages and segments alike, so a duplicate is refused before any widget
    // is made.
    if (n == name) throw ValueError("CTkTabview already has tab named '" + name + "'");
  }
  FrameOpts po;
  po.width = 0;
  po.height = 0;
  // Giving the colour explicitly keeps the page level with the main frame; a frame without one
  // would take the theme's top colour there.
  po.fg_color = main_->fg_color();
  po.corner_radius = 0;
  po.border_width = 0;
  auto page = TabPage::create(*main_, *this, po);
  // The page has to be on the list before set() runs below, because set() looks it up by name.
  pages_.emplace_back(name, page);
  ButtonOpts so;
  so.text = name;
  so.width = 0;
  so.height = kSegmentHeight - 6;
  so.fg_color = theme_color("CTkSegmentedButton", "unselected_color");
  so.hover_color = theme_color("CTkSegmentedButton", "unselected_hover_color");
  so.text_color = segment_text_color(false);
  so.corner_radius = theme_int("CTkSegmentedButton", "corner_radius", 6);
  so.border_width = 0;
  std::weak_ptr<CTkTabview> self = weak_of(this);
  // The tab view owns the segment and the segment owns this command, so a shared pointer here
  // would form a cycle that keeps them all alive.
  so.command = [self, name] {
    if (auto s = self.lock(); s && s->alive()) s->set(name);
  };
  auto seg = CTkButton::create(*bar_, so);
  // The segments' focus margins keep them apart and off the strip's edge.
  seg->pack({"left", "", false, "", Pad(0), Pad(0)});
  segments_[name] = seg;
  // The first tab is shown at once, which also runs before_show for it. Later pages stay out of
  // the layout until set() selects them.
  if (current_.empty()) set(name);
  return page;
}

std::shared_ptr<CTkFrame> CTkTabview::tab(const std::string& name) const {
  for (const auto& [n, f] : pages_) {
    if (n == name) return f;
  }
  throw ValueError("CTkTabview has no tab named '" + name + "'");
}

void CTkTabview::set(const std::string& name) {
  // An unknown name throws here, before anything has changed. before_show then runs while the old
  // page is still visible and current_ still names it.
  auto page = tab(name);
  if (opts_.before_show) opts_.before_show(name);
  // The keyboard's focus in the page that goes is given to the new tab's
  // button: keys would otherwise go to a widget nobody sees.
  bool focus_hidden = false;
  if (!current_.empty() && current_ != name) {
    auto old = tab(current_);
    // Tests whether the focused window lies inside the old page. The added dot matters: without
    // it, a page ".t.page1" would also match ".t.page10.entry".
    focus_hidden = interp().call({"focus"}).rfind(old->outer_path() + ".", 0) == 0;
    old->grid_forget();
  }
  current_ = name;
  int r = theme_int("CTkFrame", "corner_radius", 6);
  // The page is laid out in the main frame although its Tk parent is the tab view. Its top padding
  // of 15 + 4 = 19 clears the half of the strip that overlaps the main frame; the theme's corner
  // radius is used on the other sides.
  interp().call({"grid", page->outer_path(), "-in", main_->path(), "-row", 0, "-column", 0, "-sticky", "nsew", "-padx",
                 pad_arg(Pad(r)), "-pady", pad_arg(Pad(kSegmentHeight / 2 + 4, r))});
  for (const auto& [n, seg] : segments_) {
    bool on = n == name;
    seg->set_text_color(segment_text_color(on));
    seg->set_colors(theme_color("CTkSegmentedButton", on ? "selected_color" : "unselected_color"),
                    theme_color("CTkSegmentedButton", on ? "selected_hover_color" : "unselected_hover_color"));
  }
  draw();
  // This comes last, when the new tab is in place. The segment exists even when add() calls set()
  // for a new tab, because add() stores it first.
  if (focus_hidden) segments_.at(name)->focus_set();
}

std::string CTkTabview::step(int delta) {
  if (pages_.empty()) return {};
  auto n = static_cast<int>(pages_.size());
  int at = 0;
  for (int i = 0; i < n; ++i) {
    if (pages_[static_cast<std::size_t>(i)].first == current_) at = i;
  }
  // The remainder is made positive before it is used, as it takes the sign of the left side in
  // C++. With three tabs and the first one current, a step of -1 gives (-1 % 3 + 3) % 3 = 2, the
  // last tab.
  int next = ((at + delta) % n + n) % n;
  std::string name = pages_[static_cast<std::size_t>(next)].first;
  set(name);
  return name;
}

std::vector<std::string> CTkTabview::names() const {
  std::vector<std::string> out;
  for (const auto& [n, f] : pages_) out.push_back(n);
  return out;
}

// Returns null for an unknown name, where tab() throws.
std::shared_ptr<CTkButton> CTkTabview::segment(const std::string& name) const {
  auto it = segments_.find(name);
  return it == segments_.end() ? nullptr : it->second;
}

// The tab view has no colour of its own: whatever asks for its background gets that of its master.
std::string CTkTabview::background() const { return master()->background(); }

void CTkTabview::draw() {
  interp().call({path(), "configure", "-background", background()});
}

// ---------------------------------------------------------------- progress bar

std::shared_ptr<CTkProgressBar> CTkProgressBar::create(Widget& master, const ProgressBarOpts& opts) {
  std::shared_ptr<CTkProgressBar> w(new CTkProgressBar(master, opts));
  w->register_self(w);
  w->build();
  return w;
}

CTkProgressBar::CTkProgressBar(Widget& master, const ProgressBarOpts& opts)
    : Widget(&master, "progressbar"), opts_(opts) {
  // In any mode but "indeterminate" the bar stands at one half until set() is called.
  value_ = opts.mode == "indeterminate" ? 0 : 0.5;
}

void CTkProgressBar::build() {
  std::string bg = master()->background();
  interp().call({"frame", path(), "-highlightthickness", 0, "-bd", 0, "-background", bg});
  canvas_ = path() + ".canvas";
  interp().call({"canvas", canvas_, "-highlightthickness", 0, "-bd", 0, "-background", bg, "-width",
                 scaled(opts_.width), "-height", scaled(opts_.height)});
  interp().call({"grid", canvas_, "-row", 0, "-column", 0, "-sticky", "nsew"});
  interp().call({"grid", "rowconfigure", path(), 0, "-weight", 1});
  interp().call({"grid", "columnconfigure", path(), 0, "-weight", 1});
  created();
  redraw_on_configure(this, canvas_);
  draw();
}

void CTkProgressBar::start() {
  // A second start() would set up a second chain of timers and double the speed.
  if (running_) return;
  running_ = true;
  std::weak_ptr<CTkProgressBar> self = weak_of(this);
  timer_ = after(20, [self] {
    if (auto s = self.lock(); s && s->alive()) s->step();
  });
}

void CTkProgressBar::stop() {
  running_ = false;
  if (!timer_.empty()) {
    // The id is cleared before the cancel, so timer_ does not name a timer that is gone. phase_ is
    // kept: a later start() goes on from where the bar stopped.
    std::string id = std::exchange(timer_, std::string());
    after_cancel(id);
  }
}

void CTkProgressBar::set(double value) {
  value_ = std::clamp(value, 0.0, 1.0);
  draw();
}

void CTkProgressBar::step() {
  // This timer has just fired, so its id is dropped first; stop() then has nothing out of date to
  // cancel.
  timer_.clear();
  if (!running_) return;
  // One sweep there and back is 2 pi in phase_, about 126 steps of 0.05. At 20 ms each that takes
  // about 2.5 seconds, plus the time spent drawing.
  phase_ += 0.05;
  draw();
  std::weak_ptr<CTkProgressBar> self = weak_of(this);
  // Each step sets up the next one only after drawing, so slow drawing delays the animation and
  // does not pile up timers.
  timer_ = after(20, [self] {
    if (auto s = self.lock(); s && s->alive()) s->step();
  });
}

void CTkProgressBar::draw() {
  std::string bg = master()->background();
  std::string fg = theme_color("CTkProgressBar", "fg_color").current();
  std::string bar = theme_color("CTkProgressBar", "progress_color").current();
  interp().call({path(), "configure", "-background", bg});
  interp().call({canvas_, "configure", "-background", bg});
  auto [w, h] = canvas_size(interp(), canvas_);
  int r = scaled(theme_int("CTkProgressBar", "corner_radius", 1000));
  context().draw_rounded(canvas_, 0, 0, w, h, r, 0, fg, fg, bg);
  double a = 0;
  double b = value_;
  if (opts_.mode == "indeterminate") {
    const double width = 0.4;
    // The sine moves p smoothly between 0 and 1, and the piece, 40% of the width, slides between
    // the two ends without leaving the track. At phase 0, p is 0.5, so the piece runs from 0.3 to
    // 0.7: 60 to 140 on a track 200 wide.
    double p = (std::sin(phase_) + 1) / 2;
    a = p * (1 - width);
    b = a + width;
  }
  int x0 = static_cast<int>(a * w);
  int x1 = static_cast<int>(b * w);
  // A piece under 2 pixels is not drawn, and the one from an earlier draw is removed: a value of
  // 0.005 on 200 pixels leaves the track empty. The separate "bar" tag lets the piece go while the
  // track stays.
  if (x1 - x0 >= 2) {
    context().draw_rounded(canvas_, x0, 0, x1 - x0, h, r, 0, bar, bar, fg, "bar");
  } else {
    interp().call({canvas_, "delete", "bar"});
  }
}

}  // namespace ctk
