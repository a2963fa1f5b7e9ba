// A small themed drop-down menu of flat option buttons that opens below a
// widget, as a borderless window of its own so that no frame clips it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ctk/ctk.h"

namespace quervel::ui {

class CTkPopupMenu : public ctk::CTkToplevel {
 public:
  // Hidden at first; a child of `master`, so it goes with it.
  static std::shared_ptr<CTkPopupMenu> create(ctk::Widget& master, int width = 160);

  // Appends an option; a click hides the menu, then runs `command`.
  void add_option(const std::string& text, std::function<void()> command = nullptr);
  // Hides the menu when it is showing; otherwise shows it with its top-left
  // corner at the widget's left edge, 2 pixels below its bottom edge, and
  // gives its first option the keyboard focus (Up and Down move it, Return
  // and space press). It hides again when the focus moves to another widget
  // or window, and on Escape.
  void show(ctk::Widget& widget);
  // Hides the menu; when it held the keyboard focus, the focus goes back to
  // where it was before the menu showed.
  void hide();
  bool showing() const;
  // Whether the keyboard focus is on the menu or inside it.
  bool has_focus() const;
  const std::vector<std::shared_ptr<ctk::CTkButton>>& options() const { return options_; }

 private:
  CTkPopupMenu(ctk::Widget& master, int width);
  void build_menu();
  void focus_left();
  void check_focus();
  // Moves the focus `delta` options on, wrapping around.
  void move_focus(int delta);

  int menu_width_;
  std::vector<std::shared_ptr<ctk::CTkButton>> options_;
  std::shared_ptr<ctk::CTkFrame> frame_;
  // The focus before the menu showed (a widget path or empty).
  std::string return_focus_;
  bool focus_check_pending_ = false;
};

}  // namespace quervel::ui
