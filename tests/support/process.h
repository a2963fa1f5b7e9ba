// Runs a child process from an argument vector (no shell) and collects
// its output.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

struct ProcessResult {
  int exit_status = -1;  // -1 when killed by a signal
  int signal = 0;        // the signal that ended it, or 0
  // With ProcessOptions::measure_peak_rss: the command's peak resident set
  // size in KiB, as the kernel counts it; 0 otherwise.
  long peak_rss_kib = 0;
  bool timed_out = false;
  std::string out;
  std::string err;
};

// Whether a peak resident set size says what the program itself needs:
// not under the address sanitizer, whose shadow memory and quarantine of
// freed blocks (256 MB) are counted into it.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kPeakRssIsTheProgramsOwn = false;
#else
inline constexpr bool kPeakRssIsTheProgramsOwn = true;
#endif

struct ProcessOptions {
  std::string stdin_data;
  // Variables to set (a value) or remove (none) in the child's environment.
  std::map<std::string, std::optional<std::string>> env;
  std::string cwd;
  // Start the child with standard input, output and error closed.
  bool close_std_streams = false;
  // Kill the child (SIGKILL) when it runs longer than this.
  std::optional<std::chrono::milliseconds> timeout;
  // Measure the command's peak memory (run through build/bin/test_peak_rss,
  // so that the test's own memory does not count).
  bool measure_peak_rss = false;
};

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// What a child is started with, made in full before it is started: the tests
// run threads, and a child of a threaded process may only make
// async-signal-safe calls before it execs (an allocation there can wait
// forever on a lock that another thread held at the fork).
class ChildArgs {
 public:
  // `argv[0]` is looked up in the PATH the child gets, as execvp would;
  // `env` as in ProcessOptions, applied to our environment.
  ChildArgs(const std::vector<std::string>& argv, const std::map<std::string, std::optional<std::string>>& env);
  ChildArgs(const ChildArgs&) = delete;
  ChildArgs& operator=(const ChildArgs&) = delete;

  const char* path() const { return path_.c_str(); }
  char* const* argv() const { return argv_.data(); }
  char* const* envp() const { return envp_.data(); }

 private:
  std::string path_;
  std::vector<std::string> args_, env_;
  std::vector<char*> argv_, envp_;
};

// The path of an executable built beside the tests (build/bin/NAME).
std::string built_executable(const std::string& name);

}  // namespace testing_support
