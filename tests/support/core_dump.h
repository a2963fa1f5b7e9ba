// Whether a process writes a core file when it is told to (SIGQUIT, whose
// default action dumps core).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace testing_support {

enum class CoreDump { WRITTEN, NOT_WRITTEN, NOT_READY };

// Starts `argv` in `dir`, with core files of any size allowed and standard
// input an open pipe that stays empty; once `ready(pid)` holds (polled for
// up to 30 s) sends SIGQUIT and reports whether the kernel wrote a core.
CoreDump quit_and_see_core(const std::vector<std::string>& argv, const std::filesystem::path& dir,
                           const std::function<bool(pid_t)>& ready);

// The process is asleep (waiting for input or an event) in the program
// named `comm`: its state in /proc/PID/stat, twice, 50 ms apart.
bool asleep_in(pid_t pid, const std::string& comm);

// Whether this machine writes core files at all (a `sleep` that is told to
// quits with one); when it does not, a test of their absence shows nothing.
bool machine_writes_core_files(const std::filesystem::path& dir);

}  // namespace testing_support
