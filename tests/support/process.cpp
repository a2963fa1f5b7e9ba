/*
 * Runs a command with its standard streams on pipes, feeding and draining it from a single poll
 * loop, and reports its output and how it ended. run_process puts the memory-measuring helper in
 * front of the command when asked, then leaves the work to run_child, which has ChildArgs prepare
 * path, arguments and environment before the spawn. A command that cannot be started gives status
 * 127, while failing to make the pipes throws. After the first successful start, SIGPIPE stays
 * ignored in the calling process.
 */
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string_view>

extern char** environ;

namespace testing_support {

ChildArgs::ChildArgs(const std::vector<std::string>& argv,
                     const std::map<std::string, std::optional<std::string>>& env)
    : args_(argv) {
  if (args_.empty()) throw std::invalid_argument("no program to run");
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    // Names in `env` are dropped here whether they are to be set or removed; those with a value
    // are added again below. This way no variable appears twice.
    if (!env.contains(std::string(entry.substr(0, entry.find('='))))) env_.emplace_back(entry);
  }
  std::string search_path = "/usr/bin:/bin";
  if (const char* p = std::getenv("PATH")) search_path = p;
  for (const auto& [name, value] : env) {
    // The child's PATH decides the search, not ours. Removing PATH leaves an empty string, which
    // the search below reads as one empty entry.
    if (name == "PATH") search_path = value.value_or("");
    if (value) env_.push_back(name + "=" + *value);
  }
  // These pointers lead into the strings of args_ and env_, so both vectors must be complete
  // first: growing one later could move its strings and leave the pointers dangling.
  for (std::string& a : args_) argv_.push_back(a.data());
  argv_.push_back(nullptr);
  for (std::string& e : env_) envp_.push_back(e.data());
  envp_.push_back(nullptr);

  path_ = args_[0];
  if (path_.find('/') != std::string::npos) return;
  // As execvp: the first executable file of that name on the PATH (an empty
  // entry is the working folder).
  std::size_t from = 0;
  // "/a::/b" tries /a, then ".", then /b. The regular-file test matters because folders can pass
  // the X_OK check too.
  for (;;) {
    std::size_t to = search_path.find(':', from);
    std::string dir = search_path.substr(from, to == std::string::npos ? std::string::npos : to - from);
    std::string candidate = (dir.empty() ? "." : dir) + "/" + args_[0];
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      path_ = candidate;
      return;
    }
    if (to == std::string::npos) return;  // not found: the start fails as execvp would
    from = to + 1;
  }
}

namespace {
ProcessResult run_child(const std::vector<std::string>& argv, const ProcessOptions& options);
}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
  std::vector<std::string> args = argv;
  std::string rss_file;
  if (options.measure_peak_rss) {
    char name[] = "/tmp/quervel-peak-rss-XXXXXX";
    int fd = mkstemp(name);
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    close(fd);
    rss_file = name;
    // The command line becomes helper, result file, command. The helper opens the file by name, so
    // our descriptor is already closed.
    args.insert(args.begin(), {built_executable("test_peak_rss"), rss_file});
  }
  ProcessResult result = run_child(args, options);
  if (!rss_file.empty()) {
    if (FILE* f = std::fopen(rss_file.c_str(), "r")) {
      // The file is still empty if the helper stopped before writing its figure; the peak then
      // stays 0.
      if (std::fscanf(f, "%ld", &result.peak_rss_kib) != 1) result.peak_rss_kib = 0;
      std::fclose(f);
    }
    unlink(rss_file.c_str());
  }
  return result;
}

namespace {

ProcessResult run_child(const std::vector<std::string>& argv, const ProcessOptions& options) {
  ChildArgs child(argv, options.env);
  int in[2], out[2], err[2];
  // Without O_CLOEXEC, children started by other threads could inherit these ends, and a stray
  // write end would hold back end of file. The copies dup2 makes on 0, 1 and 2 lack the flag and
  // survive the exec.
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
  if (options.close_std_streams) {
    // File actions run in the order added, so these closes undo the dup2 calls above.
    for (int fd : {0, 1, 2}) posix_spawn_file_actions_addclose(&actions, fd);
  }
  // We ignore SIGPIPE while we feed the child; the child gets the default.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  // An ignored signal stays ignored across exec, so the default has to be asked for.
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, child.path(), &actions, &attr, child.argv(), child.envp());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    // What a child that cannot exec has always given: status 127.
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
    ProcessResult failed;
    failed.exit_status = 127;
    failed.err = argv[0] + ": " + std::strerror(rc) + "\n";
    return failed;
  }
  // Our copies of the child's ends must go: while we held out[1] or err[1], reading would never
  // reach end of file.
  close(in[0]);
  close(out[1]);
  close(err[1]);

  ProcessResult result;
  std::size_t written = 0;
  const std::string& input = options.stdin_data;
  int in_fd = in[1];
  if (input.empty()) {
    close(in_fd);
    in_fd = -1;
  } else {
    // POLLOUT promises only some room. A blocking write of a large input could stall here while
    // the child, its output pipe full, waits for us to read.
    fcntl(in_fd, F_SETFL, O_NONBLOCK);
  }
  std::signal(SIGPIPE, SIG_IGN);
  bool out_open = true, err_open = true;
  const auto deadline = std::chrono::steady_clock::now() + options.timeout.value_or(std::chrono::milliseconds(0));
  // Runs until both outputs reach end of file and the input is closed, not until the child exits.
  while (out_open || err_open || in_fd >= 0) {
    int wait_ms = -1;
    if (options.timeout && !result.timed_out) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        // Set once, so the kill is sent once; after it, poll waits without limit while the
        // remaining output is drained.
        result.timed_out = true;
        kill(pid, SIGKILL);
      } else {
        // The cast rounds down, so 10.7 ms left would wait 10 and wake early; adding 1 passes the
        // deadline.
        wait_ms = static_cast<int>(left.count()) + 1;
      }
    }
    pollfd fds[3];
    int n = 0;
    if (out_open) fds[n++] = {out[0], POLLIN, 0};
    if (err_open) fds[n++] = {err[0], POLLIN, 0};
    if (in_fd >= 0) fds[n++] = {in_fd, POLLOUT, 0};
    if (poll(fds, n, wait_ms) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < n; ++i) {
      if (!fds[i].revents) continue;
      if (fds[i].fd == in_fd) {
        ssize_t w = write(in_fd, input.data() + written, input.size() - written);
        if (w > 0) written += static_cast<std::size_t>(w);
        // A short write goes on from `written` in the next round: of 100000 bytes, 65536 taken
        // leaves 34464. An error, such as the child having closed its input, drops the rest.
        if (w < 0 || written == input.size()) {
          close(in_fd);
          in_fd = -1;
        }
        continue;
      }
      char buf[65536];
      ssize_t r = read(fds[i].fd, buf, sizeof buf);
      std::string& sink = fds[i].fd == out[0] ? result.out : result.err;
      // End of file and a read error both end the stream.
      if (r > 0) {
        sink.append(buf, static_cast<std::size_t>(r));
      } else {
        (fds[i].fd == out[0] ? out_open : err_open) = false;
      }
    }
  }
  close(out[0]);
  close(err[0]);
  int status = 0;
  // Waiting comes after draining, since a child blocked on a full pipe would never exit.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // After a timeout kill this typically gives -1 here and signal 9 below.
  result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return result;
}

}  // namespace

std::string built_executable(const std::string& name) {
  return std::string(QUERVEL_BINARY_DIR) + "/bin/" + name;
}

}  // namespace testing_support
