// End-to-end tests: the built program as a person uses it. It runs as a
// process of its own on the test's X server (tests/support/own_display.sh)
// under a real window manager (openbox); the test clicks and types with X
// input events (xdotool), finds what the window shows by asking the
// program's Tk through its standard `send` channel for a read-only walk of
// the widgets (texts, classes and places on the screen), and leaves
// screenshots in QUERVEL_TEST_SHOTS. The card is the demo's (DemoRig) in the
// first reader of the pcscd that scripts/test.sh shares with every test.
//
// See DEVELOPERS.md ("End-to-end tests") for writing a flow.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/demo_rig.h"
#include "support/temp_dir.h"
#include "support/virtual_card.h"
#include "tk/tk.h"

namespace testing_support::e2e {

// openbox on $DISPLAY for the life of the object (stopped by pid).
class WindowManager {
 public:
  WindowManager();
  ~WindowManager();
  WindowManager(const WindowManager&) = delete;
  WindowManager& operator=(const WindowManager&) = delete;

 private:
  TempDir home_;
  int pid_ = -1;
};

// One widget as the walk saw it: only viewable widgets are listed.
struct Widget {
  std::string path;      // Tk path; a canvas's text item is "PATH#ITEM"
  std::string kind;      // Tk class (Label, Button, Entry, Text, Canvas, ...); "CanvasText" for a canvas
                         // item, "MenuEntry" for an entry of a menu that is open
  std::string text;      // a label's or button's text, an entry's (masked: its mask) or text box's content
  std::string toplevel;  // "." for the main window, else the dialog's path
  std::string background;  // the widget's background colour as Tk names it
  int x = 0, y = 0, width = 0, height = 0;  // on the screen

  int center_x() const { return x + width / 2; }
  int center_y() const { return y + height / 2; }
};

// A mapped top-level window of the program.
struct Window {
  std::string path;  // "." or the dialog's path
  std::string title;
  int x = 0, y = 0, width = 0, height = 0;
};

// The built program, running. Everything that waits fails the test (an
// exception with what was seen) at its deadline, which is generous: a
// loaded CI machine is slow, and a condition met earlier returns at once.
class Program {
 public:
  struct Options {
    std::string executable;
    std::vector<std::string> args;
    // Set (a value) or removed (none) on top of the test's environment.
    std::map<std::string, std::optional<std::string>> env;
    // Its working folder (where the file dialogs open); the test's when empty.
    std::filesystem::path cwd;
  };

  // Starts the program and waits until its main window is mapped.
  explicit Program(const Options& options);
  // Stops the program by pid when it still runs.
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  int pid() const { return pid_; }

  // ---- what the window shows
  std::vector<Widget> widgets();
  std::vector<Window> windows();
  // The first widget showing exactly `text` (in the dialog at `toplevel`
  // when given), in the order of the walk: windows, then their children.
  std::optional<Widget> find(const std::string& text, const std::string& toplevel = {});
  // Every widget showing exactly `text` (a tab's button and a row's button
  // may both say "Sign": pick by place or by dialog).
  std::vector<Widget> find_all(const std::string& text);
  // The widgets of `widget`'s window on its row (their middles within its
  // height), from left to right; `widget` is one of them.
  std::vector<Widget> on_row(const Widget& widget);
  // The nearest widget of class `kind` right of the one showing `caption`
  // on its row: a form's field beside its caption.
  Widget beside(const std::string& caption, const std::string& kind = "Entry");
  // The path of the widget with the keyboard focus; empty when the program
  // has none.
  std::string focused();
  // Waits until a widget shows `text`, or until `pred` holds for the walk.
  Widget wait_for(const std::string& text, int timeout_ms = 20000);
  void wait_until(const std::function<bool(const std::vector<Widget>&)>& pred, const std::string& what,
                  int timeout_ms = 20000);
  // Waits until a widget's text contains `part` (a line of a report).
  Widget wait_for_containing(const std::string& part, int timeout_ms = 20000);
  // Waits until no widget shows `text`.
  void wait_gone(const std::string& text, int timeout_ms = 20000);
  // Waits for a mapped top-level window with this title.
  Window wait_for_window(const std::string& title, int timeout_ms = 20000);

  // ---- a person's input: real X events at the pointer and keyboard
  void click(const Widget& widget);
  // Waits for the widget showing `text`, then clicks its centre.
  void click(const std::string& text);
  void click_at(int x, int y);
  // Moves the pointer to the widget's centre, as a person who points at it.
  void hover(const Widget& widget);
  // Types text as key presses into the widget with the keyboard focus. The
  // text reaches xdotool on its standard input, never its command line.
  void type(const std::string& text);
  // Presses keys in xdotool's syntax: "Return", "Escape", "ctrl+q", "Tab".
  void key(const std::string& keys);
  // Gives the keyboard focus to a window of the program, as the window
  // manager does for a click on its frame.
  void activate(const Window& window);
  // Answers Tk's file dialog that a click opened: waits for it, types
  // `name` into its file name (a name alone is in the folder it shows,
  // which starts as the program's working folder) and presses Return, then
  // waits until it is gone. With `shot`, the dialog is photographed first.
  void choose_file(const std::string& name, const std::string& shot = {});

  // With QUERVEL_TEST_SHOTS=DIR: the whole screen as DIR/e2e-NAME.png.
  void shot(const std::string& name);

  // ---- the end
  // The exit status once the program has ended (-1 after a signal); none
  // at the deadline.
  std::optional<int> wait_exit(int timeout_ms = 20000);
  // Control-q, as a person closes it; the exit status, which must come
  // within `timeout_ms`.
  int close(int timeout_ms = 20000);
  // What it wrote to standard error so far.
  std::string stderr_text() const;

 private:
  std::string send(const std::string& script);
  void find_interp(int timeout_ms);
  // The first widget whose text `match` accepts, waited for.
  Widget wait_for_text(const std::function<bool(const std::string&)>& match, const std::string& what,
                       int timeout_ms);
  // The window manager's client window of a top-level Tk window.
  std::string client_window(const std::string& path);

  TempDir dir_;
  int pid_ = -1;
  std::optional<int> status_;
  std::unique_ptr<tk::Interp> probe_;
  std::string interp_name_;
  std::string window_;  // X id of the main window (for the window manager)
};

// The fixture of end-to-end flows: a window manager on the test's display,
// and the demo's token and the program's copy, made on first use.
class E2eTest : public ::testing::Test {
 protected:
  void SetUp() override;
  // Takes a screenshot of a failed flow ("FAILED-<test>"), then stops the
  // program, the card and the window manager.
  void TearDown() override;

  // The shared rig (scripts/test.sh); none outside a test run.
  const std::optional<PcscRig>& pcsc() const { return pcsc_; }
  // The demo's token in the shared rig's first reader (the card is out).
  DemoRig& rig();
  // Starts the program's copy with `args`, the rig's variables, English
  // texts, the light theme, Tk's own file dialogs, a temporary folder in
  // the rig's and files() as its working folder, and `env` on top.
  Program& start(const std::vector<std::string>& args = {},
                 const std::map<std::string, std::optional<std::string>>& env = {});
  Program& app() { return *app_; }
  // A folder of the test's own (input files, outputs).
  const TempDir& files() const { return files_; }

  // The card rig() makes: set before its first use.
  DemoRig::Card card_kind_ = DemoRig::Card::services;

 private:
  std::optional<PcscRig> pcsc_;
  std::unique_ptr<WindowManager> wm_;
  std::unique_ptr<DemoRig> rig_;
  std::unique_ptr<Program> app_;
  TempDir files_;
};

// Flows with the shared pcscd: they fail in CI and skip elsewhere without
// it, and start with both readers empty.
class E2eCardTest : public E2eTest {
 protected:
  void SetUp() override;
};

}  // namespace testing_support::e2e
