// The rounded-widget toolkit on a real display.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <set>

#include "ctk/ctk.h"
#include "support/env.h"
#include "support/gui.h"
#include "support/temp_dir.h"

namespace {

// The program's own theme, read from the source tree. Colour literals in the tests, such as
// #0f766e and #e6eeee, are its values, so a change of the theme has to be followed here.
const std::string kTheme = std::string(QUERVEL_SOURCE_DIR) + "/src/quervel/resources/themes/teal.json";

// Gives each test a fresh root window in light mode with the program's theme. An exception from a
// callback lands in errors instead of on standard error and fails nothing by itself, so a test
// that cares has to look there.
class CtkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QUERVEL_REQUIRE_DISPLAY();
    // Mode and theme belong to no window: they are set through free functions and would carry over
    // from an earlier test. Both are in place before the root is made, so its first drawing
    // already uses them.
    ctk::set_appearance_mode("light");
    ctk::set_default_color_theme(kTheme);
    root = std::make_unique<ctk::CTk>();
    root->interp().set_error_handler([this](std::exception_ptr e) { errors.push_back(tk::describe(e)); });
  }
  // The root goes here and not with the fixture's members: errors is declared after root and would
  // be destroyed first, while the error handler still writes to it. When no root was made, reset
  // does nothing.
  void TearDown() override {
    root.reset();
    ctk::set_appearance_mode("light");
  }
  // Valid only once SetUp has made the root, and no longer after TearDown.
  tk::Interp& in() { return root->interp(); }
  std::unique_ptr<ctk::CTk> root;
  std::vector<std::string> errors;
};

TEST(CtkAppearance, ModesInAnyCaseAndUnknownWordsChangeNothing) {
  struct Case {
    const char* word;
    const char* before;
    const char* after;
  } cases[] = {
      {"Dark", "light", "Dark"},   {"LIGHT", "dark", "Light"}, {"dark", "dark", "Dark"},
      {"bogus", "dark", "Dark"},   {"", "light", "Light"},     {"lighter", "light", "Light"},
  };
  // The getter answers with a capitalised word whatever case was given: "LIGHT" over dark reads
  // back as "Light". A refused word leaves the mode of the before column, as "bogus" leaves Dark,
  // and "lighter" shows that beginning with a known word is not enough.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    ctk::set_appearance_mode(c.before);
    ctk::set_appearance_mode(c.word);
    EXPECT_EQ(ctk::get_appearance_mode(), c.after);
  }
  ctk::set_appearance_mode("light");
}

TEST(CtkTheme, ReadsTheProgramsThemeAndRefusesBadFiles) {
  ctk::set_default_color_theme(kTheme);
  EXPECT_EQ(ctk::theme_color("CTkButton", "fg_color"), ctk::Color("#0f766e", "#0f766e"));
  EXPECT_TRUE(ctk::theme_color("CTkLabel", "fg_color").is_transparent());
  EXPECT_EQ(ctk::theme_int("CTkFrame", "corner_radius"), 8);
  testing_support::TempDir dir;
  // Three ways to fail, one exception type: no file, text that is no JSON, and valid JSON without
  // the theme's entries. The last shows that parsing alone does not make a theme acceptable.
  EXPECT_THROW(ctk::set_default_color_theme(dir / "missing.json"), std::runtime_error);
  testing_support::write_file(dir / "bad.json", "{ not json");
  EXPECT_THROW(ctk::set_default_color_theme(dir / "bad.json"), std::runtime_error);
  testing_support::write_file(dir / "empty.json", "{}");
  EXPECT_THROW(ctk::set_default_color_theme(dir / "empty.json"), std::runtime_error);
  // A refused file leaves the theme in force.
  EXPECT_EQ(ctk::theme_color("CTkButton", "fg_color"), ctk::Color("#0f766e", "#0f766e"));
}

TEST_F(CtkTest, SecretEntriesNeverExportTheirSelection) {
  ctk::EntryOpts o;
  // A mask character is what makes this entry a secret one; the plain entry at the end has none
  // and exports its selection as Tk does by default.
  o.show = "\u25CF";
  auto e = ctk::CTkEntry::create(*root, o);
  e->pack();
  e->insert("end", "123456");
  EXPECT_EQ(in().call({e->inner(), "cget", "-exportselection"}), "0");
  // Revealed and selected, the PIN still stays off the PRIMARY selection.
  e->set_show("");
  in().call({e->inner(), "selection", "range", 0, "end"});
  EXPECT_EQ(in().call({e->inner(), "cget", "-exportselection"}), "0");
  // Tk's "selection get" fails when PRIMARY has no owner. The whole text is selected by now, so a
  // result here would mean the entry had claimed PRIMARY for it.
  EXPECT_THROW(in().call({"selection", "get"}), tk::TclError);

  auto plain = ctk::CTkEntry::create(*root, {});
  EXPECT_EQ(in().call({plain->inner(), "cget", "-exportselection"}), "1");
}

TEST_F(CtkTest, KeyValidationStaysOnAfterAFailingCallback) {
  ctk::EntryOpts o;
  // Covers three outcomes: "x" throws, "1" is accepted, and the later "2" is refused in the
  // ordinary way. Only if all three are handled does the entry end with "1".
  o.validate_key = [](const std::string& s) -> bool {
    if (s == "x") throw std::runtime_error("validator failed");
    return s == "1";
  };
  auto e = ctk::CTkEntry::create(*root, o);
  e->insert("end", "x");
  e->insert("end", "1");
  e->insert("end", "2");
  EXPECT_EQ(e->get(), "1");
  // Tk switches -validate to none when a validation command fails or returns no boolean, and from
  // then on any text gets in. Still reading "key" shows that the exception became a plain refusal.
  EXPECT_EQ(in().call({e->inner(), "cget", "-validate"}), "key");
  // The exception is still reported, once; refusing "2" adds nothing.
  EXPECT_EQ(errors.size(), 1u);
}

TEST_F(CtkTest, PlaceholderShowsOnlyWhileEmpty) {
  ctk::StringVar var(*root, "");
  ctk::EntryOpts o;
  o.placeholder_text = "Select input file...";
  o.textvariable = var;
  auto e = ctk::CTkEntry::create(*root, o);
  e->pack();
  testing_support::pump(in());
  EXPECT_TRUE(e->placeholder_visible());
  // The variable is written, not the entry, and no events run before the check, so the placeholder
  // has to go within set() itself. The same holds for its return when the variable is emptied.
  var.set("/tmp/a.pdf");
  EXPECT_FALSE(e->placeholder_visible());
  EXPECT_EQ(e->get(), "/tmp/a.pdf");
  var.set("");
  EXPECT_TRUE(e->placeholder_visible());
  EXPECT_EQ(var.get(), "");  // the placeholder never reaches the variable
}

TEST_F(CtkTest, ButtonsRunTheirCommandUnlessDisabled) {
  int clicks = 0;
  ctk::ButtonOpts o;
  // As part of a Tcl script these brackets would run exit and end the test process; as a label
  // they have to come back unchanged.
  o.text = "[exit 3]";
  o.command = [&] { ++clicks; };
  auto b = ctk::CTkButton::create(*root, o);
  b->pack();
  b->invoke();
  EXPECT_EQ(clicks, 1);
  EXPECT_EQ(in().call({b->inner(), "cget", "-text"}), "[exit 3]");
  b->set_enabled(false);
  b->invoke();
  // Still 1: invoke on a disabled button returns without running the command.
  EXPECT_EQ(clicks, 1);
  b->set_enabled(true);
  testing_support::pump(in());
  // A real press goes through the widget's bindings, which invoke() bypasses. The event is handled
  // before the call returns, so the count can be read without a pump.
  in().call({"event", "generate", b->inner(), "<Button-1>"});
  EXPECT_EQ(clicks, 2);
}

TEST_F(CtkTest, AButtonMayDestroyItsOwnWindow) {
  auto top = ctk::CTkToplevel::create(*root);
  ctk::ButtonOpts o;
  // The command destroys the window that holds the button while that button's invoke() is still
  // running.
  o.command = [&] { top->destroy(); };
  auto b = ctk::CTkButton::create(*top, o);
  std::weak_ptr<ctk::CTkButton> weak = b;
  // With this reference gone the window's own hold on the button is what keeps it alive, as in a
  // program that makes a button and forgets it.
  b.reset();
  // The temporary from lock() keeps the button alive until invoke() has returned and is released
  // at the end of this statement, so expired() can be true right after.
  weak.lock()->invoke();
  EXPECT_FALSE(top->alive());
  EXPECT_TRUE(weak.expired());
  EXPECT_TRUE(errors.empty());
}

TEST_F(CtkTest, TabviewPagesByName) {
  // A page is filled when it is first shown, before it shows.
  std::vector<std::string> shown;
  std::shared_ptr<ctk::CTkLabel> filled;
  std::shared_ptr<ctk::CTkTabview> tv;
  // The lambda takes tv by reference because tv is assigned only after these options are built.
  // While the callback runs, get() still names the page shown before, so " again" is added only
  // when the page already shown is set once more.
  ctk::TabviewOpts o{640, 480, [&](const std::string& name) {
                       shown.push_back(name + (tv->get() == name ? " again" : ""));
                       // Fills the page on its first showing only; later calls for "Sign" find the
                       // label and return.
                       if (name != "Sign" || filled) return;
                       EXPECT_FALSE(tv->tab("Sign")->is_mapped());
                       filled = ctk::CTkLabel::create(*tv->tab("Sign"), {});
                       filled->pack();
                     }};
  tv = ctk::CTkTabview::create(*root, o);
  tv->pack({"top", "both", true, "", ctk::Pad(10), ctk::Pad(10)});
  auto a = tv->add("Tokens");
  auto b = tv->add("Sign");
  // The first page added becomes the shown one; adding the second does not change that.
  EXPECT_EQ(tv->get(), "Tokens");
  EXPECT_EQ(tv->tab("Sign"), b);
  tv->set("Sign");
  testing_support::pump(in());
  EXPECT_EQ(tv->get(), "Sign");
  EXPECT_TRUE(b->is_mapped());
  EXPECT_FALSE(a->is_mapped());
  ASSERT_TRUE(filled);
  EXPECT_TRUE(filled->is_mapped());
  // Names are the keys of the pages, so a duplicate is refused, and asking for an unknown one
  // throws instead of giving null.
  EXPECT_THROW(tv->add("Sign"), ctk::ValueError);
  EXPECT_THROW(tv->tab("Missing"), ctk::ValueError);
  tv->segment("Tokens")->invoke();
  EXPECT_EQ(tv->get(), "Tokens");
  tv->step(1);
  tv->set("Sign");
  // The first page added, set, its button, step, the shown page set again.
  EXPECT_EQ(shown, (std::vector<std::string>{"Tokens", "Sign", "Tokens", "Sign", "Sign again"}));
}

TEST_F(CtkTest, AppearanceChangeRedrawsLiveWidgets) {
  auto f = ctk::CTkFrame::create(*root, {});
  EXPECT_EQ(f->background(), "#e6eeee");
  // No events run between the switch and the checks: widgets that already exist have to take the
  // new colours before set_appearance_mode returns.
  ctk::set_appearance_mode("dark");
  EXPECT_EQ(f->background(), "#1f2729");
  EXPECT_EQ(in().call({".", "cget", "-background"}), "#161b1d");
}

TEST_F(CtkTest, ComboBoxPicksOnlyItsValues) {
  std::vector<std::string> picked;
  ctk::StringVar var(*root, "CAdES");
  ctk::ComboBoxOpts o;
  o.values = {"PAdES", "CAdES"};
  o.variable = var;
  o.command = [&](const std::string& v) { picked.push_back(v); };
  auto c = ctk::CTkComboBox::create(*root, o);
  // The variable's value at creation becomes the shown choice without running the command; picked
  // below holds the one later choice and nothing else.
  EXPECT_EQ(c->get(), "CAdES");
  c->choose("PAdES");
  EXPECT_EQ(var.get(), "PAdES");
  EXPECT_EQ(picked, std::vector<std::string>{"PAdES"});
  // Menu entries follow the order of values, so index 0 is "PAdES".
  EXPECT_EQ(in().call({c->path() + ".menu", "entrycget", 0, "-label"}), "PAdES");
}

TEST_F(CtkTest, TextboxReadOnlyState) {
  ctk::TextboxOpts o;
  o.wrap = "word";
  auto t = ctk::CTkTextbox::create(*root, o);
  t->insert("end", "first\n", {"section"});
  // Brackets, a dollar sign and a lone brace mean something to Tcl's parser; they must arrive as
  // plain text.
  t->insert("end", "[exit 3] $x {\n");
  t->configure_state("disabled");
  // The disabled state also stops inserts made by the program, not just typing, so a caller has to
  // enable the box before it writes.
  t->insert("end", "ignored");
  // A Tk text widget keeps a newline of its own at the end; "end-1c" leaves it out, so the newline
  // seen here is the one inserted.
  EXPECT_EQ(t->get("1.0", "end-1c"), "first\n[exit 3] $x {\n");
  EXPECT_EQ(t->state(), "disabled");
  t->tag_config("mono");
  auto tags = t->tag_names();
  EXPECT_NE(std::find(tags.begin(), tags.end(), "section"), tags.end());
}

TEST_F(CtkTest, VariablesNotifyEveryWrite) {
  ctk::StringVar v(*root, "a");
  int writes = 0;
  v.trace_write([&] { ++writes; });
  // The variable already holds "a". Writes are counted, not changes, so this one notifies too and
  // the total is 2.
  v.set("a");
  v.set("b");
  EXPECT_EQ(writes, 2);
  // The name is saved first because v no longer has it once it is overwritten below.
  std::string name = v.name();
  { ctk::StringVar copy = v; }
  // Copies share one Tcl variable, so the end of a copy must not unset it while v still refers to
  // it.
  EXPECT_TRUE(in().get_var(name).has_value());
  // Overwriting the last handle releases the Tcl variable.
  v = ctk::StringVar();
  EXPECT_FALSE(in().get_var(name).has_value());
}

TEST_F(CtkTest, InputDialogGivesTheTextOrNone) {
  // get_input() returns only when the dialog is done and runs events meanwhile, so the user's
  // action has to be scheduled before the call. The timer holds the dialog weakly and does nothing
  // if it has gone; act may be captured by reference because ask is still waiting while the timer
  // runs.
  auto ask = [&](const std::function<void(ctk::CTkInputDialog&)>& act) {
    auto d = ctk::CTkInputDialog::create(*root, "Unlock Token", "Enter PIN", "\u25CF");
    std::weak_ptr<ctk::CTkInputDialog> weak = d;
    in().after(50, [&act, weak] {
      if (auto s = weak.lock()) act(*s);
    });
    return d->get_input();
  };
  // The space inside the text survives, so the answer is handed over exactly as typed.
  EXPECT_EQ(ask([&](ctk::CTkInputDialog& d) {
              testing_support::type_keys(in(), d.entry()->inner(), "12 34");
              testing_support::press_key(in(), d.entry()->inner(), "Return");
            }),
            std::optional<std::string>("12 34"));
  // Leaving by Escape or by cancel() gives no value at all, which a caller can tell from an empty
  // text.
  EXPECT_EQ(ask([&](ctk::CTkInputDialog& d) { testing_support::press_key(in(), d.entry()->inner(), "Escape"); }),
            std::nullopt);
  EXPECT_EQ(ask([&](ctk::CTkInputDialog& d) { d.cancel(); }), std::nullopt);
  // This dialog is never waited on; its parts can be examined as soon as it is created.
  auto d = ctk::CTkInputDialog::create(*root, "t", "m", "\u25CF");
  EXPECT_EQ(d->entry()->show(), "\u25CF");
  EXPECT_EQ(in().call({d->entry()->inner(), "cget", "-exportselection"}), "0");
  EXPECT_EQ(d->title(), "t");
  EXPECT_EQ(d->ok_button()->text(), "Ok");
  EXPECT_EQ(d->cancel_button()->text(), "Cancel");
}

TEST_F(CtkTest, InputDialogTakesItsTitleButtonTextsAndKeyFilter) {
  ctk::InputDialogOpts o;
  o.title = "Sblocca token";
  o.text = "PIN";
  o.show = "\u25CF";
  o.ok_text = "OK";
  o.cancel_text = "Annulla";
  // An empty text passes too, since nothing in it is found outside the digits, so the user can
  // still clear the field.
  o.validate_key = [](const std::string& s) { return s.find_first_not_of("0123456789") == std::string::npos; };
  auto d = ctk::CTkInputDialog::create(*root, o);
  std::weak_ptr<ctk::CTkInputDialog> weak = d;
  // The checks sit inside the timer because the dialog is on screen only while get_input() below
  // is waiting.
  in().after(50, [&, weak] {
    auto s = weak.lock();
    if (!s) return;
    EXPECT_EQ(in().call({"wm", "title", s->path()}), "Sblocca token");
    EXPECT_EQ(s->ok_button()->text(), "OK");
    EXPECT_EQ(s->cancel_button()->text(), "Annulla");
    // The letter and the space are refused one by one while the digits around them get in, so "1a2
    // 3" ends as "123".
    testing_support::type_keys(in(), s->entry()->inner(), "1a2 3");
    s->ok_button()->invoke();
  });
  EXPECT_EQ(d->get_input(), std::optional<std::string>("123"));
}

TEST_F(CtkTest, ScrollableFrameHoldsItsChildren) {
  auto s = ctk::CTkScrollableFrame::create(*root, {});
  s->pack({"top", "both", true, "", ctk::Pad(10), ctk::Pad(10)});
  // Forty rows are far taller than the 200-pixel window set below; without that overflow there
  // would be nothing to scroll.
  for (int i = 0; i < 40; ++i) {
    ctk::LabelOpts lo;
    lo.text = "row " + std::to_string(i);
    // The returned pointer is dropped at once, so the frame has to keep its children alive; the
    // count of 40 below confirms it.
    ctk::CTkLabel::create(*s, lo)->grid({i, 0, 1, 1, "w", ctk::Pad(0), ctk::Pad(0)});
  }
  root->geometry("300x200");
  testing_support::pump(in());
  EXPECT_EQ(s->children().size(), 40u);
  s->scroll(3);
  testing_support::pump(in());
  // yview gives the visible part as two fractions, top and bottom. The top starts at 0.0, so any
  // larger value means the content moved.
  auto view = in().call_list({s->outer_path() + ".view", "yview"});
  EXPECT_GT(std::stod(view[0]), 0.0);
}

TEST_F(CtkTest, ProgressBarTimersStopWithTheWidget) {
  ctk::ProgressBarOpts o;
  o.mode = "indeterminate";
  auto p = ctk::CTkProgressBar::create(*root, o);
  p->start();
  // "after info" lists the interpreter's pending timers, here those of the running animation.
  EXPECT_FALSE(in().call_list({"after", "info"}).empty());
  p->destroy();
  // An empty list needs the whole interpreter to be without timers, so a widget that leaves one
  // behind fails this test even if it is not the progress bar.
  EXPECT_TRUE(in().call_list({"after", "info"}).empty());
  // Gives a callback that outlived the widget the chance to run and to report its error.
  testing_support::pump(in());
  EXPECT_TRUE(errors.empty());
}

TEST_F(CtkTest, ScalingGrowsSizesAndFonts) {
  ctk::ButtonOpts o;
  auto one = ctk::CTkButton::create(*root, o);
  // Tk writes a font size in pixels as a negative number, hence the absolute value. It is read
  // before the factor changes, so it is the unscaled size.
  int px1 = std::abs(static_cast<int>(in().call_int({"font", "configure", in().call({one->inner(), "cget", "-font"}), "-size"})));
  ctk::apply_scale_factor(2.0);
  auto two = ctk::CTkButton::create(*root, o);
  // The shape's 140, and the room of its focus ring on either side, doubled.
  EXPECT_EQ(in().call_int({"winfo", "reqwidth", two->path() + ".canvas"}), 2 * (140 + 2 * ctk::kFocusMargin));
  int px2 = std::abs(static_cast<int>(in().call_int({"font", "configure", in().call({two->inner(), "cget", "-font"}), "-size"})));
  EXPECT_EQ(px2, 2 * px1);
  // The factor is not tied to a window; left at 2.0 it would double the sizes in later tests.
  ctk::apply_scale_factor(1.0);
  EXPECT_EQ(ctk::widget_scaling(), 1.0);
}

// ---------------------------------------------------------------- keyboard

// Gives the keyboard focus to `path` and waits until Tk has it.
void focus_on(tk::Interp& in, const std::string& path) {
  // -force takes the focus even when another application has it.
  in.call({"focus", "-force", path});
  // The window system hands over the focus some time after the request, so the helper waits up to
  // 5 seconds. A failed ASSERT leaves only this helper; the calling test runs on.
  ASSERT_TRUE(testing_support::pump_until(
      in, [&] { return in.call({"focus"}) == path; }, 5000))
      << path;
  // Lets the work that the focus change set off, such as redrawing a ring, finish before the
  // caller looks.
  testing_support::pump(in);
}

// The fill colours of a canvas's items with `tag`.
std::set<std::string> fills(tk::Interp& in, const std::string& canvas, const std::string& tag) {
  // A set, so a shape built from many items of one colour counts as one entry, and an empty result
  // means no rectangle carries the tag.
  std::set<std::string> out;
  for (const auto& id : in.call_list({canvas, "find", "withtag", tag})) {
    if (in.call({canvas, "type", id}) == "rectangle") out.insert(in.call({canvas, "itemcget", id, "-fill"}));
  }
  return out;
}

// The Tab order from `from`, as Tk's traversal walks it, until it comes back.
std::vector<std::string> tab_order(tk::Interp& in, const std::string& from) {
  // The start is part of the result. The limit of 50 ends the walk when it never comes back to the
  // start, for instance when the start is itself no Tab stop.
  std::vector<std::string> out{from};
  for (std::string w = in.call({"tk_focusNext", from}); w != from && out.size() < 50;
       w = in.call({"tk_focusNext", w})) {
    out.push_back(w);
  }
  return out;
}

TEST_F(CtkTest, TheKeyboardReachesWhatItCanUseInOrder) {
  ctk::LabelOpts lo;
  lo.text = "a label";
  auto label = ctk::CTkLabel::create(*root, lo);
  label->pack();
  // A tooltip binds focus events on its widget: a label stays no stop.
  ctk::ToolTipOpts tip;
  tip.message = "tip";
  ctk::ToolTip::attach(*label, tip);
  ctk::ButtonOpts bo;
  bo.text = "first";
  auto first = ctk::CTkButton::create(*root, bo);
  first->pack();
  bo.text = "off";
  bo.enabled = false;
  auto off = ctk::CTkButton::create(*root, bo);
  off->pack();
  auto entry = ctk::CTkEntry::create(*root, {});
  entry->pack();
  ctk::ComboBoxOpts co;
  co.values = {"PAdES", "CAdES"};
  auto combo = ctk::CTkComboBox::create(*root, co);
  combo->pack();
  auto text = ctk::CTkTextbox::create(*root, {});
  text->configure_state("disabled");  // read-only, still reachable
  text->pack();
  bo.text = "last";
  bo.enabled = true;
  auto last = ctk::CTkButton::create(*root, bo);
  last->pack();
  // A window with its own keys is no stop either.
  auto top = ctk::CTkToplevel::create(*root);
  top->bind("<Escape>", [](const ctk::Event&) { return std::string(); });
  testing_support::pump(in());

  // The label, the disabled button and the second window are missing on purpose; the rest stands
  // in the order of creation.
  std::vector<std::string> expected{first->path(), entry->inner(), combo->path(), text->inner(), last->path()};
  EXPECT_EQ(tab_order(in(), first->path()), expected);
  // A button switched on joins the order at its place.
  off->set_enabled(true);
  // The button was made between "first" and the entry, which is index 1, so enabling it must not
  // send it to the end.
  expected.insert(expected.begin() + 1, off->path());
  EXPECT_EQ(tab_order(in(), first->path()), expected);
  // Shift+Tab leaves the read-only text box backwards (Tk's text class keeps it).
  focus_on(in(), text->inner());
  // State 1 is the Shift bit, and "-when now" handles the key before the call returns.
  in().call({"event", "generate", text->inner(), "<KeyPress>", "-keysym", "Tab", "-state", 1, "-when", "now"});
  testing_support::pump(in());
  EXPECT_EQ(in().call({"focus"}), combo->path());
  EXPECT_TRUE(errors.empty());
}

TEST_F(CtkTest, ReturnAndSpacePressTheFocusedButton) {
  int presses = 0;
  ctk::ButtonOpts bo;
  bo.text = "Sign";
  bo.command = [&] { ++presses; };
  auto b = ctk::CTkButton::create(*root, bo);
  b->pack();
  // The window's own Return, which the button's keeps from running too.
  int window_returns = 0;
  // Tk also runs a top-level window's bindings for keys pressed in the widgets inside it. The
  // count stays 0 only if the button's own handler ends the event's processing.
  root->bind("<Return>", [&](const ctk::Event&) {
    ++window_returns;
    return std::string();
  });
  testing_support::pump(in());
  for (const char* key : {"Return", "space", "KP_Enter"}) {
    SCOPED_TRACE(key);
    int before = presses;
    testing_support::press_key(in(), b->path(), key);
    EXPECT_EQ(presses, before + 1);
  }
  EXPECT_EQ(window_returns, 0);
  b->set_enabled(false);
  testing_support::press_key(in(), b->path(), "Return");
  // One press for each of the three keys, and none from the disabled button.
  EXPECT_EQ(presses, 3);
}

TEST_F(CtkTest, TheFocusedWidgetDrawsItsRingInBothModes) {
  ctk::ButtonOpts bo;
  bo.text = "Browse";
  auto button = ctk::CTkButton::create(*root, bo);
  button->pack({"top", "", false, "", ctk::Pad(20), ctk::Pad(20)});
  auto entry = ctk::CTkEntry::create(*root, {});
  entry->pack({"top", "", false, "", ctk::Pad(20), ctk::Pad(20)});
  ctk::ComboBoxOpts co;
  co.values = {"PAdES", "CAdES"};
  auto combo = ctk::CTkComboBox::create(*root, co);
  combo->pack({"top", "", false, "", ctk::Pad(20), ctk::Pad(20)});
  auto text = ctk::CTkTextbox::create(*root, {});
  text->pack({"top", "", false, "", ctk::Pad(20), ctk::Pad(20)});
  testing_support::pump(in());
  struct Case {
    std::shared_ptr<ctk::Widget> widget;
    std::string canvas;
  } cases[] = {{button, button->path() + ".canvas"},
               {entry, entry->path() + ".canvas"},
               {combo, combo->path() + ".canvas"},
               {text, text->path() + ".canvas"}};
  for (const char* mode : {"light", "dark"}) {
    ctk::set_appearance_mode(mode);
    // Read after the switch, because current() depends on the mode in force.
    std::string ring = ctk::focus_color().current();
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(mode) + " " + c.canvas);
      // The widget that takes the keys is not the same for all four, so the focus goes to the path
      // the widget itself names.
      focus_on(in(), c.widget->focus_path());
      EXPECT_TRUE(c.widget->has_focus());
      EXPECT_EQ(fills(in(), c.canvas, "ring").count(ring), 1u);
      // Only the focused widget shows a ring.
      for (const auto& other : cases) {
        // Skips the focused widget; on the other three a ring left over from the previous round
        // would be found here.
        if (other.widget == c.widget) continue;
        EXPECT_TRUE(fills(in(), other.canvas, "ring").empty()) << other.canvas;
      }
    }
    testing_support::save_shot(in(), std::string("focus-ring-toolkit-") + mode);
  }
  ctk::set_appearance_mode("light");
}

TEST_F(CtkTest, DisabledButtonsAreOutlinesAndOnlyEnabledOnesTakeTheHand) {
  auto image = std::make_shared<ctk::Image>(std::string(QUERVEL_BINARY_DIR) + "/quervel/resources/icons/info.png",
                                            std::nullopt, std::pair<int, int>(20, 20));
  ctk::ButtonOpts bo;
  bo.text = "";
  bo.width = 32;
  bo.image = image;
  auto b = ctk::CTkButton::create(*root, bo);
  b->pack();
  testing_support::pump(in());
  std::string canvas = b->path() + ".canvas";
  std::string fill = ctk::theme_color("CTkButton", "fg_color").current();
  std::string disabled = ctk::theme_color("CTkButton", "text_color_disabled").current();
  std::string surface = root->background();
  EXPECT_EQ(in().call({canvas, "cget", "-cursor"}), "hand2");
  EXPECT_EQ(fills(in(), canvas, "shape"), std::set<std::string>{fill});
  // Kept to compare with the image after disabling; a dimmed icon has to be a separate image, not
  // the same one redrawn.
  std::string icon = in().call({b->inner(), "cget", "-image"});

  b->set_enabled(false);
  EXPECT_EQ(in().call({canvas, "cget", "-cursor"}), "");
  EXPECT_EQ(in().call({b->inner(), "cget", "-cursor"}), "");
  // The outline in the disabled colour around the surface's own colour.
  EXPECT_EQ(fills(in(), canvas, "shape"), (std::set<std::string>{disabled, surface}));
  EXPECT_EQ(in().call({b->inner(), "cget", "-background"}), surface);
  // The icon drawn in the disabled colour, where it is not see-through.
  std::string dimmed = in().call({b->inner(), "cget", "-image"});
  ASSERT_NE(dimmed, icon);
  tk::Interp::Pixels px = in().photo_get(dimmed);
  auto rgb = root->context().rgb(disabled);
  std::size_t opaque = 0;
  // Four bytes per pixel: red, green, blue, alpha.
  for (std::size_t i = 0; i + 3 < px.rgba.size(); i += 4) {
    // The colour of a fully transparent pixel is never seen, so it may hold anything. Partly
    // transparent pixels are still checked.
    if (px.rgba[i + 3] == 0) continue;
    ++opaque;
    EXPECT_EQ((std::array<int, 3>{px.rgba[i], px.rgba[i + 1], px.rgba[i + 2]}), rgb);
  }
  // Without this count an entirely transparent image would pass the loop unchecked.
  EXPECT_GT(opaque, 0u);
  // Hovering a disabled button changes nothing.
  in().call({"event", "generate", canvas, "<Enter>"});
  EXPECT_EQ(fills(in(), canvas, "shape"), (std::set<std::string>{disabled, surface}));
}

TEST_F(CtkTest, TooltipsShowOnHoverAndFocusAndGoWhenPressed) {
  bool shown_plain = true;
  ctk::ButtonOpts bo;
  bo.text = "";
  bo.width = 32;
  auto b = ctk::CTkButton::create(*root, bo);
  b->pack({"top", "", false, "", ctk::Pad(30), ctk::Pad(30)});
  ctk::ButtonOpts other;
  other.text = "other";
  auto next = ctk::CTkButton::create(*root, other);
  next->pack();
  ctk::ToolTipOpts to;
  // The text comes from a function, so a button whose meaning changes can have a matching tip;
  // switching shown_plain below stands for such a change.
  to.message_fn = [&] { return shown_plain ? std::string("Hide PIN") : std::string("Show PIN"); };
  to.delay_ms = 10;
  auto tip = ctk::ToolTip::attach(*b, to);
  EXPECT_EQ(b->tooltip(), tip);
  testing_support::pump(in());
  // The label is asked for only while the tip is visible; otherwise the answer is an empty text.
  auto shown_text = [&] {
    return tip->visible() ? in().call({tip->window() + ".label", "cget", "-text"}) : std::string();
  };

  // The keyboard's focus shows it below the button; the text is asked anew.
  focus_on(in(), b->path());
  ASSERT_TRUE(testing_support::pump_until(in(), [&] { return tip->visible(); }));
  EXPECT_EQ(shown_text(), "Hide PIN");
  testing_support::pump(in());
  // The tip's top must not lie above the button's middle: for a button at 100 with a height of 40
  // it has to start at 120 or lower.
  EXPECT_GE(in().call_int({"winfo", "rooty", tip->window()}), b->winfo_rooty() + b->winfo_height() / 2);
  // Pressed (here by its key), it goes.
  testing_support::press_key(in(), b->path(), "space");
  EXPECT_FALSE(tip->visible());
  // The focus moving on hides it too.
  shown_plain = false;
  // The press hid the tip while the button kept the focus, so the focus has to leave and come back
  // before the tip can show again.
  focus_on(in(), next->path());
  focus_on(in(), b->path());
  ASSERT_TRUE(testing_support::pump_until(in(), [&] { return tip->visible(); }));
  EXPECT_EQ(shown_text(), "Show PIN");
  // Also clears the way for the pointer's turn: with the focus elsewhere, only the pointer can
  // bring the tip back.
  focus_on(in(), next->path());
  EXPECT_FALSE(tip->visible());
  // The pointer: shown while over it, gone when it leaves.
  in().call({"event", "generate", b->inner(), "<Enter>", "-x", 2, "-y", 2});
  ASSERT_TRUE(testing_support::pump_until(in(), [&] { return tip->visible(); }));
  in().call({"event", "generate", b->inner(), "<Leave>"});
  // Hiding has no delay; no events are pumped between the leave and this check.
  EXPECT_FALSE(tip->visible());
}

TEST_F(CtkTest, TabviewStepsAroundAndItsStripComesFirstInTheTabOrder) {
  auto tv = ctk::CTkTabview::create(*root, {640, 480, {}});
  tv->pack({"top", "both", true, "", ctk::Pad(10), ctk::Pad(10)});
  std::vector<std::shared_ptr<ctk::CTkButton>> on_page;
  for (const char* name : {"Tokens", "Sign", "Validate"}) {
    ctk::ButtonOpts bo;
    bo.text = std::string("on ") + name;
    on_page.push_back(ctk::CTkButton::create(*tv->add(name), bo));
    on_page.back()->pack();
  }
  testing_support::pump(in());
  struct Case {
    int delta;
    const char* shown;
  } steps[] = {{1, "Sign"}, {1, "Validate"}, {1, "Tokens"}, {-1, "Validate"}, {-2, "Tokens"}};
  // Starts at Tokens and wraps at both ends: one step past Validate is Tokens, one back from there
  // is Validate, and two back from index 2 is index 0, Tokens again.
  for (const auto& c : steps) {
    EXPECT_EQ(tv->step(c.delta), c.shown);
    EXPECT_EQ(tv->get(), c.shown);
  }
  tv->set("Sign");
  testing_support::pump(in());
  // The strip, then the shown page only.
  EXPECT_EQ(tab_order(in(), tv->segment("Tokens")->path()),
            (std::vector<std::string>{tv->segment("Tokens")->path(), tv->segment("Sign")->path(),
                                      tv->segment("Validate")->path(), on_page[1]->path()}));
  // The focus in a page that goes moves to the new tab's button; elsewhere it stays.
  focus_on(in(), on_page[1]->path());
  // The focused button sits on the page about to be hidden; if the focus stayed there, keys would
  // go to a widget nobody can see.
  tv->set("Validate");
  EXPECT_EQ(in().call({"focus"}), tv->segment("Validate")->path());
  focus_on(in(), tv->segment("Tokens")->path());
  tv->set("Sign");
  // Here the focus was on the strip, which stays visible, so changing the page must not take it
  // away.
  EXPECT_EQ(in().call({"focus"}), tv->segment("Tokens")->path());
  // The shown tab's text stands out on its colour, the others' on theirs.
  EXPECT_EQ(tv->segment("Sign")->text_color(), ctk::theme_color("CTkSegmentedButton", "text_color"));
  EXPECT_EQ(tv->segment("Tokens")->text_color(), ctk::theme_color("CTkSegmentedButton", "unselected_text_color"));
}

TEST_F(CtkTest, AFocusedWidgetScrolledOutOfViewComesIntoIt) {
  auto s = ctk::CTkScrollableFrame::create(*root, {});
  s->pack({"top", "both", true, "", ctk::Pad(10), ctk::Pad(10)});
  std::vector<std::shared_ptr<ctk::CTkButton>> rows;
  for (int i = 0; i < 30; ++i) {
    ctk::ButtonOpts bo;
    bo.text = "row " + std::to_string(i);
    rows.push_back(ctk::CTkButton::create(*s, bo));
    rows.back()->grid({i, 0, 1, 1, "w", ctk::Pad(0), ctk::Pad(0)});
  }
  root->geometry("300x200");
  testing_support::pump(in());
  std::string view = s->outer_path() + ".view";
  // Compares screen positions and asks for the whole widget: its top edge not above the view and
  // its bottom edge not below it. A row cut off at either edge counts as out of view.
  auto in_view = [&](const ctk::Widget& w) {
    int top = w.winfo_rooty();
    int view_top = static_cast<int>(in().call_int({"winfo", "rooty", view}));
    int view_h = static_cast<int>(in().call_int({"winfo", "height", view}));
    return top >= view_top && top + w.winfo_height() <= view_top + view_h;
  };
  // Without this the test could pass with no scrolling at all.
  ASSERT_FALSE(in_view(*rows[25]));
  focus_on(in(), rows[25]->path());
  EXPECT_TRUE(testing_support::pump_until(in(), [&] { return in_view(*rows[25]); }));
  // Going back to the first row checks the upward direction.
  focus_on(in(), rows[0]->path());
  EXPECT_TRUE(testing_support::pump_until(in(), [&] { return in_view(*rows[0]); }));
}

TEST(CtkAppearance, SystemFollowsTheDesktopsDarkSetting) {
  testing_support::TempDir home;
  // Points the lookup at an empty home folder, so the settings of whoever runs the tests play no
  // part.
  testing_support::ScopedEnv h("HOME", home.path().string());
  {
    // The inner scope ends this setting before the settings file is tried, so each source of the
    // answer is tested alone.
    testing_support::ScopedEnv g("GTK_THEME", "Adwaita:dark");
    EXPECT_EQ(ctk::system_appearance(), ctk::Mode::Dark);
  }
  testing_support::ScopedEnv g("GTK_THEME", std::nullopt);
  std::filesystem::create_directories(home / ".config" / "gtk-3.0");
  testing_support::write_file(home / ".config" / "gtk-3.0" / "settings.ini",
                              "[Settings]\ngtk-application-prefer-dark-theme = true\n");
  EXPECT_EQ(ctk::system_appearance(), ctk::Mode::Dark);
  // Starting from light, the later "Dark" can only come from "System". The getter gives the mode
  // that was found, not the word "System".
  ctk::set_appearance_mode("light");
  ctk::set_appearance_mode("System");
  EXPECT_EQ(ctk::get_appearance_mode(), "Dark");
  ctk::set_appearance_mode("light");
}

// gsettings, run to read the desktop's colour scheme, gets our environment
// without the PIN.
TEST(CtkAppearance, GsettingsIsAskedWithoutThePin) {
  testing_support::TempDir dir;
  testing_support::write_file(dir / "gsettings", "#!/bin/sh\nenv > \"$(dirname \"$0\")/env\"\necho \"'prefer-dark'\"\n");
  // The file needs the execute permission to be run as a command.
  std::filesystem::permissions(dir / "gsettings", std::filesystem::perms::owner_all);
  const char* path = std::getenv("PATH");
  // The folder goes first so that this script is found before an installed gsettings. The old PATH
  // stays behind it because the script itself calls env and dirname.
  testing_support::ScopedEnv p("PATH", dir.path().string() + ":" + (path ? path : ""));
  // A set GTK_THEME could answer the question before gsettings is asked.
  testing_support::ScopedEnv g("GTK_THEME", std::nullopt);
  testing_support::ScopedEnv pin("PIN", "12345678");
  EXPECT_EQ(ctk::system_appearance(), ctk::Mode::Dark);
  // The added newline lets the first variable match as well, and searching for "\nPIN=" leaves
  // alone a variable whose name merely ends in PIN.
  std::string env = "\n" + testing_support::read_file(dir / "env");
  EXPECT_EQ(env.find("\nPIN="), std::string::npos);
  // Also proves that the script really ran: with no output at all, the check for the PIN would
  // pass for the wrong reason.
  EXPECT_NE(env.find("\nPATH=" + dir.path().string()), std::string::npos) << "the rest of the environment";
}

TEST(CtkImage, ResamplesSmoothly) {
  tk::Interp::Pixels checker;
  checker.width = 2;
  checker.height = 2;
  // Two black and two white pixels, all opaque: the mean is 127.5, so either rounding lies within
  // 1 of 128, and alpha stays 255.
  checker.rgba = {0, 0, 0, 255, 255, 255, 255, 255, 255, 255, 255, 255, 0, 0, 0, 255};
  auto one = ctk::resample(checker, 1, 1);
  EXPECT_NEAR(one.rgba[0], 128, 1);
  EXPECT_EQ(one.rgba[3], 255);
  // Transparent pixels lend no colour.
  tk::Interp::Pixels half;
  half.width = 2;
  half.height = 1;
  // Opaque red beside fully transparent green. Weighted by alpha the colour stays pure red, and
  // alpha itself averages to 127.5; a plain mean of the channels would mix in green.
  half.rgba = {255, 0, 0, 255, 0, 255, 0, 0};
  auto h = ctk::resample(half, 1, 1);
  EXPECT_EQ(h.rgba[0], 255);
  EXPECT_EQ(h.rgba[1], 0);
  EXPECT_NEAR(h.rgba[3], 128, 1);
  auto big = ctk::resample(checker, 8, 8);
  EXPECT_EQ(big.width, 8);
  EXPECT_EQ(big.rgba.size(), 8u * 8 * 4);
}

TEST(CtkImage, ChecksFilesWhenMade) {
  testing_support::TempDir dir;
  // The constructor itself reports the failure, with no root window in this test, so a bad path
  // shows up where the image is made and not when it is first drawn.
  EXPECT_THROW(ctk::Image(dir / "missing.png", std::nullopt, {20, 20}), ctk::FileNotFound);
  testing_support::write_file(dir / "text.png", "not a picture at all, really");
  // The content decides, not the .png in the name, and the type of the exception tells an
  // unreadable picture from a missing one.
  EXPECT_THROW(ctk::Image(dir / "text.png", std::nullopt, {20, 20}), ctk::ImageFormatError);
}

}  // namespace
