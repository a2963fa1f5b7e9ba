// An identity card as a person opens it: its certificate is read only with
// the PIN, typed into the Tokens tab's login prompt with real key presses.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/e2e.h"

namespace {

using testing_support::DemoRig;
using testing_support::e2e::E2eCardTest;
using testing_support::e2e::Program;
using testing_support::e2e::Widget;
using testing_support::e2e::Window;

constexpr const char* kPrompt = "Enter PIN to unlock the CIE certificate. Use the full 8 digits if required.";

// How many characters a widget shows (a mask character may take several bytes).
std::size_t shown_chars(const std::string& text) {
  std::size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

class E2eLoginTest : public E2eCardTest {
 protected:
  E2eLoginTest() { card_kind_ = DemoRig::Card::identity; }

  // The login row's Unlock button, then the PIN typed into the prompt's
  // entry (clicked first, as a person does) and Return.
  void log_in(Program& app, const std::string& pin, const std::string& shot = {}) {
    app.click("Unlock");
    const Window prompt = app.wait_for_window("Unlock Token");
    app.wait_for(kPrompt);
    std::optional<Widget> entry;
    app.wait_until(
        [&](const std::vector<Widget>& seen) {
          for (const auto& w : seen) {
            if (w.kind == "Entry" && w.toplevel == prompt.path) entry = w;
          }
          return entry.has_value();
        },
        "the prompt's entry");
    app.click(*entry);
    app.wait_until([&](const std::vector<Widget>&) { return app.focused() == entry->path; },
                   "the focus in the prompt's entry");
    app.type(pin);
    // The entry shows one mask character per digit, never the digits.
    app.wait_until(
        [&](const std::vector<Widget>& seen) {
          for (const auto& w : seen) {
            if (w.path == entry->path)
              return shown_chars(w.text) == pin.size() && w.text.find(pin) == std::string::npos;
          }
          return false;
        },
        "the PIN's mask");
    if (!shot.empty()) app.shot(shot);
    app.key("Return");
    app.wait_gone(kPrompt);
  }
};

TEST_F(E2eLoginTest, AnIdentityCardOpensWithItsPin) {
  Program& app = start();
  app.wait_for("No tokens detected");
  rig().insert();
  // The login row: the token's name, the card number as its hint, Unlock;
  // no certificate yet.
  const Widget unlock = app.wait_for("Unlock");
  bool name = false, number = false;
  for (const auto& w : app.on_row(unlock)) {
    name = name || w.text == "CIE";
    number = number || w.text == DemoRig::kPan;
  }
  EXPECT_TRUE(name && number) << "the login row lacks the token's name or the card number";
  EXPECT_FALSE(app.find(DemoRig::kSignerName).has_value());
  app.shot("login-row");

  // A wrong PIN: a message titled by the login says so, and the row keeps
  // the error as its hint and its Unlock button.
  log_in(app, "00000000");
  std::string told;
  app.wait_until(
      [&](const std::vector<Widget>& seen) {
        for (const auto& w : seen) {
          if (w.toplevel != "." && w.text.rfind("Incorrect PIN.", 0) == 0) told = w.toplevel;
        }
        return !told.empty();
      },
      "the message of a wrong PIN");
  app.wait_until(
      [](const std::vector<Widget>& seen) {
        for (const auto& w : seen) {
          if (w.toplevel == "." && w.text == "Incorrect PIN.") return true;
        }
        return false;
      },
      "the login row's hint \"Incorrect PIN.\"");
  auto windows = app.windows();
  bool titled = false;
  for (const auto& w : windows) titled = titled || (w.path == told && w.title == "Unlock Token");
  EXPECT_TRUE(titled) << "the wrong PIN's message is not titled \"Unlock Token\"";
  app.shot("login-wrong-pin");
  auto ok = app.find("OK", told);
  ASSERT_TRUE(ok.has_value());
  app.click(*ok);
  app.wait_until(
      [&](const std::vector<Widget>& seen) {
        for (const auto& w : seen) {
          if (w.toplevel == told) return false;
        }
        return true;
      },
      "the message closed");
  EXPECT_FALSE(app.find(DemoRig::kSignerName).has_value());

  // The right PIN: the certificate in place of the login row, no message.
  log_in(app, DemoRig::kPin, "login-prompt");
  app.wait_for(DemoRig::kSignerName);
  app.wait_gone("Unlock");
  EXPECT_EQ(app.windows().size(), 1u);
  app.shot("login-done");

  // Chosen for signing: the Sign tab shows it, its PIN field already
  // holds the card's PIN (masked).
  auto signs = app.find_all("Sign");
  ASSERT_EQ(signs.size(), 2u);
  app.click(signs[0].y > signs[1].y ? signs[0] : signs[1]);
  app.wait_for("Signature type:");
  app.wait_for(DemoRig::kSignerName);
  const Widget pin = app.beside("PIN:");
  EXPECT_EQ(shown_chars(pin.text), std::string(DemoRig::kPin).size());
  EXPECT_EQ(pin.text.find(DemoRig::kPin), std::string::npos);
  app.shot("login-sign-tab");

  // Taken out and put back, the card shows its certificate without a new login.
  rig().remove();
  app.wait_for("Token disconnected. Reconnect to continue.");
  rig().insert();
  app.wait_gone("Token disconnected. Reconnect to continue.");
  app.click("Tokens");
  app.wait_for(DemoRig::kSignerName);
  EXPECT_FALSE(app.find("Unlock").has_value());
  EXPECT_EQ(app.close(), 0);
}

}  // namespace
