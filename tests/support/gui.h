// Helpers for tests that drive real Tk windows (under Xvfb in CI).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ctk/ctk.h"
#include "support/rig.h"
#include "tk/tk.h"

namespace testing_support {

// Whether a Tk window can be opened on $DISPLAY.
bool display_available();

// Runs Tk events until `pred` holds; false after `timeout_ms`.
bool pump_until(tk::Interp& interp, const std::function<bool()>& pred, int timeout_ms = 5000);
// Runs every pending event and idle task.
void pump(tk::Interp& interp);

// Every toolkit widget below `root` (depth first) that `pred` accepts.
std::vector<std::shared_ptr<ctk::Widget>> find_widgets(ctk::Widget& root,
                                                       const std::function<bool(ctk::Widget&)>& pred);
// The first button / label below `root` showing exactly `text`, or null.
std::shared_ptr<ctk::CTkButton> find_button(ctk::Widget& root, const std::string& text);
std::shared_ptr<ctk::CTkLabel> find_label(ctk::Widget& root, const std::string& text);
template <typename T>
std::vector<std::shared_ptr<T>> find_all(ctk::Widget& root) {
  std::vector<std::shared_ptr<T>> out;
  for (auto& w : find_widgets(root, [](ctk::Widget& x) { return dynamic_cast<T*>(&x) != nullptr; })) {
    out.push_back(std::static_pointer_cast<T>(w));
  }
  return out;
}

// Types `text` into the Tk widget at `path` as key presses (the widget gets the focus first).
void type_keys(tk::Interp& interp, const std::string& path, const std::string& text);
// Sends one key (a keysym such as "Escape", "Return", "a") with optional Control.
void press_key(tk::Interp& interp, const std::string& path, const std::string& keysym, bool control = false);

// With QUERVEL_TEST_SHOTS=DIR, saves a screenshot of the whole screen as DIR/NAME.png.
void save_shot(tk::Interp& interp, const std::string& name);
// The same, of one top-level window only.
void save_window_shot(ctk::Window& window, const std::string& name);

}  // namespace testing_support

#define QUERVEL_REQUIRE_DISPLAY() QUERVEL_REQUIRE_RIG(::testing_support::display_available(), "X display (Xvfb)")
