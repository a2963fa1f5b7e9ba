// The main window by keyboard alone: the Tab order of each tab, the keys
// that switch tabs, Return in the fields that start something, the focus
// ring and the tooltips of the icon-only buttons.
#include <gtest/gtest.h>

#include "quervel/i18n.h"
#include "quervel/ui/dialog.h"
#include "tab_pages.h"
#include "support/test_certs.h"

namespace {

using namespace testing_support;

// The Tk window that takes a widget's focus.
std::string stop(const ctk::Widget& w) { return w.focus_path(); }

class KeyboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QUERVEL_REQUIRE_DISPLAY();
    t = std::make_unique<AppUnderTest>();
  }
  tk::Interp& in() { return t->in(); }
  quervel::ui::Quervel& app() { return *t->app; }

  // Presses a key (with "-state" modifiers: 1 Shift, 4 Control) in the
  // window that has the focus, as the keyboard does.
  void key(const std::string& keysym, int state = 0) {
    std::string focus = in().call({"focus"});
    ASSERT_FALSE(focus.empty());
    in().call({"event", "generate", focus, "<KeyPress>", "-keysym", keysym, "-state", state, "-when", "now"});
    pump(in());
  }
  // Where Tab leads from the title menu until it comes back, as stops.
  std::vector<std::string> walk(int shift = 0) {
    std::vector<std::string> out;
    std::string first = stop(*app().about_cascade());
    in().call({"focus", "-force", first});
    EXPECT_TRUE(pump_until(in(), [&] { return in().call({"focus"}) == first; }));
    for (int i = 0; i < 40; ++i) {
      out.push_back(in().call({"focus"}));
      key("Tab", shift);
      if (in().call({"focus"}) == first) break;
    }
    return out;
  }
  std::vector<std::string> strip() {
    std::vector<std::string> out{stop(*app().about_cascade())};
    for (const auto& name : app().tabview->names()) out.push_back(stop(*app().tabview->segment(name)));
    return out;
  }

  std::unique_ptr<AppUnderTest> t;
};

TEST_F(KeyboardTest, TabWalksEachTabInReadingOrder) {
  TestCerts certs;
  // Selected while its card is not there.
  app().session().select(certs.qualified("q", "Mario Rossi", "Firma"), "Reader: 3B");
  app().session().sync_selected_certificate_state();

  // The Tokens tab without a card: the title menu and the tab strip only.
  EXPECT_EQ(walk(), strip());

  app().tabview->set("Sign");
  pump(in());
  Page sign(*t, "Sign");
  auto entries = sign.entries();
  ASSERT_EQ(entries.size(), 3u);
  std::vector<std::shared_ptr<ctk::CTkButton>> buttons = find_all<ctk::CTkButton>(*sign.frame);
  auto by_image = [&](const std::string& icon) -> std::string {
    for (auto& b : buttons) {
      if (b->image() && b->image()->light_path().filename() == icon + ".png") return stop(*b);
    }
    return "(no " + icon + " button)";
  };
  auto browse = find_all<ctk::CTkButton>(*sign.frame);
  std::vector<std::string> browses;
  for (auto& b : browse) {
    if (b->text() == "Browse") browses.push_back(stop(*b));
  }
  ASSERT_EQ(browses.size(), 2u);
  std::string status = stop(*find_all<ctk::CTkTextbox>(*sign.frame).at(0));
  // Sign is off (the card is not there): no stop.
  std::vector<std::string> expected = strip();
  for (const std::string& s : {by_image("info"), stop(*sign.combo()), stop(*entries[0]), browses[0], stop(*entries[1]),
                               browses[1], stop(*entries[2]), by_image("eye-off"), status}) {
    expected.push_back(s);
  }
  EXPECT_EQ(walk(), expected);
  // Sign on joins the order after the eye; Shift+Tab walks it all backwards.
  app().session().set_selection_for_testing(app().session().selected_cert(), "Reader: 3B", true);
  expected.insert(expected.end() - 1, stop(*sign.button("Sign")));
  EXPECT_EQ(walk(), expected);
  std::vector<std::string> backwards(expected.rbegin(), expected.rend() - 1);
  backwards.insert(backwards.begin(), expected.front());
  EXPECT_EQ(walk(1), backwards);

  app().tabview->set("Validate");
  pump(in());
  Page validate(*t, "Validate");
  auto field = validate.entries().at(0);
  auto result = find_all<ctk::CTkTextbox>(*validate.frame).at(0);
  expected = strip();
  for (const std::string& s :
       {stop(*field), stop(*validate.button("Browse")), stop(*validate.button("Validate")), stop(*result)}) {
    expected.push_back(s);
  }
  EXPECT_EQ(walk(), expected);
  // A .p7m brings its content's open and save buttons, after Validate.
  validate.type_into(*field, "/d/contract.p7m");
  pump(in());
  std::vector<std::string> content;
  for (auto& b : find_all<ctk::CTkButton>(*validate.frame)) {
    if (b->text().empty()) content.push_back(stop(*b));
  }
  ASSERT_EQ(content.size(), 2u);
  expected.insert(expected.end() - 1, content.begin(), content.end());
  EXPECT_EQ(walk(), expected);
}

TEST_F(KeyboardTest, ControlKeysSwitchTabsFromAnyWidgetButNotFromADialog) {
  struct Case {
    const char* keys;
    std::string keysym;
    int state;
    const char* shown;
  } cases[] = {
      {"Ctrl+Tab", "Tab", 4, "Sign"},
      {"Ctrl+Tab again", "Tab", 4, "Validate"},
      {"Ctrl+Tab round", "Tab", 4, "Tokens"},
      {"Ctrl+Shift+Tab", "ISO_Left_Tab", 5, "Validate"},
      {"Ctrl+PgUp", "Prior", 4, "Sign"},
      {"Ctrl+PgDn", "Next", 4, "Validate"},
      {"Ctrl+Shift+Tab, no ISO key", "Tab", 5, "Sign"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keys);
    // From a field of the page shown, or a read-only text box: both have
    // keys of their own.
    Page page(*t, app().tabview->get());
    auto boxes = find_all<ctk::CTkTextbox>(*page.frame);
    auto entries = page.entries();
    std::string from = !entries.empty() ? entries[0]->focus_path()
                       : !boxes.empty() ? boxes[0]->focus_path()
                                        : app().tabview->segment(app().tabview->get())->focus_path();
    in().call({"focus", "-force", from});
    ASSERT_TRUE(pump_until(in(), [&] { return in().call({"focus"}) == from; }));
    key(c.keysym, c.state);
    EXPECT_EQ(app().tabview->get(), c.shown);
    // The focus on the shown tab's own button: the page it was in is hidden.
    EXPECT_EQ(in().call({"focus"}), app().tabview->segment(c.shown)->focus_path());
    if (!entries.empty()) {
      EXPECT_EQ(entries[0]->get(), "");  // nothing typed on the way
    }
  }
  // In a dialog the keys are the dialog's: the tab stays.
  auto d = quervel::ui::CTkMessageDialog::create(app(), "t", "m");
  std::string before = app().tabview->get();
  key("Tab", 4);
  key("Next", 4);
  EXPECT_EQ(app().tabview->get(), before);
  EXPECT_TRUE(d->alive());
}

TEST_F(KeyboardTest, ReturnInTheFieldsPressesTheirButtonAndSpaceIsTyped) {
  app().tabview->set("Validate");
  Page validate(*t, "Validate");
  auto field = validate.entries().at(0);
  type_keys(in(), field->focus_path(), "a b");
  EXPECT_EQ(field->get(), "a b");  // space types a space in an entry
  press_key(in(), field->focus_path(), "Return");
  EXPECT_EQ(t->app->validate_tab().report_text(), "Error: file does not exist.\n");

  app().tabview->set("Sign");
  Page sign(*t, "Sign");
  auto pin = sign.secret_entry();
  // Sign is off: Return in the PIN field does nothing.
  type_keys(in(), pin->focus_path(), "12");
  press_key(in(), pin->focus_path(), "Return");
  EXPECT_EQ(t->app->sign_tab().status_text(), "");
  TestCerts certs;
  app().session().select(certs.qualified("q", "Mario Rossi", "Firma"), "Reader: 3B");
  press_key(in(), pin->focus_path(), "KP_Enter");
  EXPECT_EQ(t->app->sign_tab().status_text(), "Error: no input file selected.\n");
  EXPECT_EQ(pin->get(), "12");
}

TEST_F(KeyboardTest, IconButtonsSayWhatTheyDoAndTheRingShowsInBothModes) {
  TestCerts certs;
  // Selected while its card is not there.
  app().session().select(certs.qualified("q", "Mario Rossi", "Firma"), "Reader: 3B");
  app().session().sync_selected_certificate_state();
  app().tabview->set("Sign");
  pump(in());
  Page sign(*t, "Sign");
  std::shared_ptr<ctk::CTkButton> info, eye;
  for (auto& b : find_all<ctk::CTkButton>(*sign.frame)) {
    if (!b->image()) continue;
    std::string icon = b->image()->light_path().filename().string();
    if (icon == "info.png") info = b;
    if (icon == "eye-off.png") eye = b;
  }
  ASSERT_TRUE(info && eye);
  EXPECT_EQ(info->tooltip()->message(), "Certificate information");
  EXPECT_EQ(eye->tooltip()->message(), "Show PIN");
  eye->invoke();
  EXPECT_EQ(eye->tooltip()->message(), "Hide PIN");
  eye->invoke();

  // The ring on the type box, in light and dark, for the eye to see.
  auto combo = sign.combo();
  in().call({"focus", "-force", combo->focus_path()});
  ASSERT_TRUE(pump_until(in(), [&] { return combo->has_focus(); }));
  for (const char* mode : {"light", "dark"}) {
    ctk::set_appearance_mode(mode);
    pump(in());
    EXPECT_FALSE(in().call_list({combo->path() + ".canvas", "find", "withtag", "ring"}).empty());
    save_shot(in(), std::string("focus-ring-") + mode);
  }
  ctk::set_appearance_mode("light");

  // In Italian too.
  quervel::setup_locale("it");
  app().sign_tab().refresh_sign_tab();
  std::vector<std::string> tips;
  for (auto& b : find_all<ctk::CTkButton>(*sign.frame)) {
    if (b->image() && b->image()->light_path().filename() == "info.png") tips.push_back(b->tooltip()->message());
  }
  EXPECT_EQ(tips, std::vector<std::string>{"Informazioni sul certificato"});
  quervel::reset_translator_for_testing();
}

}  // namespace
