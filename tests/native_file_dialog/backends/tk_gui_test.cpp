// The Tk backend with Tk's real dialogs, driven from inside their own event
// loop the way a user would: choose one file, several, a folder, cancel,
// confirm a replacement; names with Tcl's special characters stay literal
// and a saved name comes back exactly as typed.
#include "native_file_dialog/backends/tk.h"

#include <gtest/gtest.h>

#include "support/env.h"
#include "support/gui.h"
#include "support/temp_dir.h"

namespace {

namespace nfd = native_file_dialog;
using Paths = std::optional<std::vector<std::string>>;
using testing_support::press_key;
using testing_support::type_keys;

// These are the window paths Tk's own script dialogs use internally, so the tests depend on that
// layout. The later names are built from this one, which must stay defined before them because
// initialisation follows the order in the file.
const std::string kFileDialog = ".__tk_filedialog";
const std::string kEntry = kFileDialog + ".contents.f2.ent";
const std::string kTypeMenu = kFileDialog + ".contents.f2.menu";
const std::string kQuestion = kFileDialog + ".__tk__messagebox";
const std::string kFolderDialog = ".__tk_choosedir";
const std::string kFolderEntry = kFolderDialog + ".contents.f2.ent";

class TkFileDialogs : public ::testing::Test {
 protected:
  // The interpreter comes before the backend, whose dialogs must open in it for the timers set by
  // when_shown to reach them.
  void SetUp() override {
    QUERVEL_REQUIRE_DISPLAY();
    interp = std::make_unique<tk::Interp>();
    // Errors raised in callbacks inside the event loop do not reach the test body, so they are
    // collected here and fail the test in TearDown.
    interp->set_error_handler([this](std::exception_ptr e) { errors.push_back(tk::describe(e)); });
    backend = nfd::detail::make_tk_backend();
    for (const char* name : {"a.pdf", "b.p7m", "c.txt"}) testing_support::write_file(dir / name, name);
    folder = dir.path().string();
  }
  // The message is built only when the expectation fails, so front() is not reached on an empty
  // list.
  void TearDown() override { EXPECT_TRUE(errors.empty()) << errors.front(); }

  // Runs `act` once the window `path` is shown, from inside the dialog's
  // own event loop (the dialog call blocks this thread until it closes).
  void when_shown(const std::string& path, std::function<void()> act, int tries = 500) {
    // Has to be called before the dialog call, which then runs these timers while it blocks. Each
    // try waits 20 ms, so the default 500 gives a window about ten seconds to appear. The lambda
    // is mutable so that act can be moved on to the next try.
    interp->after(20, [this, path, act = std::move(act), tries]() mutable {
      // Existence is asked first, because "winfo viewable" is a Tcl error for a window that does
      // not exist.
      bool shown = interp->call_bool({"winfo", "exists", path}) && interp->call_bool({"winfo", "viewable", path});
      if (shown) {
        act();
      } else if (tries > 0) {
        when_shown(path, std::move(act), tries - 1);
      } else {
        ADD_FAILURE() << path << " never showed";
        interp->call({"destroy", kFileDialog});
      }
    });
  }
  // The entry is emptied first, so text already in it, such as from an earlier attempt, does not
  // join the new name.
  void type_and_enter(const std::string& entry, const std::string& text) {
    interp->call({entry, "delete", 0, "end"});
    type_keys(*interp, entry, text);
    press_key(*interp, entry, "Return");
  }
  // Reads one element of the array in which Tk's file dialog keeps its settings. "(unset)" stands
  // in for a missing one, so a comparison shows it plainly.
  std::string state(const std::string& item) {
    return interp->get_var("::tk::dialog::file::__tk_filedialog(" + item + ")").value_or("(unset)");
  }

  testing_support::TempDir dir;
  std::string folder;
  // Declared before the backend, so it is destroyed after it.
  std::unique_ptr<tk::Interp> interp;
  std::unique_ptr<nfd::DialogBackend> backend;
  std::vector<std::string> errors;
};

TEST_F(TkFileDialogs, ChoosesOneFileOfTheOfferedTypes) {
  nfd::FilterSpec filters{
      {"Signed files", "*.pdf *.p7m"}, {"PDF files", "*.pdf"}, {"P7M files", "*.p7m"}, {"All files", "*.*"}};
  std::vector<std::vector<std::string>> types;
  std::string title;
  // Capturing locals by reference works because the dialog call below does not return until this
  // callback has closed the dialog.
  when_shown(kFileDialog, [&] {
    // The setting is a list of lists: each type is a label and then a list of globs. Both levels
    // are split and joined into one row, so {"Signed files" {*.pdf *.p7m}} becomes three strings.
    for (const std::string& t : interp->split_list(tk::Obj::string(state("origfiletypes")))) {
      std::vector<std::string> type = interp->split_list(tk::Obj::string(t));
      std::vector<std::string> globs = interp->split_list(tk::Obj::string(type.at(1)));
      globs.insert(globs.begin(), type.at(0));
      types.push_back(globs);
    }
    // Read before Enter, while the dialog is still open.
    title = interp->call({"wm", "title", kFileDialog});
    type_and_enter(kEntry, "a.pdf");
  });
  EXPECT_EQ(backend->open_file("", folder, filters, false), Paths{{folder + "/a.pdf"}});
  // One Tk type per pair; "Signed files" holds both globs.
  ASSERT_EQ(types.size(), 4u);
  EXPECT_EQ(types[0], (std::vector<std::string>{"Signed files", "*.pdf", "*.p7m"}));
  EXPECT_EQ(types[3], (std::vector<std::string>{"All files", "*.*"}));
  EXPECT_EQ(title, "Open");  // an empty title leaves Tk's own
}

TEST_F(TkFileDialogs, ChoosesSeveralFilesInTheirOrder) {
  // With several files allowed, the typed text is a list of names. They are typed against
  // alphabetical order so that a sorted result would fail.
  when_shown(kFileDialog, [&] { type_and_enter(kEntry, "b.p7m a.pdf"); });
  EXPECT_EQ(backend->open_file("Pick", folder, {}, true), (Paths{{folder + "/b.p7m", folder + "/a.pdf"}}));
  // A single choice still comes back as a list, with one entry.
  when_shown(kFileDialog, [&] { type_and_enter(kEntry, "c.txt"); });
  EXPECT_EQ(backend->open_file("Pick", folder, {}, true), Paths{{folder + "/c.txt"}});
}

TEST_F(TkFileDialogs, CancelGivesNoneNeverAnEmptyList) {
  const std::string folder_dialog_entry = kFolderEntry;
  struct Case {
    std::string name;
    std::string entry;
    // True only when the result holds no value. A list that is present but empty would give false
    // and fail the case.
    std::function<bool()> cancelled;
  };
  const Case cases[] = {
      {"one file", kEntry, [&] { return !backend->open_file("", folder, {}, false); }},
      {"several files", kEntry, [&] { return !backend->open_file("", folder, {{"PDF", "*.pdf"}}, true); }},
      {"save", kEntry, [&] { return !backend->save_file("", folder, {}); }},
      {"folder", kFolderEntry, [&] { return !backend->open_directory("", folder); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cuts the entry's path back to its window: ".__tk_filedialog.contents.f2.ent" becomes
    // ".__tk_filedialog".
    std::string window = c.entry.substr(0, c.entry.find(".contents"));
    when_shown(window, [&] { press_key(*interp, c.entry, "Escape"); });
    EXPECT_TRUE(c.cancelled());
  }
}

TEST_F(TkFileDialogs, TclSpecialCharactersStayLiteral) {
  // Holds command and variable substitution, braces, quotes, a command separator and a final
  // backslash. If it were evaluated as a script, [exit 3] would end the test program.
  const std::string odd = "x [exit 3] $HOME {y} \"q\" ;z\\";
  std::filesystem::create_directory(dir / odd);
  const std::string inner = folder + "/" + odd;
  const std::string file = "f [g] $h {i} \"j\".pdf";
  testing_support::write_file(std::filesystem::path(inner) / file, "x");
  const std::string description = "Signed [files] $HOME {x} \"q\" ;";
  std::string menu, title;
  when_shown(kFileDialog, [&] {
    // Tk shows the chosen type as its label with the globs in brackets, so the label can be
    // compared after its trip through Tcl.
    menu = interp->call({kTypeMenu, "cget", "-text"});
    title = interp->call({"wm", "title", kFileDialog});
    type_and_enter(kEntry, file);
  });
  EXPECT_EQ(backend->open_file(odd, inner, {{description, "*.pdf"}}, false), Paths{{inner + "/" + file}});
  EXPECT_EQ(menu, description + " (*.pdf)");
  EXPECT_EQ(title, odd);

  // Enter without typing accepts the folder the dialog started in, so the result shows that the
  // start folder arrived intact.
  when_shown(kFolderDialog, [&] { press_key(*interp, kFolderEntry, "Return"); });
  EXPECT_EQ(backend->open_directory(odd, inner), inner);
}

TEST_F(TkFileDialogs, SavingOverAFileAsksFirst) {
  int questions = 0;
  std::string question;
  // Makes a callback that answers the question with the given button. The button is copied because
  // this parameter is gone by the time the callback runs; the counters live in the test body and
  // can be referenced.
  auto answer = [&](const std::string& button) {
    return [&, button] {
      ++questions;
      // The text has to be read before the button is pressed, since that closes the box.
      question = interp->call({kQuestion + ".msg", "cget", "-text"});
      interp->call({kQuestion + "." + button, "invoke"});
    };
  };
  bool still_open = false;
  when_shown(kFileDialog, [&] {
    // The watcher is set before Enter is pressed, because the question blocks in its own event
    // loop until somebody answers it.
    when_shown(kQuestion, [&] {
      answer("no")();
      // Once the question is gone the dialog is still there: try again, say yes.
      when_shown(kFileDialog, [&] {
        still_open = true;
        // The second round repeats the same order: first the watcher for the question, then the
        // name that raises it.
        when_shown(kQuestion, answer("yes"));
        type_and_enter(kEntry, "a.pdf");
      });
    });
    type_and_enter(kEntry, "a.pdf");
  });
  EXPECT_EQ(backend->save_file("", folder, {{"PDF files", "*.pdf"}}), folder + "/a.pdf");
  EXPECT_TRUE(still_open);
  // One "no" and one "yes": the first answer must not count as permission for the second attempt.
  EXPECT_EQ(questions, 2);
  EXPECT_NE(question.find(folder + "/a.pdf"), std::string::npos) << question;
}

TEST_F(TkFileDialogs, ASavedNameComesBackExactlyAsTyped) {
  // Tk alone would make "report" into "report.pdf" (the first type's extension).
  const std::pair<nfd::FilterSpec, std::string> cases[] = {
      {{{"PDF files", "*.pdf"}, {"All files", "*"}}, "report"},
      {{{"P7M files", "*.p7m"}}, "report.pdf"},
      {{}, "report"},
      {{{"PDF files", "*.pdf"}}, "archive.tar"},
  };
  // None of these names exists in the folder, so no replacement question appears. The dialog only
  // returns a name and creates no file, which is why "report" can be used twice.
  for (const auto& [filters, typed] : cases) {
    // Captured by name: clang 14 (clang-tidy) cannot capture a structured binding.
    when_shown(kFileDialog, [this, &name = typed] { type_and_enter(kEntry, name); });
    EXPECT_EQ(backend->save_file("", folder, filters), folder + "/" + typed);
  }
  // Nothing of it stays behind for Tk's dialogs called without the backend.
  EXPECT_EQ(interp->call({"trace", "info", "variable", "::tk::dialog::file::__tk_filedialog"}), "");
  // Called directly, Tk must add the first type's extension again: "plain" becomes "plain.pdf".
  // That shows the backend's change lasts no longer than its own dialog.
  when_shown(kFileDialog, [&] { type_and_enter(kEntry, "plain"); });
  EXPECT_EQ(interp->call({"tk_getSaveFile", "-initialdir", folder, "-filetypes", "{PDF .pdf}"}), folder + "/plain.pdf");
}

// Uses no fixture, because the fixture would create an interpreter and the test needs to start
// without one.
TEST(TkFileDialogRoot, WithoutAnInterpreterOneHiddenRootIsMadeAndKept) {
  QUERVEL_REQUIRE_DISPLAY();
  ASSERT_EQ(tk::Interp::current(), nullptr);
  {
    // A creation that fails is not remembered.
    testing_support::ScopedEnv no_display("DISPLAY", std::nullopt);
    // The variable comes back at the end of this block, so the next call can succeed where this
    // one failed.
    EXPECT_THROW(nfd::detail::get_root(), tk::TclError);
    EXPECT_EQ(tk::Interp::current(), nullptr);
  }
  tk::Interp& root = nfd::detail::get_root();
  // The same object is returned, not a second interpreter.
  EXPECT_EQ(&nfd::detail::get_root(), &root);
  EXPECT_EQ(root.call({"wm", "state", "."}), "withdrawn");
  auto backend = nfd::detail::make_tk_backend();
  // Run twice to show that closing a dialog leaves the root alive and current for the next one.
  for (int i = 0; i < 2; ++i) {
    root.after(200, [&] { root.call({kFileDialog + ".contents.f2.cancel", "invoke"}); });
    EXPECT_EQ(backend->open_file("", ".", {}, false), std::nullopt);
    EXPECT_EQ(tk::Interp::current(), &root);
  }
}

}  // namespace
