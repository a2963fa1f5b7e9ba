// Native file dialogs: the platform's own dialogs to choose files to open,
// a name to save under, and a folder.
//
// Self-contained: it uses nothing of the program. The backend is chosen on
// the first dialog and kept: Windows uses its common dialogs, macOS its
// open and save panels; Linux asks Qt or GTK (through a helper program
// beside the executable, by desktop) and falls back to Tk's own dialogs.
// A caller may force a backend by name (on Windows and macOS only "tk").
//
// Threads: call on the thread of the program's Tk interpreter; every call
// blocks it until the user closes the dialog. The Tk dialogs belong to that
// interpreter's application (without one, a hidden root is made once and
// kept); while a helper program's dialog is open, that application's
// windows keep redrawing but take no input.
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace native_file_dialog {

// (description, pattern) pairs offered in this order. A pattern is one glob
// ("*.pdf") or several separated by blanks ("*.pdf *.p7m"). An empty list
// offers all files.
using FilterSpec = std::vector<std::pair<std::string, std::string>>;

// A backend a caller may force.
enum class Backend { tk, qt, gtk, gtk3, appkit };
std::string_view backend_name(Backend backend);

// The keyword arguments. An empty title means the backend's default title;
// an empty initialdir means the current folder.
// Every member has an initialiser, so that designated initialisers may
// leave any of them out: open_file({.filters = f}).
struct OpenFileArgs {
  std::string title{};
  std::filesystem::path initialdir{};
  FilterSpec filters{};
  bool multiple = false;
  std::optional<Backend> backend{};
};
struct SaveFileArgs {
  std::string title{};
  std::filesystem::path initialdir{};
  FilterSpec filters{};
  std::optional<Backend> backend{};
};
struct OpenDirectoryArgs {
  std::string title{};
  std::filesystem::path initialdir{};
  std::optional<Backend> backend{};
};

// The chosen files (one chosen file is a one-element list, also with
// `multiple`), or none when the user cancelled or the dialog failed; never
// an empty list.
std::optional<std::vector<std::string>> open_file(const OpenFileArgs& args = {});
// The chosen path exactly as the user gave it (no extension is added), or none.
std::optional<std::string> save_file(const SaveFileArgs& args = {});
// The chosen folder, or none.
std::optional<std::string> open_directory(const OpenDirectoryArgs& args = {});

// What every backend offers. The front end passes the title as given (may
// be empty) and a non-empty initialdir.
class DialogBackend {
 public:
  virtual ~DialogBackend() = default;
  // "win32", "tk", "gtk", "gtk3", "qt" or "appkit".
  virtual std::string_view name() const = 0;
  virtual std::optional<std::vector<std::string>> open_file(const std::string& title, const std::string& initialdir,
                                                            const FilterSpec& filters, bool multiple) = 0;
  virtual std::optional<std::string> save_file(const std::string& title, const std::string& initialdir,
                                               const FilterSpec& filters) = 0;
  virtual std::optional<std::string> open_directory(const std::string& title, const std::string& initialdir) = 0;
};

// The running platform's backend, remembered after the first success; a
// failure is not remembered, so the next call tries again.
DialogBackend& get_backend();
// The backend for one call: get_backend() without an override, else the
// forced backend (loaded on its first use). A name the platform does not
// accept throws std::runtime_error "Invalid Backend NAME for platform P".
DialogBackend& resolve_backend(std::optional<Backend> override = std::nullopt);

// A backend that cannot be loaded (its helper program is missing).
class LoadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A dialog that failed (its helper program reported an error). Tk's own
// failures come as tk::TclError.
class DialogError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace native_file_dialog
