// Images, text variables, the input dialog, tooltips and the title menu.

#include <algorithm>
#include <array>
#include <cmath>
#include <fstream>

#include "ctk/ctk.h"
#include "ctk/internal.h"
#include "secure/secure.h"

namespace ctk {

// ---------------------------------------------------------------- images

namespace {

// Width and height from a PNG file's header.
std::pair<int, int> png_size(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // The error_code overload keeps exists() from throwing, so a missing file gives FileNotFound
    // and one that exists but can't be opened gives ImageFormatError.
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) {
      throw FileNotFound("no such image file '" + path.string() + "'");
    }
    throw ImageFormatError("cannot open image file '" + path.string() + "'");
  }
  // 24 bytes reach just far enough: 8 of signature, 4 of chunk length, 4 of chunk type, then width
  // at offset 16 and height at 20.
  unsigned char h[24] = {};
  in.read(reinterpret_cast<char*>(h), sizeof h);
  static const unsigned char sig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (in.gcount() != static_cast<std::streamsize>(sizeof h) || !std::equal(sig, sig + 8, h) ||
      std::string(reinterpret_cast<char*>(h + 12), 4) != "IHDR") {
    throw ImageFormatError("cannot identify image file '" + path.string() + "'");
  }
  // Each byte is widened before the shift; as a plain int, a top byte of 0x80 or more would
  // overflow when moved up 24 bits.
  auto be32 = [&](int o) {
    return (static_cast<std::uint32_t>(h[o]) << 24) | (static_cast<std::uint32_t>(h[o + 1]) << 16) |
           (static_cast<std::uint32_t>(h[o + 2]) << 8) | h[o + 3];
  };
  std::uint32_t w = be32(16);
  std::uint32_t ht = be32(20);
  // The upper bound also makes the casts to int below lossless.
  if (w == 0 || ht == 0 || w > 100000 || ht > 100000) {
    throw ImageFormatError("cannot identify image file '" + path.string() + "'");
  }
  return {static_cast<int>(w), static_cast<int>(ht)};
}

// One axis of resampling: for each output position, source indices and weights.
struct Taps {
  // at[o] lists the (source index, weight) pairs for output position o; the weights add up to 1,
  // so brightness is kept.
  std::vector<std::vector<std::pair<int, double>>> at;
};

// Both lengths must be positive; resample() returns early otherwise.
Taps taps(int src, int dst) {
  Taps t;
  t.at.resize(static_cast<std::size_t>(dst));
  // Source pixels per output pixel. For 3 to 2 it is 1.5: output 0 covers 0 to 1.5 and takes
  // pixels 0 and 1 with weights 2/3 and 1/3; output 1 takes pixels 1 and 2 with 1/3 and 2/3.
  double scale = double(src) / dst;
  for (int o = 0; o < dst; ++o) {
    auto& v = t.at[static_cast<std::size_t>(o)];
    if (scale >= 1) {
      // Shrinking: average the source pixels the output pixel covers.
      double a = o * scale;
      double b = a + scale;
      // The i < src test matters when rounding pushes b slightly past the end of the source.
      for (int i = static_cast<int>(std::floor(a)); i < static_cast<int>(std::ceil(b)) && i < src; ++i) {
        double w = std::min(b, i + 1.0) - std::max(a, double(i));
        if (w > 0) v.emplace_back(i, w / scale);
      }
    } else {
      // Growing: interpolate between the two nearest source pixels.
      double c = (o + 0.5) * scale - 0.5;
      // Pixel centres are matched, so c can fall outside the source. For 2 to 4, output 0 gives c
      // = -0.25, i0 = -1 and f = 0.75; output 1 gives c = 0.25 and weights 0.75 and 0.25.
      int i0 = static_cast<int>(std::floor(c));
      double f = c - i0;
      // Clamping repeats the edge pixel: when both indices land on it, their weights still add up
      // to 1.
      int a = std::clamp(i0, 0, src - 1);
      int b = std::clamp(i0 + 1, 0, src - 1);
      v.emplace_back(a, 1 - f);
      v.emplace_back(b, f);
    }
  }
  return t;
}

}  // namespace

// Resamples in two passes, across into `mid` and then down into `out`, so the cost per pixel
// follows the sum of the two tap counts, not their product.
tk::Interp::Pixels resample(const tk::Interp::Pixels& src, int width, int height) {
  tk::Interp::Pixels out;
  out.width = width;
  out.height = height;
  out.rgba.assign(static_cast<std::size_t>(width) * height * 4, 0);
  // An empty source yields a fully transparent image of the requested size.
  if (src.width <= 0 || src.height <= 0 || width <= 0 || height <= 0) return out;
  // Premultiplied alpha, so transparent pixels lend no colour to their neighbours.
  std::vector<double> pre(static_cast<std::size_t>(src.width) * src.height * 4);
  for (std::size_t i = 0; i < pre.size() / 4; ++i) {
    double a = src.rgba[i * 4 + 3] / 255.0;
    for (int c = 0; c < 3; ++c) pre[i * 4 + c] = src.rgba[i * 4 + c] * a;
    pre[i * 4 + 3] = src.rgba[i * 4 + 3];
  }
  Taps tx = taps(src.width, width);
  Taps ty = taps(src.height, height);
  // Output width by source height, kept in doubles so nothing is rounded between the passes.
  std::vector<double> mid(static_cast<std::size_t>(width) * src.height * 4, 0);
  for (int y = 0; y < src.height; ++y) {
    for (int x = 0; x < width; ++x) {
      double* d = &mid[(static_cast<std::size_t>(y) * width + x) * 4];
      for (const auto& [i, w] : tx.at[static_cast<std::size_t>(x)]) {
        const double* s = &pre[(static_cast<std::size_t>(y) * src.width + i) * 4];
        for (int c = 0; c < 4; ++c) d[c] += s[c] * w;
      }
    }
  }
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      double acc[4] = {0, 0, 0, 0};
      for (const auto& [j, w] : ty.at[static_cast<std::size_t>(y)]) {
        const double* s = &mid[(static_cast<std::size_t>(j) * width + x) * 4];
        for (int c = 0; c < 4; ++c) acc[c] += s[c] * w;
      }
      std::uint8_t* d = &out.rgba[(static_cast<std::size_t>(y) * width + x) * 4];
      // Alpha was not premultiplied, so it is used as it is; the clamp absorbs floating-point
      // drift.
      double a = std::clamp(acc[3], 0.0, 255.0);
      for (int c = 0; c < 3; ++c) {
        // Undoes the premultiplication. Opaque red averaged with a clear pixel gives red 127.5 and
        // alpha 127.5, and 127.5 / 0.5 is full red again. Zero alpha has no colour to recover and
        // would divide by zero.
        double v = a > 0 ? acc[c] / (a / 255.0) : 0;
        d[c] = static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L));
      }
      d[3] = static_cast<std::uint8_t>(std::lround(a));
    }
  }
  return out;
}

// Maps a key built by photo_for() to the name of a Tk photo already made for it.
struct Image::Cache {
  std::map<std::string, std::string> photos;
};

Image::Image(std::filesystem::path light, std::optional<std::filesystem::path> dark, std::pair<int, int> size)
    : light_(std::move(light)), dark_(std::move(dark)), size_(size), cache_(std::make_unique<Cache>()) {
  // Only the headers are read here, so a bad path or format fails at construction; the pixels are
  // decoded later, in photo_for().
  pixel_size_ = png_size(light_);
  if (dark_) {
    auto d = png_size(*dark_);
    if (d != pixel_size_) {
      throw ValueError("CTkImage: light_image and dark_image must have the same size");
    }
  }
  if (size_.first <= 0 || size_.second <= 0) throw ValueError("CTkImage: size must be positive");
}

// Defaulted here because destroying a unique_ptr to Cache needs the complete type.
Image::~Image() = default;

// Returns the name of a Tk photo at the current scaling and appearance, making it on first use. A
// non-empty tint recolours the image.
std::string Image::photo_for(Widget& w, const std::string& tint) {
  tk::Interp& in = w.interp();
  bool dark = dark_ && appearance() == Mode::Dark;
  // A size of 20 at scaling 1.25 becomes 25; the floor of 1 keeps a small scaling from rounding a
  // side down to nothing.
  int sw = std::max(1, static_cast<int>(std::lround(size_.first * widget_scaling())));
  int sh = std::max(1, static_cast<int>(std::lround(size_.second * widget_scaling())));
  // Everything that changes the result is in the key, the interpreter included, since a photo name
  // means something only in the interpreter that made it. Example: "1|l|25x25|" for an untinted
  // light image.
  std::string key = std::to_string(in.serial()) + "|" + (dark ? "d" : "l") + "|" + std::to_string(sw) + "x" +
                    std::to_string(sh) + "|" + tint;
  auto it = cache_->photos.find(key);
  if (it != cache_->photos.end()) return it->second;
  const auto& file = dark ? *dark_ : light_;
  // Tk decodes the file into a temporary photo, which is deleted whether or not reading its pixels
  // succeeds.
  std::string tmp = in.call({"image", "create", "photo", "-file", file.string()});
  tk::Interp::Pixels px;
  try {
    px = in.photo_get(tmp);
  } catch (...) {
    in.call({"image", "delete", tmp});
    throw;
  }
  in.call({"image", "delete", tmp});
  tk::Interp::Pixels out = resample(px, sw, sh);
  // The tint replaces the colour of every pixel and leaves alpha alone, so the image becomes a
  // one-colour silhouette with its soft edges intact.
  if (!tint.empty()) {
    std::array<int, 3> rgb = w.context().rgb(tint);
    for (std::size_t i = 0; i + 3 < out.rgba.size(); i += 4) {
      for (int c = 0; c < 3; ++c)
        out.rgba[i + static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(rgb[static_cast<std::size_t>(c)]);
    }
  }
  std::string photo = in.call({"image", "create", "photo", "-width", sw, "-height", sh});
  in.photo_put(photo, out);
  // Stored only after the pixels are in place, so a failed upload is not cached.
  cache_->photos[key] = photo;
  return photo;
}

// ---------------------------------------------------------------- variables

struct StringVar::State {
  tk::Interp* interp = nullptr;
  // Consulted before `interp` is used in the destructor, as the raw pointer does not keep the
  // interpreter alive.
  tk::Dispatcher life;
  std::string name;
  tk::Trace trace;
  std::vector<std::function<void()>> callbacks;
  ~State() {
    // The trace is dropped while its variable still exists, and before the callbacks it reaches
    // are destroyed.
    trace.reset();
    if (life.alive()) interp->unset_var(name);
  }
};

StringVar::StringVar(Widget& master, std::string_view value) : state_(std::make_shared<State>()) {
  // One counter serves all variables, so no two share a Tcl name; the leading :: puts them in the
  // global namespace.
  static std::uint64_t counter = 0;
  state_->interp = &master.interp();
  state_->life = master.interp().dispatcher();
  state_->name = "::ctk_var" + std::to_string(++counter);
  state_->interp->set_var(state_->name, value);
}

std::string StringVar::get() const {
  if (!state_) return {};
  // A variable that has been unset on the Tcl side reads as empty.
  return state_->interp->get_var(state_->name).value_or("");
}

void StringVar::set(std::string_view value) {
  if (state_) state_->interp->set_var(state_->name, value);
}

const std::string& StringVar::name() const {
  // Static, so the returned reference stays valid even without a state.
  static const std::string none;
  return state_ ? state_->name : none;
}

void StringVar::trace_write(std::function<void()> fn) {
  if (!state_) return;
  state_->callbacks.push_back(std::move(fn));
  // One Tcl trace serves all callbacks and is installed with the first of them.
  if (state_->callbacks.size() == 1) {
    // A raw pointer, because the state owns the trace: a shared_ptr captured here would form a
    // cycle and the state would never be freed.
    State* st = state_.get();
    state_->trace = state_->interp->trace_write(state_->name, [st] {
      // Runs over a copy, since a callback may call trace_write() and reallocate the vector. One
      // added that way first runs on the next write.
      auto cbs = st->callbacks;
      for (auto& cb : cbs) cb();
    });
  }
}

// ---------------------------------------------------------------- input dialog

std::shared_ptr<CTkInputDialog> CTkInputDialog::create(Widget& master, const InputDialogOpts& opts) {
  std::shared_ptr<CTkInputDialog> w(new CTkInputDialog(master));
  // Registration precedes both build steps because build() takes a weak reference to the dialog;
  // the toplevel must then exist before widgets are put in it.
  w->register_self(w);
  w->CTkToplevel::build();
  w->build(opts);
  return w;
}

std::shared_ptr<CTkInputDialog> CTkInputDialog::create(Widget& master, const std::string& title,
                                                       const std::string& text, const std::string& show) {
  InputDialogOpts opts;
  opts.title = title;
  opts.text = text;
  opts.show = show;
  return create(master, opts);
}

CTkInputDialog::CTkInputDialog(Widget& master) : CTkToplevel(master, ToplevelOpts{}) {}

void CTkInputDialog::build(const InputDialogOpts& opts) {
  title(opts.title);
  resizable(false, false);
  LabelOpts lo;
  lo.text = opts.text;
  lo.width = 300;
  lo.wraplength = 300;
  lo.justify = "left";
  auto label = CTkLabel::create(*this, lo);
  label->grid({0, 0, 1, 2, "ew", Pad(20), Pad(20)});
  EntryOpts eo;
  eo.width = 230;
  eo.show = opts.show;
  eo.validate_key = opts.validate_key;
  entry_ = CTkEntry::create(*this, eo);
  entry_->grid({1, 0, 1, 2, "ew", Pad(20), Pad(0, 20)});
  // The dialog holds its buttons, so their commands refer back weakly; a strong reference would
  // keep the dialog alive for good.
  std::weak_ptr<CTkInputDialog> self = weak_of(this);
  ButtonOpts ok;
  ok.text = opts.ok_text;
  ok.width = 100;
  ok.command = [self] {
    if (auto s = self.lock(); s && s->alive()) s->ok();
  };
  ok_ = CTkButton::create(*this, ok);
  ok_->grid({2, 0, 1, 1, "ew", Pad(20, 10), Pad(0, 20)});
  ButtonOpts cancel;
  cancel.text = opts.cancel_text;
  cancel.width = 100;
  cancel.command = [self] {
    if (auto s = self.lock(); s && s->alive()) s->cancel();
  };
  cancel_ = CTkButton::create(*this, cancel);
  cancel_->grid({2, 1, 1, 1, "ew", Pad(10, 20), Pad(0, 20)});
  grid_columnconfigure(0, 1);
  grid_columnconfigure(1, 1);
  // Closing the window through the window manager counts as cancelling.
  protocol("WM_DELETE_WINDOW", [self] {
    if (auto s = self.lock(); s && s->alive()) s->cancel();
  });
  bind("<Return>", [self](const Event&) -> std::string {
    if (auto s = self.lock(); s && s->alive()) s->ok();
    return "break";
  });
  bind("<Escape>", [self](const Event&) -> std::string {
    if (auto s = self.lock(); s && s->alive()) s->cancel();
    return "break";
  });
}

// Blocks until the dialog is destroyed. Returns nullopt when cancelled or closed, but an empty
// string when OK is pressed on an empty entry.
std::optional<std::string> CTkInputDialog::get_input() {
  // Keeps the object alive while events handled during the waits destroy the window.
  auto keep = shared_from_this();
  if (alive()) {
    if (auto* m = dynamic_cast<Window*>(master())) transient(*m);
    lift();
    try {
      // Tk refuses a grab on a window that is not yet viewable, so this wait must come first.
      wait_visibility();
      grab_set();
      entry_->focus_set();
    } catch (const tk::TclError&) {
      // Closed before it was shown: no input.
    }
    // Checked again because the user may have closed the dialog during the wait for visibility.
    if (alive()) wait_window(*this);
  }
  // The text may be a secret: the dialog keeps no copy of it.
  std::optional<std::string> out = result_;
  if (result_) {
    secure::wipe(*result_);
    result_.reset();
  }
  return out;
}

void CTkInputDialog::ok() {
  // Read before destroy(), which takes the entry down with the window.
  result_ = entry_->get();
  destroy();
}

void CTkInputDialog::cancel() {
  result_.reset();
  destroy();
}

// ---------------------------------------------------------------- tooltip

std::shared_ptr<ToolTip> ToolTip::attach(Widget& widget, const ToolTipOpts& opts) {
  std::shared_ptr<ToolTip> t(new ToolTip(widget, opts));
  widget.tooltip_ = t;
  // The bindings own the tooltip; they go with the widget.
  widget.bind(
      "<Enter>",
      [t](const Event& e) -> std::string {
        // The pointer position is captured on entry, so the tip appears there even if the pointer
        // moves during the delay.
        int x = e.x_root;
        int y = e.y_root;
        t->schedule([t, x, y] { t->show_at(x, y); });
        return {};
      },
      true);
  widget.bind(
      "<Leave>",
      [t](const Event&) -> std::string {
        t->hide();
        return {};
      },
      true);
  if (widget.focusable()) {
    // Keyboard users meet it too: shown while the widget has the focus.
    widget.bind_focus(
        "<FocusIn>",
        [t](const Event&) -> std::string {
          // Tk is asked who has the focus, so the event counts only if the widget's own focus
          // target holds it.
          auto w = t->widget_.lock();
          if (w && w->alive() && w->interp().call({"focus"}) == w->focus_path()) {
            t->schedule([t] { t->show_below(); });
          }
          return {};
        },
        true);
    widget.bind_focus(
        "<FocusOut>",
        [t](const Event&) -> std::string {
          t->hide();
          return {};
        },
        true);
  }
  return t;
}

// Held weakly because the widget's bindings own the tooltip. The widget must already be managed by
// a shared_ptr.
ToolTip::ToolTip(Widget& widget, const ToolTipOpts& opts) : widget_(widget.weak_from_this()), opts_(opts) {}

// message_fn takes precedence and is called at each showing, so the text can change between
// showings.
std::string ToolTip::message() const { return opts_.message_fn ? opts_.message_fn() : opts_.message; }

void ToolTip::schedule(std::function<void()> show) {
  auto w = widget_.lock();
  if (!w || !w->alive()) return;
  // Drops an earlier timer or open tip, so at most one is pending.
  hide();
  // `show` holds this tooltip; the timer is the widget's and goes with it.
  pending_ = w->after(opts_.delay_ms, [this, show = std::move(show)] {
    // Cleared first: show() reaches hide(), which would otherwise try to cancel the timer that is
    // now running.
    pending_.clear();
    show();
  });
}

void ToolTip::show_below() {
  // The offsets allow for the 10 that show_at() adds. A widget at (200, 100), 28 high, gives (190,
  // 120), so the tip lands at (200, 130): left edges aligned, 2 pixels below.
  auto w = widget_.lock();
  if (!w || !w->alive()) return;
  // Just under the shape, clear of the focus ring.
  show_at(w->winfo_rootx() - 10, w->winfo_rooty() + w->winfo_height() - 8);
}

void ToolTip::show_at(int x_root, int y_root) {
  hide();
  auto w = widget_.lock();
  if (!w || !w->alive()) return;
  tk::Interp& in = w->interp();
  // A child of the widget, so that it goes when the widget goes.
  window_ = in.new_path(w->path(), "tooltip");
  // Colours are resolved at each showing, so a change of appearance takes effect on the next tip.
  std::string fg = theme_color("DropdownMenu", "fg_color").current();
  std::string text = theme_color("DropdownMenu", "text_color").current();
  std::string border = theme_color("CTkFrame", "border_color").current();
  // The toplevel's background serves as the border: it shows through the margin left around the
  // label when that is packed.
  in.call({"toplevel", window_, "-background", border, "-bd", 0, "-highlightthickness", 0, "-takefocus", 0});
  in.call({"wm", "overrideredirect", window_, 1});
  in.call({"wm", "attributes", window_, "-topmost", 1});
  std::string label = window_ + ".label";
  in.call({"label", label, "-text", message(), "-background", fg, "-foreground", text, "-font",
           w->context().font(std::nullopt), "-justify", "left", "-padx", w->scaled(opts_.padding.a), "-pady",
           w->scaled(opts_.padding.b), "-bd", 0});
  in.call({"pack", label, "-padx", opts_.border_width, "-pady", opts_.border_width});
  // The offset keeps the tip from opening under the pointer, which would send the widget a Leave
  // and hide it at once.
  in.call({"wm", "geometry", window_, "+" + std::to_string(x_root + 10) + "+" + std::to_string(y_root + 10)});
}

void ToolTip::hide() {
  auto w = widget_.lock();
  // Without a live widget its timer and child window are gone too, so only the stored names are
  // cleared. Repeated calls are harmless.
  if (!w || !w->alive()) {
    pending_.clear();
    window_.clear();
    return;
  }
  if (!pending_.empty()) {
    // The timer may no longer exist; the aim is only that it doesn't fire, so the error is
    // dropped.
    try {
      w->after_cancel(pending_);
    } catch (const tk::TclError&) {
    }
    pending_.clear();
  }
  if (!window_.empty()) {
    try {
      w->interp().call({"destroy", window_});
    } catch (const tk::TclError&) {
    }
    window_.clear();
  }
}

bool ToolTip::visible() const {
  auto w = widget_.lock();
  if (!w || !w->alive() || window_.empty()) return false;
  // Tk is asked because the window can be destroyed without hide() being called, leaving a stale
  // name.
  return w->interp().call_bool({"winfo", "exists", window_});
}

// ---------------------------------------------------------------- title menu

TitleMenu::TitleMenu(Window& window) {
  FrameOpts fo;
  fo.width = 0;
  fo.height = 0;
  fo.fg_color = Color::transparent();
  fo.corner_radius = 0;
  fo.border_width = 0;
  strip_ = CTkFrame::create(window, fo);
  // Pack gives space in calling order, so this must run before other content is packed at the top
  // for the strip to sit above it.
  strip_->pack({"top", "x", false, "", Pad(0), Pad(0)});
}

std::shared_ptr<CTkButton> TitleMenu::add_cascade(const std::string& text, std::function<void()> postcommand) {
  ButtonOpts bo;
  bo.text = text;
  bo.width = 0;
  bo.height = 26;
  bo.corner_radius = 4;
  bo.border_width = 0;
  bo.fg_color = Color::transparent();
  bo.hover_color = theme_color("DropdownMenu", "hover_color");
  bo.text_color = theme_color("CTkLabel", "text_color");
  // The entry is an ordinary button: a click just runs postcommand, which has to open whatever
  // menu belongs to it.
  bo.command = std::move(postcommand);
  auto b = CTkButton::create(*strip_, bo);
  // Packed from the left, so entries appear in the order they are added.
  b->pack({"left", "", false, "", Pad(6, 0), Pad(2)});
  return b;
}

}  // namespace ctk
