// run_process, which most tests start programs with: the child is made in
// full before it starts (environment, PATH lookup, folder, streams), and
// it starts as a child of ours would, whatever we ignore.
#include "support/process.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>

#include "support/env.h"
#include "support/temp_dir.h"

namespace testing_support {
namespace {

TEST(RunProcess, TheChildGetsTheEnvironmentAskedFor) {
  ScopedEnv kept("QUERVEL_PROCESS_TEST_KEPT", "ours");
  ScopedEnv removed("QUERVEL_PROCESS_TEST_GONE", "ours");
  ProcessOptions options;
  options.env = {{"QUERVEL_PROCESS_TEST_GONE", std::nullopt}, {"QUERVEL_PROCESS_TEST_NEW", "new"}};
  ProcessResult r = run_process(
      {"sh", "-c", "echo \"$QUERVEL_PROCESS_TEST_KEPT/${QUERVEL_PROCESS_TEST_GONE-unset}/$QUERVEL_PROCESS_TEST_NEW\""},
      options);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out, "ours/unset/new\n");
}

// The program is looked up in the child's PATH, as execvp in the child did.
TEST(RunProcess, ProgramsAreFoundOnTheChildsPath) {
  TempDir dir;
  std::filesystem::path script = dir.path() / "quervel-process-test";
  std::ofstream(script) << "#!/bin/sh\necho found \"$1\"; pwd\n";
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  std::filesystem::create_directory(dir.path() / "work");

  ProcessOptions on_path;
  on_path.env = {{"PATH", dir.path().string() + ":/usr/bin:/bin"}};
  on_path.cwd = (dir.path() / "work").string();
  ProcessResult r = run_process({"quervel-process-test", "x"}, on_path);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out, "found x\n" + std::filesystem::canonical(dir.path() / "work").string() + "\n");

  ProcessOptions no_path, elsewhere;
  no_path.env = {{"PATH", std::nullopt}};
  elsewhere.cwd = (dir.path() / "no such folder").string();
  struct Case {
    std::vector<std::string> argv;
    ProcessOptions options;
  } cases[] = {
      {{"quervel-process-test"}, {}},  // not on our PATH
      {{"quervel-process-test"}, no_path},
      {{(dir.path() / "missing").string()}, {}},
      {{"true"}, elsewhere},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argv[0]);
    EXPECT_EQ(run_process(c.argv, c.options).exit_status, 127);
  }
}

// We ignore SIGPIPE while feeding a child; the child must not inherit that,
// or a writer into a closed pipe goes on where it should end.
TEST(RunProcess, TheChildDoesNotInheritOurIgnoredSigpipe) {
  run_process({"true"});
  ProcessResult r = run_process({"grep", "^SigIgn:", "/proc/self/status"});
  ASSERT_EQ(r.exit_status, 0);
  unsigned long long ignored = std::stoull(r.out.substr(r.out.find(':') + 1), nullptr, 16);
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << r.out;
}

}  // namespace
}  // namespace testing_support
