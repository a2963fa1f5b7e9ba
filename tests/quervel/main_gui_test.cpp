// The program started as a user starts it, on the test display.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "support/core_dump.h"
#include "support/gui.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using testing_support::built_executable;
using testing_support::run_process;

TEST(ProgramStart, AMissingColourThemeEndsWithStatus1BeforeAnyWindow) {
  QUERVEL_REQUIRE_DISPLAY();
  testing_support::TempDir dir;
  fs::create_directories(dir / "bin");
  fs::copy_file(built_executable("quervel"), dir / "bin" / "quervel");
  fs::copy(fs::path(QUERVEL_BINARY_DIR) / "quervel", dir / "quervel", fs::copy_options::recursive);
  fs::remove(dir / "quervel" / "resources" / "themes" / "teal.json");
  auto r = run_process({"timeout", "20", (dir / "bin" / "quervel").string()});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_NE(r.err.find("teal.json"), std::string::npos) << r.err;
}

// A display that cannot be opened is a person's setup, not a fault: one
// line, no traceback, and no display is needed to see it.
TEST(ProgramStart, WithoutADisplayOneLineAndStatus1) {
  struct Case {
    std::optional<std::string> display;
    std::string line;
  };
  const Case cases[] = {
      {std::nullopt, "Quervel: error: cannot open display (DISPLAY is not set)\n"},
      {":4093", "Quervel: error: cannot open display \":4093\"\n"},  // no server has that number
  };
  for (const Case& c : cases) {
    testing_support::ProcessOptions o;
    o.env = {{"DISPLAY", c.display}};
    auto r = run_process({"timeout", "20", built_executable("quervel")}, o);
    EXPECT_EQ(r.exit_status, 1) << c.line;
    EXPECT_EQ(r.err, c.line);
    EXPECT_EQ(r.out, "");
  }
}

TEST(ProgramStart, ClosingTheWindowEndsWithStatus0) {
  QUERVEL_REQUIRE_DISPLAY();
  testing_support::ProcessResult result;
  std::thread program([&] {
    testing_support::ProcessOptions o;
    o.env = {{"QUERVEL_THEME", "Dark"}};
    result = run_process({"timeout", "30", built_executable("quervel")}, o);
  });
  // xdotool waits for the window, then Control-q closes it.
  auto found = run_process({"timeout", "15", "xdotool", "search", "--sync", "--name", "^Quervel$"});
  std::string win = found.out.substr(0, found.out.find('\n'));
  EXPECT_FALSE(win.empty());
  if (!win.empty()) run_process({"xdotool", "windowfocus", "--sync", win, "key", "ctrl+q"});
  program.join();
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.err, "");
}

// Ended by SIGTERM, SIGINT or SIGHUP, the program takes its private
// temporary folder (the Validate tab's) with it, and dies of that signal.
TEST(ProgramStart, ASignalRemovesThePrivateFolder) {
  QUERVEL_REQUIRE_DISPLAY();
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    testing_support::TempDir tmp;
    testing_support::ChildArgs child({built_executable("quervel")}, {{"TMPDIR", tmp.path().string()}});
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, child.path(), nullptr, nullptr, child.argv(), child.envp()), 0);
    // The folder exists once the tabs are built; the window is then shown.
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool made = false;
    while (!made && std::chrono::steady_clock::now() < give_up) {
      std::error_code ec;
      made = fs::directory_iterator(tmp.path(), ec) != fs::directory_iterator();
      if (!made) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    run_process({"timeout", "15", "xdotool", "search", "--sync", "--name", "^Quervel$"});
    kill(pid, sig);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(made) << "no private folder was made";
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), sig);
    EXPECT_TRUE(fs::is_empty(tmp.path()));
  }
}

// PINs pass through the program's memory: it writes no core file, even
// where core files are allowed.
TEST(ProgramStart, WritesNoCoreFile) {
  QUERVEL_REQUIRE_DISPLAY();
  {
    testing_support::TempDir control;
    if (!testing_support::machine_writes_core_files(control.path())) GTEST_SKIP() << "this machine writes no core files";
  }
  testing_support::TempDir dir;
  auto dump = testing_support::quit_and_see_core({built_executable("quervel")}, dir.path(), [](pid_t) {
    auto found = run_process({"xdotool", "search", "--name", "^Quervel$"});
    return found.exit_status == 0 && !found.out.empty();
  });
  EXPECT_EQ(dump, testing_support::CoreDump::NOT_WRITTEN);
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

}  // namespace
