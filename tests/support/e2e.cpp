/*
 * Drives a Tk program on a live X display from outside. The program runs as a child process; a
 * probe interpreter in the test finds it through Tk's send and asks it for snapshots of its
 * widgets and windows, while clicks and keys go in through xdotool. Waiting means polling such
 * snapshots until a condition holds or a deadline passes, which throws with what was last seen.
 * The fixture starts the window manager first, builds the card rig on first use, launches the
 * program from the rig's copy, and takes them down in the reverse order.
 */
#include "support/e2e.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/gui.h"
#include "support/process.h"
#include "support/rig.h"
#include "support/softhsm.h"

namespace testing_support::e2e {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Starts argv with `env` applied, its output going to files; its pid.
int spawn(const std::vector<std::string>& argv, const std::map<std::string, std::optional<std::string>>& env,
          const fs::path& out, const fs::path& err, const fs::path& cwd = {}) {
  // Holds the argument and environment arrays, so it has to outlive the posix_spawn call that
  // reads them.
  ChildArgs child(argv, env);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  // File actions run in the order they were added: relative `out` and `err` paths are opened from
  // the caller's folder, before the child changes to `cwd`. A relative program path is looked up
  // after the change.
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  pid_t pid = -1;
  int rc = posix_spawn(&pid, child.path(), &actions, nullptr, child.argv(), child.envp());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns its error number instead of setting errno, hence strerror(rc).
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  return pid;
}

// Ends a child: SIGTERM, then SIGKILL when it lingers.
void stop(int pid) {
  // Constructors set the pid to -1 once their child is gone. Passed on to kill, -1 would signal
  // every process the user may signal, and 0 the test's own process group.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (Clock::now() < deadline) {
    // Reaps the child as soon as it has ended. From then on the system may give the pid to another
    // process, so it must not be signalled again.
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid, SIGKILL);
  // Blocks until the killed child is reaped, so that no zombie is left behind.
  waitpid(pid, nullptr, 0);
}

// Needs at least two arguments, as the message quotes argv[1]. Window activations go through
// run_process instead, so a failed one does not end the test here.
void run_checked(const std::vector<std::string>& argv, const ProcessOptions& options = {}) {
  ProcessResult r = run_process(argv, options);
  if (r.exit_status != 0) throw std::runtime_error(argv[0] + " " + argv[1] + " failed: " + r.err);
}

// The walk the program's Tk runs for the test; it reads and changes
// nothing, and a masked entry gives its mask, never what was typed. Each
// entry: path, class, text, toplevel, background, x, y, width, height. A
// canvas's text items (drawn text, not widgets) come after the canvas,
// placed on the screen through the canvas's scrolling; an open menu's
// entries come after the menu.
constexpr const char* kWalk = R"tcl(
apply {{} {
  set out {}
  set todo [list .]
  while {[llength $todo]} {
    set w [lindex $todo 0]
    set todo [lrange $todo 1 end]
    if {![winfo exists $w]} continue
    lappend todo {*}[winfo children $w]
    if {![winfo viewable $w]} continue
    set class [winfo class $w]
    set x [winfo rootx $w]
    set y [winfo rooty $w]
    set text {}
    set bg {}
    catch {set bg [$w cget -background]}
    switch -- $class {
      Entry - TEntry {
        # A masked entry (a PIN) shows its mask, as on the screen.
        set text [$w get]
        set mask {}
        catch {set mask [$w cget -show]}
        if {$mask ne {}} { set text [string repeat [string index $mask 0] [string length $text]] }
      }
      Text { set text [$w get 1.0 end-1c] }
      Menu {
        set last [$w index end]
        if {$last ne "none"} {
          for {set i 0} {$i <= $last} {incr i} {
            if {[$w type $i] ni {command checkbutton radiobutton cascade}} continue
            set top [$w yposition $i]
            set bottom [expr {$i < $last ? [$w yposition [expr {$i + 1}]] : [winfo height $w]}]
            lappend out [list $w#$i MenuEntry [$w entrycget $i -label] $w {} \
                $x [expr {$y + $top}] [winfo width $w] [expr {$bottom - $top}]]
          }
        }
      }
      Canvas {
        set dx [expr {$x - int([$w canvasx 0])}]
        set dy [expr {$y - int([$w canvasy 0])}]
        foreach id [$w find all] {
          if {[$w type $id] ne "text" || [$w itemcget $id -state] eq "hidden"} continue
          set b [$w bbox $id]
          if {[llength $b] != 4} continue
          lassign $b x0 y0 x1 y1
          lappend out [list $w#$id CanvasText [$w itemcget $id -text] [winfo toplevel $w] {} \
              [expr {$dx + $x0}] [expr {$dy + $y0}] [expr {$x1 - $x0}] [expr {$y1 - $y0}]]
        }
      }
      default {
        if {[winfo toplevel $w] ne $w} { catch {set text [$w cget -text]} }
      }
    }
    lappend out [list $w $class $text [winfo toplevel $w] $bg $x $y [winfo width $w] [winfo height $w]]
  }
  return $out
}}
)tcl";

// The mapped top-level windows: path, title, x, y, width, height.
constexpr const char* kWindows = R"tcl(
apply {{} {
  set out {}
  foreach w [concat . [winfo children .]] {
    if {![winfo exists $w] || [winfo toplevel $w] ne $w || ![winfo viewable $w]} continue
    lappend out [list $w [wm title $w] [winfo rootx $w] [winfo rooty $w] [winfo width $w] [winfo height $w]]
  }
  return $out
}}
)tcl";

// Text that is no number gives 0 rather than an error.
int to_int(const std::string& s) { return std::atoi(s.c_str()); }

// Lists what a failed wait last saw, one line per widget with a text; those without one are left
// out.
std::string describe(const std::vector<Widget>& widgets) {
  std::string out;
  for (const auto& w : widgets) {
    if (!w.text.empty()) out += "\n  " + w.kind + " \"" + w.text + "\" at " + std::to_string(w.x) + "," + std::to_string(w.y);
  }
  return out.empty() ? " (no texts)" : out;
}

}  // namespace

// ---------------------------------------------------------------- WindowManager

WindowManager::WindowManager() {
  // openbox runs its --startup command once it is up, so the appearance of this file is the sign
  // that windows will be managed.
  const fs::path ready = home_ / "ready";
  // Its caches and settings stay in a folder of its own.
  pid_ = spawn({"openbox", "--sm-disable", "--startup", "touch " + ready.string()},
               {{"HOME", home_.path().string()},
                {"XDG_CONFIG_HOME", (home_ / "config").string()},
                {"XDG_CACHE_HOME", (home_ / "cache").string()}},
               home_ / "openbox.out", home_ / "openbox.err");
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (!fs::exists(ready)) {
    if (Clock::now() > deadline || waitpid(pid_, nullptr, WNOHANG) == pid_) {
      std::string err = fs::exists(home_ / "openbox.err") ? read_file(home_ / "openbox.err") : "";
      stop(pid_);
      pid_ = -1;
      throw std::runtime_error("openbox did not start: " + err);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

WindowManager::~WindowManager() { stop(pid_); }

// ---------------------------------------------------------------- Program

Program::Program(const Options& options) {
  std::vector<std::string> argv{options.executable};
  argv.insert(argv.end(), options.args.begin(), options.args.end());
  pid_ = spawn(argv, options.env, dir_ / "stdout", dir_ / "stderr", options.cwd);
  try {
    // Tk's send needs a Tk application at the sending end too. Its own main window is withdrawn so
    // that it neither covers the program nor shows in the shots.
    probe_ = std::make_unique<tk::Interp>("quervel-e2e-probe");
    probe_->call({"wm", "withdraw", "."});
    // Sets interp_name_, which every send() below addresses, so it comes before the first of them.
    find_interp(30000);
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    // A window is viewable once it and its ancestors are mapped; before that its id would not yet
    // lead to the window manager's client window.
    while (send("winfo viewable .") != "1") {
      if (Clock::now() > deadline) throw std::runtime_error("the main window was never mapped");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    window_ = client_window(".");
    // --sync waits for the window to become active, and `timeout` bounds that wait to 10 s.
    run_process({"timeout", "10", "xdotool", "windowactivate", "--sync", window_});
  } catch (...) {
    // The destructor does not run for an object whose constructor throws, so the child has to be
    // ended here.
    stop(pid_);
    pid_ = -1;
    throw;
  }
}

Program::~Program() {
  // A known status means that wait_exit has already reaped the child, and its pid may belong to
  // another process by now.
  if (!status_) stop(pid_);
}

// Asks each Tk application on the display for its process id and keeps the one that answers with
// the child's. Names would not do: Tk changes a name that is already taken, and other applications
// may share the display.
void Program::find_interp(int timeout_ms) {
  const std::string self = probe_->call({"tk", "appname"});
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // A look without waiting, which also fills status_ for the message.
    if (wait_exit(0)) {
      throw std::runtime_error("the program ended with status " + std::to_string(*status_) + ": " + stderr_text());
    }
    for (const std::string& name : probe_->call_list({"winfo", "interps"})) {
      if (name == self) continue;
      try {
        if (probe_->call({"send", "--", name, "pid"}) == std::to_string(pid_)) {
          interp_name_ = name;
          return;
        }
      } catch (const tk::TclError&) {
        // An application that went away since the listing.
      }
    }
    if (Clock::now() > deadline) throw std::runtime_error("the program's Tk never answered");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// The path goes in as a list element, so Tcl quotes it should it hold special characters.
std::string Program::client_window(const std::string& path) {
  // The window manager's client window is the parent of Tk's window.
  ProcessResult tree = run_process({"xwininfo", "-children", "-id", send(tk::Obj::list({tk::Obj::string("winfo"), tk::Obj::string("id"), tk::Obj::string(path)}).str())});
  std::size_t at = tree.out.find("Parent window id: ");
  if (at == std::string::npos) throw std::runtime_error("xwininfo: " + tree.err);
  std::string id;
  // 18 is the length of "Parent window id: ". Reading one word drops what follows the number:
  // "0x1200003 (has no name)" gives "0x1200003".
  std::istringstream(tree.out.substr(at + 18)) >> id;
  return id;
}

// Returns only when the program has run the script in its event loop, so a busy program holds up
// the test for that long.
std::string Program::send(const std::string& script) {
  return probe_->call({"send", "--", interp_name_, script});
}

// A snapshot: places and texts are those of the moment of the walk. The walk goes level by level
// from the main window, so where a text occurs twice, searches for the first match meet the widget
// nearer the root.
std::vector<Widget> Program::widgets() {
  std::vector<Widget> out;
  tk::Obj list = probe_->call_obj({"send", "--", interp_name_, kWalk});
  for (const std::string& entry : probe_->split_list(list)) {
    std::vector<std::string> f = probe_->split_list(tk::Obj::string(entry));
    if (f.size() != 9) continue;
    out.push_back({f[0], f[1], f[2], f[3], f[4], to_int(f[5]), to_int(f[6]), to_int(f[7]), to_int(f[8])});
  }
  return out;
}

// Covers the main window and its direct children; a toplevel nested deeper is not listed.
// Withdrawn windows are left out, which choose_file relies on.
std::vector<Window> Program::windows() {
  std::vector<Window> out;
  tk::Obj list = probe_->call_obj({"send", "--", interp_name_, kWindows});
  for (const std::string& entry : probe_->split_list(list)) {
    std::vector<std::string> f = probe_->split_list(tk::Obj::string(entry));
    if (f.size() != 6) continue;
    out.push_back({f[0], f[1], to_int(f[2]), to_int(f[3]), to_int(f[4]), to_int(f[5])});
  }
  return out;
}

// One look without waiting, for the exact text. An empty `toplevel` accepts a match in any window.
std::optional<Widget> Program::find(const std::string& text, const std::string& toplevel) {
  for (auto& w : widgets()) {
    if (w.text == text && (toplevel.empty() || w.toplevel == toplevel)) return w;
  }
  return std::nullopt;
}

std::vector<Widget> Program::find_all(const std::string& text) {
  std::vector<Widget> out;
  for (auto& w : widgets()) {
    if (w.text == text) out.push_back(w);
  }
  return out;
}

std::vector<Widget> Program::on_row(const Widget& widget) {
  std::vector<Widget> row;
  for (auto& w : widgets()) {
    // The centre has to lie within the widget's height, lower edge excluded: for y 100 and height
    // 20, centres from 100 to 119 are on the row and 120 is not. Frames count like any other
    // widget.
    if (w.toplevel == widget.toplevel && w.center_y() >= widget.y && w.center_y() < widget.y + widget.height) {
      row.push_back(w);
    }
  }
  // Stable, so widgets with the same left edge keep the order of the walk, in which a container
  // comes before its children.
  std::stable_sort(row.begin(), row.end(), [](const Widget& a, const Widget& b) { return a.x < b.x; });
  return row;
}

// Takes the nearest widget of that class to the right of the caption: for a caption at x 10 and 80
// wide, the first one starting at 90 or beyond. Waits for the caption, but not for its neighbour.
Widget Program::beside(const std::string& caption, const std::string& kind) {
  const Widget label = wait_for(caption);
  for (const auto& w : on_row(label)) {
    if (w.kind == kind && w.x >= label.x + label.width) return w;
  }
  throw std::runtime_error("no " + kind + " beside \"" + caption + "\"");
}

// The path of the focused widget, or an empty string while the program has no focus.
std::string Program::focused() { return send("focus"); }

void Program::wait_until(const std::function<bool(const std::vector<Widget>&)>& pred, const std::string& what,
                         int timeout_ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    std::vector<Widget> seen = widgets();
    // Tested before the deadline, so even a timeout of 0 gets one look, and the message describes
    // the very snapshot that was refused.
    if (pred(seen)) return;
    if (Clock::now() > deadline) throw std::runtime_error("waited in vain for " + what + "; the window shows:" + describe(seen));
    if (wait_exit(0)) throw std::runtime_error("the program ended while waiting for " + what + ": " + stderr_text());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

Widget Program::wait_for_text(const std::function<bool(const std::string&)>& match, const std::string& what,
                              int timeout_ms) {
  Widget found;
  // wait_until returns normally only after the predicate has held, and the predicate fills `found`
  // before it says so; a failed wait throws instead of returning an empty widget.
  wait_until(
      [&](const std::vector<Widget>& seen) {
        for (const auto& w : seen) {
          if (match(w.text)) {
            found = w;
            return true;
          }
        }
        return false;
      },
      what, timeout_ms);
  return found;
}

Widget Program::wait_for(const std::string& text, int timeout_ms) {
  return wait_for_text([&](const std::string& t) { return t == text; }, "\"" + text + "\"", timeout_ms);
}

// An empty `part` matches the first widget seen, even one without a text.
Widget Program::wait_for_containing(const std::string& part, int timeout_ms) {
  return wait_for_text([&](const std::string& t) { return t.find(part) != std::string::npos; },
                       "a text containing \"" + part + "\"", timeout_ms);
}

// A text that has not appeared yet counts as gone too, so a caller who wants to see it vanish has
// to wait for it first.
void Program::wait_gone(const std::string& text, int timeout_ms) {
  wait_until(
      [&](const std::vector<Widget>& seen) {
        for (const auto& w : seen) {
          if (w.text == text) return false;
        }
        return true;
      },
      "\"" + text + "\" to go", timeout_ms);
}

Window Program::wait_for_window(const std::string& title, int timeout_ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // Titles belong to the window manager and are not among the widgets' texts, hence a separate
    // list.
    std::vector<Window> seen = windows();
    for (const auto& w : seen) {
      if (w.title == title) return w;
    }
    if (Clock::now() > deadline) {
      std::string titles;
      for (const auto& w : seen) titles += " \"" + w.title + "\"";
      throw std::runtime_error("no window \"" + title + "\"; mapped:" + titles);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

void Program::click_at(int x, int y) {
  // No --sync: it waits for a motion that never comes when the pointer is
  // already there. The server handles the move before the click anyway.
  run_checked({"xdotool", "mousemove", std::to_string(x), std::to_string(y), "click", "1"});
}

// Uses the place stored in the snapshot as it is; unlike click(), it does not wait for a dialog to
// settle.
void Program::hover(const Widget& widget) {
  run_checked({"xdotool", "mousemove", std::to_string(widget.center_x()), std::to_string(widget.center_y())});
}

void Program::click(const Widget& widget) {
  // A dialog just mapped may still be moved by the window manager (and Tk
  // learns its place a moment later): click where it stays, read twice alike.
  Widget at = widget;
  // Only dialogs get the second look; a widget of the main window is clicked where the snapshot
  // has it.
  if (widget.toplevel != ".") {
    const auto deadline = Clock::now() + std::chrono::seconds(3);
    std::optional<Widget> before;
    while (Clock::now() < deadline) {
      std::optional<Widget> now;
      for (auto& w : widgets()) {
        // Matched by path, as a text may occur more than once.
        if (w.path == widget.path) now = w;
      }
      // The widget is gone, so the place passed in is used, as it is when no two readings agree
      // within 3 s.
      if (!now) break;
      // Readings are 100 ms apart: x 300, then 320, then 320 again clicks at 320 after the third.
      if (before && before->x == now->x && before->y == now->y && before->width == now->width &&
          before->height == now->height) {
        at = *now;
        break;
      }
      before = now;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  click_at(at.center_x(), at.center_y());
}

void Program::click(const std::string& text) { click(wait_for(text)); }

// Standard input keeps the text, a PIN for one, out of the process list and lets it begin with a
// dash. The keys go to whichever window has the focus.
void Program::type(const std::string& text) {
  ProcessOptions o;
  o.stdin_data = text;
  run_checked({"xdotool", "type", "--delay", "20", "--file", "-"}, o);
}

// Blanks separate the keys: "Tab Tab Return" presses three, and "ctrl+q" is a single chord.
void Program::key(const std::string& keys) {
  std::vector<std::string> argv{"xdotool", "key", "--delay", "20", "--"};
  std::istringstream words(keys);
  for (std::string k; words >> k;) argv.push_back(k);
  run_checked(argv);
}

void Program::activate(const Window& window) {
  run_process({"timeout", "10", "xdotool", "windowactivate", "--sync", client_window(window.path)});
}

void Program::choose_file(const std::string& name, const std::string& shot_name) {
  // Tk keeps its file dialog (withdrawn) between uses, under this name.
  constexpr const char* kDialog = ".__tk_filedialog";
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  std::optional<Window> dialog;
  while (!dialog) {
    for (const auto& w : windows()) {
      // Recognised by its path, since the title depends on the use and the language.
      if (w.path == kDialog) dialog = w;
    }
    if (dialog) break;
    if (Clock::now() > deadline) throw std::runtime_error("no file dialog opened");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  activate(*dialog);
  // The dialog puts the focus into its file name's entry once it is ready.
  wait_until(
      [&](const std::vector<Widget>& seen) {
        // Asked after the snapshot was taken, so the two may disagree for a moment; the next poll
        // settles it.
        const std::string focus = focused();
        for (const auto& w : seen) {
          if (w.path == focus && w.toplevel == kDialog && (w.kind == "TEntry" || w.kind == "Entry")) return true;
        }
        return false;
      },
      "the focus in the file dialog's name");
  type(name);
  // xdotool may return before Tk has handled the keys, so a picture has to wait for the whole
  // name. Without one no wait is needed: Return is queued behind the typed keys.
  if (!shot_name.empty()) {
    wait_until(
        [&](const std::vector<Widget>& seen) {
          for (const auto& w : seen) {
            if (w.toplevel == kDialog && w.text == name) return true;
          }
          return false;
        },
        "the typed name in the file dialog");
    shot(shot_name);
  }
  key("Return");
  const auto gone = Clock::now() + std::chrono::seconds(20);
  for (;;) {
    bool open = false;
    // A withdrawn dialog still exists but is not viewable, so windows() no longer lists it. A name
    // the dialog refuses keeps it open and ends in the error below.
    for (const auto& w : windows()) open = open || w.path == kDialog;
    if (!open) break;
    if (Clock::now() > gone) throw std::runtime_error("the file dialog stayed open after Return");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The focus goes back to the main window, where the next keys belong.
  run_process({"timeout", "10", "xdotool", "windowactivate", "--sync", window_});
}

// Does nothing unless QUERVEL_TEST_SHOTS names a folder. The picture is of the whole screen, and a
// failed capture is ignored.
void Program::shot(const std::string& name) {
  const char* dir = std::getenv("QUERVEL_TEST_SHOTS");
  if (!dir || !*dir) return;
  // Lets Tk carry out its pending redraws before the picture is taken.
  send("update idletasks");
  fs::create_directories(dir);
  run_process({"import", "-window", "root", (fs::path(dir) / ("e2e-" + name + ".png")).string()});
}

std::optional<int> Program::wait_exit(int timeout_ms) {
  // A child can be reaped only once, so the status is kept and later calls answer from it.
  if (status_) return status_;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int raw = 0;
    if (waitpid(pid_, &raw, WNOHANG) == pid_) {
      // -1 stands for an end by a signal and cannot be mistaken for an exit status, which is 0 to
      // 255.
      status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
      return status_;
    }
    // With a timeout of 0 this is a single look, as the polling loops use it.
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

int Program::close(int timeout_ms) {
  // Keys go to the active window, so the main window has to be in front before Control-q is sent.
  run_process({"timeout", "10", "xdotool", "windowactivate", "--sync", window_});
  key("ctrl+q");
  std::optional<int> status = wait_exit(timeout_ms);
  if (!status) {
    throw std::runtime_error("the program did not end within " + std::to_string(timeout_ms) + " ms of Control-q");
  }
  return *status;
}

std::string Program::stderr_text() const { return read_file(dir_ / "stderr"); }

// ---------------------------------------------------------------- E2eTest

void E2eTest::SetUp() {
  QUERVEL_REQUIRE_DISPLAY();
  bool tools = true;
  for (const char* tool : {"/usr/bin/openbox", "/usr/bin/xdotool", "/usr/bin/xwininfo", "/usr/bin/import"}) {
    tools = tools && fs::exists(tool);
  }
  QUERVEL_REQUIRE_RIG(tools, "openbox, xdotool, xwininfo and import");
  QUERVEL_REQUIRE_RIG(softhsm_available(), "SoftHSM2");
  // No reader is demanded here: without one, rig() builds a rig with no card, and only the card
  // tests insist.
  pcsc_ = pcsc_rig();
  wm_ = std::make_unique<WindowManager>();
}

void E2eTest::TearDown() {
  // The shot needs a program that still answers, so it is taken before the reset and only while
  // the process runs.
  if (app_ && HasFailure() && !app_->wait_exit(0)) {
    app_->shot(std::string("FAILED-") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
  }
  // The program goes first, as it runs from the rig's files and under the window manager.
  app_.reset();
  rig_.reset();
  wm_.reset();
}

void E2eCardTest::SetUp() {
  E2eTest::SetUp();
  // A skip or a fatal failure only returns from the function it occurs in, so the base SetUp's
  // outcome has to be checked here.
  if (IsSkipped() || HasFatalFailure()) return;
  QUERVEL_REQUIRE_RIG(pcsc().has_value(), "pcscd with vpcd readers (started by scripts/test.sh)");
  ASSERT_TRUE(wait_for_empty_readers(*pcsc())) << "a card of an earlier test is still in a reader";
}

// Built on first use, so card_kind_ has to be set before the first call; a later change has no
// effect on an existing rig.
DemoRig& E2eTest::rig() {
  if (!rig_) {
    rig_ = pcsc_ ? std::make_unique<DemoRig>(pcsc_->reader, pcsc_->port, card_kind_)
                 : std::make_unique<DemoRig>("Quervel Test Reader 00 00", 0, card_kind_);
  }
  return *rig_;
}

Program& E2eTest::start(const std::vector<std::string>& args,
                        const std::map<std::string, std::optional<std::string>>& env) {
  Program::Options o;
  o.executable = rig().program().string();
  o.args = args;
  for (const auto& [name, value] : rig().program_env()) o.env[name] = value;
  o.env["QUERVEL_LANG"] = "en";
  o.env["QUERVEL_THEME"] = "light";
  o.env["XDG_CURRENT_DESKTOP"] = std::nullopt;  // Tk's own file dialogs
  // What the program leaves behind when stopped goes with the rig.
  std::filesystem::create_directories(rig().dir() / "tmp");
  o.env["TMPDIR"] = (rig().dir() / "tmp").string();
  o.cwd = files().path();
  // Applied last, so the caller's values win over the rig's and over the fixed ones above.
  for (const auto& [name, value] : env) o.env[name] = value;
  // On a second start the new program is up before the old one is stopped, as the assignment
  // follows the construction. Should the start fail, app_ keeps the earlier program.
  app_ = std::make_unique<Program>(o);
  return *app_;
}

}  // namespace testing_support::e2e
