// The card's certificate without a mouse: a file signed and validated with
// Tab, Return, space and typing alone, the tabs switched with Control keys,
// a dialog answered with Escape and with Return, and the tooltips of the
// icon-only buttons for the pointer and for the keyboard.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/e2e.h"
#include "support/pdfs.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using testing_support::DemoRig;
using testing_support::e2e::E2eCardTest;
using testing_support::e2e::Program;
using testing_support::e2e::Widget;

// Waits (briefly polling) until `path` exists: outputs are renamed into
// place whole, a moment after the last progress line.
bool wait_for_file(const fs::path& path) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!fs::exists(path)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// The Tk window of a toolkit button that takes its focus: its text is
// shown by a child label.
std::string stop_of(const Widget& shown) {
  return shown.kind == "Label" ? shown.path.substr(0, shown.path.rfind('.')) : shown.path;
}

// What the widget with the focus shows: its own text, or its label's.
std::string focused_text(Program& app) {
  const std::string focus = app.focused();
  for (const auto& w : app.widgets()) {
    if (w.path == focus + ".label" || (w.path == focus && w.kind == "Entry")) return w.text;
  }
  return {};
}

class E2eKeyboardTest : public E2eCardTest {
 protected:
  // Presses `keys` until the focus is on `stop`, at most as often as the
  // window has stops.
  void until_focus(Program& app, const std::string& stop, const std::string& keys = "Tab") {
    std::vector<std::string> seen;
    for (int i = 0; i < 30; ++i) {
      seen.push_back(app.focused());
      if (seen.back() == stop) return;
      app.key(keys);
    }
    std::string walked;
    for (const auto& s : seen) walked += "\n  " + s;
    FAIL() << keys << " never reached " << stop << "; it went:" << walked;
  }
  // The next stop must be `stop`.
  void next_is(Program& app, const std::string& stop, const std::string& keys = "Tab") {
    app.key(keys);
    app.wait_until([&](const std::vector<Widget>&) { return app.focused() == stop; }, "the focus on " + stop);
  }
  // The row's Sign button of the card's certificate in the Tokens tab (the
  // tab's own button of that name stands above it).
  Widget row_sign(Program& app) {
    const Widget label = app.wait_for("Firma");
    for (const auto& w : app.on_row(label)) {
      if (w.text == "Sign") return w;
    }
    throw std::runtime_error("no Sign on the certificate's row");
  }
  // Waits until the tab `name` is shown and its own button has the focus.
  void shown_with_focus(Program& app, const std::string& name, const std::string& page_text) {
    app.wait_for(page_text);
    app.wait_until([&](const std::vector<Widget>&) { return focused_text(app) == name; },
                   "the focus on the tab \"" + name + "\"");
  }
};

TEST_F(E2eKeyboardTest, AFileSignedAndValidatedWithTheKeyboardAlone) {
  Program& app = start();
  rig().insert();
  app.wait_for(DemoRig::kSignerName);
  testing_support::write_pdf(files() / "report.pdf", {});
  const std::string input = (files() / "report.pdf").string();
  const std::string output = (files() / "report-signed.pdf").string();

  // The pointer on the information button: it says what it does.
  const Widget label = app.wait_for("Firma");
  // The first picture right of the label (the lock of the PIN menu is further right).
  std::optional<Widget> info;
  for (const auto& w : app.on_row(label)) {
    if (w.kind == "Label" && w.text.empty() && w.x > label.x) {
      info = w;
      break;
    }
  }
  ASSERT_TRUE(info.has_value());
  app.hover(*info);
  app.wait_for("Certificate information");
  app.shot("keyboard-info-tooltip");

  // From the window's start: the title menu, the tab strip, then the rows.
  ASSERT_NO_FATAL_FAILURE(until_focus(app, stop_of(row_sign(app))));
  app.shot("keyboard-row-sign-focused");
  app.key("Return");
  shown_with_focus(app, "Sign", "Signature type:");

  // The type box opens with space; Up picks PAdES, Return takes it.
  const Widget combo = app.beside("Signature type:", "Label");
  ASSERT_NO_FATAL_FAILURE(until_focus(app, stop_of(combo)));
  app.shot("keyboard-type-focused");
  app.key("space");
  app.wait_until(
      [](const std::vector<Widget>& seen) {
        for (const auto& w : seen) {
          if (w.kind == "MenuEntry" && w.text == "PAdES") return true;
        }
        return false;
      },
      "the type list open");
  app.key("Up");
  app.key("Return");
  app.wait_for("Embedded signature in PDF");

  // The fields in reading order, each reached with Tab.
  const Widget in_field = app.beside("Input file:");
  const Widget out_field = app.beside("Output file:");
  const Widget pin = app.beside("PIN:");
  ASSERT_NO_FATAL_FAILURE(next_is(app, in_field.path));
  app.type(input);
  app.key("Tab");  // its Browse
  ASSERT_NO_FATAL_FAILURE(next_is(app, out_field.path));
  app.type(output);
  app.key("Tab");
  ASSERT_NO_FATAL_FAILURE(next_is(app, pin.path));
  app.type(DemoRig::kPin);
  // The eye next: its tooltip comes with the focus; back with Shift+Tab.
  app.key("Tab");
  app.wait_for("Show PIN");
  app.shot("keyboard-eye-tooltip");
  ASSERT_NO_FATAL_FAILURE(next_is(app, pin.path, "shift+Tab"));
  app.wait_gone("Show PIN");
  // Return in the PIN field signs.
  app.key("Return");
  app.wait_for_containing("Done.", 60000);
  ASSERT_TRUE(wait_for_file(output));

  // Ctrl+Tab to Validate; its field by Tab; Return validates.
  app.key("ctrl+Tab");
  shown_with_focus(app, "Validate", "Signed file:");
  const Widget signed_field = app.beside("Signed file:");
  ASSERT_NO_FATAL_FAILURE(next_is(app, signed_field.path));
  app.type(output);
  app.key("Return");
  app.wait_for_containing("All signatures are valid.", 60000);
  app.shot("keyboard-validated");

  // The other keys that switch tabs, round the ends.
  struct Step {
    const char* keys;
    const char* tab;
    const char* page_text;
  } steps[] = {
      {"ctrl+Next", "Tokens", "Firma"},
      {"ctrl+Prior", "Validate", "Signed file:"},
      {"ctrl+shift+Tab", "Sign", "Signature type:"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.keys);
    app.key(s.keys);
    shown_with_focus(app, s.tab, s.page_text);
  }
  EXPECT_EQ(app.close(), 0);
}

TEST_F(E2eKeyboardTest, TheOverwriteQuestionAnsweredWithEscapeThenReturn) {
  Program& app = start({}, {{"QUERVEL_THEME", "dark"}});
  rig().insert();
  app.wait_for(DemoRig::kSignerName);
  testing_support::write_file(files() / "note.txt", "nota\n");
  testing_support::write_file(files() / "note.txt.p7m", "an older envelope");
  // The qualified certificate is chosen by itself: the Sign tab is ready.
  app.key("ctrl+Tab");
  shown_with_focus(app, "Sign", "Signature type:");
  const Widget in_field = app.beside("Input file:");
  ASSERT_NO_FATAL_FAILURE(until_focus(app, in_field.path));
  app.type((files() / "note.txt").string());
  ASSERT_NO_FATAL_FAILURE(until_focus(app, app.beside("Output file:").path));
  app.type((files() / "note.txt.p7m").string());
  const Widget pin = app.beside("PIN:");
  ASSERT_NO_FATAL_FAILURE(until_focus(app, pin.path));
  app.type(DemoRig::kPin);
  app.shot("keyboard-dark-pin-focused");

  // Escape: the question goes and nothing is written.
  app.key("Return");
  app.wait_for_window("Overwrite file");
  app.shot("keyboard-overwrite-question");
  app.key("Escape");
  app.wait_gone("The output file already exists. Do you want to overwrite it?");
  EXPECT_EQ(testing_support::read_file(files() / "note.txt.p7m"), "an older envelope");
  for (const auto& w : app.widgets()) EXPECT_EQ(w.text.find("Signing..."), std::string::npos) << w.path;

  // Return: its default button, OK, and the envelope is replaced.
  app.wait_until([&](const std::vector<Widget>&) { return app.focused() == pin.path; }, "the focus back in the PIN");
  app.key("Return");
  app.wait_for_window("Overwrite file");
  app.key("Return");
  app.wait_for_containing("Done.", 60000);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (testing_support::read_file(files() / "note.txt.p7m") == "an older envelope" &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_NE(testing_support::read_file(files() / "note.txt.p7m"), "an older envelope");
  EXPECT_EQ(app.close(), 0);
}

}  // namespace
