// The main window: construction, preload, shortcuts, shutdown and the progress pump.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "fake_monitors.h"
#include "quervel/ui/certificate_card.h"
#include "quervel/ui/dialog.h"
#include "support/temp_dir.h"
#include "support/test_certs.h"

namespace {

using quervel::QuervelArgs;
using quervel::StartupMode;
using testing_support::AppUnderTest;

// The pointers handed to parse_args lead into the strings of words, which die when this returns.
// The program name is put in front first, because an insertion after the pointers were taken could
// move the strings: {"-s", "a.pdf"} goes in as three arguments.
QuervelArgs args_of(std::vector<std::string> words) {
  words.insert(words.begin(), "quervel");
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  return quervel::parse_args(static_cast<int>(argv.size()), argv.data());
}

class AppTest : public ::testing::Test {
 protected:
  void SetUp() override { QUERVEL_REQUIRE_DISPLAY(); }
};

TEST_F(AppTest, BuildsTheWindowAndRegistersTheObservers) {
  AppUnderTest t;
  auto& app = *t.app;
  EXPECT_EQ(app.title(), "Quervel");
  EXPECT_EQ(app.tabview->names(), (std::vector<std::string>{"Tokens", "Sign", "Validate"}));
  EXPECT_EQ(app.tabview->get(), "Tokens");
  EXPECT_EQ(t.in().call({"wm", "minsize", "."}), "640 480");
  EXPECT_EQ(t.in().call({"image", "type", app.app_icon()}), "photo");
  EXPECT_GT(t.in().call_int({"image", "width", app.app_icon()}), 0);
  EXPECT_EQ(app.about_cascade()->text(), "About Quervel");
  EXPECT_EQ(app.about_cascade()->hover_color().light(), "#D9E7EA");
  EXPECT_EQ(t.readers->adds, 1);
  EXPECT_EQ(t.cards.adds, 1);
  // The card monitor's first report arrives at once, on the Tk thread.
  EXPECT_EQ(t.cards.add_thread, std::this_thread::get_id());
  EXPECT_EQ(app.sign_tab().sign_type_var().get(), "CAdES");
  EXPECT_EQ(app.validate_tab().validate_input_var().get(), "");
  EXPECT_TRUE(std::filesystem::is_directory(app.validate_tab().extract_tmpdir()));
  // rfind with position 0 tests for a prefix: it gives 0 when the name starts with "quervel_" and
  // npos otherwise.
  EXPECT_EQ(app.validate_tab().extract_tmpdir().filename().string().rfind("quervel_", 0), 0u);
  testing_support::save_shot(t.in(), "main-window-light");
  // The appearance mode is set for the process, not for this window, so it outlives the test
  // unless it goes back to light at the end. The pump lets the redraw happen before the picture is
  // taken.
  ctk::set_appearance_mode("dark");
  testing_support::pump(t.in());
  testing_support::save_shot(t.in(), "main-window-dark");
  ctk::set_appearance_mode("light");
}

TEST_F(AppTest, PreloadsTheCommandLineFile) {
  testing_support::TempDir dir;
  // Symbolic links in the temporary path are resolved first. A relative argument is completed from
  // the working directory, which the system reports resolved, and the two texts would differ
  // otherwise.
  std::string d = std::filesystem::canonical(dir.path()).string();
  auto old_cwd = std::filesystem::current_path();
  std::filesystem::current_path(d);
  struct Case {
    std::vector<std::string> argv;
    std::string input, type, output, validate, page;
  } cases[] = {
      {{"-s", d + "/report.PDF"}, d + "/report.PDF", "PAdES", d + "/report_signed.pdf", "", "Sign"},
      {{"-s", "archive.tar.gz"}, d + "/archive.tar.gz", "CAdES", d + "/archive.tar.gz.p7m", "", "Sign"},
      {{"-s", "README"}, d + "/README", "CAdES", d + "/README.p7m", "", "Sign"},
      {{"-s", "..profile"}, d + "/..profile", "CAdES", d + "/..profile.p7m", "", "Sign"},
      {{"-s", "sub/../[exit 3] $x {.pdf"}, d + "/[exit 3] $x {.pdf", "PAdES", d + "/[exit 3] $x {_signed.pdf", "",
       "Sign"},
      {{"notes.pdf"}, "", "CAdES", "", d + "/notes.pdf", "Validate"},
      {{"-v", "signed.p7m"}, "", "CAdES", "", d + "/signed.p7m", "Validate"},
      {{}, "", "CAdES", "", "", "Tokens"},
  };
  // Each case gets a window of its own. The type follows the extension in either case of letters:
  // "report.PDF" gives PAdES and "report_signed.pdf", while "archive.tar.gz" keeps its whole name
  // and gains ".p7m". "sub/.." drops out although no such folder exists, and brackets, dollar and
  // brace, special to Tcl, must arrive as plain text.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv.empty() ? std::string("(none)") : c.argv.back());
    AppUnderTest t(args_of(c.argv));
    EXPECT_EQ(t.app->sign_tab().sign_input_var().get(), c.input);
    EXPECT_EQ(t.app->sign_tab().sign_type_var().get(), c.type);
    EXPECT_EQ(t.app->sign_tab().sign_output_var().get(), c.output);
    EXPECT_EQ(t.app->validate_tab().validate_input_var().get(), c.validate);
    EXPECT_EQ(t.app->tabview->get(), c.page);
  }
  // The working directory belongs to the whole process, so later tests would inherit the temporary
  // one.
  std::filesystem::current_path(old_cwd);
}

// Without a file the first window holds the Tokens page alone; the Validate
// and Sign pages are built once it has shown, or before either is reached.
TEST_F(AppTest, TheHiddenPagesAreBuiltOnceTheWindowShowsOrBeforeTheyAreReached) {
  using testing_support::find_all;
  testing_support::TestCerts certs;
  auto cert = certs.qualified("q", "Maria Bianchi", "firma");
  enum How { kWindowShown, kPageShown, kSelectedFirst, kPinTold };
  for (How how : {kWindowShown, kPageShown, kSelectedFirst, kPinTold}) {
    SCOPED_TRACE(how);
    ctk::set_appearance_mode("light");
    ctk::set_default_color_theme(testing_support::theme_path());
    testing_support::FakeCardMonitor cards;
    // The window is built by hand here and no event runs before the two checks below, so the
    // hidden pages are still seen empty. The card monitor is declared first and thus outlives the
    // window that observes it.
    quervel::ui::Quervel app({}, std::make_unique<testing_support::FakeReaderMonitor>(), cards);
    // A page counts as built once it holds an entry field; before that its tab exists but has
    // none.
    auto built = [&](const char* name) { return !find_all<ctk::CTkEntry>(*app.tabview->tab(name)).empty(); };
    EXPECT_FALSE(built("Sign"));
    EXPECT_FALSE(built("Validate"));
    switch (how) {
      // This is the one case that runs the event loop. The others check right after their calls,
      // so there the pages must be built inside the call itself.
      case kWindowShown:
        EXPECT_TRUE(testing_support::pump_until(app.interp(), [&] { return built("Sign") && built("Validate"); }));
        EXPECT_TRUE(app.winfo_viewable());
        break;
      case kPageShown:
        app.tabview->set("Validate");
        EXPECT_TRUE(built("Validate"));
        EXPECT_TRUE(built("Sign"));
        break;
      // The certificate is selected while the Sign page does not exist. The page must read the
      // session when it is built, as no later notice would bring it the card or enable its button.
      case kSelectedFirst:
        app.session().select(cert, "Reader: 3B 8F");
        app.tabview->set("Sign");
        EXPECT_EQ(find_all<quervel::ui::CTkCertificateCard>(*app.tabview->tab("Sign")).size(), 1u);
        EXPECT_TRUE(testing_support::find_button(*app.tabview->tab("Sign"), "Sign")->enabled());
        break;
      // No tab is switched here: the remembered PIN alone has to build the page, or the field that
      // receives it would be missing.
      case kPinTold:
        app.session().remember_cie_pin("1234567890", quervel::Secret("12345678"));
        EXPECT_TRUE(built("Sign"));
        EXPECT_EQ(app.sign_tab().sign_pin_var().get(), "12345678");
        break;
    }
    app.destroy();
  }
}

TEST_F(AppTest, ControlQTwiceShutsDownOnce) {
  AppUnderTest t;
  auto entry = ctk::CTkEntry::create(*t.app->tabview->tab("Tokens"), {});
  entry->pack();
  testing_support::pump(t.in());
  // The key goes to the inner Tk widget of a field, so the shortcut has to work while the user is
  // typing, not just on the bare window.
  testing_support::press_key(t.in(), entry->inner(), "q", true);
  EXPECT_TRUE(t.app->is_closing());
  EXPECT_FALSE(t.app->ui_available());
  // Both calls meet a window already closed by the key. The delete counts below stay at 1 only if
  // the shutdown is skipped the second time.
  t.app->on_close();
  t.app->destroy();
  EXPECT_EQ(t.readers->deletes, 1);
  EXPECT_EQ(t.cards.deletes, 1);
  EXPECT_FALSE(t.app->winfo_exists());
}

TEST_F(AppTest, NothingScheduledRunsAfterDestroy) {
  AppUnderTest t;
  bool timer_ran = false;
  bool idle_ran = false;
  std::vector<std::string> lines;
  auto queue = std::make_shared<quervel::ui::ProgressQueue>();
  t.app->safe_after(250, [&] { timer_ran = true; });
  t.app->safe_after_idle([&] { idle_ran = true; });
  auto state = t.app->start_progress_consumer(queue, [&](const std::string& s) { lines.push_back(s); });
  queue->put(1, "");
  // Three things are waiting at this point: a timer, an idle callback and a poll with a pair
  // already queued.
  t.app->destroy();
  // A worker finishing after the close hands nothing over.
  std::thread([&] { t.app->safe_after(0, [&] { timer_ran = true; }); }).join();
  // The condition stays false, so this runs events for the full 400 ms, well past the 250 ms
  // timer.
  testing_support::pump_until(t.in(), [] { return false; }, 400);
  EXPECT_FALSE(timer_ran);
  EXPECT_FALSE(idle_ran);
  EXPECT_TRUE(lines.empty());
  // Closing the window ends the polling without clearing this flag, so an active state does not
  // mean that a consumer is still running.
  EXPECT_TRUE(state->active);
}

TEST_F(AppTest, PumpPassesNewLinesOnlyAndDrainsOnceMoreAfterStop) {
  AppUnderTest t;
  auto queue = std::make_shared<quervel::ui::ProgressQueue>();
  std::vector<std::string> lines;
  auto state = t.app->start_progress_consumer(queue, [&](const std::string& s) { lines.push_back(s); });
  EXPECT_TRUE(lines.empty());  // the first poll runs on the event loop, never inside the call
  queue->put(1, "");
  queue->put(1, "");
  queue->put(5, "");
  // Three pairs make two lines, because the second 1 repeats the text before it.
  ASSERT_TRUE(testing_support::pump_until(t.in(), [&] { return lines.size() == 2; }));
  EXPECT_EQ(lines, (std::vector<std::string>{"Connecting to card", "Verifying PIN"}));
  // Only repeats of the last line are dropped; empty texts leave "last" alone.
  queue->put(3, "");
  // Code 99 with no text of its own yields nothing. The seven pairs from 3 to 42 therefore give
  // six lines, eight with the first two. Code 10 shows the text it carries, or "Error" when that
  // is empty; an unknown code such as 42 shows its text as it is.
  queue->put(99, "");
  queue->put(5, "");
  queue->put(3, "");
  queue->put(10, "Incorrect PIN. 2 tries left.");
  queue->put(10, "");
  queue->put(42, "vendor says hi");
  ASSERT_TRUE(testing_support::pump_until(t.in(), [&] { return lines.size() == 8; }));
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 2, lines.end()),
            (std::vector<std::string>{"Reading card data", "Verifying PIN", "Reading card data",
                                      "Incorrect PIN. 2 tries left.", "Error", "vendor says hi"}));
  EXPECT_EQ(state->last, "vendor says hi");
  // Stopped with pairs still queued: one more poll passes them, then no more.
  state->active = false;
  // No event runs between clearing the flag and this put, so the poll already scheduled finds
  // both.
  queue->put(8, "");
  ASSERT_TRUE(testing_support::pump_until(t.in(), [&] { return lines.size() == 9; }));
  EXPECT_EQ(lines.back(), "Signing");
  testing_support::pump_until(t.in(), [] { return false; }, 300);
  // Tcl lists its pending timers and idle callbacks here; an empty list proves that the last poll
  // did not schedule another.
  EXPECT_TRUE(t.in().call_list({"after", "info"}).empty());
  queue->put(9, "");
  testing_support::pump_until(t.in(), [] { return false; }, 200);
  EXPECT_EQ(lines.size(), 9u);
}

TEST_F(AppTest, CallbackErrorsAreReportedExceptDeletedCommandsWhileClosing) {
  AppUnderTest t;
  testing::internal::CaptureStderr();
  t.app->report_callback_exception(std::make_exception_ptr(tk::TclError("invalid command name \"::tk::cb9\"")));
  t.app->report_callback_exception(std::make_exception_ptr(std::runtime_error("plain failure")));
  std::string running = testing::internal::GetCapturedStderr();
  EXPECT_EQ(running,
            "Quervel: TclError: invalid command name \"::tk::cb9\"\n"
            "Quervel: runtime_error: plain failure\n");
  t.app->destroy();
  testing::internal::CaptureStderr();
  // While closing, the message decides, not the type: the first two errors tell of commands
  // already deleted and are dropped, but the third is a TclError too and is still written.
  t.app->report_callback_exception(std::make_exception_ptr(tk::TclError("invalid command name \"::tk::cb9\"")));
  t.app->report_callback_exception(std::make_exception_ptr(tk::TclError("can't delete Tcl command")));
  t.app->report_callback_exception(std::make_exception_ptr(tk::TclError("bad window path name")));
  std::string closing = testing::internal::GetCapturedStderr();
  EXPECT_EQ(closing, "Quervel: TclError: bad window path name\n");
}

TEST_F(AppTest, AFailingDetachDoesNotStopTheShutdown) {
  AppUnderTest t;
  t.readers->fail_delete = true;
  // This callback would fail the test if it ran. The empty "after" list below shows it was
  // cancelled, without waiting out the 100 ms.
  t.app->safe_after(100, [] { FAIL() << "ran after shutdown"; });
  testing::internal::CaptureStderr();
  t.app->on_close();
  std::string err = testing::internal::GetCapturedStderr();
  // The monitor's error ends up on stderr instead of leaving on_close, and the steps after the
  // failed detach still take place.
  EXPECT_NE(err.find("refused to let go"), std::string::npos);
  EXPECT_FALSE(t.app->winfo_exists());
  EXPECT_TRUE(t.in().call_list({"after", "info"}).empty());
}

TEST_F(AppTest, AWindowThatCannotRegisterLeavesNoObserverBehind) {
  QUERVEL_REQUIRE_DISPLAY();
  ctk::set_default_color_theme(testing_support::theme_path());
  testing_support::FakeCardMonitor cards;
  // The failure comes from inside the window's constructor. C++ does not run the destructor of an
  // object whose constructor threw, so whatever was registered before must be undone on the way
  // out.
  cards.fail_add = true;
  auto r = std::make_unique<testing_support::FakeReaderMonitor>();
  auto* readers = r.get();
  EXPECT_THROW(quervel::ui::Quervel(QuervelArgs{}, std::move(r), cards), std::runtime_error);
  (void)readers;  // owned and destroyed by the window; its observer was removed first
}

TEST_F(AppTest, ControlASelectsAllInEntriesEverywhere) {
  AppUnderTest t;
  // The field is made after the window, so the shortcut must also reach widgets that did not exist
  // at construction.
  auto entry = ctk::CTkEntry::create(*t.app->tabview->tab("Tokens"), {});
  entry->pack();
  entry->insert("end", "hello");
  testing_support::pump(t.in());
  testing_support::press_key(t.in(), entry->inner(), "a", true);
  EXPECT_EQ(t.in().call({entry->inner(), "selection", "present"}), "1");
  // The cursor ends behind the last of the five letters of "hello".
  EXPECT_EQ(t.in().call({entry->inner(), "index", "insert"}), "5");
}

TEST_F(AppTest, ReadersFollowTheReaderMonitor) {
  AppUnderTest t;
  t.app->on_reader_update({"Reader A", "Reader B"}, {});
  // Reader C is both added and removed in one report. Additions are applied before removals, so it
  // ends up absent; the other order would leave it listed beside Reader B.
  t.app->on_reader_update({"Reader C"}, {"Reader C", "Reader A"});
  EXPECT_EQ(t.app->session().readers(), (std::set<std::string>{"Reader B"}));
}

TEST_F(AppTest, WaitsSurviveTheWindowClosingUnderThem) {
  AppUnderTest t;
  // The window closes in the idle pass the dialog flushes before its wait.
  t.app->safe_after_idle([&] { t.app->destroy(); });
  // The parent is gone by the time the dialog would wait for an answer, so create has to return
  // instead of throwing on a missing window.
  EXPECT_NO_THROW(quervel::ui::CTkMessageDialog::create(*t.app, "t", "m"));
  EXPECT_FALSE(t.app->ui_available());
}

}  // namespace
