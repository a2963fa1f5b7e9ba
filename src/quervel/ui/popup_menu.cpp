#include "quervel/ui/popup_menu.h"

namespace quervel::ui {

std::shared_ptr<CTkPopupMenu> CTkPopupMenu::create(ctk::Widget& master, int width) {
  std::shared_ptr<CTkPopupMenu> m(new CTkPopupMenu(master, width));
  m->register_self(m);
  m->CTkToplevel::build();
  m->build_menu();
  return m;
}

CTkPopupMenu::CTkPopupMenu(ctk::Widget& master, int width)
    : ctk::CTkToplevel(master, ctk::ToplevelOpts{}), menu_width_(width) {}

void CTkPopupMenu::build_menu() {
  withdraw();
  overrideredirect(true);
  topmost(true);
  ctk::FrameOpts fo;
  fo.width = 0;
  fo.height = 0;
  fo.corner_radius = 6;
  fo.border_width = 1;
  fo.border_color = ctk::Color("grey70", "grey30");
  frame_ = ctk::CTkFrame::create(*this, fo);
  frame_->pack({"top", "both", true, "", ctk::Pad(0), ctk::Pad(0)});
  std::weak_ptr<CTkPopupMenu> self = std::static_pointer_cast<CTkPopupMenu>(shared_from_this());
  bind("<FocusOut>", [self](const ctk::Event&) -> std::string {
    if (auto s = self.lock(); s && s->alive()) s->focus_left();
    return {};
  });
  bind("<Escape>", [self](const ctk::Event&) -> std::string {
    if (auto s = self.lock(); s && s->alive()) s->hide();
    return {};
  });
  for (auto [key, delta] : {std::pair<const char*, int>{"<Down>", 1}, {"<Up>", -1}}) {
    bind(key, [self, delta = delta](const ctk::Event&) -> std::string {
      if (auto s = self.lock(); s && s->alive()) s->move_focus(delta);
      return "break";
    });
  }
}

void CTkPopupMenu::move_focus(int delta) {
  if (options_.empty()) return;
  std::string focus = interp().call({"focus"});
  auto n = static_cast<int>(options_.size());
  int at = -1;
  for (int i = 0; i < n; ++i) {
    if (options_[static_cast<std::size_t>(i)]->focus_path() == focus) at = i;
  }
  int next = at < 0 ? (delta > 0 ? 0 : n - 1) : ((at + delta) % n + n) % n;
  options_[static_cast<std::size_t>(next)]->focus_set();
}

void CTkPopupMenu::add_option(const std::string& text, std::function<void()> command) {
  std::weak_ptr<CTkPopupMenu> self = std::static_pointer_cast<CTkPopupMenu>(shared_from_this());
  ctk::ButtonOpts o;
  o.text = text;
  o.width = menu_width_;
  o.height = 30;
  o.anchor = "w";
  o.fg_color = ctk::Color::transparent();
  o.hover_color = ctk::Color("grey75", "grey25");
  o.text_color = ctk::Color("black", "white");
  o.command = [self, command] {
    if (auto s = self.lock(); s && s->alive()) s->hide();
    if (command) command();
  };
  auto b = ctk::CTkButton::create(*frame_, o);
  b->pack({"top", "x", false, "", ctk::Pad(4), ctk::Pad(options_.empty() ? 4 : 0, 0)});
  options_.push_back(b);
}

void CTkPopupMenu::show(ctk::Widget& widget) {
  if (showing()) {
    hide();
    return;
  }
  widget.update_idletasks();
  int x = widget.winfo_rootx();
  int y = widget.winfo_rooty() + widget.winfo_height() + 2;
  geometry("+" + std::to_string(x) + "+" + std::to_string(y));
  return_focus_ = interp().call({"focus"});
  if (return_focus_ == path() || return_focus_.rfind(path() + ".", 0) == 0) return_focus_.clear();
  deiconify();
  lift();
  focus_force();
  if (!options_.empty()) options_.front()->focus_set();
}

// A focus change reaches the menu as a pair of events (out of one window,
// into the next), and Tk's own bookkeeping moves the focus of a borderless
// window without the server knowing: the menu judges a loss only once the
// events now pending are handled.
void CTkPopupMenu::focus_left() {
  if (focus_check_pending_) return;
  focus_check_pending_ = true;
  std::weak_ptr<CTkPopupMenu> self = std::static_pointer_cast<CTkPopupMenu>(shared_from_this());
  interp().after_idle([self] {
    auto s = self.lock();
    if (!s || !s->alive()) return;
    s->focus_check_pending_ = false;
    s->check_focus();
  });
}

void CTkPopupMenu::check_focus() {
  if (!showing() || has_focus()) return;
  // With no window manager the server's focus follows the pointer, and Tk
  // drops its focus whenever the pointer leaves the main window (also on its
  // way into this menu, or when another window appears under it): that is
  // no choice of the user, so the menu takes the focus back. A widget or
  // window that took the focus, or another application that did, hides it.
  if (interp().call({"focus"}).empty() && interp().input_focus_follows_pointer()) {
    focus_force();
    return;
  }
  hide();
}

bool CTkPopupMenu::has_focus() const {
  std::string focus = interp().call({"focus"});
  return focus == path() || focus.rfind(path() + ".", 0) == 0;
}

void CTkPopupMenu::hide() {
  // Given back before the window goes, while the application still holds
  // the focus; a menu that lost the focus to someone else gives nothing back.
  if (!return_focus_.empty() && showing() && has_focus()) {
    try {
      if (interp().call_bool({"winfo", "exists", return_focus_})) interp().call({"focus", return_focus_});
    } catch (const tk::TclError&) {
    }
  }
  return_focus_.clear();
  withdraw();
}

bool CTkPopupMenu::showing() const { return winfo_viewable(); }

}  // namespace quervel::ui
