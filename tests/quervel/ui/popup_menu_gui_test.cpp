// The pop-up menu: where it opens, toggling, Escape and option clicks.
#include <gtest/gtest.h>

#include "fake_monitors.h"
#include "quervel/ui/popup_menu.h"
#include "support/env.h"

namespace {

using quervel::ui::CTkPopupMenu;

class PopupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QUERVEL_REQUIRE_DISPLAY();
    t = std::make_unique<testing_support::AppUnderTest>();
    auto page = t->app->tabview->tab("Tokens");
    ctk::ButtonOpts bo;
    bo.text = "";
    bo.width = 32;
    lock = ctk::CTkButton::create(*page, bo);
    lock->pack({"top", "", false, "", ctk::Pad(40), ctk::Pad(60)});
    testing_support::pump(t->in());
  }
  tk::Interp& in() { return t->in(); }
  // A slow server maps a window late: wait for it with a deadline.
  void show(CTkPopupMenu& menu) {
    menu.show(*lock);
    ASSERT_TRUE(testing_support::pump_until(in(), [&] { return menu.showing(); }));
    testing_support::pump(in());
  }
  std::unique_ptr<testing_support::AppUnderTest> t;
  std::shared_ptr<ctk::CTkButton> lock;
};

TEST_F(PopupTest, OpensBelowTheWidgetAndToggles) {
  auto menu = CTkPopupMenu::create(*lock);
  menu->add_option("Unlock PIN");
  menu->add_option("Change PIN");
  EXPECT_FALSE(menu->showing());
  show(*menu);
  EXPECT_EQ(menu->winfo_rootx(), lock->winfo_rootx());
  EXPECT_EQ(menu->winfo_rooty(), lock->winfo_rooty() + lock->winfo_height() + 2);
  EXPECT_EQ(in().call({"wm", "overrideredirect", menu->path()}), "1");
  EXPECT_EQ(in().call({"wm", "attributes", menu->path(), "-topmost"}), "1");
  testing_support::save_shot(in(), "popup-menu");
  menu->show(*lock);
  EXPECT_FALSE(menu->showing());
  // Shown again after the window moved: placed afresh.
  t->app->geometry("+30+40");
  testing_support::pump(in());
  show(*menu);
  EXPECT_EQ(menu->winfo_rooty(), lock->winfo_rooty() + lock->winfo_height() + 2);
}

TEST_F(PopupTest, OptionsInOrderWithTheirMargins) {
  auto menu = CTkPopupMenu::create(*lock);
  menu->add_option("Unlock PIN");
  menu->add_option("Change PIN");
  ASSERT_EQ(menu->options().size(), 2u);
  EXPECT_EQ(menu->options()[0]->text(), "Unlock PIN");
  auto pady = [&](const std::shared_ptr<ctk::CTkButton>& b) {
    auto info = in().call_list({"pack", "info", b->path()});
    return info[std::find(info.begin(), info.end(), "-pady") - info.begin() + 1];
  };
  EXPECT_EQ(pady(menu->options()[0]), "4 0");
  EXPECT_EQ(pady(menu->options()[1]), "0");
}

TEST_F(PopupTest, EscapeAndClicksHideIt) {
  auto menu = CTkPopupMenu::create(*lock);
  bool shown_while_running = true;
  int runs = 0;
  menu->add_option("Unlock PIN", [&] {
    shown_while_running = menu->showing();
    ++runs;
  });
  menu->add_option("No command");
  show(*menu);
  testing_support::press_key(in(), menu->path(), "Escape");
  EXPECT_FALSE(menu->showing());
  show(*menu);
  menu->options()[0]->invoke();
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(shown_while_running);
  show(*menu);
  menu->options()[1]->invoke();
  EXPECT_FALSE(menu->showing());
}

// Moves the pointer to (x, y) on the screen and handles every crossing event
// this causes (the pointer query is a round trip to the server).
void move_pointer(quervel::ui::Quervel& app, int x, int y) {
  tk::Interp& in = app.interp();
  in.call({"event", "generate", ".", "<Motion>", "-warp", 1, "-x", x - app.winfo_rootx(), "-y",
           y - app.winfo_rooty()});
  testing_support::pump(in);
  in.call({"winfo", "pointerxy", "."});
  testing_support::pump(in);
}

// Without a window manager the server's focus follows the pointer, and Tk
// drops its focus whenever the pointer leaves the main window: the menu
// used to close then, for instance as the pointer went into it.
TEST(PopupPointer, StaysOpenWhileThePointerMoves) {
  QUERVEL_REQUIRE_DISPLAY();
  testing_support::AppUnderTest t;
  auto& app = *t.app;
  ctk::ButtonOpts bo;
  bo.text = "";
  bo.width = 32;
  auto lock = ctk::CTkButton::create(*app.tabview->tab("Tokens"), bo);
  lock->pack({"top", "", false, "", ctk::Pad(40), ctk::Pad(60)});
  testing_support::pump(t.in());
  auto menu = CTkPopupMenu::create(*lock);
  menu->add_option("Unlock PIN");
  menu->add_option("Change PIN");
  move_pointer(app, app.winfo_rootx() + 300, app.winfo_rooty() + 250);
  menu->show(*lock);
  ASSERT_TRUE(testing_support::pump_until(t.in(), [&] { return menu->showing(); }));
  EXPECT_TRUE(menu->has_focus());
  move_pointer(app, 1279, 1023);  // out of the main window
  EXPECT_TRUE(menu->showing());
  move_pointer(app, app.winfo_rootx() + 300, app.winfo_rooty() + 250);
  EXPECT_TRUE(menu->showing());
  move_pointer(app, menu->winfo_rootx() + 10, menu->winfo_rooty() + 10);  // onto an option
  EXPECT_TRUE(menu->showing());
  EXPECT_TRUE(menu->has_focus());  // Escape still reaches it
  menu->hide();
}

TEST_F(PopupTest, HidesWhenTheFocusMovesAwayAndGivesItBackOnEscape) {
  auto menu = CTkPopupMenu::create(*lock);
  menu->add_option("Unlock PIN");
  auto entry = ctk::CTkEntry::create(*t->app->tabview->tab("Tokens"), {});
  entry->pack();
  testing_support::pump(in());
  show(*menu);
  entry->focus_set();
  EXPECT_TRUE(testing_support::pump_until(in(), [&] { return !menu->showing(); }));
  // Escape (like an option) gives the focus back to where it was.
  show(*menu);
  EXPECT_TRUE(menu->has_focus());
  testing_support::press_key(in(), menu->path(), "Escape");
  EXPECT_FALSE(menu->showing());
  EXPECT_EQ(in().call({"focus"}), entry->focus_path());
  // Another window that takes the focus hides it too.
  show(*menu);
  auto other = ctk::CTkToplevel::create(*t->app);
  ASSERT_TRUE(testing_support::pump_until(in(), [&] { return other->winfo_viewable(); }));
  other->focus_force();
  EXPECT_TRUE(testing_support::pump_until(in(), [&] { return !menu->showing(); }));
}

TEST_F(PopupTest, GoesWithItsMaster) {
  auto menu = CTkPopupMenu::create(*lock);
  lock->destroy();
  EXPECT_FALSE(menu->alive());
}

}  // namespace
