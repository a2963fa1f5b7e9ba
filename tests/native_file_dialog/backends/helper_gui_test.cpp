// The GTK 3 and Qt helper programs for real, on a display of their own,
// driven with xdotool like a user: choose, choose several, cancel, and
// saving over a file asks first. Then through the program: the dialog is
// transient for the Tk window, which keeps running its events but takes no
// input while the helper runs.
#include "native_file_dialog/backends/helper.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <future>
#include <regex>
#include <sstream>
#include <thread>

#include "native_file_dialog/native_file_dialog.h"
#include "support/env.h"
#include "support/gui.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

namespace nfd = native_file_dialog;
using Paths = std::optional<std::vector<std::string>>;
using namespace std::chrono_literals;
using namespace std::string_literals;
using testing_support::run_process;

// ---------------------------------------------------------------- the desktop, seen from outside

void xdotool(std::vector<std::string> args) {
  args.insert(args.begin(), "xdotool");
  testing_support::ProcessResult r = run_process(args);
  EXPECT_EQ(r.exit_status, 0) << args[1] << ": " << r.err;
}

std::vector<std::string> visible_windows(const std::string& name) {
  testing_support::ProcessResult r = run_process({"xdotool", "search", "--onlyvisible", "--name", name});
  std::vector<std::string> ids;
  std::istringstream in(r.out);
  for (std::string id; in >> id;) ids.push_back(id);
  return ids;
}

// Polls `probe` until it gives something; empty after the deadline.
std::string wait_for(const std::function<std::string()>& probe, std::chrono::milliseconds limit = 20s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::string found = probe();
    if (!found.empty() || std::chrono::steady_clock::now() > deadline) return found;
    std::this_thread::sleep_for(50ms);
  }
}

std::string wait_for_window(const std::string& name) {
  return wait_for([&] {
    auto ids = visible_windows("^" + name + "$");
    return ids.empty() ? std::string() : ids.front();
  });
}

// The window that `id` is transient for (decimal), or empty.
std::string transient_for(const std::string& id) {
  testing_support::ProcessResult r = run_process({"xprop", "-id", id, "WM_TRANSIENT_FOR"});
  std::smatch m;
  if (!std::regex_search(r.out, m, std::regex("window id # (0x[0-9a-f]+)"))) return {};
  return std::to_string(std::stoul(m[1], nullptr, 16));
}

// A visible window transient for `parent`: the dialog's question.
std::string wait_for_question(const std::string& parent) {
  return wait_for([&] {
    for (const std::string& id : visible_windows("")) {
      if (id != parent && transient_for(id) == parent) return id;
    }
    return std::string();
  });
}

// Focus on the dialog, and a moment for its widgets to take keys.
void focus(const std::string& id) {
  xdotool({"windowfocus", "--sync", id});
  std::this_thread::sleep_for(500ms);
}

void type(const std::string& text) { xdotool({"type", "--delay", "20", text}); }
void key(const std::string& keys) { xdotool({"key", "--clearmodifiers", keys}); }

// ---------------------------------------------------------------- the toolkits

struct Toolkit {
  std::string name;     // the backend
  std::string program;  // the helper
  // Choose the file at this full path in an open dialog.
  std::function<void(const std::string& path)> open_one;
  // Choose every file offered (the folder holds the two that the filter shows).
  std::function<void(const std::vector<std::string>& names)> open_all;
  // Type a name to save under and press Save (the name is an existing file).
  std::function<void(const std::string& name)> save;
  // Answer the question about replacing the file.
  std::string keep_key;
  std::string replace_key;
};

const Toolkit kGtk3{
    "gtk3",
    "quervel-file-dialog-gtk3",
    [](const std::string& path) {
      key("ctrl+l");
      type(path);
      key("Return");
    },
    [](const std::vector<std::string>&) {
      key("ctrl+a");
      key("Return");
    },
    [](const std::string& name) {
      key("ctrl+a");
      type(name);
      // The name matches a file: GTK offers to complete it in a pop-up that
      // takes the keys; close it first.
      if (!wait_for_window("quervel-file-dialog-gtk3").empty()) key("Escape");
      key("alt+s");
    },
    "Escape",
    "alt+r",
};

const Toolkit kQt{
    "qt",
    "quervel-file-dialog-qt",
    [](const std::string& path) {
      type(path);
      key("Return");
    },
    [](const std::vector<std::string>& names) {
      std::string quoted;
      for (const std::string& n : names) quoted += "\"" + n + "\" ";
      type(quoted);
      key("Return");
    },
    [](const std::string& name) {
      key("ctrl+a");
      type(name);
      key("Return");
    },
    "Return",  // "No" is the question's default
    "alt+y",
};

void PrintTo(const Toolkit& toolkit, std::ostream* out) { *out << toolkit.name; }

class HelperDialogs : public ::testing::TestWithParam<Toolkit> {
 protected:
  void SetUp() override {
    QUERVEL_REQUIRE_DISPLAY();
    program = testing_support::built_executable(GetParam().program);
    QUERVEL_REQUIRE_RIG(std::filesystem::exists(program), GetParam().program + " (built with its toolkit)");
    for (const char* name : {"a.pdf", "b.p7m", "c.txt"}) testing_support::write_file(dir / name, name);
    folder = dir.path().string();
  }

  // Runs the helper on its own thread; the test drives it meanwhile.
  std::future<testing_support::ProcessResult> start(std::vector<std::string> args) {
    args.insert(args.begin(), program);
    return std::async(std::launch::async, [args] { return run_process(args); });
  }
  static bool running(std::future<testing_support::ProcessResult>& helper) {
    return helper.wait_for(0s) == std::future_status::timeout;
  }

  // GTK's settings store and accessibility bus are not there on a bare display.
  testing_support::ScopedEnv settings{"GSETTINGS_BACKEND", "memory"};
  testing_support::ScopedEnv accessibility{"NO_AT_BRIDGE", "1"};
  testing_support::TempDir dir;
  std::string folder;
  std::string program;
};

TEST_P(HelperDialogs, ChoosesOneFileAndAnswersItWithANulByte) {
  auto helper = start({"--op", "open", "--title", "Pick one", "--initialdir", folder, "--filter", "Signed files",
                       "*.pdf *.p7m", "--filter", "All files", "*"});
  std::string dialog = wait_for_window("Pick one");
  ASSERT_FALSE(dialog.empty());
  focus(dialog);
  GetParam().open_one(folder + "/a.pdf");
  testing_support::ProcessResult r = helper.get();
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, folder + "/a.pdf\0"s);
}

TEST_P(HelperDialogs, ChoosesSeveralFiles) {
  auto helper = start({"--op", "open-multiple", "--title", "Pick several", "--initialdir", folder, "--filter",
                       "Signed files", "*.pdf *.p7m"});
  std::string dialog = wait_for_window("Pick several");
  ASSERT_FALSE(dialog.empty());
  focus(dialog);
  GetParam().open_all({"a.pdf", "b.p7m"});
  testing_support::ProcessResult r = helper.get();
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, folder + "/a.pdf\0"s + folder + "/b.p7m\0"s);
}

TEST_P(HelperDialogs, CancelEndsWithStatusOneAndNoAnswer) {
  for (const char* op : {"open", "open-multiple", "save", "dir"}) {
    SCOPED_TRACE(op);
    auto helper = start({"--op", op, "--title", "Cancel me", "--initialdir", folder});
    std::string dialog = wait_for_window("Cancel me");
    ASSERT_FALSE(dialog.empty());
    focus(dialog);
    key("Escape");
    testing_support::ProcessResult r = helper.get();
    EXPECT_EQ(r.exit_status, 1) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

TEST_P(HelperDialogs, SavingOverAFileAsksFirst) {
  auto helper = start({"--op", "save", "--title", "Save it", "--initialdir", folder, "--filter", "PDF files", "*.pdf"});
  std::string dialog = wait_for_window("Save it");
  ASSERT_FALSE(dialog.empty());
  focus(dialog);
  GetParam().save("a.pdf");
  std::string question = wait_for_question(dialog);
  ASSERT_FALSE(question.empty()) << "no question before replacing";
  key(GetParam().keep_key);
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(running(helper)) << "the dialog ended although the file was kept";

  focus(dialog);
  GetParam().save("a.pdf");
  question = wait_for_question(dialog);
  ASSERT_FALSE(question.empty()) << "no question the second time";
  key(GetParam().replace_key);
  testing_support::ProcessResult r = helper.get();
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, folder + "/a.pdf\0"s);
}

TEST_P(HelperDialogs, ThroughTheProgramTheDialogBelongsToTheTkWindow) {
  tk::Interp interp;
  interp.call({"wm", "title", ".", "Quervel under test"});
  interp.call({"wm", "geometry", ".", "300x200+900+700"});
  testing_support::pump_until(interp, [&] { return interp.call_bool({"winfo", "viewable", "."}); });
  // The window the window manager sees: the one with the title.
  std::string wrapper = wait_for_window("Quervel under test");
  int ticks = 0;
  std::function<void()> tick = [&] {
    ++ticks;
    interp.after(50, tick);
  };
  interp.after(50, tick);

  std::string parent;
  std::thread user([&] {
    std::string dialog = wait_for_window("Through the program");
    if (dialog.empty()) return;
    parent = transient_for(dialog);
    focus(dialog);
    GetParam().open_one(folder + "/b.p7m");
  });
  nfd::Backend backend = GetParam().name == "qt" ? nfd::Backend::qt : nfd::Backend::gtk3;
  // The program's own front end finds the helper beside the executable.
  Paths chosen = nfd::open_file({.title = "Through the program", .initialdir = folder, .backend = backend});
  user.join();
  EXPECT_EQ(chosen, Paths{{folder + "/b.p7m"}});
  EXPECT_EQ(parent, wrapper);
  EXPECT_GT(ticks, 0) << "the Tk window stopped while the dialog was open";
}

INSTANTIATE_TEST_SUITE_P(Toolkits, HelperDialogs, ::testing::Values(kGtk3, kQt),
                         [](const auto& p) { return p.param.name; });

// ---------------------------------------------------------------- modality, with a stand-in helper

TEST(HelperDialogModality, TheTkWindowRedrawsButTakesNoInputWhileTheHelperRuns) {
  QUERVEL_REQUIRE_DISPLAY();
  QUERVEL_REQUIRE_RIG(run_process({"xdotool", "version"}).exit_status == 0, "xdotool");
  testing_support::TempDir dir;
  // Like a user who clicks and types into the program's window while the
  // dialog is open: the stand-in does it through the window it was given.
  std::string script =
      "#!/bin/sh\n"
      "while [ $# -gt 0 ]; do [ \"$1\" = --parent ] && parent=$2; shift; done\n"
      "echo \"$parent\" > \"$(dirname \"$0\")/parent\"\n"
      "xdotool mousemove --window \"$parent\" 40 40 click 1 key a\n"
      "sleep 0.5\n"
      "printf '/chosen\\0'\n";
  testing_support::write_file(dir / "quervel-file-dialog-qt", script);
  chmod((dir / "quervel-file-dialog-qt").c_str(), 0755);

  tk::Interp interp;
  interp.call({"wm", "title", ".", "Quervel under test"});
  interp.call({"wm", "geometry", ".", "300x200+0+0"});
  testing_support::pump_until(interp, [&] { return interp.call_bool({"winfo", "viewable", "."}); });
  interp.call({"focus", "-force", "."});
  std::string wrapper = wait_for_window("Quervel under test");
  int clicks = 0, keys = 0, ticks = 0;
  interp.call({"bind", ".", "<ButtonPress-1>", interp.register_command([&](const tk::CommandArgs&) {
                 ++clicks;
                 return std::string();
               })});
  interp.call({"bind", ".", "<KeyPress>", interp.register_command([&](const tk::CommandArgs&) {
                 ++keys;
                 return std::string();
               })});
  std::function<void()> tick = [&] {
    ++ticks;
    interp.after(50, tick);
  };
  interp.after(50, tick);
  testing_support::pump(interp);

  auto qt = nfd::detail::load_linux_backend("qt", dir.path());
  EXPECT_EQ(qt->save_file("", ".", {}), "/chosen");
  EXPECT_EQ(testing_support::read_file(dir / "parent"), wrapper + "\n");
  EXPECT_GT(ticks, 3);
  EXPECT_EQ(clicks, 0);
  EXPECT_EQ(keys, 0);

  // Once the dialog is gone the same input arrives.
  xdotool({"mousemove", "--window", wrapper, "40", "40", "click", "1", "key", "a"});
  EXPECT_TRUE(testing_support::pump_until(interp, [&] { return clicks == 1 && keys == 1; }));
}

}  // namespace
