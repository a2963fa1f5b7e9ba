// A rounded-widget toolkit drawn on Tk.
//
// Each widget is a Tk frame holding a canvas that draws its rounded shape
// (anti-aliased corners) behind an inner Tk widget (label, entry, text).
// Colours are (light, dark) pairs resolved at draw time from the JSON theme
// and the appearance mode; sizes and fonts follow the scaling factor.
//
// Widgets are made with T::create(master, options) and returned as shared
// pointers; the toolkit keeps each one alive until Tk destroys its window,
// so a caller may drop its pointer. Methods of a destroyed widget throw
// tk::TclError. Everything here runs on the thread of the root window.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tk/tk.h"

namespace ctk {

// ------------------------------------------------------------------ errors

// A picture file that does not exist.
class FileNotFound : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// A picture file that is not a readable PNG image.
class ImageFormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// A value the toolkit refuses (e.g. light and dark pictures of different sizes).
class ValueError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// ------------------------------------------------------------------ appearance, theme, scaling

enum class Mode { Light, Dark };

// "light", "dark" or "system" in any letter case; anything else changes
// nothing. "system" follows the desktop's colour-scheme setting (light when
// none is found). Live widgets are redrawn.
void set_appearance_mode(std::string_view mode);
// "Light" or "Dark".
std::string get_appearance_mode();
Mode appearance();
// What "system" resolves to on this desktop.
Mode system_appearance();

// Reads a colour theme in the toolkit's JSON form. Throws std::runtime_error
// for a missing or invalid file; the theme in force stays then.
void set_default_color_theme(const std::filesystem::path& path);

// A colour for both modes, a (light, dark) pair, or "transparent".
class Color {
 public:
  Color() = default;
  Color(const char* c) : Color(std::string(c)) {}
  Color(std::string c);
  Color(std::string light, std::string dark) : light_(std::move(light)), dark_(std::move(dark)) {}
  static Color transparent() { return Color("transparent"); }

  bool empty() const { return light_.empty() && dark_.empty() && !transparent_; }
  bool is_transparent() const { return transparent_; }
  const std::string& light() const { return light_; }
  const std::string& dark() const { return dark_; }
  const std::string& get(Mode m) const { return m == Mode::Dark ? dark_ : light_; }
  const std::string& current() const { return get(appearance()); }
  friend bool operator==(const Color&, const Color&) = default;

 private:
  std::string light_;
  std::string dark_;
  bool transparent_ = false;
};

// Theme values of one widget kind ("CTkButton", ...).
Color theme_color(std::string_view kind, std::string_view key);
int theme_int(std::string_view kind, std::string_view key, int fallback = 0);
// The ring drawn around the widget with the keyboard focus ("CTk"
// "focus_color" of the theme).
Color focus_color();

// Scaling of widget sizes and fonts, and of window geometry. Until the
// program sets a factor, each root window takes both from its display's
// DPI when it is made (dpi_scaling of the DPI its fonts are drawn at).
void set_widget_scaling(double factor);
void set_window_scaling(double factor);
double widget_scaling();
double window_scaling();
// Both at once: the hook the program's scale set-up calls.
void apply_scale_factor(double factor);
// The factor for fonts drawn at `dpi` dots per inch: dpi / 96 to the nearest
// quarter, from 1 to 4. Less than 96 dpi is mostly a screen that misstates
// its size (a television), and keeps the 96-dpi layout.
double dpi_scaling(double dpi);

// ------------------------------------------------------------------ fonts, images, variables

struct Font {
  std::string family;  // empty: the theme's family
  int size = 0;        // pixels before scaling; 0: the theme's size
  std::string weight;  // "normal" or "bold"; empty: the theme's weight
  std::string slant;   // "roman" or "italic"; empty: roman
};

class Widget;

// A picture with a light and an optional dark variant, shown at `size`
// logical pixels (scaled with the widget scaling) and resampled smoothly.
// The files' headers are read here; pixels are decoded on first use.
class Image {
 public:
  // Throws FileNotFound, ImageFormatError, or ValueError when the two
  // pictures differ in pixel size.
  Image(std::filesystem::path light, std::optional<std::filesystem::path> dark, std::pair<int, int> size);
  ~Image();
  Image(const Image&) = delete;
  Image& operator=(const Image&) = delete;

  std::pair<int, int> size() const { return size_; }
  std::pair<int, int> pixel_size() const { return pixel_size_; }
  bool has_dark() const { return dark_.has_value(); }
  const std::filesystem::path& light_path() const { return light_; }
  // The Tk photo showing this image in `w`'s interpreter for the current
  // mode; with a `tint` ("#rrggbb"), every pixel in that colour, keeping its
  // opacity (the icon of a disabled button).
  std::string photo_for(Widget& w, const std::string& tint = {});

 private:
  std::filesystem::path light_;
  std::optional<std::filesystem::path> dark_;
  std::pair<int, int> size_;
  std::pair<int, int> pixel_size_;
  struct Cache;
  std::unique_ptr<Cache> cache_;
};
using ImagePtr = std::shared_ptr<Image>;

// Resamples RGBA pixels (area averaging when shrinking, bilinear when growing).
tk::Interp::Pixels resample(const tk::Interp::Pixels& src, int width, int height);

// A Tcl text variable with write notification. Copies share one variable;
// it is unset when the last copy goes.
class StringVar {
 public:
  StringVar() = default;
  StringVar(Widget& master, std::string_view value = "");
  std::string get() const;
  void set(std::string_view value);
  const std::string& name() const;
  // Called after every write (also of an equal value).
  void trace_write(std::function<void()> fn);
  explicit operator bool() const { return static_cast<bool>(state_); }

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// ------------------------------------------------------------------ geometry

// One or two paddings (left/right or top/bottom), in logical pixels.
struct Pad {
  Pad() = default;
  Pad(int both) : a(both), b(both) {}
  Pad(int first, int second) : a(first), b(second) {}
  int a = 0;
  int b = 0;
};

struct PackOpts {
  std::string side;    // top, left, right, bottom
  std::string fill;    // none, x, y, both
  bool expand = false;
  std::string anchor;
  Pad padx;
  Pad pady;
};

struct GridOpts {
  int row = 0;
  int column = 0;
  int rowspan = 1;
  int columnspan = 1;
  std::string sticky;
  Pad padx;
  Pad pady;
};

struct Event {
  std::string widget;
  int x = 0;
  int y = 0;
  int x_root = 0;
  int y_root = 0;
  int width = 0;
  int height = 0;
  std::string keysym;
  std::string character;
};
// A binding handler; returning "break" stops the other bindings.
using Handler = std::function<std::string(const Event&)>;

// ------------------------------------------------------------------ widgets

class Context;
class ToolTip;

// Room kept around a focusable widget's shape for its focus ring (a ring
// of kFocusRingWidth, then a gap of the background), in logical pixels.
inline constexpr int kFocusRingWidth = 2;
inline constexpr int kFocusRingGap = 1;
inline constexpr int kFocusMargin = kFocusRingWidth + kFocusRingGap;

class Widget : public std::enable_shared_from_this<Widget> {
 public:
  virtual ~Widget();
  Widget(const Widget&) = delete;
  Widget& operator=(const Widget&) = delete;

  // The Tk path that children are created in.
  const std::string& path() const { return path_; }
  // The Tk path that geometry managers place (differs for scrollable frames).
  virtual const std::string& outer_path() const { return path_; }
  Widget* master() const { return master_; }
  Context& context() const { return *ctx_; }
  tk::Interp& interp() const;
  bool alive() const { return alive_; }

  void pack(const PackOpts& opts = {});
  void pack_forget();
  void grid(const GridOpts& opts);
  void grid_forget();
  void place(double relx, double rely, const std::string& anchor);
  void grid_columnconfigure(int column, int weight, int minsize = 0);
  void grid_rowconfigure(int row, int weight, int minsize = 0);
  bool is_mapped() const;  // managed by a geometry manager and shown

  // Binds on this widget and its inner Tk widgets.
  void bind(const std::string& sequence, Handler handler, bool add = false);
  // Binds on the Tk window that takes the keyboard focus only: keys and
  // focus events (a binding of a key elsewhere would make that window a
  // stop of the Tab order).
  void bind_focus(const std::string& sequence, Handler handler, bool add = false);
  void focus_set();
  // The inner Tk widget that takes the keyboard focus (entry, text, ...).
  virtual const std::string& focus_path() const { return path_; }
  // Whether it has the keyboard focus (its ring is drawn).
  bool has_focus() const { return focused_; }
  // Whether the keyboard can reach it (a stop of the Tab order when enabled).
  virtual bool focusable() const { return false; }
  // The tooltip attached to it, if any.
  std::shared_ptr<ToolTip> tooltip() const { return tooltip_.lock(); }
  void destroy();
  bool winfo_exists() const;
  bool winfo_viewable() const;
  int winfo_width() const;
  int winfo_height() const;
  int winfo_rootx() const;
  int winfo_rooty() const;
  std::vector<std::shared_ptr<Widget>> children() const;
  void update_idletasks();

  // The colour a transparent child draws behind itself.
  virtual std::string background() const;
  // Redraws after a change of appearance mode or scaling.
  virtual void draw() {}

  // A timer owned by this widget: cancelled when the widget is destroyed.
  std::string after(int ms, std::function<void()> fn);
  void after_cancel(const std::string& id);

  int scaled(int v) const;

 protected:
  // The Tk window is made below `tk_parent` (default: the master's path).
  Widget(Widget* master, std::string_view kind, std::string_view tk_parent = {});
  // For the root window, which has no master.
  Widget(Context* ctx, std::string path);
  // Called once the Tk window exists: hooks destruction.
  void created();
  virtual void on_destroyed() {}
  void register_self(std::shared_ptr<Widget> self);
  std::string register_command(tk::Command fn);
  // Extra Tk paths that a bind() on this widget also covers.
  std::vector<std::string> bind_paths_;
  std::string resolve_fg(const Color& fg) const;
  // For focusable widgets, once built: follows the focus of focus_path(),
  // redraws on every change and brings the widget into its scrollable
  // frame's view when it gets the focus.
  void track_focus();
  // Draws (or, without the focus, removes) the ring around a shape that
  // fills `canvas` of w x h but its focus margin.
  void draw_focus_ring(const std::string& canvas, int w, int h, int radius, const std::string& bg);

 private:
  friend class Context;
  friend class ToolTip;
  bool focused_ = false;
  std::weak_ptr<ToolTip> tooltip_;
  Context* ctx_ = nullptr;
  Widget* master_ = nullptr;
  std::string path_;
  bool alive_ = true;
  std::vector<std::string> timers_;
};

using WidgetPtr = std::shared_ptr<Widget>;

// A window: the root (CTk) or a secondary one (CTkToplevel).
class Window : public Widget {
 public:
  void title(std::string_view text);
  std::string title() const;
  // "WxH", "+X+Y" or "WxH+X+Y"; the size part is scaled.
  void geometry(std::string_view spec);
  void minsize(int width, int height);
  void resizable(bool width, bool height);
  void protocol(std::string_view name, std::function<void()> fn);
  void transient(Window& master);
  void wait_visibility();
  void wait_window(Widget& w);
  void grab_set();
  void grab_release();
  void lift();
  void withdraw();
  void deiconify();
  void overrideredirect(bool on);
  void topmost(bool on);
  void focus_force();
  // The icon operations of the window manager.
  virtual std::string iconbitmap(std::optional<std::string> bitmap = std::nullopt,
                                 std::optional<std::string> default_bitmap = std::nullopt);
  void iconphoto(bool is_default, const std::string& photo);
  std::string background() const override;
  void draw() override;
  std::string state() const;  // normal, withdrawn, iconic

 protected:
  using Widget::Widget;
  std::string kind_ = "CTkToplevel";
  Color fg_;
};

namespace detail {
// Made before the root window's bases so that they can use it.
struct RootHolder {
  explicit RootHolder(std::string_view app_name);
  ~RootHolder();
  std::unique_ptr<tk::Interp> interp_holder;
  std::unique_ptr<Context> ctx_holder;
};
}  // namespace detail

// The root window; it owns the Tcl interpreter and everything in it.
class CTk : private detail::RootHolder, public Window {
 public:
  // Throws tk::TclError when no display can be opened. `app_name` names the
  // application to the window system (empty: Tk's default).
  explicit CTk(std::string_view app_name = {});
  ~CTk() override;
  void mainloop();
  void quit();
  // Destroys every widget and the root window.
  virtual void destroy_root();
  void update();
  void bind_all(const std::string& sequence, Handler handler, bool add = false);
  // Registers a callback as a Tcl command (for validation commands).
  std::string register_callback(std::function<bool(const tk::CommandArgs&)> fn);
};

struct ToplevelOpts {
  Color fg_color;  // empty: the theme's
};

class CTkToplevel : public Window {
 public:
  static std::shared_ptr<CTkToplevel> create(Widget& master, const ToplevelOpts& opts = {});

 protected:
  CTkToplevel(Widget& master, const ToplevelOpts& opts);
  void build();
};

struct FrameOpts {
  int width = 200;
  int height = 200;
  Color fg_color;  // empty: the theme's ("transparent" draws none)
  Color border_color;
  std::optional<int> corner_radius;
  std::optional<int> border_width;
};

class CTkFrame : public Widget {
 public:
  static std::shared_ptr<CTkFrame> create(Widget& master, const FrameOpts& opts = {});
  std::string background() const override;
  void draw() override;
  const Color& fg_color() const { return fg_; }

 protected:
  // The Tk window is made below `tk_parent` when given (see Widget).
  CTkFrame(Widget& master, const FrameOpts& opts, std::string_view kind = "frame", std::string_view tk_parent = {});
  void build();
  FrameOpts opts_;
  Color fg_;
  Color border_;
  int radius_ = 0;
  int border_width_ = 0;
  std::string canvas_;
};

class CTkScrollbar;

class CTkScrollableFrame : public Widget {
 public:
  static std::shared_ptr<CTkScrollableFrame> create(Widget& master, const FrameOpts& opts = {});
  const std::string& outer_path() const override { return outer_; }
  std::string background() const override;
  void draw() override;
  // Scrolls by `units` (negative: up).
  void scroll(int units);
  void yview_moveto(double fraction);
  // Scrolls the least that shows the Tk window `path` (inside this frame) whole.
  void show(const std::string& path);

 private:
  CTkScrollableFrame(Widget& master, const FrameOpts& opts);
  void build(const FrameOpts& opts);
  void update_region();
  std::shared_ptr<CTkFrame> shell_;
  std::shared_ptr<CTkScrollbar> bar_;
  std::string outer_;
  std::string canvas_;
  std::string window_item_;
};

struct LabelOpts {
  std::string text;
  ImagePtr image;
  int width = 0;
  int height = 28;
  std::string anchor = "center";
  std::string justify = "center";
  int wraplength = 0;
  Color fg_color;  // empty: the theme's (transparent)
  Color text_color;
  std::optional<int> corner_radius;
  std::optional<Font> font;
};

class CTkLabel : public Widget {
 public:
  static std::shared_ptr<CTkLabel> create(Widget& master, const LabelOpts& opts = {});
  void set_text(std::string_view text);
  std::string text() const;
  void set_image(ImagePtr image);
  ImagePtr image() const { return opts_.image; }
  void set_text_color(Color c);
  std::string cget(const std::string& option) const;  // of the inner Tk label
  const std::string& inner() const { return label_; }
  void draw() override;

 private:
  CTkLabel(Widget& master, const LabelOpts& opts);
  void build();
  LabelOpts opts_;
  std::string canvas_;
  std::string label_;
};

struct ButtonOpts {
  std::string text = "CTkButton";
  ImagePtr image;
  int width = 140;
  int height = 28;
  std::string anchor = "center";
  Color fg_color;  // empty: the theme's
  Color hover_color;
  Color text_color;
  Color border_color;
  std::optional<int> corner_radius;
  std::optional<int> border_width;
  std::optional<Font> font;
  bool enabled = true;
  std::function<void()> command;
};

class CTkButton : public Widget {
 public:
  bool focusable() const override { return true; }
  static std::shared_ptr<CTkButton> create(Widget& master, const ButtonOpts& opts = {});
  // Runs the command as a click does (nothing while disabled).
  void invoke();
  void set_command(std::function<void()> fn);
  void set_enabled(bool on);
  bool enabled() const { return opts_.enabled; }
  void set_text(std::string_view text);
  std::string text() const { return opts_.text; }
  void set_image(ImagePtr image);
  ImagePtr image() const { return opts_.image; }
  const Color& hover_color() const { return hover_; }
  void set_hover_color(Color c);
  void set_colors(Color fg, Color hover);
  void set_text_color(Color c);
  const Color& text_color() const { return text_; }
  const Color& fg_color() const { return fg_; }
  const std::string& inner() const { return label_; }
  void draw() override;

 private:
  CTkButton(Widget& master, const ButtonOpts& opts);
  void build();
  void set_hover(bool on);
  ButtonOpts opts_;
  Color fg_;
  Color hover_;
  Color text_;
  Color text_disabled_;
  Color border_;
  int radius_ = 0;
  int border_width_ = 0;
  bool hovering_ = false;
  std::string canvas_;
  std::string label_;
};

struct EntryOpts {
  int width = 140;
  int height = 28;
  std::string show;  // non-empty: every character shown as this text
  std::string placeholder_text;
  StringVar textvariable;  // none: the entry keeps its own
  // Key validation: called with the text an edit inserts or deletes (%S);
  // the edit is refused when it returns false or throws.
  std::function<bool(const std::string&)> validate_key;
  // Or a command registered with the interpreter and its substitutions
  // (e.g. {name, "%S"}), used as the key validation command.
  std::vector<std::string> validatecommand;
  Color fg_color;
  Color text_color;
  Color border_color;
  std::optional<int> corner_radius;
  std::optional<int> border_width;
  std::optional<Font> font;
};

class CTkEntry : public Widget {
 public:
  bool focusable() const override { return true; }
  static std::shared_ptr<CTkEntry> create(Widget& master, const EntryOpts& opts = {});
  std::string get() const;
  void insert(const std::string& index, std::string_view text);
  void delete_text(const std::string& first, const std::string& last);
  // The mask text; a secret entry never exports its selection.
  std::string show() const;
  void set_show(std::string_view show);
  void set_enabled(bool on);
  const std::string& inner() const { return entry_; }
  const std::string& focus_path() const override { return entry_; }
  bool placeholder_visible() const;
  void draw() override;

 private:
  CTkEntry(Widget& master, const EntryOpts& opts);
  void build();
  void update_placeholder();
  EntryOpts opts_;
  StringVar var_;
  std::string canvas_;
  std::string entry_;
  std::string placeholder_;
};

struct ComboBoxOpts {
  int width = 140;
  int height = 28;
  std::vector<std::string> values;
  StringVar variable;
  std::function<void(const std::string&)> command;
  std::optional<Font> font;
};

// A read-only combo box: the user can only pick one of the values.
class CTkComboBox : public Widget {
 public:
  bool focusable() const override { return true; }
  static std::shared_ptr<CTkComboBox> create(Widget& master, const ComboBoxOpts& opts = {});
  std::string get() const;
  void set(std::string_view value);
  const std::vector<std::string>& values() const { return opts_.values; }
  // Picks a value as the drop-down does.
  void choose(const std::string& value);
  // With `from_keys`, the value shown is highlighted for the arrows to
  // start from (a click's release would pick a highlighted value).
  void open_dropdown(bool from_keys = false);
  void draw() override;

 private:
  CTkComboBox(Widget& master, const ComboBoxOpts& opts);
  void build();
  ComboBoxOpts opts_;
  StringVar var_;
  std::string canvas_;
  std::string label_;
  std::string menu_;
};

struct TextboxOpts {
  int width = 200;
  int height = 200;
  std::string wrap = "char";  // none, char, word
  bool enabled = true;
  std::optional<Font> font;
  Color fg_color;
};

class CTkTextbox : public Widget {
 public:
  bool focusable() const override { return true; }
  static std::shared_ptr<CTkTextbox> create(Widget& master, const TextboxOpts& opts = {});
  void insert(const std::string& index, std::string_view text, const std::vector<std::string>& tags = {});
  void delete_text(const std::string& first, const std::string& last = "");
  std::string get(const std::string& first, const std::string& last) const;
  void see(const std::string& index);
  // "normal" or "disabled".
  void configure_state(const std::string& state);
  std::string state() const;
  void tag_config(const std::string& tag, const std::vector<std::pair<std::string, std::string>>& options = {});
  std::vector<std::string> tag_names() const;
  const std::string& inner() const { return text_; }
  const std::string& focus_path() const override { return text_; }
  void draw() override;

 protected:
  // For text boxes of the program's own (register_self, then build).
  CTkTextbox(Widget& master, const TextboxOpts& opts);
  void build();

 private:
  TextboxOpts opts_;
  std::string canvas_;
  std::string text_;
  std::shared_ptr<CTkScrollbar> bar_;
};

class CTkScrollbar : public Widget {
 public:
  static std::shared_ptr<CTkScrollbar> create(Widget& master, std::function<void(double)> moveto,
                                              Color fg = Color::transparent());
  // The scrolled widget reports the visible fraction [first, last].
  void set(double first, double last);
  std::string set_command_name() const { return set_cmd_; }
  std::pair<double, double> fractions() const { return {first_, last_}; }
  void draw() override;

 private:
  CTkScrollbar(Widget& master, std::function<void(double)> moveto, Color fg);
  void build();
  std::function<void(double)> moveto_;
  Color fg_;
  double first_ = 0;
  double last_ = 1;
  double drag_offset_ = -1;
  std::string canvas_;
  std::string set_cmd_;
};

struct TabviewOpts {
  int width = 300;
  int height = 250;
  // Called with a page's name before the page is shown (by set, step or its
  // button), so that a page may be filled when it is first reached.
  std::function<void(const std::string&)> before_show;
};

class CTkTabview : public Widget {
 public:
  static std::shared_ptr<CTkTabview> create(Widget& master, const TabviewOpts& opts = {});
  // Adds a page; the first one added is shown. Throws ValueError for a name in use.
  std::shared_ptr<CTkFrame> add(const std::string& name);
  // The page of that name; throws ValueError for an unknown name.
  std::shared_ptr<CTkFrame> tab(const std::string& name) const;
  void set(const std::string& name);
  std::string get() const { return current_; }
  // Shows the page `delta` places after the current one, wrapping around
  // at either end; its name.
  std::string step(int delta);
  std::vector<std::string> names() const;
  std::shared_ptr<CTkButton> segment(const std::string& name) const;
  std::string background() const override;
  void draw() override;

 private:
  CTkTabview(Widget& master, const TabviewOpts& opts);
  void build();
  TabviewOpts opts_;
  std::shared_ptr<CTkFrame> main_;
  std::shared_ptr<CTkFrame> bar_;
  std::vector<std::pair<std::string, std::shared_ptr<CTkFrame>>> pages_;
  std::map<std::string, std::shared_ptr<CTkButton>> segments_;
  std::string current_;
};

struct ProgressBarOpts {
  int width = 200;
  int height = 8;
  std::string mode = "determinate";  // or "indeterminate"
};

class CTkProgressBar : public Widget {
 public:
  static std::shared_ptr<CTkProgressBar> create(Widget& master, const ProgressBarOpts& opts = {});
  void start();
  void stop();
  bool running() const { return running_; }
  void set(double value);
  void draw() override;

 private:
  CTkProgressBar(Widget& master, const ProgressBarOpts& opts);
  void build();
  void step();
  ProgressBarOpts opts_;
  std::string canvas_;
  std::string timer_;
  bool running_ = false;
  double value_ = 0;
  double phase_ = 0;
};

struct InputDialogOpts {
  std::string title;
  std::string text;  // the prompt above the entry
  std::string show;  // non-empty: the entry is masked with it
  // The buttons' texts; the toolkit has no catalogue, callers translate.
  std::string ok_text = "Ok";
  std::string cancel_text = "Cancel";
  // Key validation of the entry (see EntryOpts).
  std::function<bool(const std::string&)> validate_key;
};

// A modal text-input dialog; with a `show` text its entry is masked.
class CTkInputDialog : public CTkToplevel {
 public:
  static std::shared_ptr<CTkInputDialog> create(Widget& master, const InputDialogOpts& opts);
  static std::shared_ptr<CTkInputDialog> create(Widget& master, const std::string& title, const std::string& text,
                                                const std::string& show = "");
  // Waits until the dialog closes: the text on OK or Return, none on Cancel,
  // Escape or the close box.
  std::optional<std::string> get_input();
  std::shared_ptr<CTkEntry> entry() const { return entry_; }
  std::shared_ptr<CTkButton> ok_button() const { return ok_; }
  std::shared_ptr<CTkButton> cancel_button() const { return cancel_; }
  void ok();
  void cancel();

 private:
  explicit CTkInputDialog(Widget& master);
  void build(const InputDialogOpts& opts);
  std::shared_ptr<CTkEntry> entry_;
  std::shared_ptr<CTkButton> ok_;
  std::shared_ptr<CTkButton> cancel_;
  std::optional<std::string> result_;
};

// A hover tooltip: shown after a short delay while the pointer is over the
// widget, or below it while it has the keyboard focus; hidden when the
// pointer leaves, the focus goes or the widget is pressed.
struct ToolTipOpts {
  std::string message;
  // When set, asked for the text each time the tooltip shows (a text that
  // follows the widget's state); `message` is then not used.
  std::function<std::string()> message_fn;
  int border_width = 0;
  Pad padding = Pad(10, 4);  // around the message: left/right, top/bottom
  int delay_ms = 300;
};

class ToolTip {
 public:
  static std::shared_ptr<ToolTip> attach(Widget& widget, const ToolTipOpts& opts);
  void show_at(int x_root, int y_root);
  // Below the widget, its left edges aligned (the focus's tooltip).
  void show_below();
  void hide();
  bool visible() const;
  std::string message() const;
  // The window that shows the text while visible.
  const std::string& window() const { return window_; }

 private:
  ToolTip(Widget& widget, const ToolTipOpts& opts);
  void schedule(std::function<void()> show);
  std::weak_ptr<Widget> widget_;
  ToolTipOpts opts_;
  std::string window_;
  std::string pending_;
};

// The menu strip of a window's title area: cascades that run a command when pressed.
class TitleMenu {
 public:
  explicit TitleMenu(Window& window);
  std::shared_ptr<CTkButton> add_cascade(const std::string& text, std::function<void()> postcommand);
  std::shared_ptr<CTkFrame> strip() const { return strip_; }

 private:
  std::shared_ptr<CTkFrame> strip_;
};

// ------------------------------------------------------------------ context

// The toolkit's state for one root window.
class Context {
 public:
  explicit Context(tk::Interp& interp);
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  tk::Interp& interp() { return interp_; }
  // A Tk font name for `f` (theme defaults filled in, scaled).
  std::string font(const std::optional<Font>& f);
  // "#rrggbb" of any Tk colour.
  std::array<int, 3> rgb(const std::string& color);
  // A photo of one anti-aliased corner.
  std::string corner(int radius, int border_width, const std::string& fg, const std::string& border,
                     const std::string& bg, int quadrant);
  // Draws a rounded rectangle of w x h at (x, y) into `canvas`, its items
  // tagged `tag` (earlier items of that tag are replaced).
  void draw_rounded(const std::string& canvas, int x, int y, int w, int h, int radius, int border_width,
                    const std::string& fg, const std::string& border, const std::string& bg,
                    const std::string& tag = "shape");
  std::shared_ptr<Widget> find(const std::string& path) const;
  void redraw_all();
  void set_root(Window* root) { root_ = root; }
  Window* root() const { return root_; }
  void on_wheel(const std::string& widget, int units);
  void add_scrollable(const std::string& path);
  // Scrolls the scrollable frame that holds the Tk window `path`, if any,
  // until the window is in view.
  void show_in_view(const std::string& path);
  void rescale_fonts();
  void forget(const std::string& path);

 private:
  friend class Widget;
  friend class CTkScrollableFrame;
  struct State;
  tk::Interp& interp_;
  Window* root_ = nullptr;
  std::unique_ptr<State> state_;
};

}  // namespace ctk
