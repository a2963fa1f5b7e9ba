// The program as a person starts it and first touches it: a process of its
// own under a window manager, driven by real clicks and key presses.
#include <gtest/gtest.h>

#include "support/e2e.h"

namespace {

using testing_support::e2e::E2eCardTest;
using testing_support::e2e::E2eTest;
using testing_support::e2e::Program;
using testing_support::e2e::Widget;

// The main window is up: its title, its size, the three tabs and the
// Tokens tab's page without cards.
void expect_main_window_without_cards(Program& app) {
  for (const char* tab : {"Tokens", "Sign", "Validate"}) app.wait_for(tab);
  app.wait_for("No tokens detected");
  app.wait_for("Insert a smart card or connect a USB token to get started.");
  auto windows = app.windows();
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_EQ(windows[0].title, "Quervel");
  EXPECT_EQ(windows[0].width, 800);
  EXPECT_EQ(windows[0].height, 600);
}

// No PC/SC service at all: the desktop has no reader (pcscd is started
// with the first one).
TEST_F(E2eTest, StartsWithNoReader) {
  Program& app = start({}, {{"PCSCLITE_CSOCK_NAME", (files() / "no-pcscd.comm").string()}});
  expect_main_window_without_cards(app);
  app.shot("start-no-reader");
  EXPECT_EQ(app.close(), 0);
  EXPECT_EQ(app.stderr_text(), "");
}

TEST_F(E2eCardTest, StartsWithAnEmptyReader) {
  Program& app = start();
  expect_main_window_without_cards(app);
  app.shot("start-empty-reader");
  EXPECT_EQ(app.close(), 0);
  EXPECT_EQ(app.stderr_text(), "");
}

// The harness itself: a click reaches the widget under the pointer, typing
// and keys reach the widget with the focus, and what the window shows is
// read back.
TEST_F(E2eTest, ClicksAndKeysReachTheWindow) {
  Program& app = start({}, {{"PCSCLITE_CSOCK_NAME", (files() / "no-pcscd.comm").string()}});
  // The selected tab's button has the selection's colour (a darker one
  // while the pointer is over it), the others the plain one.
  const Widget tokens = app.wait_for("Tokens");
  const Widget validate = app.wait_for("Validate");
  ASSERT_NE(tokens.background, validate.background);
  app.click(validate);
  app.wait_until(
      [&](const std::vector<Widget>& seen) {
        bool selected = false, deselected = false;
        for (const auto& w : seen) {
          if (w.path == validate.path) selected = w.background != validate.background;
          if (w.path == tokens.path) deselected = w.background == validate.background;
        }
        return selected && deselected;
      },
      "the Validate tab selected");

  // Typed into the page's entry (its placeholder, a label over it, goes
  // with the click) and read back; the page's own Validate button (below
  // the tab's) answers.
  app.click("Select signed file...");
  app.wait_gone("Select signed file...");
  const std::string missing = (files() / "missing.pdf").string();
  app.type(missing);
  app.wait_until(
      [&](const std::vector<Widget>& seen) {
        for (const auto& w : seen) {
          if (w.kind == "Entry" && w.text == missing) return true;
        }
        return false;
      },
      "the typed path in the entry");
  auto buttons = app.find_all("Validate");
  ASSERT_EQ(buttons.size(), 2u);
  app.click(buttons[0].y > buttons[1].y ? buttons[0] : buttons[1]);
  app.wait_for_containing("Error: file does not exist.");
  app.shot("typed-and-clicked");

  // A dialog opened with a click, closed with a key, then with its button.
  app.click("About Quervel");
  auto about = app.wait_for_window("About Quervel");
  app.wait_for("Copyright © the Quervel developers. All rights reserved.");
  app.shot("about");
  app.key("Escape");
  app.wait_gone("Copyright © the Quervel developers. All rights reserved.");
  app.click("About Quervel");
  about = app.wait_for_window("About Quervel");
  auto ok = app.find("OK", about.path);
  ASSERT_TRUE(ok.has_value());
  app.click(*ok);
  app.wait_gone("Copyright © the Quervel developers. All rights reserved.");
  EXPECT_EQ(app.windows().size(), 1u);

  EXPECT_EQ(app.close(), 0);
  EXPECT_EQ(app.stderr_text(), "");
}

}  // namespace
