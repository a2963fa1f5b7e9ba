// The dialogs: layout rules, every way of closing them, their results and the grab.
#include <gtest/gtest.h>

#include "fake_monitors.h"
#include "quervel/ui/dialog.h"
#include "quervel/ui/utils.h"
#include "quervel/utils/image_loader.h"

namespace {

using namespace quervel::ui;
using testing_support::AppUnderTest;

// Opens each kind of dialog over the application window and checks what it shows, which keys and
// buttons close it, and what it leaves behind. Tests that wait for an answer follow one pattern:
// create the dialog, let close_later() queue an action, block in wait_window() while the event
// loop runs that action, then read the result from the object, which outlives its window. Grab,
// focus and tab order are asked of Tk itself. texts_of() returns views into a FormResult, so that
// result must outlive them.
std::vector<std::pair<std::string, std::string_view>> texts_of(const FormResult& r) {
  std::vector<std::pair<std::string, std::string_view>> out;
  for (const auto& [id, text] : r.items()) out.emplace_back(id, text.view());
  return out;
}

class DialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QUERVEL_REQUIRE_DISPLAY();
    t = std::make_unique<AppUnderTest>();
    testing_support::pump(t->in());
  }
  tk::Interp& in() { return t->in(); }
  quervel::ui::Quervel& app() { return *t->app; }
  std::string grab() { return in().call({"grab", "current"}); }
  // Asks for the last focus within the dialog's own window, so the answer does not depend on
  // whether the display has really given that window the focus.
  template <typename D>
  std::string focus_in(const D& d) {
    return in().call({"focus", "-lastfor", d->path()});
  }
  // Runs `act` from the event loop while `wait_for` waits for the dialog.
  template <typename D>
  void close_later(const std::shared_ptr<D>& d, std::function<void(D&)> act) {
    // Queue the action before wait_window(), which does not return until the dialog is gone. The
    // weak pointer keeps the action from prolonging the dialog's life, and alive() covers an
    // object still held after its window was closed.
    std::weak_ptr<D> weak = d;
    app().after(30, [weak, act] {
      if (auto s = weak.lock(); s && s->alive()) act(*s);
    });
  }
  std::unique_ptr<AppUnderTest> t;
};

TEST_F(DialogTest, MessageDialogLayoutAndButtonText) {
  // No button text and an empty one both fall back to OK. The brackets, dollar sign and lone brace
  // mean something to Tcl, so they prove that the texts reach the widgets as plain data.
  struct Case {
    std::optional<std::string> button;
    std::string shown;
  } cases[] = {{std::nullopt, "OK"}, {std::string(), "OK"}, {std::string("Retry [now]"), "Retry [now]"}};
  for (const auto& c : cases) {
    auto d = CTkMessageDialog::create(app(), "[exit 3]", "$x {\nsecond line", c.button);
    EXPECT_EQ(d->close_btn->text(), c.shown);
    EXPECT_EQ(d->title(), "[exit 3]");
    EXPECT_EQ(d->message_label->text(), "$x {\nsecond line");
    EXPECT_EQ(d->message_label->cget("-wraplength"), "360");
    EXPECT_EQ(d->message_label->cget("-justify"), "left");
    EXPECT_GE(d->winfo_width(), 420);
    EXPECT_EQ(in().call({"wm", "resizable", d->path()}), "0 0");
    EXPECT_EQ(grab(), d->path());
    EXPECT_EQ(focus_in(d), d->close_btn->path());
    testing_support::save_shot(in(), "message-dialog");
    testing_support::press_key(in(), d->close_btn->inner(), "Escape");
    EXPECT_FALSE(d->alive());
  }
}

TEST_F(DialogTest, DialogsAreCentredOverTheMasterEvenWhenWider) {
  app().minsize(1, 1);
  app().geometry("400x300+100+50");
  testing_support::pump(in());
  std::string wide(300, 'w');
  auto d = CTkMessageDialog::create(app(), "t", wide);
  testing_support::pump(in());
  std::string g = in().call({"wm", "geometry", d->path()});
  // The geometry reads like 420x150+-10+60: x follows the first plus sign and y the last, and stoi
  // accepts the minus and stops at the next plus.
  int x = std::stoi(g.substr(g.find('+') + 1));
  int y = std::stoi(g.substr(g.rfind('+') + 1));
  int mw = app().winfo_width();
  int mh = app().winfo_height();
  // Halves towards minus infinity, where C++ division goes towards zero: -21 gives -11 and not
  // -10. A dialog wider than its master makes the difference negative.
  auto floor_half = [](int v) { return v >= 0 ? v / 2 : -((-v + 1) / 2); };
  EXPECT_EQ(x, app().winfo_rootx() + floor_half(mw - d->winfo_width()));
  EXPECT_EQ(y, app().winfo_rooty() + floor_half(mh - d->winfo_height()));
  EXPECT_LT(x, app().winfo_rootx());
}

TEST_F(DialogTest, ConfirmResultsAfterTheWindowIsGone) {
  struct Case {
    const char* how;
    std::function<void(CTkConfirmDialog&)> act;
    bool confirmed;
  } cases[] = {
      {"OK", [](CTkConfirmDialog& d) { d.ok_btn->invoke(); }, true},
      // The keyboard presses the focused button; Return elsewhere, the default OK.
      {"Return on OK", [this](CTkConfirmDialog& d) { testing_support::press_key(in(), d.ok_btn->path(), "Return"); },
       true},
      {"space on OK", [this](CTkConfirmDialog& d) { testing_support::press_key(in(), d.ok_btn->path(), "space"); },
       true},
      {"Return on Cancel",
       [this](CTkConfirmDialog& d) { testing_support::press_key(in(), d.cancel_btn->path(), "Return"); }, false},
      {"Return on the message",
       [this](CTkConfirmDialog& d) { testing_support::press_key(in(), d.ok_btn->inner(), "Return"); }, true},
      {"Cancel", [](CTkConfirmDialog& d) { d.cancel_btn->invoke(); }, false},
      {"Escape", [this](CTkConfirmDialog& d) { testing_support::press_key(in(), d.ok_btn->inner(), "Escape"); }, false},
      {"close box", [](CTkConfirmDialog& d) { d.destroy(); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    auto d = CTkConfirmDialog::create(app(), "Overwrite file", "The output file already exists.");
    EXPECT_EQ(focus_in(d), d->ok_btn->path());
    if (std::string(c.how) == "OK") testing_support::save_shot(in(), "confirm-dialog");
    close_later<CTkConfirmDialog>(d, c.act);
    app().wait_window(*d);
    EXPECT_FALSE(d->alive());
    EXPECT_EQ(d->confirmed, c.confirmed);
  }
}

// With both flags set a field takes digits only and has an eye button, as the tests below rely on;
// with both false it takes any text and has no eye.
std::vector<FormField> pin_fields() {
  return {{"old", "Current PIN", true, true}, {"new", "New PIN", true, true}, {"name", "Name", false, false}};
}

TEST_F(DialogTest, EveryClosePathOfTheFormButOkGivesNone) {
  struct Case {
    const char* how;
    std::function<void(CTkFormDialog&)> act;
  } cases[] = {
      {"Close", [](CTkFormDialog& d) { d.cancel_btn->invoke(); }},
      {"Escape", [this](CTkFormDialog& d) { testing_support::press_key(in(), d.entry("old")->inner(), "Escape"); }},
      {"close box", [](CTkFormDialog& d) { d.destroy(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    auto d = CTkFormDialog::create(app(), "Change PIN", pin_fields());
    d->entry("old")->insert("end", "1234");
    close_later<CTkFormDialog>(d, c.act);
    app().wait_window(*d);
    EXPECT_FALSE(d->result.has_value());
  }
}

TEST_F(DialogTest, OkAndReturnGiveTheTextsAsTyped) {
  auto d = CTkFormDialog::create(app(), "[exit 3]", pin_fields());
  EXPECT_EQ(d->title(), "[exit 3]");
  EXPECT_EQ(focus_in(d), d->entry("old")->inner());
  testing_support::save_shot(in(), "form-dialog");
  // Return is pressed in an entry, not on a button, and still accepts the form. The outer spaces
  // must survive.
  close_later<CTkFormDialog>(d, [this](CTkFormDialog& f) {
    testing_support::type_keys(in(), f.entry("name")->inner(), " a b ");
    testing_support::press_key(in(), f.entry("name")->inner(), "Return");
  });
  app().wait_window(*d);
  ASSERT_TRUE(d->result.has_value());
  std::vector<std::pair<std::string, std::string_view>> want{{"old", ""}, {"new", ""}, {"name", " a b "}};
  EXPECT_EQ(texts_of(*d->result), want);

  auto e = CTkFormDialog::create(app(), "t", pin_fields());
  close_later<CTkFormDialog>(e, [](CTkFormDialog& f) { f.ok_btn->invoke(); });
  app().wait_window(*e);
  ASSERT_TRUE(e->result.has_value());
  EXPECT_EQ(e->result->items().size(), 3u);
  // An empty field and an unknown identifier are kept apart: the first gives an empty text, the
  // second nullopt.
  EXPECT_EQ(e->result->get("old"), std::optional<std::string_view>(""));
  EXPECT_EQ(e->result->get("nothing"), std::nullopt);
}

TEST_F(DialogTest, FormLayoutAndRepeatedIdentifiers) {
  auto one = CTkFormDialog::create(app(), "t", {{"pin", "PIN", true, true}});
  auto info = in().call_list({"grid", "info", one->buttons->path()});
  EXPECT_EQ(info[std::find(info.begin(), info.end(), "-row") - info.begin() + 1], "1");
  one->destroy();
  // Three fields with two distinct identifiers give two entries, in the order in which a and b
  // first appear. entries[0] is therefore the one entry for a, and the text it holds last is the
  // one reported.
  auto dup = CTkFormDialog::create(app(), "t", {{"a", "A", false, false}, {"b", "B", false, false},
                                                 {"a", "A again", false, false}});
  dup->entries[0].second->insert("end", "ignored?");
  dup->entry("b")->insert("end", "bee");
  auto later = dup->entries[0].second;
  later->delete_text("0", "end");
  later->insert("end", "second a");
  dup->on_ok();
  ASSERT_TRUE(dup->result);
  std::vector<std::pair<std::string, std::string_view>> want{{"a", "second a"}, {"b", "bee"}};
  EXPECT_EQ(texts_of(*dup->result), want);
  EXPECT_EQ(dup->entries.size(), 2u);
  EXPECT_THROW(CTkFormDialog::create(app(), "t", {}), std::invalid_argument);
}

TEST_F(DialogTest, DigitsOnlyFieldsTakeAsciiDigits) {
  auto d = CTkFormDialog::create(app(), "t", pin_fields());
  auto e = d->entry("old");
  // Each text is inserted as a whole, so one bad character refuses all of it: after 123, inserting
  // 12a leaves 123. The escapes are digits outside ASCII, which a general digit test might let
  // through. At the end expect is 1234.
  struct Case {
    std::string insert;
    bool accepted;
  } cases[] = {
      {"123", true},   {"12a", false},       {"a", false},          {" ", false},
      {"", false},     {"\u00B2", false},    {"\u0663", false},     {"\uFF11", false},
      {"-1", false},   {"4", true},
  };
  std::string expect;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.insert);
    e->insert("end", c.insert);
    if (c.accepted) expect += c.insert;
    EXPECT_EQ(e->get(), expect);
  }
  // Typed keys are judged one at a time, unlike insert(): 5 and 6 get in, x does not, which makes
  // 123456. Deleting from 0 up to 2 then leaves 3456, so the check does not stand in the way of
  // removal.
  testing_support::type_keys(in(), e->inner(), "5x6");
  EXPECT_EQ(e->get(), expect + "56");
  e->delete_text("0", "2");
  EXPECT_EQ(e->get(), (expect + "56").substr(2));
  // A field that is not numeric takes anything.
  d->entry("name")->insert("end", "x\u00B2 ");
  EXPECT_EQ(d->entry("name")->get(), "x\u00B2 ");
}

TEST_F(DialogTest, TheEyeShowsAndMasksTheSecret) {
  auto d = CTkFormDialog::create(app(), "t", pin_fields());
  auto e = d->entry("new");
  auto eye = d->eye_button("new");
  ASSERT_TRUE(eye);
  EXPECT_FALSE(d->eye_button("name"));
  e->insert("end", "2468");
  // show() gives the character drawn in place of each typed one; an empty string means plain text.
  // The icon changes with it, while the text stays 2468.
  EXPECT_EQ(e->show(), "\u25CF");
  EXPECT_EQ(eye->image(), quervel::load_icon("eye-off", 18));
  eye->invoke();
  EXPECT_EQ(e->show(), "");
  EXPECT_EQ(eye->image(), quervel::load_icon("eye", 18));
  // Revealed, the PIN still never reaches the PRIMARY selection.
  EXPECT_EQ(in().call({e->inner(), "cget", "-exportselection"}), "0");
  eye->invoke();
  EXPECT_EQ(e->show(), "\u25CF");
  EXPECT_EQ(eye->image(), quervel::load_icon("eye-off", 18));
  EXPECT_EQ(e->get(), "2468");
}

TEST_F(DialogTest, AboutDialog) {
  auto d = CTkAboutDialog::create(app());
  EXPECT_EQ(d->title(), "About Quervel");
  EXPECT_GE(d->winfo_width(), 420);
  EXPECT_EQ(in().call({"wm", "resizable", d->path()}), "0 0");
  EXPECT_EQ(focus_in(d), d->close_btn->path());
  EXPECT_EQ(grab(), d->path());
  EXPECT_TRUE(testing_support::find_label(*d, "Quervel is a desktop application for electronic signing workflows."));
  testing_support::save_shot(in(), "about-dialog");
  // Return presses its OK, which has the focus.
  testing_support::press_key(in(), d->close_btn->path(), "Return");
  EXPECT_FALSE(d->alive());
  // The menu entry opens one each time; Escape closes it from anywhere in it.
  app().about_cascade()->invoke();
  auto again = testing_support::find_all<CTkAboutDialog>(app());
  ASSERT_EQ(again.size(), 1u);
  testing_support::press_key(in(), again[0]->close_btn->inner(), "Escape");
  EXPECT_FALSE(again[0]->alive());
}

TEST_F(DialogTest, TabWalksEachDialogInReadingOrder) {
  // Where Tab leads from the dialog's first stop until it comes back.
  auto walk = [&](const std::string& first) {
    std::vector<std::string> out{first};
    // tk_focusNext goes round in a circle within the dialog. The limit of 20 ends the loop if the
    // walk never comes back to first; the list then fails the comparison.
    for (std::string w = in().call({"tk_focusNext", first}); w != first && out.size() < 20;
         w = in().call({"tk_focusNext", w})) {
      out.push_back(w);
    }
    return out;
  };
  auto confirm = CTkConfirmDialog::create(app(), "t", "m");
  EXPECT_EQ(walk(confirm->ok_btn->focus_path()),
            (std::vector<std::string>{confirm->ok_btn->focus_path(), confirm->cancel_btn->focus_path()}));
  confirm->destroy();
  auto form = CTkFormDialog::create(app(), "t", pin_fields());
  EXPECT_EQ(walk(form->entry("old")->focus_path()),
            (std::vector<std::string>{form->entry("old")->focus_path(), form->eye_button("old")->focus_path(),
                                      form->entry("new")->focus_path(), form->eye_button("new")->focus_path(),
                                      form->entry("name")->focus_path(), form->ok_btn->focus_path(),
                                      form->cancel_btn->focus_path()}));
  // The eyes say what they do, and follow what they did.
  EXPECT_EQ(form->eye_button("old")->tooltip()->message(), "Show what is typed");
  form->eye_button("old")->invoke();
  EXPECT_EQ(form->eye_button("old")->tooltip()->message(), "Hide what is typed");
  form->destroy();
}

TEST_F(DialogTest, ProgressDialogTakesTheGrabOnTheNextTurn) {
  auto d = ProgressDialog::create(app(), "Unlock Token", "Unlocking...");
  // No events have been pumped here since create(), so the grab is not there yet; it comes once
  // the loop turns, which is what pump_until waits for.
  EXPECT_NE(grab(), d->path());
  EXPECT_TRUE(d->progress->running());
  ASSERT_TRUE(testing_support::pump_until(in(), [&] { return grab() == d->path(); }));
  EXPECT_EQ(in().call({"wm", "resizable", d->path()}), "0 0");
  d->set_message("Verifying PIN");
  EXPECT_EQ(d->label->text(), "Verifying PIN");
  testing_support::save_shot(in(), "progress-dialog");
  // Unlike the message, confirm, form and about dialogs, this one ignores Escape; here it goes
  // away through close() or when its window is destroyed.
  testing_support::press_key(in(), d->label->path(), "Escape");
  EXPECT_TRUE(d->alive());
  d->close();
  EXPECT_FALSE(d->alive());
  EXPECT_EQ(grab(), "");
  // A worker may report after the window is gone, so both calls must quietly do nothing, also when
  // close() is repeated.
  EXPECT_NO_THROW(d->set_message("late line"));
  EXPECT_NO_THROW(d->close());
  // Closed by the user before the worker ends.
  auto e = ProgressDialog::create(app(), "t", "m");
  // Destroyed before the loop has turned, so the delayed grab is still outstanding; the pump at
  // the end lets that turn happen with the window already gone.
  e->destroy();
  EXPECT_NO_THROW(e->set_message("x"));
  EXPECT_NO_THROW(e->close());
  testing_support::pump(in());
}

TEST_F(DialogTest, TheApplicationIconIsEveryDialogsDefault) {
  auto d = CTkMessageDialog::create(app(), "t", "m");
  // An empty answer means that the dialog has no icon bitmap of its own.
  EXPECT_EQ(d->iconbitmap(), "");
  // Only the toolkit's own default icon file would be refused; ours installs none.
  EXPECT_TRUE(quervel::ui::kToolkitDefaultIconFile.empty());
}

}  // namespace
