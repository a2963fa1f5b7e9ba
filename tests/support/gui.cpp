/*
 * Drives Tk widgets inside the test's own process. Widgets are found by walking the toolkit's
 * tree, keys are generated as Tk events at a widget path after it has been given the focus, and
 * the event queue is then run dry so that a test sees the result. Screenshots are taken by the
 * external program `import`, and only when the environment names a folder for them.
 */
#include "support/gui.h"


#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

extern char** environ;

#include "support/process.h"

namespace testing_support {

bool display_available() {
  // -1 is not asked yet, 0 no, 1 yes. Opening a display is tried once per process, so a later
  // change of DISPLAY goes unnoticed.
  static int cached = -1;
  if (cached < 0) {
    const char* d = std::getenv("DISPLAY");
    if (!d || !*d) {
      cached = 0;
    } else {
      try {
        tk::Interp probe;
        cached = 1;
      } catch (const tk::TclError&) {
        cached = 0;
      }
    }
  }
  return cached == 1;
}

bool pump_until(tk::Interp& interp, const std::function<bool()>& pred, int timeout_ms) {
  return interp.pump_until(pred, timeout_ms);
}

void pump(tk::Interp& interp) {
  // Ends when a call finds nothing to do; a callback that keeps queueing work keeps the loop
  // running.
  while (interp.do_one_event(false)) {
  }
}

namespace {
void walk(ctk::Widget& w, const std::function<bool(ctk::Widget&)>& pred, std::vector<std::shared_ptr<ctk::Widget>>& out) {
  for (auto& c : w.children()) {
    // A parent comes before its children, and an accepted widget is still searched below. The root
    // itself is not tested.
    if (pred(*c)) out.push_back(c);
    walk(*c, pred, out);
  }
}
}  // namespace

std::vector<std::shared_ptr<ctk::Widget>> find_widgets(ctk::Widget& root,
                                                       const std::function<bool(ctk::Widget&)>& pred) {
  std::vector<std::shared_ptr<ctk::Widget>> out;
  walk(root, pred, out);
  // Toplevel windows are children of the root too; scrollable frames keep their content below a canvas.
  return out;
}

std::shared_ptr<ctk::CTkButton> find_button(ctk::Widget& root, const std::string& text) {
  for (auto& b : find_all<ctk::CTkButton>(root)) {
    if (b->text() == text) return b;
  }
  return nullptr;
}

std::shared_ptr<ctk::CTkLabel> find_label(ctk::Widget& root, const std::string& text) {
  for (auto& l : find_all<ctk::CTkLabel>(root)) {
    if (l->text() == text) return l;
  }
  return nullptr;
}

void take_focus(tk::Interp& interp, const std::string& path) {
  // Without -force, Tk would not take the focus from another application.
  interp.call({"focus", "-force", path});
  // Tk routes key events to the window it believes has the focus, which it
  // learns from the server's FocusIn; a busy server can take a while.
  pump_until(interp, [&] { return interp.call({"focus"}) == path; }, 3000);
  pump(interp);
}

void type_keys(tk::Interp& interp, const std::string& path, const std::string& text) {
  take_focus(interp, path);
  // The lead byte tells the character's length. The text must be valid UTF-8, as the bytes after
  // it are not checked.
  for (std::size_t i = 0; i < text.size();) {
    // One UTF-8 character at a time.
    std::size_t n = 1;
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0xF0) {
      n = 4;
    } else if (c >= 0xE0) {
      n = 3;
    } else if (c >= 0xC0) {
      n = 2;
    }
    std::string ch = text.substr(i, n);
    i += n;
    std::string keysym;
    // Tk has no keysym " "; the key goes by its name.
    if (ch == " ") {
      keysym = "space";
    } else if (n == 1 && std::isalnum(c)) {
      keysym = ch;
    } else {
      // Characters without a plain keysym arrive as Unicode keysyms.
      std::u32string u;
      unsigned int cp = 0;
      if (n == 1) cp = c;
      // The lead byte's low bits and six bits of each following byte make the code point: "é" is
      // C3 A9, so 3 << 6 | 0x29 = 0xE9, sent as U00E9.
      if (n == 2) cp = ((c & 0x1F) << 6) | (ch[1] & 0x3F);
      if (n == 3) cp = ((c & 0x0F) << 12) | ((ch[1] & 0x3F) << 6) | (ch[2] & 0x3F);
      if (n == 4) cp = ((c & 0x07) << 18) | ((ch[1] & 0x3F) << 12) | ((ch[2] & 0x3F) << 6) | (ch[3] & 0x3F);
      char buf[16];
      std::snprintf(buf, sizeof buf, "U%04X", cp);
      keysym = buf;
    }
    // "now" handles the key before the call returns, so the characters arrive in order.
    interp.call({"event", "generate", path, "<KeyPress>", "-keysym", keysym, "-when", "now"});
  }
  pump(interp);
}

void press_key(tk::Interp& interp, const std::string& path, const std::string& keysym, bool control) {
  take_focus(interp, path);
  // Control is a modifier of the one event; no press of the Control key itself is sent.
  std::string ev = control ? "<Control-KeyPress>" : "<KeyPress>";
  interp.call({"event", "generate", path, ev, "-keysym", keysym, "-when", "now"});
  pump(interp);
}

void save_shot(tk::Interp& interp, const std::string& name) {
  const char* dir = std::getenv("QUERVEL_TEST_SHOTS");
  if (!dir || !*dir) return;
  // Pending layout and drawing must reach the screen before it is photographed.
  interp.call({"update"});
  std::filesystem::create_directories(dir);
  std::string out = (std::filesystem::path(dir) / (name + ".png")).string();
  run_process({"import", "-window", "root", out});
}

void save_window_shot(ctk::Window& window, const std::string& name) {
  const char* dir = std::getenv("QUERVEL_TEST_SHOTS");
  if (!dir || !*dir) return;
  tk::Interp& interp = window.interp();
  interp.call({"update"});
  std::filesystem::create_directories(dir);
  std::string out = (std::filesystem::path(dir) / (name + ".png")).string();
  // `wm frame` gives the outermost window, so the window manager's title bar and border are in the
  // picture.
  run_process({"import", "-window", interp.call({"wm", "frame", window.path()}), out});
}

}  // namespace testing_support
