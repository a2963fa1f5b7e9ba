// The GTK, GTK 3 and Qt backends: each runs its helper program (see
// helper_protocol.h) from the folder of the running executable, never
// through PATH, and reads the answer.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "native_file_dialog/native_file_dialog.h"

namespace native_file_dialog::detail {

inline constexpr std::string_view kGtkHelper = "quervel-file-dialog-gtk";
inline constexpr std::string_view kGtk3Helper = "quervel-file-dialog-gtk3";
inline constexpr std::string_view kQtHelper = "quervel-file-dialog-qt";

// The folder of the running executable (/proc/self/exe).
std::filesystem::path helper_dir();

// Linux backends: "tk", "gtk", "gtk3" or "qt", the helpers taken from
// `dir`. A missing helper is the load's failure (LoadError); "gtk" without
// its own helper uses the GTK 3 one.
std::unique_ptr<DialogBackend> load_linux_backend(std::string_view name, const std::filesystem::path& dir);

struct HelperOutcome {
  int exit_status = -1;  // -1: ended by a signal
  int signal = 0;
  std::string out;
  std::string err;
};

// Runs a helper from an argument vector (argv[0] is its path), with the
// environment less PIN. While it runs, the calling thread's Tk application
// keeps handling its events (timers, redraws) but drops input: key and
// pointer events and the window manager's close request. Throws
// DialogError when it cannot be started.
HelperOutcome run_helper(const std::vector<std::string>& argv);

// The X11 window of the calling thread's Tk main window ("."), for
// --parent: none when there is no interpreter or the window is not shown.
std::optional<unsigned long> main_window_xid();

}  // namespace native_file_dialog::detail
