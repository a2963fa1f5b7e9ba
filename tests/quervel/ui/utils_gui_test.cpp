// Select-all in inputs and the secret toggle.
#include <gtest/gtest.h>

#include "fake_monitors.h"
#include "quervel/ui/utils.h"
#include "quervel/utils/image_loader.h"

namespace {

using quervel::ui::select_all_in_input;

// Runs the input helpers on live Tk widgets and reads the outcome back from Tk or from the
// widgets' accessors. SetUp opens a new window for each test, which then creates its widgets under
// `page`. The select-all handler is called directly with a hand-made event, so no key press or
// focus is involved.
class UtilsGuiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QUERVEL_REQUIRE_DISPLAY();
    t = std::make_unique<testing_support::AppUnderTest>();
    page = t->app->tabview->tab("Tokens");
  }
  tk::Interp& in() { return t->in(); }
  ctk::Event on(const std::string& path) {
    ctk::Event e;
    e.widget = path;
    return e;
  }
  // Declared before `page`, so the page handle is released first and the window last.
  std::unique_ptr<testing_support::AppUnderTest> t;
  std::shared_ptr<ctk::CTkFrame> page;
};

TEST_F(UtilsGuiTest, SelectAllInEntriesTextsAndNothingElse) {
  auto entry = ctk::CTkEntry::create(*page, {});
  entry->insert("end", "hello");
  EXPECT_EQ(select_all_in_input(in(), on(entry->inner())), "break");
  EXPECT_EQ(in().call({entry->inner(), "index", "sel.first"}), "0");
  // Tk's `sel.last` is the index just past the selection: "hello" fills 0 to 4, giving 5.
  EXPECT_EQ(in().call({entry->inner(), "index", "sel.last"}), "5");
  EXPECT_EQ(in().call({entry->inner(), "index", "insert"}), "5");

  // With nothing selected, asking for `sel.first` would be a Tcl error, hence `selection present`.
  auto empty = ctk::CTkEntry::create(*page, {});
  EXPECT_EQ(select_all_in_input(in(), on(empty->inner())), "break");
  EXPECT_EQ(in().call({empty->inner(), "selection", "present"}), "0");
  EXPECT_EQ(in().call({empty->inner(), "index", "insert"}), "0");

  auto text = ctk::CTkTextbox::create(*page, {});
  text->insert("end", "one\ntwo");
  text->configure_state("disabled");
  EXPECT_EQ(select_all_in_input(in(), on(text->inner())), "break");
  // The end 2.3 is just after "two"; the newline Tk keeps after the text stays unselected.
  EXPECT_EQ(in().call_list({text->inner(), "tag", "ranges", "sel"}), (std::vector<std::string>{"1.0", "2.3"}));
  EXPECT_EQ(in().call({text->inner(), "index", "insert"}), "2.3");

  ctk::ButtonOpts bo;
  auto button = ctk::CTkButton::create(*page, bo);
  // An empty result, unlike "break", lets Tk go on to the widget's other bindings.
  EXPECT_EQ(select_all_in_input(in(), on(button->inner())), "");
  EXPECT_EQ(select_all_in_input(in(), on(page->path())), "");
  EXPECT_EQ(select_all_in_input(in(), on(".no.such.widget")), "");
}

TEST_F(UtilsGuiTest, ToggleSecretTwiceLeavesItMasked) {
  ctk::EntryOpts eo;
  eo.show = std::string(quervel::ui::kSecretMask);
  auto entry = ctk::CTkEntry::create(*page, eo);
  entry->insert("end", "0000");
  ctk::ButtonOpts bo;
  bo.image = quervel::load_icon("eye-off", 18);
  auto button = ctk::CTkButton::create(*page, bo);
  quervel::ui::toggle_secret(*entry, *button);
  EXPECT_EQ(entry->show(), "");
  EXPECT_EQ(button->image(), quervel::load_icon("eye", 18));
  quervel::ui::toggle_secret(*entry, *button);
  EXPECT_EQ(entry->show(), "\u25CF");
  EXPECT_EQ(button->image(), quervel::load_icon("eye-off", 18));
  EXPECT_EQ(entry->get(), "0000");
}

}  // namespace
