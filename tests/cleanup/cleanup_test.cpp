// What a process ended by SIGTERM, SIGINT or SIGHUP, or by an exit that
// waits for no thread, leaves behind: of the registered files and folders,
// nothing; of the rest, everything. Each case runs in a child process (a
// death test) that really ends that way.
#include "cleanup/cleanup.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <vector>

#include "support/temp_dir.h"

namespace {

using namespace testing_support;
namespace fs = std::filesystem;

// Death tests fork: the child sees the parent's folders and has no handler
// until it installs one (this process never does).
using Cleanup = ::testing::Test;

std::size_t entries(const fs::path& dir) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

// 0 stands for the exit: remove_now, then _exit(0).
TEST_F(Cleanup, ASignalOrTheExitRemovesWhatIsRegistered) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP, 0}) {
    SCOPED_TRACE(sig ? strsignal(sig) : "remove_now");
    TempDir dir;
    // A private folder with numbered folders of copies, one two levels down,
    // a file that was registered and then released, and one never registered.
    fs::create_directories(dir / "private" / "1");
    fs::create_directories(dir / "private" / "2" / "deeper");
    write_file(dir / "private" / "1" / "a.pdf", "a");
    write_file(dir / "private" / "2" / "deeper" / "b.pdf", "b");
    write_file(dir / ".out.pdf.x1y2z3.tmp", "partial");
    write_file(dir / "released.pdf", "kept");
    write_file(dir / "other.pdf", "kept");
    EXPECT_EXIT(
        {
          cleanup::remove_on_signals();
          // Folders before what is inside them, as the program makes them.
          std::vector<cleanup::OnSignal> held;
          held.emplace_back(dir / "private", cleanup::Kind::FOLDER);
          held.emplace_back(dir / "private" / "1", cleanup::Kind::FOLDER);
          held.emplace_back(dir / "private" / "1" / "a.pdf", cleanup::Kind::FILE);
          held.emplace_back(dir / "private" / "2", cleanup::Kind::FOLDER);
          held.emplace_back(dir / "private" / "2" / "deeper", cleanup::Kind::FOLDER);
          held.emplace_back(dir / "private" / "2" / "deeper" / "b.pdf", cleanup::Kind::FILE);
          held.emplace_back(dir / ".out.pdf.x1y2z3.tmp", cleanup::Kind::FILE);
          cleanup::OnSignal released(dir / "released.pdf", cleanup::Kind::FILE);
          released.release();
          // Slots of released paths are used again.
          cleanup::OnSignal reused(dir / "missing.pdf", cleanup::Kind::FILE);
          reused = cleanup::OnSignal(dir / "private" / "1" / "a.pdf", cleanup::Kind::FILE);
          if (sig) {
            kill(getpid(), sig);
            _exit(0);  // not reached
          }
          cleanup::remove_now();
          // The owners forget their paths as usual afterwards.
          held.clear();
          _exit(3);
        },
        [sig](int status) {
          return sig ? ::testing::KilledBySignal(sig)(status) : ::testing::ExitedWithCode(3)(status);
        },
        "");
    EXPECT_EQ(entries(dir.path()), 2u);
    EXPECT_EQ(read_file(dir / "released.pdf"), "kept");
    EXPECT_EQ(read_file(dir / "other.pdf"), "kept");
  }
}

// A signal the process was started ignoring (nohup) stays ignored.
TEST_F(Cleanup, ASignalIgnoredFromTheStartStaysIgnored) {
  TempDir dir;
  write_file(dir / "kept.tmp", "kept");
  EXPECT_EXIT(
      {
        std::signal(SIGHUP, SIG_IGN);
        cleanup::remove_on_signals();
        cleanup::OnSignal held(dir / "kept.tmp", cleanup::Kind::FILE);
        kill(getpid(), SIGHUP);
        _exit(7);
      },
      ::testing::ExitedWithCode(7), "");
  EXPECT_EQ(read_file(dir / "kept.tmp"), "kept");
}

}  // namespace
