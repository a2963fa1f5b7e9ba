/*
 * Forks a program with its core limit raised, polls until the caller's test says it is ready, then
 * signals it and reads from its wait status whether a core was dumped. The /proc reader behind
 * asleep_in is one such readiness test, and the check of the machine itself runs `sleep` through
 * the same path.
 */
#include "support/core_dump.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/process.h"

namespace testing_support {

CoreDump quit_and_see_core(const std::vector<std::string>& argv, const std::filesystem::path& dir,
                           const std::function<bool(pid_t)>& ready) {
  // Everything the child needs is made before the fork: after it, only
  // calls that are plain system calls (see ChildArgs).
  ChildArgs child(argv, {});
  int input[2];
  if (pipe(input) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    rlimit core{};
    getrlimit(RLIMIT_CORE, &core);
    // Raising the soft limit as far as the hard one needs no privilege; a hard limit of 0 still
    // means no core.
    core.rlim_cur = core.rlim_max;
    setrlimit(RLIMIT_CORE, &core);
    dup2(input[0], 0);
    close(input[0]);
    close(input[1]);
    if (chdir(dir.c_str()) != 0) _exit(127);
    execve(child.path(), child.argv(), child.envp());
    _exit(127);
  }
  close(input[0]);
  bool is_ready = false;
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!(is_ready = ready(pid)) && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // SIGKILL cannot be caught or ignored, so the wait below also ends for a child that never got
  // ready.
  kill(pid, is_ready ? SIGQUIT : SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  close(input[1]);
  if (!is_ready) return CoreDump::NOT_READY;
  return WIFSIGNALED(status) && WCOREDUMP(status) ? CoreDump::WRITTEN : CoreDump::NOT_WRITTEN;
}

namespace {

// The name and state fields of /proc/PID/stat ("comm" may hold blanks).
std::pair<std::string, char> name_and_state(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // First "(" and last ")", since the name may hold parentheses itself: "7 (a) b) S 1" gives "a)
  // b" and state S.
  std::size_t open = stat.find('('), close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close + 2 >= stat.size()) return {"", '?'};
  return {stat.substr(open + 1, close - open - 1), stat[close + 2]};
}

}  // namespace

bool asleep_in(pid_t pid, const std::string& comm) {
  for (int i = 0; i < 2; ++i) {
    if (i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto [name, state] = name_and_state(pid);
    // Until its execve the forked child still bears the parent's name, so the state alone would
    // not do.
    if (name != comm || state != 'S') return false;
  }
  return true;
}

bool machine_writes_core_files(const std::filesystem::path& dir) {
  return quit_and_see_core({"sleep", "60"}, dir, [](pid_t pid) { return asleep_in(pid, "sleep"); }) ==
         CoreDump::WRITTEN;
}

}  // namespace testing_support
