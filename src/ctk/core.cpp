// Theme, appearance, scaling, the per-root context and the widget base.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "ctk/ctk.h"
#include "ctk/internal.h"
#include "spawn/spawn.h"
#include "text/ascii.h"


namespace ctk {
namespace {

// Used until the program loads its own theme.
const char* kBuiltinTheme = R"({
  "CTk": {"fg_color": ["gray92", "gray14"], "focus_color": ["#1d4ed8", "#93c5fd"]},
  "CTkToplevel": {"fg_color": ["gray92", "gray14"]},
  "CTkFrame": {"corner_radius": 6, "border_width": 0, "fg_color": ["gray86", "gray17"],
               "top_fg_color": ["gray81", "gray20"], "border_color": ["gray65", "gray28"]},
  "CTkButton": {"corner_radius": 6, "border_width": 0, "fg_color": ["#3B8ED0", "#1F6AA5"],
                "hover_color": ["#36719F", "#144870"], "border_color": ["#3E454A", "#949A9F"],
                "text_color": ["#DCE4EE", "#DCE4EE"], "text_color_disabled": ["gray74", "gray60"]},
  "CTkLabel": {"corner_radius": 0, "fg_color": "transparent", "text_color": ["gray10", "#DCE4EE"],
               "hint_text_color": ["gray40", "gray70"], "warning_text_color": ["orange", "orange"]},
  "CTkEntry": {"corner_radius": 6, "border_width": 2, "fg_color": ["#F9F9FA", "#343638"],
               "border_color": ["#979DA2", "#565B5E"], "text_color": ["gray10", "#DCE4EE"],
               "placeholder_text_color": ["gray52", "gray62"]},
  "CTkComboBox": {"corner_radius": 6, "border_width": 2, "fg_color": ["#F9F9FA", "#343638"],
                  "border_color": ["#979DA2", "#565B5E"], "button_color": ["#979DA2", "#565B5E"],
                  "button_hover_color": ["#6E7174", "#7A848D"], "text_color": ["gray10", "#DCE4EE"],
                  "text_color_disabled": ["gray50", "gray45"]},
  "CTkProgressBar": {"corner_radius": 1000, "border_width": 0, "fg_color": ["#939BA2", "#4A4D50"],
                     "progress_color": ["#3B8ED0", "#1F6AA5"], "border_color": ["gray", "gray"]},
  "CTkScrollbar": {"corner_radius": 1000, "border_spacing": 4, "fg_color": "transparent",
                   "button_color": ["gray55", "gray41"], "button_hover_color": ["gray40", "gray53"]},
  "CTkSegmentedButton": {"corner_radius": 6, "border_width": 2, "fg_color": ["#979DA2", "gray29"],
                         "selected_color": ["#3B8ED0", "#1F6AA5"], "selected_hover_color": ["#36719F", "#144870"],
                         "unselected_color": ["#979DA2", "gray29"], "unselected_hover_color": ["gray70", "gray41"],
                         "text_color": ["#DCE4EE", "#DCE4EE"], "unselected_text_color": ["#DCE4EE", "#DCE4EE"],
                         "text_color_disabled": ["gray74", "gray60"]},
  "CTkTextbox": {"corner_radius": 6, "border_width": 0, "fg_color": ["#F9F9FA", "#1D1E1E"],
                 "border_color": ["#979DA2", "#565B5E"], "text_color": ["gray10", "#DCE4EE"],
                 "scrollbar_button_color": ["gray55", "gray41"], "scrollbar_button_hover_color": ["gray40", "gray53"]},
  "CTkScrollableFrame": {"label_fg_color": ["gray78", "gray23"]},
  "DropdownMenu": {"fg_color": ["gray90", "gray20"], "hover_color": ["gray75", "gray28"],
                   "text_color": ["gray10", "gray90"]},
  "CTkFont": {"Linux": {"family": "DejaVu Sans", "size": 13, "weight": "normal"}}
})";

// Parsed on first use, so callers do not depend on the order in which globals are initialised. The
// reference is mutable because set_default_color_theme replaces the whole object through it.
nlohmann::json& theme_data() {
  static nlohmann::json data = nlohmann::json::parse(kBuiltinTheme);
  return data;
}

// Read it through appearance(), which first settles a pending desktop query; a direct read could
// see the value from before the answer.
Mode g_mode = Mode::Light;
// Widget scaling applies to fonts, paddings and widget sizes, window scaling to the sizes given to
// geometry and minsize.
double g_widget_scaling = 1.0;
double g_window_scaling = 1.0;
// Whether the program chose the factors (else each root takes its display's).
bool g_scaling_chosen = false;

// The live roots, not owned: RootHolder adds and removes them. An empty set also tells
// set_appearance_mode that no window exists yet.
std::set<Context*>& contexts() {
  static std::set<Context*> all;
  return all;
}


// A short-lived helper program, started: its output is collected later.
struct Helper {
  // The child must be reaped and the pipe closed by exactly one finish_helper call; the struct has
  // no destructor that would do it.
  pid_t pid = 0;
  int out = -1;
  std::chrono::steady_clock::time_point deadline;
};

// Starts `argv` with its output on a pipe; none when it cannot run.
std::optional<Helper> start_helper(const std::vector<std::string>& argv) {
  int fds[2];
  // Close-on-exec keeps both pipe ends out of the started program, apart from the copy that dup2
  // puts on its standard output.
  if (pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> args;
  // The pointers borrow the strings of argv, which outlive the spawn call; posix_spawnp takes
  // char* but does not write through it.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  spawn::ChildEnvironment env;
  // Looks the program up in PATH and returns the error number itself, so rc is tested and not
  // errno.
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), env.envp());
  posix_spawn_file_actions_destroy(&fa);
  // The parent's copy of the write end has to go, or the pipe would never report end of output and
  // finish_helper would wait until the deadline.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return std::nullopt;
  }
  // The second runs from the start of the helper, so time the caller spends elsewhere counts:
  // collected 400 ms later, about 600 ms are left.
  return Helper{pid, fds[0], std::chrono::steady_clock::now() + std::chrono::seconds(1)};
}

// The helper's output, or none when it failed or ran for more than a
// second after its start.
std::optional<std::string> finish_helper(const Helper& helper) {
  std::string out;
  bool timed_out = false;
  while (true) {
    // Worked out again on each turn, so that a helper trickling its output cannot stretch the
    // limit. Less than a whole millisecond left counts as none, and poll never gets a negative
    // timeout, which would mean waiting without end.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(helper.deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{helper.out, POLLIN, 0};
    // A timeout or an interrupted wait goes back to the top, where the deadline decides.
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[256];
    ssize_t n = read(helper.out, buf, sizeof buf);
    // Zero is the end of the output; a read error ends the loop too, and the exit status then
    // decides whether the text counts.
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // Bounds the memory: at most 4096 bytes are held before a read of up to 256, so the text never
    // passes 4352.
    if (out.size() > 4096) break;
  }
  // Closed before the wait, so that a helper still writing gets a broken pipe instead of blocking
  // on a full one while waitpid waits for it.
  close(helper.out);
  if (timed_out) kill(helper.pid, SIGKILL);
  int status = 0;
  // Reaps the child in every case, a killed one included, so that no zombie stays behind.
  waitpid(helper.pid, &status, 0);
  if (timed_out || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

// The desktop's appearance, asked in two steps so that the desktop's
// settings program can run while the caller goes on.
struct SystemQuery {
  // Set when the environment alone gave the answer; no helper was started then.
  std::optional<Mode> known;
  // Empty when the answer is known already or the program could not be started;
  // finish_system_query then goes on to the settings files.
  std::optional<Helper> gsettings;
};

SystemQuery start_system_query() {
  if (const char* gtk = std::getenv("GTK_THEME")) {
    std::string t = text::ascii_lower(gtk);
    // "Adwaita:dark" has 12 characters, so the five from position 7 are compared. The length test
    // comes first because size() - 5 would wrap around for a shorter text. A theme without the
    // suffix decides nothing, and the desktop is still asked.
    if (t.size() >= 5 && t.compare(t.size() - 5, 5, ":dark") == 0) return {Mode::Dark, std::nullopt};
  }
  return {std::nullopt, start_helper({"gsettings", "get", "org.gnome.desktop.interface", "color-scheme"})};
}

// Takes the first source that gives a clear answer: the environment, the settings program, then
// GTK's settings files; light when none does. May block until the helper's deadline.
Mode finish_system_query(const SystemQuery& query) {
  if (query.known) return *query.known;
  if (query.gsettings) {
    if (auto out = finish_helper(*query.gsettings)) {
      // Searched for inside the output because gsettings prints the value in quotes with a line
      // break. A value such as 'default' matches neither word and falls through to the files.
      if (out->find("prefer-dark") != std::string::npos) return Mode::Dark;
      if (out->find("prefer-light") != std::string::npos) return Mode::Light;
    }
  }
  const char* home = std::getenv("HOME");
  // Only a line asking for dark ends the search, so the GTK 3 file is still read when the GTK 4
  // file is absent or says nothing about dark.
  for (const char* rel : {"/.config/gtk-4.0/settings.ini", "/.config/gtk-3.0/settings.ini"}) {
    if (!home) break;
    std::ifstream in(std::string(home) + rel);
    std::string line;
    while (std::getline(in, line)) {
      std::string l = text::ascii_lower(line);
      // With the blanks gone, "gtk-application-prefer-dark-theme = 1" matches as well. The
      // unsigned char parameter keeps bytes above 127 within the range isspace accepts.
      l.erase(std::remove_if(l.begin(), l.end(), [](unsigned char c) { return std::isspace(c); }), l.end());
      if (l == "gtk-application-prefer-dark-theme=1" || l == "gtk-application-prefer-dark-theme=true") {
        return Mode::Dark;
      }
    }
  }
  return Mode::Light;
}

// "system" chosen before any window exists (the program's start): the
// desktop is asked while Tk starts, and the answer is waited for when the
// mode is first used. Start-up is otherwise held up by the settings
// program's own start, as long as Tk's.
std::mutex g_pending_mutex;
// Guarded by g_pending_mutex; g_pending says without the lock whether there is something here to
// settle.
std::optional<SystemQuery> g_pending_system;
std::atomic<bool> g_pending{false};  // every colour asks: no lock when nothing is pending

// Collects the answer of a query started by set_appearance_mode, if one is open. The flag is
// tested without the lock first; a thread that then waits for the lock finds the query gone and
// returns.
void settle_pending_system() {
  if (!g_pending.load(std::memory_order_acquire)) return;
  std::lock_guard lock(g_pending_mutex);
  if (!g_pending_system) return;
  // The lock is held during the wait, so other threads asking for the mode wait for the same
  // answer instead of collecting the helper twice.
  g_mode = finish_system_query(*g_pending_system);
  g_pending_system.reset();
  // Stored last with release order: a thread that reads false here with acquire order also sees
  // the new g_mode.
  g_pending.store(false, std::memory_order_release);
}

}  // namespace

// ---------------------------------------------------------------- appearance

Mode system_appearance() { return finish_system_query(start_system_query()); }

// Ignores letter case. A change redraws every root at once; only "system" before the first window
// is put off, to be settled on first use.
void set_appearance_mode(std::string_view mode) {
  // Settled first, since an answer still pending would later overwrite the mode chosen here. It
  // also leaves no running helper behind in the query that a second "system" replaces below.
  settle_pending_system();
  std::string m = text::ascii_lower(mode);
  Mode next;
  if (m == "light") {
    next = Mode::Light;
  } else if (m == "dark") {
    next = Mode::Dark;
  } else if (m == "system") {
    if (contexts().empty()) {
      // Nothing is drawn yet, so nothing needs drawing again.
      std::lock_guard lock(g_pending_mutex);
      g_pending_system = start_system_query();
      g_pending.store(true, std::memory_order_release);
      return;
    }
    // With a window open the desktop's answer is waited for here, because the redraw below needs
    // it.
    next = system_appearance();
  } else {
    // An unknown name changes nothing.
    return;
  }
  if (next == g_mode) return;
  g_mode = next;
  for (Context* c : contexts()) c->redraw_all();
}

std::string get_appearance_mode() { return appearance() == Mode::Dark ? "Dark" : "Light"; }
Mode appearance() {
  settle_pending_system();
  return g_mode;
}

// ---------------------------------------------------------------- theme

void set_default_color_theme(const std::filesystem::path& path) {
  // Everything is read and checked in local values, and the theme in use is replaced only at the
  // end, so each exception leaves the old theme working.
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read colour theme '" + path.string() + "'");
  nlohmann::json data;
  try {
    data = nlohmann::json::parse(in);
  } catch (const nlohmann::json::exception& e) {
    throw std::runtime_error("invalid colour theme '" + path.string() + "': " + e.what());
  }
  if (!data.is_object()) throw std::runtime_error("invalid colour theme '" + path.string() + "': not an object");
  // Only the presence of these five kinds is checked, not the keys in them; theme_color and
  // theme_int cope with a missing key when it is asked for.
  for (const char* kind : {"CTk", "CTkFrame", "CTkButton", "CTkLabel", "CTkEntry"}) {
    if (!data.contains(kind) || !data[kind].is_object()) {
      throw std::runtime_error("invalid colour theme '" + path.string() + "': no " + kind);
    }
  }
  // Kinds the file leaves out keep the built-in values.
  nlohmann::json merged = nlohmann::json::parse(kBuiltinTheme);
  // Whole kinds are replaced, not single keys: a file whose CTkButton holds only fg_color loses
  // the built-in hover_color too.
  for (auto& [k, v] : data.items()) merged[k] = v;
  theme_data() = std::move(merged);
  for (Context* c : contexts()) c->redraw_all();
}

// One name serves both modes. "transparent" is kept as a flag, with both names left empty, because
// Tk has no such colour.
Color::Color(std::string c) {
  if (c == "transparent") {
    transparent_ = true;
  } else {
    light_ = c;
    dark_ = std::move(c);
  }
}

// A string gives one colour for both modes, and a pair such as ["gray92", "gray14"] gives light,
// then dark. Anything else, or a missing kind or key, gives an empty Color, which callers have to
// expect.
Color theme_color(std::string_view kind, std::string_view key) {
  const auto& d = theme_data();
  auto k = d.find(std::string(kind));
  if (k == d.end() || !k->is_object()) return {};
  auto v = k->find(std::string(key));
  if (v == k->end()) return {};
  if (v->is_string()) return Color(v->get<std::string>());
  if (v->is_array() && v->size() == 2 && (*v)[0].is_string() && (*v)[1].is_string()) {
    return Color((*v)[0].get<std::string>(), (*v)[1].get<std::string>());
  }
  return {};
}

Color focus_color() {
  // The built-in value is lost when a loaded theme brings its own "CTk" kind, since kinds are
  // merged whole.
  Color c = theme_color("CTk", "focus_color");
  // A theme of its own may leave the key out.
  return c.empty() || c.is_transparent() ? Color("#1d4ed8", "#93c5fd") : c;
}

// A missing kind or key, or a value that is not a number, gives the fallback; a fraction is cut,
// so 6.7 gives 6.
int theme_int(std::string_view kind, std::string_view key, int fallback) {
  const auto& d = theme_data();
  auto k = d.find(std::string(kind));
  if (k == d.end() || !k->is_object()) return fallback;
  auto v = k->find(std::string(key));
  if (v == k->end() || !v->is_number()) return fallback;
  return v->get<int>();
}

// Starts from fixed values and takes each key of the theme only when it has the right type, so a
// partly wrong font entry still gives a usable font.
Font theme_font() {
  Font f;
  f.family = "DejaVu Sans";
  f.size = 13;
  f.weight = "normal";
  const auto& d = theme_data();
  auto k = d.find("CTkFont");
  if (k != d.end() && k->is_object()) {
    auto p = k->find("Linux");
    if (p != k->end() && p->is_object()) {
      // The contains test has to come first: operator[] on a constant JSON object must not be
      // given a missing key.
      if (p->contains("family") && (*p)["family"].is_string()) f.family = (*p)["family"].get<std::string>();
      if (p->contains("size") && (*p)["size"].is_number()) f.size = (*p)["size"].get<int>();
      if (p->contains("weight") && (*p)["weight"].is_string()) f.weight = (*p)["weight"].get<std::string>();
    }
  }
  return f;
}

// ---------------------------------------------------------------- scaling

void set_widget_scaling(double factor) {
  // Written as a negation so that NaN, which fails every comparison, is refused together with zero
  // and negative factors.
  if (!(factor > 0) || !std::isfinite(factor)) return;
  g_widget_scaling = factor;
  g_scaling_chosen = true;
  // All fonts get their new size before anything is drawn, so that the widgets are redrawn beside
  // text of the final size.
  for (Context* c : contexts()) c->rescale_fonts();
  for (Context* c : contexts()) c->redraw_all();
}
// Open windows keep their size; the factor counts from the next geometry or minsize call.
void set_window_scaling(double factor) {
  if (!(factor > 0) || !std::isfinite(factor)) return;
  g_window_scaling = factor;
  g_scaling_chosen = true;
}
double widget_scaling() { return g_widget_scaling; }
double window_scaling() { return g_window_scaling; }
// Both setters refuse the same values, so a bad factor changes neither of them.
void apply_scale_factor(double factor) {
  set_widget_scaling(factor);
  set_window_scaling(factor);
}
// Rounds to the nearest quarter of 96 DPI, within 1 to 4: 110 DPI gives 4.58 quarters, rounded to
// 5, so 1.25; 72 DPI would give 0.75 and is raised to 1; 480 DPI is held at 4.
double dpi_scaling(double dpi) {
  if (!std::isfinite(dpi)) return 1.0;
  return std::clamp(std::round(dpi / 96 * 4) / 4, 1.0, 4.0);
}

// ---------------------------------------------------------------- context

void register_context(Context* c) { contexts().insert(c); }
void unregister_context(Context* c) { contexts().erase(c); }

// The widgets of a root window and what the toolkit has made for it once.
struct Context::State {
  // Keeps each created widget alive until Tk destroys its window, even when the caller drops its
  // own pointer.
  std::map<std::string, std::shared_ptr<Widget>> owned;
  // Every live widget by its Tk path, not owned. The root window appears here but not in owned, as
  // its creator holds it.
  std::map<std::string, Widget*> all;
  // From a description of the font, with its unscaled size, to the name of the Tk font made for
  // it.
  std::map<std::string, std::string> fonts;
  // The unscaled font behind each Tk font name, from which rescale_fonts works out the new pixel
  // size.
  std::map<std::string, Font> font_specs;
  std::map<std::string, std::array<int, 3>> colors;
  // From all the inputs of corner() to the name of the Tk image drawn for them.
  std::map<std::string, std::string> corners;
  std::vector<std::string> scrollables;
  // The wheel bindings sit on Tk's "all" tag, so one set serves every scrollable frame of this
  // root.
  bool wheel_bound = false;
};

Context::Context(tk::Interp& interp) : interp_(interp), state_(std::make_unique<State>()) {}
Context::~Context() = default;

// Fills what the request leaves open from the theme, then returns the Tk font for that
// description, creating it only the first time. Widgets asking for the same font share one name,
// so rescale_fonts can change it for all of them in place.
std::string Context::font(const std::optional<Font>& requested) {
  Font base = theme_font();
  Font f = requested.value_or(Font{});
  if (f.family.empty()) f.family = base.family;
  if (f.size <= 0) f.size = base.size;
  if (f.weight.empty()) f.weight = base.weight;
  if (f.slant.empty()) f.slant = "roman";
  // The size in the key is the unscaled one, so an entry stays valid when the scaling changes.
  std::string key = f.family + "|" + std::to_string(f.size) + "|" + f.weight + "|" + f.slant;
  auto it = state_->fonts.find(key);
  if (it != state_->fonts.end()) return it->second;
  // Entries are never removed, so the count plus one is a number not used before.
  std::string name = "ctkfont" + std::to_string(state_->fonts.size() + 1);
  // A size of 13 at scaling 1.25 is 16.25, rounded to 16 pixels; the lower bound keeps a tiny
  // factor from giving 0, which Tk reads as its default size.
  int px = std::max(1, static_cast<int>(std::lround(f.size * widget_scaling())));
  // Tk takes a negative size as pixels and a positive one as points.
  interp_.call({"font", "create", name, "-family", f.family, "-size", -px, "-weight", f.weight, "-slant", f.slant});
  state_->fonts[key] = name;
  state_->font_specs[name] = f;
  return name;
}

void Context::rescale_fonts() {
  for (const auto& [name, f] : state_->font_specs) {
    int px = std::max(1, static_cast<int>(std::lround(f.size * widget_scaling())));
    try {
      // Changing a named font makes Tk update the widgets that use it. An error with one font does
      // not keep the others from being resized.
      interp_.call({"font", "configure", name, "-size", -px});
    } catch (const tk::TclError&) {
    }
  }
}

std::array<int, 3> Context::rgb(const std::string& color) {
  auto it = state_->colors.find(color);
  if (it != state_->colors.end()) return it->second;
  auto parts = interp_.call_list({"winfo", "rgb", ".", color});
  std::array<int, 3> v{0, 0, 0};
  // Tk answers with 16 bits a channel; dividing by 257 maps 0..65535 exactly onto 0..255, so 65535
  // gives 255 and 32896 gives 128.
  for (int i = 0; i < 3 && i < static_cast<int>(parts.size()); ++i) v[i] = std::stoi(parts[i]) / 257;
  state_->colors[color] = v;
  return v;
}

// Paints one corner as an opaque image of r by r pixels with smooth edges, which canvas shapes do
// not have. The image is kept and shared by all shapes with the same sizes, colours and quadrant.
std::string Context::corner(int r, int bw, const std::string& fg, const std::string& border, const std::string& bg,
                            int quadrant) {
  std::string key = std::to_string(r) + "|" + std::to_string(bw) + "|" + fg + "|" + border + "|" + bg + "|" +
                    std::to_string(quadrant);
  auto it = state_->corners.find(key);
  if (it != state_->corners.end()) return it->second;
  auto cf = rgb(fg);
  auto cb = rgb(border);
  auto cg = rgb(bg);
  tk::Interp::Pixels px;
  px.width = r;
  px.height = r;
  px.rgba.resize(static_cast<std::size_t>(r) * r * 4);
  const int ss = 4;  // sub-samples per axis
  // The inner edge of the border is an arc about the same centre, smaller by the border's width.
  double ri = r - bw;
  for (int j = 0; j < r; ++j) {
    for (int i = 0; i < r; ++i) {
      int outer = 0;
      int inner = 0;
      for (int sy = 0; sy < ss; ++sy) {
        for (int sx = 0; sx < ss; ++sx) {
          // The samples sit in the middle of their cells: 0.125, 0.375, 0.625 and 0.875 into the
          // pixel.
          double x = i + (sx + 0.5) / ss;
          double y = j + (sy + 0.5) / ss;
          // The arc's centre is (r, r), the inner corner of the top-left tile.
          double d = std::hypot(r - x, r - y);
          bool in_outer = d <= r;
          bool in_inner;
          if (bw <= 0) {
            in_inner = in_outer;
          } else if (ri > 0) {
            in_inner = d <= ri;
          } else {
            // The border is at least as wide as the radius here, so no sample of the tile reaches
            // bw: all of the tile inside the arc is border.
            in_inner = x >= bw && y >= bw;
          }
          outer += in_outer;
          inner += in_outer && in_inner;
        }
      }
      // The share of the pixel's 16 samples inside the outer arc, and next the share inside the
      // border too.
      double a_out = outer / double(ss * ss);
      double a_in = inner / double(ss * ss);
      // Mirror the top-left pattern into the asked quadrant.
      int ox = (quadrant == 1 || quadrant == 3) ? r - 1 - i : i;
      // Quadrants count 0 and 1 along the top and 2 and 3 along the bottom, as xs and ys in
      // draw_rounded do. With r = 6, quadrant 3 moves the pixel (0, 1) to (5, 4).
      int oy = (quadrant == 2 || quadrant == 3) ? r - 1 - j : j;
      std::uint8_t* p = &px.rgba[(static_cast<std::size_t>(oy) * r + ox) * 4];
      for (int c = 0; c < 3; ++c) {
        // The three weights add up to 1. With 12 samples inside the outer arc and 8 of them inside
        // the border, the pixel is a quarter background, a quarter border and half fill.
        double v = cg[c] * (1 - a_out) + cb[c] * (a_out - a_in) + cf[c] * a_in;
        p[c] = static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L));
      }
      // Opaque throughout, since the background is already mixed in; bg must therefore be the
      // colour really lying under the shape.
      p[3] = 255;
    }
  }
  std::string name = interp_.call({"image", "create", "photo", "-width", r, "-height", r});
  interp_.photo_put(name, px);
  state_->corners[key] = name;
  return name;
}

void Context::draw_rounded(const std::string& canvas, int x, int y, int w, int h, int r, int bw, const std::string& fg,
                           const std::string& border, const std::string& bg, const std::string& tag) {
  // Removes the shape drawn before under this tag, so a redraw replaces it. This comes before the
  // size test, so that a shape without area also disappears.
  interp_.call({canvas, "delete", tag});
  if (w <= 0 || h <= 0) return;
  // Limits the radius to half the shorter side, which is how a theme's radius of 1000 makes round
  // ends: at 200 by 16 pixels it becomes 8.
  r = std::max(0, std::min({r, w / 2, h / 2}));
  bw = std::max(0, std::min({bw, w / 2, h / 2}));
  auto rect = [&](int x1, int y1, int x2, int y2, const std::string& color) {
    // Skips empty pieces, such as the middle strip when the two radii fill the whole width.
    if (x2 <= x1 || y2 <= y1) return;
    // Without an outline the right and bottom edges are not painted, so rectangles and corner
    // tiles meet without overlapping.
    interp_.call({canvas, "create", "rectangle", x + x1, y + y1, x + x2, y + y2, "-fill", color, "-outline", "",
                  "-width", 0, "-tags", tag});
  };
  if (bw > 0) {
    // Two crossing rectangles leave the four corner squares free for the tiles. At 100 by 30 with
    // r = 6 and bw = 2, the border covers (6,0)-(94,30) and (0,6)-(100,24), then the fill covers
    // (6,2)-(94,28) and (2,6)-(98,24).
    rect(r, 0, w - r, h, border);
    rect(0, r, w, h - r, border);
    if (r >= bw) {
      rect(r, bw, w - r, h - bw, fg);
      rect(bw, r, w - bw, h - r, fg);
    } else {
      // With a border wider than the radius the inside has square corners; the crossing pair would
      // start at r and paint over part of the border.
      rect(bw, bw, w - bw, h - bw, fg);
    }
  } else {
    rect(r, 0, w - r, h, fg);
    rect(0, r, w, h - r, fg);
  }
  if (r > 0) {
    const int xs[4] = {0, w - r, 0, w - r};
    const int ys[4] = {0, 0, h - r, h - r};
    for (int q = 0; q < 4; ++q) {
      // Without a border the fill stands in for its colour, so an unused border colour is neither
      // looked up nor made part of the image's key.
      std::string img = corner(r, bw, fg, bw > 0 ? border : fg, bg, q);
      interp_.call({canvas, "create", "image", x + xs[q], y + ys[q], "-image", img, "-anchor", "nw", "-tags", tag});
    }
  }
}

// Gives null for an unknown path and also for the root window, which no shared_ptr in this table
// owns.
std::shared_ptr<Widget> Context::find(const std::string& path) const {
  auto it = state_->all.find(path);
  if (it == state_->all.end()) return nullptr;
  auto o = state_->owned.find(path);
  if (o != state_->owned.end()) return o->second;
  return nullptr;
}

void Context::redraw_all() {
  // Parents first, so that children read their parents' new colours.
  std::vector<std::string> paths;
  // Works on a copy of the paths, because a draw() may create or destroy widgets and so change the
  // table.
  for (const auto& [p, w] : state_->all) paths.push_back(p);
  std::sort(paths.begin(), paths.end(), [](const std::string& a, const std::string& b) {
    // The number of dots gives the depth: ".a.b" with two comes before ".a.b.c" with three.
    return std::count(a.begin(), a.end(), '.') < std::count(b.begin(), b.end(), '.');
  });
  for (const auto& p : paths) {
    // Looked up again, since an earlier draw in this loop may have destroyed the widget.
    auto it = state_->all.find(p);
    if (it == state_->all.end() || !it->second->alive()) continue;
    try {
      it->second->draw();
    } catch (...) {
      // An error in one widget is reported and the remaining ones are still drawn.
      interp_.report(std::current_exception());
    }
  }
}

// Undoes created() and register_self() when Tk destroys the window; the destroy handler calls it.
// A path not in the table is ignored, so a second call does nothing.
void Context::forget(const std::string& path) {
  auto it = state_->all.find(path);
  if (it == state_->all.end()) return;
  Widget* w = it->second;
  w->alive_ = false;
  // Pending timers are cancelled so that none runs for a widget whose window is gone. A failed
  // cancel is passed over, to let the rest of the clean-up happen.
  for (const auto& id : w->timers_) {
    try {
      interp_.call({"after", "cancel", id});
    } catch (const tk::TclError&) {
    }
  }
  w->timers_.clear();
  state_->all.erase(it);
  std::shared_ptr<Widget> keep;
  auto o = state_->owned.find(path);
  if (o != state_->owned.end()) {
    // The table may hold the last reference. Moving it into a local keeps the widget alive until
    // on_destroyed below has returned.
    keep = std::move(o->second);
    state_->owned.erase(o);
  }
  std::vector<std::string>& scrollables = state_->scrollables;
  scrollables.erase(std::remove(scrollables.begin(), scrollables.end(), path), scrollables.end());
  // Called last, when the widget can no longer be found and its timers are gone.
  w->on_destroyed();
}

void Context::on_wheel(const std::string& widget, int units) {
  std::string best;
  for (const auto& p : state_->scrollables) {
    // The longest matching path is the innermost scrollable frame. The added dot keeps ".a.b" from
    // matching ".a.bc".
    if ((widget == p || widget.rfind(p + ".", 0) == 0) && p.size() > best.size()) best = p;
  }
  if (best.empty()) return;
  auto w = std::dynamic_pointer_cast<CTkScrollableFrame>(find(best));
  if (w) w->scroll(units);
}

void Context::show_in_view(const std::string& path) {
  std::string best;
  for (const auto& p : state_->scrollables) {
    // Only a frame around the widget counts here, not the widget itself, unlike in on_wheel.
    if (path.rfind(p + ".", 0) == 0 && p.size() > best.size()) best = p;
  }
  if (best.empty()) return;
  if (auto w = std::dynamic_pointer_cast<CTkScrollableFrame>(find(best))) w->show(path);
}

void Context::add_scrollable(const std::string& path) {
  state_->scrollables.push_back(path);
  if (state_->wheel_bound) return;
  state_->wheel_bound = true;
  std::string cmd = interp_.register_command(
      [this](const tk::CommandArgs& a) -> std::string {
        if (a.size() < 2) return {};
        const std::string& kind = a[1];
        int units = 0;
        // X11 reports wheel steps as buttons 4 (up) and 5 (down); a MouseWheel event brings a
        // signed amount instead, positive for up.
        if (kind == "4") {
          units = -1;
        } else if (kind == "5") {
          units = 1;
        } else {
          int delta = std::atoi(kind.c_str());
          // Only the sign counts, so amounts of 120 and 240 both scroll by one unit; 0 or
          // unreadable text does not scroll.
          units = delta > 0 ? -1 : (delta < 0 ? 1 : 0);
        }
        if (units) on_wheel(a[0], units);
        return {};
      },
      ".");
  // The plus sign adds to the scripts already bound on "all" instead of replacing them.
  interp_.call({"bind", "all", "<Button-4>", "+" + cmd + " %W 4"});
  interp_.call({"bind", "all", "<Button-5>", "+" + cmd + " %W 5"});
  interp_.call({"bind", "all", "<MouseWheel>", "+" + cmd + " %W %D"});
}

// ---------------------------------------------------------------- widget

Widget::Widget(Widget* master, std::string_view kind, std::string_view tk_parent)
    : ctx_(master->ctx_), master_(master) {
  // tk_parent places the window under another Tk path than the master's; the master still supplies
  // the background colour.
  path_ = ctx_->interp().new_path(tk_parent.empty() ? std::string_view(master->path()) : tk_parent, kind);
}

Widget::Widget(Context* ctx, std::string path) : ctx_(ctx), path_(std::move(path)) {}

Widget::~Widget() = default;

tk::Interp& Widget::interp() const { return ctx_->interp(); }

// Makes the widget reachable for redraw_all and hooks its destruction. Call it once the Tk window
// exists.
void Widget::created() {
  ctx_->state_->all[path_] = this;
  Context* ctx = ctx_;
  std::string path = path_;
  // Holds the context and a copy of the path, not the widget, which forget() may free while the
  // handler runs.
  interp().on_destroy(path_, [ctx, path] { ctx->forget(path); });
}

void Widget::register_self(std::shared_ptr<Widget> self) { ctx_->state_->owned[path_] = std::move(self); }

std::string Widget::register_command(tk::Command fn) { return interp().register_command(std::move(fn), path_); }

int Widget::scaled(int v) const { return static_cast<int>(std::lround(v * widget_scaling())); }

tk::Arg pad_arg(const Pad& p) {
  // A list of two lets the sides differ: a pad of 4 and 8 at scaling 1.5 becomes {6 12}.
  return tk::Arg(tk::Obj::list({tk::Obj::integer(std::lround(p.a * widget_scaling())),
                                tk::Obj::integer(std::lround(p.b * widget_scaling()))}));
}

void Widget::pack(const PackOpts& o) {
  tk::Args a{"pack", outer_path()};
  // Options left empty are not passed, so Tk's defaults hold; Tk refuses an empty -side, -fill or
  // -anchor.
  if (!o.side.empty()) {
    a.emplace_back("-side");
    a.emplace_back(o.side);
  }
  if (!o.fill.empty()) {
    a.emplace_back("-fill");
    a.emplace_back(o.fill);
  }
  if (!o.anchor.empty()) {
    a.emplace_back("-anchor");
    a.emplace_back(o.anchor);
  }
  a.emplace_back("-expand");
  a.emplace_back(o.expand ? 1 : 0);
  a.emplace_back("-padx");
  a.push_back(pad_arg(o.padx));
  a.emplace_back("-pady");
  a.push_back(pad_arg(o.pady));
  interp().call(a);
}

void Widget::pack_forget() { interp().call({"pack", "forget", outer_path()}); }

void Widget::grid(const GridOpts& o) {
  tk::Args a{"grid",       outer_path(), "-row",  o.row,        "-column", o.column,
             "-rowspan",   o.rowspan,    "-columnspan", o.columnspan, "-padx",   pad_arg(o.padx),
             "-pady",      pad_arg(o.pady)};
  a.emplace_back("-sticky");
  // An empty -sticky is valid for grid and centres the widget in its cell.
  a.emplace_back(o.sticky);
  interp().call(a);
}

void Widget::grid_forget() { interp().call({"grid", "forget", outer_path()}); }

void Widget::place(double relx, double rely, const std::string& anchor) {
  interp().call({"place", outer_path(), "-relx", relx, "-rely", rely, "-anchor", anchor});
}

// Uses path() and not outer_path(), because this sets up the grid inside the widget, where its
// children lie. The weight is a ratio and is not scaled.
void Widget::grid_columnconfigure(int column, int weight, int minsize) {
  interp().call({"grid", "columnconfigure", path(), column, "-weight", weight, "-minsize", scaled(minsize)});
}

void Widget::grid_rowconfigure(int row, int weight, int minsize) {
  interp().call({"grid", "rowconfigure", path(), row, "-weight", weight, "-minsize", scaled(minsize)});
}

bool Widget::is_mapped() const { return interp().call_bool({"winfo", "ismapped", outer_path()}); }

namespace {

std::string binding_script(const std::string& cmd, bool add) {
  // The handler's result is tested in the script itself, since only a break run there stops Tk
  // from going on to the bindings of the next tags. The order of the % fields must match the
  // positions event_command reads.
  return std::string(add ? "+" : "") + "if {\"[" + cmd + " %W %x %y %X %Y %w %h %K %A]\" eq \"break\"} break";
}

tk::Command event_command(Handler handler) {
  return [handler = std::move(handler)](const tk::CommandArgs& a) -> std::string {
    Event e;
    auto num = [&](std::size_t i) { return i < a.size() ? std::atoi(a[i].c_str()) : 0; };
    if (!a.empty()) e.widget = a[0];
    e.x = num(1);
    e.y = num(2);
    e.x_root = num(3);
    e.y_root = num(4);
    e.width = num(5);
    e.height = num(6);
    if (a.size() > 7) e.keysym = a[7];
    if (a.size() > 8) e.character = a[8];
    return handler(e);
  };
}

}  // namespace

void Widget::bind(const std::string& sequence, Handler handler, bool add) {
  std::string cmd = register_command(event_command(std::move(handler)));
  std::vector<std::string> targets{path_};
  // Without this test a widget whose two paths are equal would be bound twice, and with add set
  // the handler would run twice for each event.
  if (outer_path() != path_) targets.push_back(outer_path());
  for (const auto& p : bind_paths_) targets.push_back(p);
  for (const auto& p : targets) interp().call({"bind", p, sequence, binding_script(cmd, add)});
}

void Widget::bind_focus(const std::string& sequence, Handler handler, bool add) {
  std::string cmd = register_command(event_command(std::move(handler)));
  interp().call({"bind", focus_path(), sequence, binding_script(cmd, add)});
}

void Widget::focus_set() { interp().call({"focus", focus_path()}); }

void Widget::track_focus() {
  // A weak pointer keeps the binding from holding the widget alive. It is empty until a shared_ptr
  // owns the widget, so this cannot be called from a constructor.
  std::weak_ptr<Widget> self = weak_from_this();
  // Tk's own answer, read at each event: a focus event's detail says little
  // about where the focus is now.
  auto update = [self](const Event&) -> std::string {
    auto s = self.lock();
    if (!s || !s->alive()) return {};
    bool now = s->interp().call({"focus"}) == s->focus_path();
    // Events that leave the state as it was cause no redraw.
    if (now == s->focused_) return {};
    s->focused_ = now;
    s->draw();
    // Scrolls only on gaining the focus, so that moving through widgets with the Tab key brings
    // each into sight.
    if (now) s->context().show_in_view(s->outer_path());
    return {};
  };
  bind_focus("<FocusIn>", update, true);
  bind_focus("<FocusOut>", update, true);
}

void Widget::draw_focus_ring(const std::string& canvas, int w, int h, int radius, const std::string& bg) {
  if (!focused_) {
    interp().call({canvas, "delete", "ring"});
    return;
  }
  // The ring's radius grows by the margin, so that its arc stays concentric with a shape set in by
  // m; a square shape keeps a square ring.
  int m = scaled(kFocusMargin);
  // Drawn first: the shape, drawn after it, covers its inside.
  context().draw_rounded(canvas, 0, 0, w, h, radius > 0 ? radius + m : 0, scaled(kFocusRingWidth), bg,
                         focus_color().current(), bg, "ring");
}

// The bookkeeping is not done here: Tk's destroy event leads to forget(). That may release the
// last reference, so a caller that goes on using the widget must hold its own.
void Widget::destroy() { interp().call({"destroy", outer_path()}); }

bool Widget::winfo_exists() const {
  try {
    return interp().call_bool({"winfo", "exists", outer_path()});
  } catch (const tk::TclError&) {
    // Once the application's main window is destroyed, Tk answers winfo with an error, which here
    // means that the widget is gone.
    return false;
  }
}

// Stricter than is_mapped: all the ancestors up to the window must be mapped too.
bool Widget::winfo_viewable() const { return interp().call_bool({"winfo", "viewable", outer_path()}); }
// These are real screen pixels, with the scaling already in them; Tk gives 1 for a size until the
// widget has been laid out.
int Widget::winfo_width() const { return static_cast<int>(interp().call_int({"winfo", "width", outer_path()})); }
int Widget::winfo_height() const { return static_cast<int>(interp().call_int({"winfo", "height", outer_path()})); }
int Widget::winfo_rootx() const { return static_cast<int>(interp().call_int({"winfo", "rootx", outer_path()})); }
int Widget::winfo_rooty() const { return static_cast<int>(interp().call_int({"winfo", "rooty", outer_path()})); }

std::vector<std::shared_ptr<Widget>> Widget::children() const {
  std::vector<std::shared_ptr<Widget>> out;
  for (const auto& p : interp().call_list({"winfo", "children", path_})) {
    // Tk windows that have no Widget of their own are left out.
    if (auto w = ctx_->find(p)) out.push_back(w);
  }
  return out;
}

void Widget::update_idletasks() { interp().call({"update", "idletasks"}); }

// Asks upwards until a class that overrides this answers; without a master the theme's window
// colour is used.
std::string Widget::background() const { return master_ ? master_->background() : theme_color("CTk", "fg_color").current(); }

std::string Widget::resolve_fg(const Color& fg) const {
  // Tk cannot draw see-through widgets, so the colour of what lies behind is used instead.
  if (fg.is_transparent() || fg.empty()) return master_ ? master_->background() : background();
  return fg.current();
}

std::string Widget::after(int ms, std::function<void()> fn) {
  // The callback needs its own timer id, which is known only once after() has returned, so both
  // share this holder and it is filled in below.
  auto holder = std::make_shared<std::string>();
  std::weak_ptr<Widget> self = weak_from_this();
  Widget* raw = this;
  // No shared_ptr owns the root window, so its weak pointer is empty from the start. This tells it
  // apart from a widget that has died since, whose callback must not run.
  bool root = self.expired();
  std::string id = interp().after(
      ms,
      [self, raw, root, holder, fn = std::move(fn)] {
        // Holds the widget until fn has returned, even when fn destroys it.
        std::shared_ptr<Widget> keep = self.lock();
        if (!root && !keep) return;
        auto& t = raw->timers_;
        // The timer has fired, so its id goes before fn runs; otherwise forget() would try to
        // cancel it if fn destroys the widget.
        t.erase(std::remove(t.begin(), t.end(), *holder), t.end());
        fn();
      },
      path_);
  *holder = id;
  timers_.push_back(id);
  return id;
}

void Widget::after_cancel(const std::string& id) {
  timers_.erase(std::remove(timers_.begin(), timers_.end(), id), timers_.end());
  interp().call({"after", "cancel", id});
}

// ---------------------------------------------------------------- windows

void Window::title(std::string_view text) { interp().call({"wm", "title", path(), text}); }
std::string Window::title() const { return interp().call({"wm", "title", path()}); }

void Window::geometry(std::string_view spec) {
  std::string s(spec);
  std::size_t x = s.find('x');
  std::size_t plus = s.find_first_of("+-");
  // Scales only the size, not the position: "800x600+10+20" at 1.5 becomes "1200x900+10+20". A
  // text with a position alone, such as "+10+20", goes to Tk as it is.
  if (x != std::string::npos && (plus == std::string::npos || x < plus)) {
    int w = std::atoi(s.substr(0, x).c_str());
    int h = std::atoi(s.substr(x + 1, plus == std::string::npos ? std::string::npos : plus - x - 1).c_str());
    std::string rest = plus == std::string::npos ? "" : s.substr(plus);
    s = std::to_string(std::lround(w * window_scaling())) + "x" + std::to_string(std::lround(h * window_scaling())) +
        rest;
  }
  interp().call({"wm", "geometry", path(), s});
}

void Window::minsize(int width, int height) {
  interp().call({"wm", "minsize", path(), static_cast<int>(std::lround(width * window_scaling())),
                 static_cast<int>(std::lround(height * window_scaling()))});
}

void Window::resizable(bool width, bool height) {
  interp().call({"wm", "resizable", path(), width ? 1 : 0, height ? 1 : 0});
}

void Window::protocol(std::string_view name, std::function<void()> fn) {
  // Once a command is set for WM_DELETE_WINDOW, Tk no longer destroys the window itself; fn has to
  // do it if the window is to close.
  std::string cmd = register_command([fn = std::move(fn)](const tk::CommandArgs&) -> std::string {
    fn();
    return {};
  });
  interp().call({"wm", "protocol", path(), name, cmd});
}

void Window::transient(Window& master) { interp().call({"wm", "transient", path(), master.path()}); }
// Runs the event loop until the window's visibility changes, so other handlers can run before this
// returns; wait_window does the same until its widget is destroyed.
void Window::wait_visibility() { interp().call({"tkwait", "visibility", path()}); }
void Window::wait_window(Widget& w) { interp().call({"tkwait", "window", w.outer_path()}); }
// Tk refuses a grab on a window that is not viewable yet, so a new window needs wait_visibility
// first.
void Window::grab_set() { interp().call({"grab", "set", path()}); }
void Window::grab_release() { interp().call({"grab", "release", path()}); }
void Window::lift() { interp().call({"raise", path()}); }
void Window::withdraw() { interp().call({"wm", "withdraw", path()}); }
void Window::deiconify() { interp().call({"wm", "deiconify", path()}); }
void Window::overrideredirect(bool on) { interp().call({"wm", "overrideredirect", path(), on ? 1 : 0}); }
void Window::topmost(bool on) { interp().call({"wm", "attributes", path(), "-topmost", on ? 1 : 0}); }
void Window::focus_force() { interp().call({"focus", "-force", path()}); }
std::string Window::state() const { return interp().call({"wm", "state", path()}); }

std::string Window::iconbitmap(std::optional<std::string> bitmap, std::optional<std::string> default_bitmap) {
  // The default bitmap wins when both are given; with neither, the call only asks for the current
  // one.
  if (default_bitmap) return interp().call({"wm", "iconbitmap", path(), "-default", *default_bitmap});
  if (bitmap) return interp().call({"wm", "iconbitmap", path(), *bitmap});
  return interp().call({"wm", "iconbitmap", path()});
}

void Window::iconphoto(bool is_default, const std::string& photo) {
  if (is_default) {
    interp().call({"wm", "iconphoto", path(), "-default", photo});
  } else {
    interp().call({"wm", "iconphoto", path(), photo});
  }
}

std::string Window::background() const {
  // The window's own colour comes first, then the theme's for its kind, so kind_ has to be set
  // before the first draw.
  if (!fg_.empty() && !fg_.is_transparent()) return fg_.current();
  return theme_color(kind_, "fg_color").current();
}

void Window::draw() { interp().call({path(), "configure", "-background", background()}); }

namespace detail {
RootHolder::RootHolder(std::string_view app_name)
    : interp_holder(std::make_unique<tk::Interp>(app_name)), ctx_holder(std::make_unique<Context>(*interp_holder)) {
  register_context(ctx_holder.get());
}
RootHolder::~RootHolder() {
  // Taken out of the set first, so that a theme or mode change cannot reach a dying context. The
  // context goes before the interpreter it refers to.
  unregister_context(ctx_holder.get());
  ctx_holder.reset();
  interp_holder.reset();
}
}  // namespace detail

// RootHolder is constructed before Window, so the interpreter and the context exist when Window
// needs them, and they outlive it at the end.
CTk::CTk(std::string_view app_name) : detail::RootHolder(app_name), Window(ctx_holder.get(), ".") {
  kind_ = "CTk";
  // The toolkit's fonts are given in pixels, which Tk turns into points with
  // its scaling and Xft back into pixels with the display's DPI: with the
  // two alike a font of n pixels is drawn n pixels high, and the widgets,
  // in pixels too, keep their size beside it.
  double dpi = interp().font_dpi();
  // Tk's scaling is pixels per point, and a point is 1/72 inch: 96 DPI gives about 1.333.
  interp().call({"tk", "scaling", dpi / 72});
  // Set before the first draw, which uses these factors; a display of 144 DPI gives 1.5.
  if (!g_scaling_chosen) g_widget_scaling = g_window_scaling = dpi_scaling(dpi);
  ctx_holder->set_root(this);
  interp().call({".", "configure", "-takefocus", 0});
  created();
  draw();
}

CTk::~CTk() {
  try {
    // Destroying "." here lets the destroy handlers run while the context still exists. After
    // destroy_root there is nothing left to do, and an error from Tk must not leave a destructor.
    if (interp().call_bool({"winfo", "exists", "."})) interp().call({"destroy", "."});
  } catch (...) {
  }
}

void CTk::mainloop() { interp().mainloop(); }
void CTk::quit() { interp().quit(); }
void CTk::destroy_root() { interp().call({"destroy", "."}); }
void CTk::update() { interp().call({"update"}); }

void CTk::bind_all(const std::string& sequence, Handler handler, bool add) {
  std::string cmd = register_command(event_command(std::move(handler)));
  interp().call({"bind", "all", sequence, binding_script(cmd, add)});
}

std::string CTk::register_callback(std::function<bool(const tk::CommandArgs&)> fn) {
  return interp().register_predicate(std::move(fn), ".");
}

std::shared_ptr<CTkToplevel> CTkToplevel::create(Widget& master, const ToplevelOpts& opts) {
  // Made in steps because weak_from_this works only once a shared_ptr owns the object; build()
  // therefore runs after construction.
  std::shared_ptr<CTkToplevel> w(new CTkToplevel(master, opts));
  w->register_self(w);
  w->build();
  return w;
}

CTkToplevel::CTkToplevel(Widget& master, const ToplevelOpts& opts) : Window(&master, "top") {
  kind_ = "CTkToplevel";
  fg_ = opts.fg_color;
}

void CTkToplevel::build() {
  // A window's own key bindings (Escape) must not make it a stop of the Tab order.
  interp().call({"toplevel", path(), "-background", background(), "-takefocus", 0});
  // Comes after the toplevel command, so that the destroy handler is attached to a window that
  // exists.
  created();
}

}  // namespace ctk
